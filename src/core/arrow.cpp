// Columnar kernels: record fields to and from the element order, bit
// packing and string offsets of Arrow arrays.
#include <cstring>

#include "core/arrow.h"
#include "core/bits.h"
#include "core/buf.h"
#include "core/codec.h"
#include "core/string_utf8.h"

namespace {

// W element bytes reversed in units of U when the field is big-endian;
// Get reads a record element into the output, Put the other way.
template <unsigned W, unsigned U, int B> struct Elem {
  // With W = 8 and U = 4 a big-endian element's bytes 0 to 7 come out as 3 2 1 0 7 6 5 4, so the
  // two parts keep their places; with U equal to W the whole element is reversed. The two blocks
  // must not overlap, as bytes are read after others have been written.
  static void get(const uint8_t *p, uint8_t *o) {
    if (!B) {
      std::memcpy(o, p, W);
      return;
    }
    for (unsigned u = 0; u < W; u += U)
      for (unsigned b = 0; b < U; b++) o[u + b] = p[u + U - 1 - b];
  }
  // Reversal is its own inverse.
  static void put(uint8_t *p, const uint8_t *o) { get(o, p); }
};

// bf16 to the f32 of the same value: its bits are the top half.
template <int B> struct Bf16 {
  // For example, the bf16 bits 0x3F80 become 0x3F800000, which is 1.0 as an f32. The low half is
  // always zero, so no rounding is involved.
  static void get(const uint8_t *p, uint8_t *o) {
    uint32_t v = (uint32_t)dk_load_u16(p, B) << 16;
    std::memcpy(o, &v, 4);
  }
};

// Positions are integers, so nothing past the last record is formed.
template <class Op, unsigned W, unsigned OW>
void dk_rows_get(const uint8_t *rec, uint64_t n, uint64_t stride,
                 const dk_field *f, uint8_t *out) {
  // The count is read once because the byte stores through out might alias the field and force a
  // reload. Since out only ever advances, element j of record i lands in slot i * count + j: with
  // a count of 3, element 1 of record 2 goes to slot 7.
  uint32_t c = f->count;
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    const uint8_t *p = rec + pos;
    for (uint32_t j = 0; j < c; j++, p += W, out += OW) Op::get(p, out);
  }
}

template <class Op, unsigned W>
void dk_rows_put(uint8_t *rec, uint64_t n, uint64_t stride, const dk_field *f,
                 const uint8_t *src) {
  // Here src advances without gaps while pos jumps by the stride, so record bytes outside the
  // field keep their contents.
  uint32_t c = f->count;
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    uint8_t *p = rec + pos;
    for (uint32_t j = 0; j < c; j++, p += W, src += W) Op::put(p, src);
  }
}

template <unsigned W, unsigned U>
void dk_rows_by_order(const uint8_t *rec, uint64_t n, uint64_t stride,
                      const dk_field *f, uint8_t *out) {
  // The byte order is tested once here and becomes a template constant, which keeps the test out
  // of the per-element loop.
  if (f->big)
    dk_rows_get<Elem<W, U, 1>, W, W>(rec, n, stride, f, out);
  else
    dk_rows_get<Elem<W, U, 0>, W, W>(rec, n, stride, f, out);
}

template <unsigned W, unsigned U>
void dk_put_by_order(uint8_t *rec, uint64_t n, uint64_t stride,
                     const dk_field *f, const uint8_t *src) {
  if (f->big)
    dk_rows_put<Elem<W, U, 1>, W>(rec, n, stride, f, src);
  else
    dk_rows_put<Elem<W, U, 0>, W>(rec, n, stride, f, src);
}

}  // namespace

