/*
 * Parses a layout string into a caller's table of typed fields with byte offsets, and maps fault
 * codes to messages and short keys. One scanner carries the read position, the default byte order
 * and the first fault through the steps for name, type, count and order, which must run in that
 * sequence because each starts where the one before stopped. The driver loop then checks the field
 * as a whole, places it after the previous one and stores it. Stored names point into the input
 * string, so that string must outlive the table.
 */
#include "core/layout.h"

#include <cstring>

namespace {

// The largest length, count or name length accepted; one more than this is the mark of a saturated
// number.
const uint64_t DK_INT_MAX = 2147483647u;

// Byte classes, one table lookup per byte in the hot loops.
enum { DK_C_SPACE = 1, DK_C_SEP = 2, DK_C_DIGIT = 4, DK_C_LETTER = 8, DK_C_NAME = 16 };

// Built at compile time and independent of the locale. Bytes not set here, including all from 128
// up, belong to no class.
struct dk_class_table {
  uint8_t c[256];
  constexpr dk_class_table() : c() {
    // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Blanks are
    // also separators, while a comma is a separator but not a blank.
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

inline bool dk_is_bytes_type(uint32_t t) { return dk_type_is_run(t); }

// The scanner walks the string once, field by field. Each step reads one
// part of the grammar
//   layout = [space] [order] field {sep field}
//   field  = [name ":"] type ["[" count "]"] ["." ("le" | "be")]
// and on a fault records where and why, then returns false; nothing is
// stored in the caller's table until a field has passed every step.
struct dk_scanner {
  const unsigned char *s;
  uint64_t n;
  uint64_t i;  // next byte to read
  int order;   // the default byte order after the prefix
  // fault
  uint64_t fail_pos;
  uint32_t why;
};

// Returns false so that a step can record its fault and fail in one statement.
bool scan_fault(dk_scanner *sc, uint64_t pos, uint32_t why) {
  sc->fail_pos = pos;
  sc->why = why;
  return false;
}

void scan_space(dk_scanner *sc) {
  while (sc->i < sc->n && dk_is_space(sc->s[sc->i])) sc->i++;
}

// Reads the digit run at i as a number, saturating just above INT_MAX so
// that any length of digits (leading zeros included) is safe.
uint64_t scan_number(dk_scanner *sc) {
  uint64_t v = 0;
  while (sc->i < sc->n && dk_is_digit(sc->s[sc->i])) {
    v = v * 10 + (uint64_t)(sc->s[sc->i] - '0');
    // v is at most 2^31 before each multiplication, so the product cannot wrap. Once saturated it
    // stays so: 99999999999 reads as 2147483648, and the remaining digits are still consumed.
    if (v > DK_INT_MAX) v = DK_INT_MAX + 1;
    sc->i++;
  }
  return v;
}

void scan_prefix(dk_scanner *sc) {
  scan_space(sc);
  // Both `<` and `=` select little-endian, whatever the host. Without a mark the caller's default
  // order stays.
  if (sc->i < sc->n && (sc->s[sc->i] == '<' || sc->s[sc->i] == '=')) {
    sc->order = 0;
    sc->i++;
  } else if (sc->i < sc->n && sc->s[sc->i] == '>') {
    sc->order = 1;
    sc->i++;
  }
}

// An optional `name:`. A name run not followed by ':' is the type itself.
bool scan_name(dk_scanner *sc, const unsigned char **name, uint64_t *len) {
  const uint64_t t = sc->i;
  uint64_t j = t;
  while (j < sc->n && dk_is_name(sc->s[j])) j++;
  *name = nullptr;
  *len = 0;
  // i has not moved, so scan_type reads the same run again: `u16` is first tried as a name, then
  // taken as a type.
  if (!(j < sc->n && sc->s[j] == ':')) return true;
  uint64_t nl = j - t;
  // An empty run catches a lone `:`. The length limit also keeps the later cast to 32 bits exact.
  if (nl == 0 || dk_is_digit(sc->s[t]) || sc->s[t] == '.' || nl > DK_INT_MAX)
    return scan_fault(sc, t, DK_LAYOUT_BAD_NAME);
  if (j + 1 == sc->n) return scan_fault(sc, sc->n, DK_LAYOUT_NO_TYPE);
  *name = sc->s + t;
  *len = nl;
  sc->i = j + 1;
  return true;
}

// A type: a letter run, then a digit run (a bit width, or the byte length
// of b, s and x).
bool scan_type(dk_scanner *sc, bool named, uint32_t *type, uint64_t *bytes) {
  const unsigned char *s = sc->s;
  const uint64_t y = sc->i;
  uint64_t k = y;
  while (k < sc->n && dk_is_letter(s[k])) k++;
  const uint64_t nl = k - y;
  // Faults below that pass y point at the start of the type, while a bad length points at k, where
  // its digits should begin.
  sc->i = k;
  *bytes = 0;
  // A name of letters alone: a byte run (b, s, x) with its length, or a
  // type without a width (bool).
  const dk_type_row *word = dk_type_named((const char *)s + y, nl);
  if (word && word->run) {
    uint64_t v = scan_number(sc);
    // An unmoved i means no digits at all, as in a bare `b`. Leading zeros are accepted here, so
    // `b08` is 8 bytes, unlike the widths below.
    if (sc->i == k || v == 0 || v > DK_INT_MAX)
      return scan_fault(sc, k, DK_LAYOUT_BAD_LENGTH);
    *bytes = v;
    *type = word->code;
    return true;
  }
  if (word && !(k < sc->n && dk_is_digit(s[k]))) {
    *type = word->code;
    return true;
  }
  // A canonical width has one to three digits and no leading zero.
  uint64_t e = k;
  while (e < sc->n && dk_is_digit(s[e]) && e - k <= 3) e++;
  // The loop takes up to four digits, so nd of 4 marks a width that is too long: `u1234` is
  // refused without reading the rest.
  uint64_t nd = e - k;
  // Reached by `id: u8` too, since no blank may stand between the colon and the type.
  if (nl == 0 && nd == 0 && named) return scan_fault(sc, y, DK_LAYOUT_NO_TYPE);
  if (nd < 1 || nd > 3 || (nd > 1 && s[k] == '0'))
    return scan_fault(sc, y, DK_LAYOUT_UNKNOWN_TYPE);
  // Called only to move i past the digits; the lookup uses the text, letters and digits together.
  scan_number(sc);
  const dk_type_row *row = dk_type_named((const char *)s + y, e - y);
  if (!row || row->run) return scan_fault(sc, y, DK_LAYOUT_UNKNOWN_TYPE);
  *type = row->code;
  return true;
}

// An optional element count `[n]`, not for byte-run types.
bool scan_count(dk_scanner *sc, uint32_t type, uint64_t *count) {
  *count = 1;
  if (!(sc->i < sc->n && sc->s[sc->i] == '[')) return true;
  if (dk_is_bytes_type(type))
    return scan_fault(sc, sc->i, DK_LAYOUT_COUNT_ON_BYTES);
  // c0 is the first byte after the bracket, where faults in the number itself are reported.
  const uint64_t c0 = ++sc->i;
  uint64_t v = scan_number(sc);
  if (sc->i == c0) return scan_fault(sc, c0, DK_LAYOUT_BAD_COUNT);
  if (v == 0) return scan_fault(sc, c0, DK_LAYOUT_ZERO_COUNT);
  if (v > DK_INT_MAX) return scan_fault(sc, c0, DK_LAYOUT_BIG_COUNT);
  if (sc->i >= sc->n || sc->s[sc->i] != ']')
    return scan_fault(sc, sc->i, DK_LAYOUT_NO_BRACKET);
  sc->i++;
  *count = v;
  return true;
}

// An optional `.le` or `.be`, only for types wider than one byte.
bool scan_order(dk_scanner *sc, unsigned width, int *big) {
  *big = sc->order;
  const uint64_t k = sc->i;
  if (!(k < sc->n && sc->s[k] == '.')) return true;
  if (width == 1) return scan_fault(sc, k, DK_LAYOUT_ORDER_ONE_BYTE);
  // The length test must come first, as it keeps the reads at k + 1 and k + 2 inside the string.
  // Extra letters, as in `.lex`, are left for the caller's trailing check.
  if (sc->n - k < 3 || sc->s[k + 2] != 'e' ||
      (sc->s[k + 1] != 'l' && sc->s[k + 1] != 'b'))
    return scan_fault(sc, k, DK_LAYOUT_BAD_ORDER);
  *big = sc->s[k + 1] == 'b';
  sc->i = k + 3;
  return true;
}

}  // namespace

// An upper bound on the number of fields, since neighbours need at least one separator between
// them. `u8, u16 i32` has two separator runs and gives 3; leading or trailing blanks only make the
// result larger.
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
  uint32_t why;
  return dk_layout_scan_why(str, n, big, align, table, cap, unique_names, out,
                            err_pos, &why);
}

// Counts every scan started, failed ones included; dk_layout_scan adds to it through
// dk_layout_scan_why.
uint64_t dk_layout_scans = 0;

dk_status dk_layout_scan_why(const char *str, uint64_t n, int big, int align,
                             dk_field *table, uint32_t cap, int unique_names,
                             dk_layout *out, uint64_t *err_pos, uint32_t *why) {
  dk_layout_scans++;
  dk_scanner sc = {(const unsigned char *)str, n, 0, big ? 1 : 0, 0,
                   DK_LAYOUT_OK};
  scan_prefix(&sc);

  // Offsets and sizes stay below 2^31 + 16 while checked, so 64-bit sums
  // of them cannot wrap.
  uint64_t end = 0, most = 1;
  uint32_t nf = 0;
  bool ok = true;
  for (;;) {
    scan_space(&sc);
    // Running out of input between fields is the only way to leave the loop with ok still true.
    if (sc.i >= n) {
      if (nf == 0) ok = scan_fault(&sc, n, DK_LAYOUT_EMPTY);
      break;
    }
    // The comma after a field is consumed at the foot of the loop, so one seen here leads the
    // layout or follows another comma.
    if (sc.s[sc.i] == ',') {
      ok = scan_fault(&sc, sc.i, DK_LAYOUT_EMPTY_FIELD);
      break;
    }
    const uint64_t t = sc.i;
    const unsigned char *name;
    uint64_t name_len, bytes, count;
    uint32_t type = 0;
    int field_big;
    // The && chain stops at the first failing step, so no step runs on outputs that an earlier one
    // left unset.
    if (!(ok = scan_name(&sc, &name, &name_len) &&
               scan_type(&sc, name != nullptr, &type, &bytes) &&
               scan_count(&sc, type, &count) &&
               scan_order(&sc, dk_type_width(type), &field_big)))
      break;
    if (sc.i < n && !dk_is_sep(sc.s[sc.i])) {
      ok = scan_fault(&sc, sc.i, DK_LAYOUT_TRAILING);
      break;
    }
    if (name && dk_type_column(type) == DK_COL_NONE) {
      ok = scan_fault(&sc, t, DK_LAYOUT_NAMED_PAD);
      break;
    }
    // Compares with each earlier field, so the cost grows with the square of the field count.
    // Unnamed fields have length 0 and never match, which keeps memcmp off their null names.
    if (name && unique_names) {
      for (uint32_t f = 0; f < nf && ok; f++)
        if (table[f].name_len == name_len &&
            std::memcmp(table[f].name, name, name_len) == 0)
          ok = scan_fault(&sc, t, DK_LAYOUT_REPEATED_NAME);
      if (!ok) break;
    }

    const bool bytes_type = dk_is_bytes_type(type);
    const unsigned w = dk_type_width(type);
    const uint64_t size = bytes_type ? bytes : count * w;
    const uint64_t a = align ? dk_type_align(type) : 1;
    // Rounds end up to a multiple of a: end 5 with alignment 4 gives (5 + 3) / 4 * 4 = 8. With a
    // of 1 it is end itself.
    const uint64_t offset = (end + a - 1) / a * a;
    if (size >= (1ull << 31) || offset + size >= (1ull << 31)) {
      ok = scan_fault(&sc, t, DK_LAYOUT_TOO_LARGE);
      break;
    }
    // A full table gives DK_ERR_LIMIT, not DK_ERR_SPEC, so a caller can tell a small table from a
    // malformed layout. The fields already stored remain in it.
    if (nf >= cap) {
      *err_pos = t;
      *why = DK_LAYOUT_TOO_MANY;
      return DK_ERR_LIMIT;
    }
    end = offset + size;
    if (a > most) most = a;

    dk_field *fd = &table[nf++];
    fd->type = type;
    // For byte runs count holds the byte length, equal to size.
    fd->count = (uint32_t)(bytes_type ? bytes : count);
    fd->size = (uint32_t)size;
    fd->offset = (uint32_t)offset;
    // One-byte types store 0 even under a `>` prefix, so equal fields do not differ by an order
    // that has no effect.
    fd->big = (uint8_t)(w > 1 ? field_big : 0);
    // Not NUL-terminated: use name_len. An unnamed field has a null name and length 0.
    fd->name = (const char *)name;
    fd->name_len = (uint32_t)name_len;

    // One comma may follow a field, and a field must follow the comma.
    scan_space(&sc);
    if (sc.i < n && sc.s[sc.i] == ',') {
      // The comma's position is kept so that a dangling one, as in `u8, `, is reported where it
      // stands and not at the end.
      uint64_t comma = sc.i++;
      scan_space(&sc);
      if (sc.i >= n) {
        ok = scan_fault(&sc, comma, DK_LAYOUT_EMPTY_FIELD);
        break;
      }
    }
  }
  if (ok && align) {
    // Tail padding keeps the next record aligned when records lie back to back: end 5 with most 4
    // becomes 8.
    end = (end + most - 1) / most * most;
    // Rounding can pass the limit although every field fitted: 2147483645 with most 4 becomes
    // 2147483648. No single field is at fault, so the position is the end of the string.
    if (end > DK_INT_MAX) ok = scan_fault(&sc, n, DK_LAYOUT_TOO_LARGE);
  }
  // *out is left untouched on failure, but the table may already hold the fields before the fault.
  if (!ok) {
    *err_pos = sc.fail_pos;
    *why = sc.why;
    return DK_ERR_SPEC;
  }
  // The result borrows the caller's table and owns nothing.
  out->fields = table;
  out->nfields = nf;
  out->record_size = (uint32_t)end;
  out->align = align ? (uint32_t)most : 1u;
  return DK_OK;
}

// Returns string literals, so the caller frees nothing. A new fault code needs a case here and in
// dk_layout_why_key, or it falls to the general text.
const char *dk_layout_why_text(uint32_t why) {
  switch (why) {
    case DK_LAYOUT_OK: return "";
    case DK_LAYOUT_EMPTY: return "the layout has no fields";
    case DK_LAYOUT_EMPTY_FIELD: return "empty field between separators";
    case DK_LAYOUT_BAD_NAME: return "a field name starts with a letter or `_` and holds letters, digits, `_` and `.`";
    case DK_LAYOUT_NO_TYPE: return "field name without a type";
    case DK_LAYOUT_UNKNOWN_TYPE: return "unknown type";
    case DK_LAYOUT_BAD_LENGTH: return "b, s and x need a byte length from 1 to 2147483647";
    case DK_LAYOUT_COUNT_ON_BYTES: return "b, s and x fields take a byte length, not an element count";
    case DK_LAYOUT_BAD_COUNT: return "an element count is a whole number inside `[` and `]`";
    case DK_LAYOUT_ZERO_COUNT: return "an element count must be at least 1";
    case DK_LAYOUT_BIG_COUNT: return "an element count must be at most 2147483647";
    case DK_LAYOUT_NO_BRACKET: return "missing `]` after the element count";
    case DK_LAYOUT_ORDER_ONE_BYTE: return "a one-byte type takes no byte-order suffix";
    case DK_LAYOUT_BAD_ORDER: return "the byte-order suffix is `.le` or `.be`";
    case DK_LAYOUT_TRAILING: return "unexpected character after the field (fields are separated by blanks or commas)";
    case DK_LAYOUT_NAMED_PAD: return "padding (xN) takes no name";
    case DK_LAYOUT_REPEATED_NAME: return "repeated field name";
    case DK_LAYOUT_TOO_LARGE: return "the record would be 2^31 bytes or larger";
    case DK_LAYOUT_TOO_MANY: return "more fields than allowed";
    default: return "malformed layout";
  }
}

// Fixed identifiers for the same codes, which lets code tell faults apart without matching the
// wording of the messages.
const char *dk_layout_why_key(uint32_t why) {
  switch (why) {
    case DK_LAYOUT_OK: return "";
    case DK_LAYOUT_EMPTY: return "empty";
    case DK_LAYOUT_EMPTY_FIELD: return "empty_field";
    case DK_LAYOUT_BAD_NAME: return "bad_name";
    case DK_LAYOUT_NO_TYPE: return "no_type";
    case DK_LAYOUT_UNKNOWN_TYPE: return "unknown_type";
    case DK_LAYOUT_BAD_LENGTH: return "bad_length";
    case DK_LAYOUT_COUNT_ON_BYTES: return "count_on_bytes";
    case DK_LAYOUT_BAD_COUNT: return "bad_count";
    case DK_LAYOUT_ZERO_COUNT: return "zero_count";
    case DK_LAYOUT_BIG_COUNT: return "big_count";
    case DK_LAYOUT_NO_BRACKET: return "no_bracket";
    case DK_LAYOUT_ORDER_ONE_BYTE: return "order_one_byte";
    case DK_LAYOUT_BAD_ORDER: return "bad_order";
    case DK_LAYOUT_TRAILING: return "trailing";
    case DK_LAYOUT_NAMED_PAD: return "named_pad";
    case DK_LAYOUT_REPEATED_NAME: return "repeated_name";
    case DK_LAYOUT_TOO_LARGE: return "too_large";
    case DK_LAYOUT_TOO_MANY: return "too_many";
    default: return "malformed";
  }
}
