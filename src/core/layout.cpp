#include "core/layout.h"

#include <cstring>

namespace {

const uint64_t DK_INT_MAX = 2147483647u;

// Byte classes, one table lookup per byte in the hot loops.
enum { DK_C_SPACE = 1, DK_C_SEP = 2, DK_C_DIGIT = 4, DK_C_LETTER = 8, DK_C_NAME = 16 };

struct dk_class_table {
  uint8_t c[256];
  constexpr dk_class_table() : c() {
    for (int i = 9; i <= 13; i++) c[i] = DK_C_SPACE | DK_C_SEP;
    c[' '] = DK_C_SPACE | DK_C_SEP;
    c[','] = DK_C_SEP;
    for (int i = '0'; i <= '9'; i++) c[i] = DK_C_DIGIT | DK_C_NAME;
    for (int i = 'A'; i <= 'Z'; i++) c[i] = DK_C_LETTER | DK_C_NAME;
    for (int i = 'a'; i <= 'z'; i++) c[i] = DK_C_LETTER | DK_C_NAME;
    c['_'] = DK_C_NAME;
    c['.'] = DK_C_NAME;
  }
};
constexpr dk_class_table dk_class{};

inline bool dk_is_space(unsigned char c) { return dk_class.c[c] & DK_C_SPACE; }
inline bool dk_is_sep(unsigned char c) { return dk_class.c[c] & DK_C_SEP; }
inline bool dk_is_digit(unsigned char c) { return dk_class.c[c] & DK_C_DIGIT; }
inline bool dk_is_letter(unsigned char c) { return dk_class.c[c] & DK_C_LETTER; }
inline bool dk_is_name(unsigned char c) { return dk_class.c[c] & DK_C_NAME; }

// Reads the digit run at s[i..n) as a number, saturating just above
// INT_MAX so that any length of digits (leading zeros included) is safe.
uint64_t dk_scan_number(const unsigned char *s, uint64_t n, uint64_t *i) {
  uint64_t v = 0;
  while (*i < n && dk_is_digit(s[*i])) {
    v = v * 10 + (uint64_t)(s[*i] - '0');
    if (v > DK_INT_MAX) v = DK_INT_MAX + 1;
    (*i)++;
  }
  return v;
}

// The type named by a letter run and a canonical bit width, or 0.
uint32_t dk_type_lookup(const unsigned char *l, uint64_t nl, uint64_t bits) {
  if (nl == 1 && (l[0] == 'u' || l[0] == 'i')) {
    bool u = l[0] == 'u';
    switch (bits) {
      case 8: return u ? DK_U8 : DK_I8;
      case 16: return u ? DK_U16 : DK_I16;
      case 32: return u ? DK_U32 : DK_I32;
      case 64: return u ? DK_U64 : DK_I64;
      case 128: return u ? DK_U128 : DK_I128;
      default: return 0;
    }
  }
  if (nl == 1 && l[0] == 'f') {
    if (bits == 16) return DK_F16;
    if (bits == 32) return DK_F32;
    if (bits == 64) return DK_F64;
    return 0;
  }
  if (nl == 1 && l[0] == 'c') {
    if (bits == 64) return DK_C64;
    if (bits == 128) return DK_C128;
    return 0;
  }
  if (nl == 2 && l[0] == 'b' && l[1] == 'f' && bits == 16) return DK_BF16;
  return 0;
}

}  // namespace

uint32_t dk_layout_capacity(const char *s, uint64_t n) {
  const unsigned char *p = (const unsigned char *)s;
  uint64_t runs = 0;
  bool in_run = false;
  for (uint64_t i = 0; i < n; i++) {
    bool sep = dk_is_sep(p[i]);
    if (sep && !in_run) runs++;
    in_run = sep;
  }
  return runs >= UINT32_MAX ? UINT32_MAX : (uint32_t)(runs + 1);
}