dk_status dk_arrow_rows(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, uint8_t *out) {
  if (f->type == DK_BF16) {
    if (n == 0 || f->count == 0) return DK_OK;
    if (f->big)
      dk_rows_get<Bf16<1>, 2, 4>(records, n, stride, f, out);
    else
      dk_rows_get<Bf16<0>, 2, 4>(records, n, stride, f, out);
    return DK_OK;
  }
  // Each row moves its elements with the kernel of its own width and unit.
  switch (f->type) {
#define DK_ROWS_CASE(ID, CODE, NAME, W, A, U, RUN, ...)                \
    case CODE:                                                         \
      if constexpr (RUN) {                                             \
        return DK_ERR_INVALID;                                         \
      } else {                                                         \
        /* One element per record: column-major is record-major. */    \
        if (f->count == 1) return dk_unpack_native(records, n, stride, f, out); \
        if (n == 0 || f->count == 0) return DK_OK;                     \
        dk_rows_by_order<W, U>(records, n, stride, f, out);            \
        return DK_OK;                                                  \
      }
    DK_TYPE_ROWS(DK_ROWS_CASE)
#undef DK_ROWS_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}

dk_status dk_arrow_put_rows(uint8_t *records, uint64_t n, uint64_t stride,
                            const dk_field *f, const uint8_t *src) {
  if (f->type == DK_BF16) return DK_ERR_INVALID;
  switch (f->type) {
#define DK_PUT_ROWS_CASE(ID, CODE, NAME, W, A, U, RUN, ...)           \
    case CODE:                                                        \
      if constexpr (RUN) {                                            \
        return DK_ERR_INVALID;                                        \
      } else {                                                        \
        if (f->count == 1) return dk_pack_native(records, n, stride, f, src); \
        if (n == 0 || f->count == 0) return DK_OK;                    \
        dk_put_by_order<W, U>(records, n, stride, f, src);            \
        return DK_OK;                                                 \
      }
    DK_TYPE_ROWS(DK_PUT_ROWS_CASE)
#undef DK_PUT_ROWS_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}

dk_status dk_arrow_bool_bits(const uint8_t *records, uint64_t n,
                             uint64_t stride, const dk_field *f,
                             uint8_t *bits) {
  if (f->type != DK_BOOL) return DK_ERR_INVALID;
  uint64_t total = n * f->count;  // the caller sized `bits` from it
  if (total == 0) return DK_OK;
  std::memset(bits, 0, dk_bitmap_nbytes(total));
  uint64_t k = 0, pos = f->offset;
  // Eight elements make a byte; gathering them first keeps the store out
  // of the inner loop.
  uint8_t acc = 0;
  // k runs on across records, so a record's bits may start in the middle of a byte. With 10
  // elements, bits[0] is stored at k = 7 and the last two wait in acc until the loop ends.
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    const uint8_t *p = records + pos;
    for (uint32_t j = 0; j < f->count; j++, k++) {
      acc |= (uint8_t)((p[j] != 0) << (k & 7));
      if ((k & 7) == 7) {
        bits[k >> 3] = acc;
        acc = 0;
      }
    }
  }
  // The test matters when the total is a multiple of 8: k >> 3 would then index one byte past the
  // bitmap, and nothing is pending.
  if (k & 7) bits[k >> 3] = acc;
  return DK_OK;
}

void dk_arrow_bits_bytes(const uint8_t *bits, uint64_t offset, uint64_t count,
                         uint8_t *out) {
  // With offset 10, the first output byte comes from byte 1, bit 2. The offset need not be a
  // multiple of 8.
  for (uint64_t i = 0; i < count; i++) {
    uint64_t b = offset + i;
    out[i] = (uint8_t)((bits[b >> 3] >> (b & 7)) & 1);
  }
}

// The search is bounded by size because a full field has no terminator: "ab" followed by two zero
// bytes gives 2, while "abcd" in a 4-byte field gives 4.
static inline uint64_t dk_str_len(const uint8_t *p, uint32_t size) {
  const void *z = std::memchr(p, 0, size);
  return z ? (uint64_t)((const uint8_t *)z - p) : size;
}

uint64_t dk_arrow_str_offsets(const uint8_t *records, uint64_t n,
                              uint64_t stride, const dk_field *f, int wide,
                              void *offsets, int check, uint64_t *bad) {
  uint64_t total = 0, pos = f->offset;
  int32_t *o32 = static_cast<int32_t *>(offsets);
  int64_t *o64 = static_cast<int64_t *>(offsets);
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    // The start is stored before this string's length is added, so lengths 2, 0 and 3 give offsets
    // 0, 2, 2 and 5. The 5 is written after the loop, and with no records the single offset is 0.
    if (wide) o64[i] = (int64_t)total;
    else o32[i] = (int32_t)total;
    const uint8_t *p = records + pos;
    uint64_t len = dk_str_len(p, f->size);
    if (check && !dk_utf8_valid(p, len)) {
      *bad = i;
      // On this exit the offsets up to and including the bad record have been written, but the
      // closing one has not.
      return UINT64_MAX;
    }
    total += len;
  }
  if (wide) o64[n] = (int64_t)total;
  else o32[n] = (int32_t)total;
  return total;
}

void dk_arrow_str_copy(const uint8_t *records, uint64_t n, uint64_t stride,
                       const dk_field *f, int wide, const void *offsets,
                       uint8_t *data) {
  const int32_t *o32 = static_cast<const int32_t *>(offsets);
  const int64_t *o64 = static_cast<const int64_t *>(offsets);
  uint64_t pos = f->offset;
  // Lengths come from neighbouring offsets instead of a new search for the zero byte, so the
  // records must not have changed since the offsets were made and wide must be the same.
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    uint64_t a = wide ? (uint64_t)o64[i] : (uint64_t)o32[i];
    uint64_t b = wide ? (uint64_t)o64[i + 1] : (uint64_t)o32[i + 1];
    if (b > a) std::memcpy(data + a, records + pos, b - a);
  }
}

void dk_arrow_transpose(const uint8_t *src, uint64_t n, uint32_t count,
                        unsigned width, uint8_t *out) {
  // With 2 rows of 3, element 0 of row 1 moves from slot 3 to slot 1. The source and output must
  // not overlap, as slots are filled out of source order.
  for (uint64_t i = 0; i < n; i++)
    for (uint32_t j = 0; j < count; j++)
      std::memcpy(out + ((uint64_t)j * n + i) * width,
                  src + (i * count + j) * width, width);
}

unsigned dk_arrow_na_pattern(uint32_t type, uint8_t *pat) {
  const dk_type_row *row = dk_type_find(type);
  if (!row) return 0;
  if (row->na == DK_NA_INT_MIN && row->bits <= 64) {
    // The smallest value of the type, host order.
    uint64_t v = UINT64_C(1) << (row->bits - 1);
    std::memcpy(pat, &v, row->width);
    return row->width;
  }
  if (row->na != DK_NA_REAL) return 0;
  // The same conversions the pack kernels apply to NA_real_, so a missing
  // value written by either reads back as missing here.
  const double na = dk_bits_double(DK_NA_F64_BITS);
  uint64_t v64;
  uint32_t v32;
  uint16_t v16;
  switch (type) {
    case DK_F64:
      v64 = DK_NA_F64_BITS;
      std::memcpy(pat, &v64, 8);
      return 8;
    case DK_F32:
      v32 = dk_double_to_f32(na);
      std::memcpy(pat, &v32, 4);
      return 4;
    case DK_BF16:
      v32 = (uint32_t)dk_double_to_bf16(na) << 16;
      std::memcpy(pat, &v32, 4);
      return 4;
    case DK_F16:
      v16 = dk_double_to_f16(na);
      std::memcpy(pat, &v16, 2);
      return 2;
    default:
      return 0;  // a float row without a conversion
  }
}

// An integer as its 64 bits and whether it is negative: every u8 .. i64
// value, u64 above 2^63 included.
struct dk_int_val {
  // The sign flag is needed because the bits alone are ambiguous: -1 and the largest u64 are both
  // all ones here.
  uint64_t bits;
  bool neg;
};

static inline dk_int_val dk_int_read(const uint8_t *p, const dk_type_row *r) {
  dk_int_val v;
  v.bits = dk_load_uint(p, r->width, 0);
  v.neg = false;
  if (r->is_signed) {
    int64_t s = dk_sign_extend(v.bits, r->width);
    v.bits = (uint64_t)s;
    v.neg = s < 0;
  }
  return v;
}

// Whether v fits the integer type of row r; limits are compared on
// magnitudes, so no negation of INT64_MIN happens.
static inline bool dk_int_fits(dk_int_val v, const dk_type_row *r) {
  if (r->bits >= 65) return !v.neg || r->is_signed;
  uint64_t top = dk_low_bits(r->is_signed ? r->bits - 1u : r->bits);
  if (!v.neg) return v.bits <= top;
  // -v.bits, as unsigned, must be at most top + 1.
  return r->is_signed && (0 - v.bits) - 1 <= top;
}

dk_status dk_arrow_int_convert(const uint8_t *src, uint32_t src_type,
                               uint64_t count, uint32_t dst_type,
                               const uint8_t *valid, uint8_t *out,
                               uint64_t *bad) {
  // Sources are the integers up to 64 bits; targets every integer row,
  // bool taking 0 and 1.
  const dk_type_row *sr = dk_type_find(src_type), *dr = dk_type_find(dst_type);
  if (!sr || sr->bits == 0 || sr->bits > 64 || sr->column == DK_COL_LOGICAL ||
      !dr || dr->bits == 0)
    return DK_ERR_INVALID;
  unsigned sw = sr->width, dw = dr->width;
  for (uint64_t e = 0; e < count; e++, src += sw, out += dw) {
    dk_int_val v = {0, false};
    if (!valid || ((valid[e >> 3] >> (e & 7)) & 1)) v = dk_int_read(src, sr);
    if (!dk_int_fits(v, dr)) {
      *bad = e;
      return DK_ERR_RANGE;
    }
    if (dw > 8) {
      dk_u128 u;
      u.lo = v.bits;
      u.hi = v.neg ? UINT64_MAX : 0;
      dk_store_u128(out, u, 0);
    } else {
      // Host order is little-endian: the low dw bytes are the value.
      std::memcpy(out, &v.bits, dw);
    }
  }
  return DK_OK;
}

void dk_arrow_fill_nulls(uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, const uint8_t *valid,
                         const uint8_t *pattern) {
  unsigned w = dk_type_width(f->type);
  uint64_t total = n * f->count;
  for (uint64_t e = 0; e < total; e++) {
    if ((valid[e >> 3] >> (e & 7)) & 1) continue;
    // With a count of 3, element 7 is element 1 of record 2. A count of 0 makes total 0, so this
    // division is never reached with a zero divisor.
    uint64_t i = e / f->count, j = e % f->count;
    uint8_t *p = records + i * stride + f->offset + j * w;
    if (f->type == DK_BF16) {
      // The pattern is the widened f32; the field keeps its top half.
      uint32_t v;
      std::memcpy(&v, pattern, 4);
      dk_store_u16(p, (uint16_t)(v >> 16), f->big);
    } else {
      // The pattern is in host order, so a big-endian field takes it from the far end: for 4
      // bytes, p[0] gets pattern[3].
      for (unsigned b = 0; b < w; b++) p[b] = pattern[f->big ? w - 1 - b : b];
    }
  }
}

dk_status dk_arrow_str_put(uint8_t *records, uint64_t n, uint64_t stride,
                           const dk_field *f, const void *offsets, int wide,
                           const uint8_t *data, uint64_t data_len, int exact,
                           int check, uint64_t *bad) {
  const int32_t *o32 = static_cast<const int32_t *>(offsets);
  const int64_t *o64 = static_cast<const int64_t *>(offsets);
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    int64_t a = wide ? o64[i] : o32[i], b = wide ? o64[i + 1] : o32[i + 1];
    dk_status s = DK_OK;
    // The order of the tests matters: once a is not negative and b is not below it, b can be cast
    // to unsigned and compared with data_len. Offsets are positions in data, so the first may be
    // above 0.
    if (a < 0 || b < a || (uint64_t)b > data_len) {
      s = DK_ERR_INVALID;
    } else {
      uint64_t len = (uint64_t)(b - a);
      // Length is checked before encoding, so a string that is both too long and not UTF-8 reports
      // DK_ERR_RANGE. A failing record's field is left as it was.
      if (exact ? len != f->size : len > f->size) s = DK_ERR_RANGE;
      else if (check && !dk_utf8_valid(data + a, len)) s = DK_ERR_SPEC;
      else {
        if (len) std::memcpy(records + pos, data + a, len);
        // Clears whatever the field held beyond the string; otherwise old bytes would be read back
        // as part of it. With exact, the remaining length is 0.
        std::memset(records + pos + len, 0, f->size - len);
      }
    }
    if (s != DK_OK) {
      *bad = i;
      return s;
    }
  }
  return DK_OK;
}

dk_status dk_arrow_offsets_check(const uint8_t *offsets, uint64_t n, int wide,
                                 uint64_t *bad, uint64_t *last) {
  int64_t prev = 0;
  // The bound is inclusive because n strings have n + 1 offsets, so one offset is read even when n
  // is 0.
  for (uint64_t i = 0; i <= n; i++) {
    int64_t v;
    if (wide) {
      // Copying the bytes allows offsets at any address, where a cast pointer would need
      // alignment.
      std::memcpy(&v, offsets + i * 8, 8);
    } else {
      int32_t v32;
      std::memcpy(&v32, offsets + i * 4, 4);
      v = v32;
    }
    // The first offset may be above 0, and equal neighbours are fine, being an empty string.
    // Offsets 0, 5, 3 fail at index 2 with DK_ERR_INVALID. *last is set only on success.
    if (i == 0 ? v < 0 : v < prev) {
      *bad = i;
      return i == 0 ? DK_ERR_RANGE : DK_ERR_INVALID;
    }
    prev = v;
  }
  *last = (uint64_t)prev;
  return DK_OK;
}

// ---- packing a field from its Arrow source

namespace {

// Combines the levels into one bit per element (scratch memory), or null
// when every element is valid. *first is the first null element. The
// caller has checked every level's length.
static uint8_t *dk_arrow_valid(const dk_level *lv, int nlv, uint64_t total,
                               const dk_scratch *scratch, uint64_t *first) {
  uint8_t *valid = nullptr;
  for (int l = 0; l < nlv; l++) {
    uint64_t nb = total / lv[l].per;
    if (dk_bitmap_count(lv[l].bits, lv[l].off, nb) == nb) continue;
    if (!valid) {
      uint64_t bytes = dk_bitmap_nbytes(total);
      valid = (uint8_t *)scratch->get(scratch->ctx, bytes);
      std::memset(valid, 0xFF, (size_t)bytes);
    }
    for (uint64_t k = 0; k < nb; k++) {
      if (dk_bit_get(lv[l].bits, lv[l].off + k, 0)) continue;
      for (uint64_t e = k * lv[l].per; e < (k + 1) * lv[l].per; e++)
        dk_bit_set(valid, e, 0, 0);
    }
  }
  if (valid) {
    uint64_t e = 0;
    while (dk_bit_get(valid, e, 0)) e++;
    *first = e;
  }
  return valid;
}

static bool dk_is_int(uint32_t t) { return dk_type_is_int(t, 64); }
// The float sources: bf16 never is one, Arrow holds it as f32.
static bool dk_is_float(uint32_t t) {
  return dk_type_is_number(t) && !dk_type_is_int(t, 128) && t != DK_BF16;
}

// Element i * m + j of a numeric source as a double, at slot j * n + i
// (pairs for complex: m counts parts); nulls read as zero.
static void dk_arrow_doubles(const uint8_t *src, uint32_t st, uint64_t n,
                             uint64_t m, unsigned pair, const uint8_t *valid,
                             double *out) {
  unsigned sw = dk_type_width(st);
  for (uint64_t i = 0; i < n; i++) {
    for (uint64_t j = 0; j < m; j++) {
      uint64_t e = i * m + j;
      const uint8_t *p = src + e * sw;
      double x = 0;
      if (!valid || dk_bit_get(valid, e, 0)) {
        switch (st) {
          case DK_F16: x = dk_f16_to_double(dk_load_u16(p, 0)); break;
          case DK_F32: x = dk_f32_to_double(dk_load_u32(p, 0)); break;
          case DK_F64: x = dk_bits_double(dk_load_u64(p, 0)); break;
          case DK_U8: x = p[0]; break;
          case DK_I8: x = (int8_t)p[0]; break;
          case DK_U16: x = dk_load_u16(p, 0); break;
          case DK_I16: x = (int16_t)dk_load_u16(p, 0); break;
          case DK_U32: x = dk_load_u32(p, 0); break;
          case DK_I32: x = (int32_t)dk_load_u32(p, 0); break;
          case DK_U64: x = (double)dk_load_u64(p, 0); break;
          default: x = (double)(int64_t)dk_load_u64(p, 0);
        }
      }
      // Complex parts stay side by side: column j / 2, part j % 2.
      uint64_t slot = pair ? ((j / 2) * n + i) * 2 + (j % 2) : j * n + i;
      out[slot] = x;
    }
  }
}

}  // namespace