dk_status dk_layout_scan(const char *str, uint64_t n, int big, int align,
                         dk_field *table, uint32_t cap, int unique_names,
                         dk_layout *out, uint64_t *err_pos) {
  const unsigned char *s = (const unsigned char *)str;
  uint64_t i = 0, fail = 0;
  int order = big ? 1 : 0;

  while (i < n && dk_is_space(s[i])) i++;
  if (i < n && (s[i] == '<' || s[i] == '=')) {
    order = 0;
    i++;
  } else if (i < n && s[i] == '>') {
    order = 1;
    i++;
  }

  // Offsets and sizes stay below 2^31 + 16 while checked, so 64-bit sums
  // of them cannot wrap.
  uint64_t h = 0, m = 1;
  uint32_t nf = 0;
  bool comma_pending = false;
  uint64_t comma_pos = 0;

  for (;;) {
    while (i < n && dk_is_space(s[i])) i++;
    if (i >= n) break;
    if (s[i] == ',') { fail = i; goto spec_error; }
    comma_pending = false;

    {
      const uint64_t t = i;
      const unsigned char *name = nullptr;
      uint64_t name_len = 0;

      uint64_t j = t;
      while (j < n && dk_is_name(s[j])) j++;
      uint64_t y = t;
      if (j < n && s[j] == ':') {
        name_len = j - t;
        if (name_len == 0 || dk_is_digit(s[t]) || s[t] == '.' ||
            name_len > DK_INT_MAX) {
          fail = t; goto spec_error;
        }
        if (j + 1 == n) { fail = n; goto spec_error; }
        name = s + t;
        y = j + 1;
      }

      // Type: a letter run, then a digit run.
      uint64_t k = y;
      while (k < n && dk_is_letter(s[k])) k++;
      const uint64_t nl = k - y;
      const uint64_t d0 = k;
      uint32_t type = 0;
      uint64_t bytes = 0;  // byte length of b, s, x
      if (nl == 1 && (s[y] == 'b' || s[y] == 's' || s[y] == 'x')) {
        bytes = dk_scan_number(s, n, &k);
        if (k == d0 || bytes == 0 || bytes > DK_INT_MAX) {
          fail = d0; goto spec_error;
        }
        type = s[y] == 'b' ? DK_BYTES : s[y] == 's' ? DK_STR : DK_PAD;
      } else if (nl == 4 && memcmp(s + y, "bool", 4) == 0 &&
                 !(k < n && dk_is_digit(s[k]))) {
        type = DK_BOOL;
      } else {
        uint64_t e = k;
        while (e < n && dk_is_digit(s[e]) && e - k <= 3) e++;
        uint64_t nd = e - k;
        if (nd < 1 || nd > 3 || (nd > 1 && s[k] == '0')) {
          fail = y; goto spec_error;
        }
        uint64_t bits = dk_scan_number(s, n, &k);
        type = dk_type_lookup(s + y, nl, bits);
        if (type == 0) { fail = y; goto spec_error; }
      }
      const unsigned w = dk_type_width(type);
      const bool bytes_type = type == DK_BYTES || type == DK_STR || type == DK_PAD;

      uint64_t count = 1;
      if (k < n && s[k] == '[') {
        if (bytes_type) { fail = k; goto spec_error; }
        uint64_t c0 = k + 1;
        k = c0;
        count = dk_scan_number(s, n, &k);
        if (k == c0 || count == 0 || count > DK_INT_MAX) {
          fail = c0; goto spec_error;
        }
        if (k >= n || s[k] != ']') { fail = k; goto spec_error; }
        k++;
      }

      int field_big = order;
      if (k < n && s[k] == '.') {
        if (w == 1) { fail = k; goto spec_error; }
        if (n - k < 3 || s[k + 2] != 'e' ||
            (s[k + 1] != 'l' && s[k + 1] != 'b')) {
          fail = k; goto spec_error;
        }
        field_big = s[k + 1] == 'b';
        k += 3;
      }

      if (k < n && !dk_is_sep(s[k])) { fail = k; goto spec_error; }

      if (name && type == DK_PAD) { fail = t; goto spec_error; }
      if (name && unique_names) {
        for (uint32_t f = 0; f < nf; f++) {
          if (table[f].name_len == name_len &&
              memcmp(table[f].name, name, name_len) == 0) {
            fail = t; goto spec_error;
          }
        }
      }

      const uint64_t size = bytes_type ? bytes : count * w;
      const uint64_t a = align ? dk_type_align(type) : 1;
      const uint64_t offset = (h + a - 1) / a * a;
      if (size >= (1ull << 31) || offset + size >= (1ull << 31)) {
        fail = t; goto spec_error;
      }

      if (nf >= cap) {
        *err_pos = t;
        return DK_ERR_LIMIT;
      }
      h = offset + size;
      if (a > m) m = a;

      dk_field *fd = &table[nf++];
      fd->type = type;
      fd->count = (uint32_t)(bytes_type ? bytes : count);
      fd->size = (uint32_t)size;
      fd->offset = (uint32_t)offset;
      fd->big = (uint8_t)(w > 1 ? field_big : 0);
      fd->name = (const char *)name;
      fd->name_len = (uint32_t)name_len;

      i = k;
      while (i < n && dk_is_space(s[i])) i++;
      if (i < n && s[i] == ',') {
        comma_pending = true;
        comma_pos = i;
        i++;
      }
    }
  }

  if (comma_pending) { fail = comma_pos; goto spec_error; }
  if (nf == 0) { fail = n; goto spec_error; }
  {
    uint64_t rs = h;
    if (align) {
      rs = (h + m - 1) / m * m;
      if (rs > DK_INT_MAX) { fail = n; goto spec_error; }
    } else {
      m = 1;
    }
    out->fields = table;
    out->nfields = nf;
    out->record_size = (uint32_t)rs;
    out->align = (uint32_t)m;
    return DK_OK;
  }

spec_error:
  *err_pos = fail;
  return DK_ERR_SPEC;
}