dk_status dk_arrow_put_field(uint8_t *rec, uint64_t n, uint64_t rs,
                             const dk_field *f, const dk_arrow_src *src,
                             int na_ok, const dk_scratch *scratch,
                             uint64_t *idx) {
  uint32_t t = f->type;
  uint32_t st = src->type;
  // Offsets stay below 2^52 and element widths below 17 bytes (fixed-size
  // binary aside), so the bounds below cannot wrap.
  uint64_t off = src->off, dlen = src->dlen, width = src->width;
  const uint8_t *d = dlen ? src->data : nullptr;
  *idx = 0;
  if (off > 4503599627370496ull) return DK_ERR_INVALID;

  bool cplx = t == DK_C64 || t == DK_C128;
  bool strs = t == DK_STR || t == DK_BYTES;
  uint64_t m = strs ? 1 : (uint64_t)f->count * (cplx ? 2 : 1);
  uint64_t total = n * m;

  uint64_t first = 0;
  const uint8_t *valid = dk_arrow_valid(src->lv, src->nlv, total, scratch, &first);
  uint8_t pat[8];
  unsigned pw = dk_arrow_na_pattern(t, pat);
  if (valid && !(na_ok && pw)) {
    *idx = first / m;
    return DK_ERR_NA;
  }

  dk_status ks = DK_OK;
  uint64_t bad = 0;
  if (strs && (st == DK_SRC_STR || st == DK_SRC_BIN)) {
    // Offsets: width 4 or 8 bytes, n + 1 of them from `off`.
    if (!src->offsets || (width != 4 && width != 8) ||
        (off + n + 1) * width > src->olen)
      return DK_ERR_INVALID;
    ks = dk_arrow_str_put(rec, n, rs, f, src->offsets + off * width,
                          width == 8, d, dlen, t == DK_BYTES,
                          t == DK_STR && st == DK_SRC_STR, &bad);
    if (ks != DK_OK) *idx = bad;
    return ks;
  }
  if (strs) {
    // Fixed-size binary of exactly the field's size; the product is checked,
    // as a size up to 2^32 times an offset up to 2^52 would wrap.
    uint64_t need;
    if (st != DK_BYTES || t != DK_BYTES || width != f->size ||
        !dk_size_mul(off + n, width, &need) || need > dlen)
      return DK_ERR_INVALID;
    ks = dk_pack_bytes(rec, n, rs, f, d + off * width);
    return ks == DK_OK ? DK_OK : DK_ERR_INVALID;
  }

  // The Arrow type each field decodes to; such a source is copied as is.
  uint32_t own = t;
  if (t == DK_BF16 || t == DK_C64) own = DK_F32;
  else if (t == DK_C128) own = DK_F64;
  else if (t == DK_U128 || t == DK_I128) own = DK_BYTES;
  unsigned sw = st == DK_BYTES ? (unsigned)width : dk_type_width(st);
  if (st == DK_BYTES && width != 16) return DK_ERR_INVALID;
  if (st == DK_BOOL) {
    if (t != DK_BOOL || dk_bitmap_nbytes(off + total) > dlen)
      return DK_ERR_INVALID;
  } else if (sw == 0 || (off + total) * sw > dlen) {
    return DK_ERR_INVALID;
  }
  const uint8_t *s = d ? d + off * sw : d;

  if (st == own && t != DK_BF16 && t != DK_BOOL) {
    ks = dk_arrow_put_rows(rec, n, rs, f, s);
  } else if (st == DK_BOOL) {
    uint8_t *b = (uint8_t *)scratch->get(scratch->ctx, total);
    dk_arrow_bits_bytes(d, off, total, b);
    ks = dk_arrow_put_rows(rec, n, rs, f, b);
  } else if (dk_is_int(st) && (dk_is_int(t) || t == DK_BOOL || t == DK_U128 ||
                               t == DK_I128)) {
    unsigned dw = t == DK_BOOL ? 1 : dk_type_width(t);
    uint8_t *b = (uint8_t *)scratch->get(scratch->ctx, total * dw);
    ks = dk_arrow_int_convert(s, st, total, t, valid, b, &bad);
    if (ks == DK_ERR_RANGE) bad /= m;
    if (ks == DK_OK) ks = dk_arrow_put_rows(rec, n, rs, f, b);
  } else if ((dk_is_int(st) || dk_is_float(st)) && t != DK_BOOL) {
    // Through doubles and the pack kernels: whole-number and range checks
    // for integer fields, rounding to nearest for float fields.
    double *v = (double *)scratch->get(scratch->ctx, total * sizeof(double));
    dk_arrow_doubles(s, st, n, m, cplx, valid, v);
    ks = cplx ? dk_pack_cplx(rec, n, rs, f, v)
              : dk_pack_f64(rec, n, rs, f, v, 0, &bad);
  } else {
    return DK_ERR_INVALID;
  }
  if (ks != DK_OK) {
    *idx = (ks == DK_ERR_RANGE || ks == DK_ERR_NA) ? bad : 0;
    return ks;
  }
  if (valid) dk_arrow_fill_nulls(rec, n, rs, f, valid, pat);
  return DK_OK;
}


// ---- names of Arrow types

const char *dk_arrow_type_name(const char *fmt) {
  if (!fmt) return "unknown";
  static const struct {
    const char *format, *name;
  } exact[] = {{"n", "na"},          {"b", "bool"},        {"C", "uint8"},
               {"c", "int8"},        {"S", "uint16"},      {"s", "int16"},
               {"I", "uint32"},      {"i", "int32"},       {"L", "uint64"},
               {"l", "int64"},       {"e", "half_float"},  {"f", "float"},
               {"g", "double"},      {"u", "string"},      {"U", "large_string"},
               {"z", "binary"},      {"Z", "large_binary"}, {"vu", "string_view"},
               {"vz", "binary_view"}, {"tdD", "date32"},   {"tdm", "date64"},
               {"tiM", "interval_months"}, {"tiD", "interval_day_time"},
               {"tin", "interval_month_day_nano"}, {"+l", "list"},
               {"+L", "large_list"}, {"+s", "struct"},     {"+m", "map"},
               {"+r", "run_end_encoded"}};
  for (const auto &e : exact)
    if (std::strcmp(fmt, e.format) == 0) return e.name;
  static const struct {
    const char *prefix, *name;
  } lead[] = {{"w:", "fixed_size_binary"}, {"+w:", "fixed_size_list"},
              {"tss", "timestamp"}, {"tsm", "timestamp"}, {"tsu", "timestamp"},
              {"tsn", "timestamp"}, {"tts", "time32"}, {"ttm", "time32"},
              {"ttu", "time64"}, {"ttn", "time64"}, {"tD", "duration"},
              {"+ud", "dense_union"}, {"+us", "sparse_union"}};
  for (const auto &e : lead)
    if (std::strncmp(fmt, e.prefix, std::strlen(e.prefix)) == 0) return e.name;
  if (fmt[0] == 'd' && fmt[1] == ':') {
    // d:precision,scale[,bitwidth]: 128 bits unless a width says 256
    const char *last = std::strrchr(fmt, ',');
    const char *first = std::strchr(fmt, ',');
    return last && last != first && std::strcmp(last + 1, "256") == 0 ? "decimal256"
                                                                      : "decimal128";
  }
  return fmt;
}

// ---- incoming arrays, checked before their buffers are read

namespace {

const char *const DK_GONE =
    "a buffer it borrows belongs to an array that was released or changed since";

bool dk_fault(dk_arrow_fault *fault, const char *what, int depth, int64_t at) {
  fault->what = what;
  fault->depth = depth;
  fault->at = at;
  return false;
}

// A buffer of `need` bytes must be present and, where its size is known,
// hold them.
bool dk_need(const ArrowArray *a, int64_t i, uint64_t need, const char *what,
             int depth, dk_arrow_sizer sizer, dk_arrow_fault *fault) {
  if (need == 0) return true;
  if (!a->buffers[i]) return dk_fault(fault, what, depth, -1);
  uint64_t have;
  dk_extent e = sizer(a, i, &have);
  if (e == DK_EXTENT_GONE) return dk_fault(fault, DK_GONE, depth, -1);
  if (e == DK_EXTENT_KNOWN && have < need) return dk_fault(fault, what, depth, -1);
  return true;
}

// Elements of a fixed-width leaf format, 0 for other formats. The format
// belongs to the widest row that writes it: bf16 travels as f32, so "f"
// is read as f32.
uint32_t dk_format_type(const char *fmt) {
  if (!fmt[0] || fmt[1]) return 0;
  const dk_type_row *best = nullptr;
  for (unsigned k = 0; k < dk_type_count; k++) {
    const dk_type_row *r = &dk_type_rows[k];
    if (r->run || std::strcmp(r->arrow, fmt) != 0) continue;
    if (!best || r->width > best->width) best = r;
  }
  return best ? best->code : 0;
}

// The N of "w:N" or "+w:N" after `prefix`; 0 when absent or out of range.
uint64_t dk_format_size(const char *fmt, const char *prefix) {
  size_t k = std::strlen(prefix);
  if (std::strncmp(fmt, prefix, k) != 0) return 0;
  uint64_t v = 0;
  const char *p = fmt + k;
  if (!*p) return 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > 2147483647u) return 0;
  }
  return v;
}

// Length, offset and null count of one level, and the elements lo ..
// lo + cnt - 1 within its length.
bool dk_level_check(const ArrowArray *a, const ArrowSchema *s, uint64_t lo,
                    uint64_t cnt, int depth, dk_arrow_fault *fault) {
  if (!a || !a->release || !s || !s->format)
    return dk_fault(fault, "a child array is missing or released", depth, -1);
  // Lengths and offsets stay below 2^52, so sums and products with
  // element widths below cannot wrap.
  const int64_t lim = (int64_t)1 << 52;
  if (a->length < 0 || a->length > lim || a->offset < 0 || a->offset > lim)
    return dk_fault(fault, "its length or offset is negative or too large", depth, -1);
  if (a->null_count < -1 || a->null_count > a->length)
    return dk_fault(fault, "its null count is not within its length", depth, -1);
  if (lo + cnt > (uint64_t)a->length)
    return dk_fault(fault, "it is shorter than its parent", depth, -1);
  if (a->n_buffers < 0 || a->n_buffers > 3 || (a->n_buffers && !a->buffers))
    return dk_fault(fault, "it has the wrong number of buffers", depth, -1);
  if (a->n_children < 0 || (a->n_children && !a->children))
    return dk_fault(fault, "it has the wrong number of children", depth, -1);
  if (a->dictionary || s->dictionary)
    return dk_fault(fault, "type", depth, -1);
  return true;
}

// The validity bitmap over physical elements from .. from + cnt - 1, as a
// level, or nothing when the level has no nulls.
bool dk_level_validity(const ArrowArray *a, uint64_t from, uint64_t cnt,
                       uint64_t per, int depth, dk_level *lv, int *nlv,
                       int max_levels, dk_arrow_sizer sizer, dk_arrow_fault *fault) {
  if (a->n_buffers < 1) return dk_fault(fault, "it has the wrong number of buffers", depth, -1);
  if (a->null_count == 0 || cnt == 0) return true;
  if (!a->buffers[0]) {
    if (a->null_count > 0)
      return dk_fault(fault, "it counts nulls but has no validity buffer", depth, -1);
    return true;  // a count of -1 without a bitmap: every element valid
  }
  if (!dk_need(a, 0, dk_bitmap_nbytes(from + cnt), "its validity buffer is shorter than its length",
               depth, sizer, fault))
    return false;
  if (*nlv >= max_levels) return dk_fault(fault, "type", depth, -1);
  lv[*nlv].bits = static_cast<const uint8_t *>(a->buffers[0]);
  lv[*nlv].off = from;
  lv[*nlv].per = per;
  (*nlv)++;
  return true;
}

// Offsets from .. from + cnt of a string column: present, as long as
// needed, from 0 up, never decreasing, the last within the data.
bool dk_offsets_check(const ArrowArray *a, uint64_t from, uint64_t cnt,
                      unsigned w, int depth, uint64_t *last, dk_arrow_sizer sizer,
                      dk_arrow_fault *fault) {
  *last = 0;
  if (cnt == 0 && !a->buffers[1]) return true;
  if (!dk_need(a, 1, (from + cnt + 1) * w, "its offsets buffer is shorter than its length",
               depth, sizer, fault))
    return false;
  const uint8_t *o = static_cast<const uint8_t *>(a->buffers[1]) + from * w;
  uint64_t bad = 0;
  dk_status st = dk_arrow_offsets_check(o, cnt, w == 8, &bad, last);
  if (st != DK_OK)
    return dk_fault(fault, st == DK_ERR_RANGE ? "its first offset is negative"
                          : "its offsets decrease", depth, (int64_t)bad);
  uint64_t have;
  if (*last && !a->buffers[2])
    return dk_fault(fault, "it has offsets but no data buffer", depth, -1);
  dk_extent e = *last ? sizer(a, 2, &have) : DK_EXTENT_UNKNOWN;
  if (e == DK_EXTENT_GONE) return dk_fault(fault, DK_GONE, depth, -1);
  if (e == DK_EXTENT_KNOWN && have < *last)
    return dk_fault(fault, "its last offset is past the end of its data", depth, (int64_t)cnt);
  return true;
}

}  // namespace

bool dk_arrow_batch_check(const ArrowArray *a, const ArrowSchema *s,
                          dk_arrow_fault *fault) {
  if (!dk_level_check(a, s, 0, 0, -1, fault)) return false;
  if (std::strcmp(s->format, "+s") != 0) return dk_fault(fault, "type", -1, -1);
  if (a->n_buffers != 1 || a->n_children != s->n_children)
    return dk_fault(fault, "it has the wrong number of buffers or children", -1, -1);
  return true;
}

bool dk_arrow_column_src(const ArrowArray *top, const ArrowSchema *ts,
                         int64_t col, const dk_field *f, dk_arrow_src *src,
                         dk_level *lv, int max_levels, dk_arrow_sizer sizer,
                         dk_arrow_fault *fault) {
  uint32_t t = f->type;
  bool strs = t == DK_STR || t == DK_BYTES;
  bool cplx = t == DK_C64 || t == DK_C128;
  uint64_t m = strs ? 1 : (uint64_t)f->count * (cplx ? 2 : 1);
  uint64_t cnt = (uint64_t)top->length, from = (uint64_t)top->offset;
  int nlv = 0;
  if (!dk_level_validity(top, from, cnt, m, -1, lv, &nlv, max_levels, sizer, fault)) return false;
  if (col < 0 || col >= top->n_children || !ts->children)
    return dk_fault(fault, "it has the wrong number of children", -1, -1);
  const ArrowArray *a = top->children[col];
  const ArrowSchema *s = ts->children[col];
  // `lo` is the first element used, counted from the array's offset.
  uint64_t lo = from, per_rec = 1;
  int depth = 0;
  for (;; depth++) {
    if (!dk_level_check(a, s, lo, cnt, depth, fault)) return false;
    uint64_t phys = (uint64_t)a->offset + lo;
    if (!dk_level_validity(a, phys, cnt, m / per_rec, depth, lv, &nlv, max_levels, sizer, fault))
      return false;
    uint64_t size = dk_format_size(s->format, "+w:");
    if (!size) break;
    if (a->n_buffers != 1 || a->n_children != 1 || s->n_children != 1 || !s->children)
      return dk_fault(fault, "it has the wrong number of buffers or children", depth, -1);
    per_rec *= size;
    if (per_rec > m || m % per_rec != 0) return dk_fault(fault, "type", depth, -1);
    // The child's range must fit below 2^52 elements (no child is longer),
    // checked before it can wrap.
    uint64_t clo, ccnt;
    if (!dk_size_mul(phys, size, &clo) || !dk_size_mul(cnt, size, &ccnt) ||
        clo > ((uint64_t)1 << 52) || ccnt > ((uint64_t)1 << 52))
      return dk_fault(fault, "it is shorter than its parent", depth + 1, -1);
    lo = clo;
    cnt = ccnt;
    a = a->children[0];
    s = s->children[0];
  }
  if (per_rec != m) return dk_fault(fault, "type", depth, -1);
  uint64_t phys = (uint64_t)a->offset + lo;
  std::memset(src, 0, sizeof *src);
  // An empty column reads nothing, wherever its offset points.
  src->off = cnt ? phys : 0;
  src->lv = lv;
  src->nlv = nlv;
  const char *fmt = s->format;
  bool narrow = !std::strcmp(fmt, "u") || !std::strcmp(fmt, "z");
  bool wide = !std::strcmp(fmt, "U") || !std::strcmp(fmt, "Z");
  if (narrow || wide) {
    if (a->n_buffers != 3 || a->n_children != 0)
      return dk_fault(fault, "it has the wrong number of buffers or children", depth, -1);
    unsigned w = wide ? 8 : 4;
    uint64_t last = 0;
    if (!dk_offsets_check(a, phys, cnt, w, depth, &last, sizer, fault)) return false;
    static const uint8_t zero[8] = {0};
    src->type = (fmt[0] == 'u' || fmt[0] == 'U') ? DK_SRC_STR : DK_SRC_BIN;
    src->width = w;
    if (a->buffers[1]) {
      src->offsets = static_cast<const uint8_t *>(a->buffers[1]);
      src->olen = (phys + cnt + 1) * w;
    } else {
      // no rows, no offsets: one zero offset stands in
      src->offsets = zero;
      src->off = 0;
      src->olen = w;
    }
    src->data = static_cast<const uint8_t *>(a->buffers[2]);
    src->dlen = last;
    return true;
  }
  uint64_t need;
  uint64_t bsize = dk_format_size(fmt, "w:");
  uint32_t st = bsize ? DK_BYTES : dk_format_type(fmt);
  if (!st) return dk_fault(fault, "type", depth, -1);
  if (a->n_buffers != 2 || a->n_children != 0)
    return dk_fault(fault, "it has the wrong number of buffers or children", depth, -1);
  // A fixed-size binary's width reaches 2^31, so its product is checked.
  if (st == DK_BOOL) need = cnt ? dk_bitmap_nbytes(phys + cnt) : 0;
  else if (!dk_size_mul(src->off + cnt, bsize ? bsize : dk_type_width(st), &need))
    return dk_fault(fault, "its data buffer is shorter than its length", depth, -1);
  if (!dk_need(a, 1, need, "its data buffer is shorter than its length", depth, sizer, fault))
    return false;
  src->type = st;
  src->data = static_cast<const uint8_t *>(a->buffers[1]);
  src->dlen = need;
  src->width = bsize;
  return true;
}

uint64_t dk_arrow_null_bits(const uint8_t *data, uint64_t total, uint32_t type,
                            uint8_t *mask) {
  uint8_t pat[8];
  unsigned w = dk_arrow_na_pattern(type, pat);
  if (!w) return 0;
  return dk_validity_from(data, total * w, DK_ELEM_RAW, w, pat, 0, mask);
}
