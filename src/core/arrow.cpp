// Columnar kernels: record fields to and from the element order, bit
// packing and string offsets of Arrow arrays.
#include <cstring>

#include "core/arrow.h"
#include "core/bits.h"
#include "core/record.h"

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

// Element width and swap unit of the types these kernels move as bytes;
// 0 for the rest.
unsigned dk_arrow_unit(uint32_t t, unsigned *w) {
  // A return of 0 means refused and leaves *w as the caller set it. bf16 is in that group because
  // its two sides differ in width, so dk_arrow_rows has to handle it before asking.
  switch (t) {
    case DK_BYTES: case DK_STR: case DK_PAD: case DK_BF16:
      return 0;
    // Complex types report the width of one part as the unit, so the parts are swapped separately
    // and never trade places.
    case DK_C64: *w = 8; return 4;
    case DK_C128: *w = 16; return 8;
    default:
      *w = dk_type_width(t);
      return *w;  // 0 for codes that are not types
  }
}

}  // namespace

dk_status dk_arrow_rows(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, uint8_t *out) {
  unsigned w = 0;
  // This branch must precede the dk_arrow_unit call, which would reject bf16. Each element reads 2
  // bytes and writes 4, so out needs 4 * n * count bytes.
  if (f->type == DK_BF16) {
    if (n == 0 || f->count == 0) return DK_OK;
    if (f->big)
      dk_rows_get<Bf16<1>, 2, 4>(records, n, stride, f, out);
    else
      dk_rows_get<Bf16<0>, 2, 4>(records, n, stride, f, out);
    return DK_OK;
  }
  unsigned u = dk_arrow_unit(f->type, &w);
  if (u == 0) return DK_ERR_INVALID;
  // One element per record: column-major is record-major.
  if (f->count == 1) return dk_unpack_native(records, n, stride, f, out);
  // The type has been checked by now, so an unsupported type is an error even when there is
  // nothing to convert.
  if (n == 0 || f->count == 0) return DK_OK;
  switch (w) {
    case 1: dk_rows_by_order<1, 1>(records, n, stride, f, out); break;
    case 2: dk_rows_by_order<2, 2>(records, n, stride, f, out); break;
    case 4: dk_rows_by_order<4, 4>(records, n, stride, f, out); break;
    // Width 8 alone does not settle the swap: unit 4 is c64's pair of floats, while the other
    // 8-byte types reverse as a whole.
    case 8:
      if (u == 4) dk_rows_by_order<8, 4>(records, n, stride, f, out);
      else dk_rows_by_order<8, 8>(records, n, stride, f, out);
      break;
    // Unit 8 again marks a pair, c128; otherwise all 16 bytes are reversed together.
    default:
      if (u == 8) dk_rows_by_order<16, 8>(records, n, stride, f, out);
      else dk_rows_by_order<16, 16>(records, n, stride, f, out);
  }
  return DK_OK;
}

// Follows the same dispatch as dk_arrow_rows but has no bf16 branch, so that type gets unit 0 and
// DK_ERR_INVALID.
dk_status dk_arrow_put_rows(uint8_t *records, uint64_t n, uint64_t stride,
                            const dk_field *f, const uint8_t *src) {
  unsigned w = 0;
  unsigned u = dk_arrow_unit(f->type, &w);
  if (u == 0) return DK_ERR_INVALID;
  if (f->count == 1) return dk_pack_native(records, n, stride, f, src);
  if (n == 0 || f->count == 0) return DK_OK;
  switch (w) {
    case 1: dk_put_by_order<1, 1>(records, n, stride, f, src); break;
    case 2: dk_put_by_order<2, 2>(records, n, stride, f, src); break;
    case 4: dk_put_by_order<4, 4>(records, n, stride, f, src); break;
    case 8:
      if (u == 4) dk_put_by_order<8, 4>(records, n, stride, f, src);
      else dk_put_by_order<8, 8>(records, n, stride, f, src);
      break;
    default:
      if (u == 8) dk_put_by_order<16, 8>(records, n, stride, f, src);
      else dk_put_by_order<16, 16>(records, n, stride, f, src);
  }
  return DK_OK;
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
  // The same conversions the pack kernels apply to NA_real_, so a missing
  // value written by either reads back as missing here.
  const double na = dk_bits_double(DK_NA_F64_BITS);
  uint32_t v32;
  uint16_t v16;
  int64_t v64;
  // pat needs room for 8 bytes, the largest pattern. Values are copied as integer bits, so no
  // floating-point conversion can alter the NaN payload here. Types without a missing value leave
  // pat untouched.
  switch (type) {
    case DK_I32:
      v32 = (uint32_t)DK_NA_I32;
      std::memcpy(pat, &v32, 4);
      return 4;
    case DK_I64:
      v64 = INT64_MIN;
      std::memcpy(pat, &v64, 8);
      return 8;
    case DK_F64:
      v64 = (int64_t)DK_NA_F64_BITS;
      std::memcpy(pat, &v64, 8);
      return 8;
    case DK_F32:
      v32 = dk_double_to_f32(na);
      std::memcpy(pat, &v32, 4);
      return 4;
    case DK_BF16:
      // Four bytes, to match the widened elements dk_arrow_rows produces; dk_arrow_fill_nulls
      // takes the top half back out.
      v32 = (uint32_t)dk_double_to_bf16(na) << 16;
      std::memcpy(pat, &v32, 4);
      return 4;
    case DK_F16:
      v16 = dk_double_to_f16(na);
      std::memcpy(pat, &v16, 2);
      return 2;
    default:
      return 0;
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

static inline dk_int_val dk_int_read(const uint8_t *p, uint32_t t) {
  dk_int_val v;
  int64_t s;
  // Unsigned types return at once with zero-extended bits. Signed ones go through s, whose
  // conversion to 64 bits extends the sign. The default case stands for i64, as
  // dk_arrow_int_convert has already refused other types.
  switch (t) {
    case DK_U8: v.bits = p[0]; v.neg = false; return v;
    case DK_U16: v.bits = dk_load_u16(p, 0); v.neg = false; return v;
    case DK_U32: v.bits = dk_load_u32(p, 0); v.neg = false; return v;
    case DK_U64: v.bits = dk_load_u64(p, 0); v.neg = false; return v;
    case DK_I8: s = (int8_t)p[0]; break;
    case DK_I16: s = (int16_t)dk_load_u16(p, 0); break;
    case DK_I32: s = (int32_t)dk_load_u32(p, 0); break;
    default: s = (int64_t)dk_load_u64(p, 0);
  }
  v.bits = (uint64_t)s;
  v.neg = s < 0;
  return v;
}

// Whether v fits dst_type; signed limits are compared on magnitudes, so
// no negation of INT64_MIN happens.
static inline bool dk_int_fits(dk_int_val v, uint32_t t) {
  switch (t) {
    case DK_BOOL: return !v.neg && v.bits <= 1;
    case DK_U8: return !v.neg && v.bits <= 0xFFu;
    case DK_U16: return !v.neg && v.bits <= 0xFFFFu;
    case DK_U32: return !v.neg && v.bits <= 0xFFFFFFFFu;
    case DK_U64: case DK_U128: return !v.neg;
    // Negative values are compared as signed and the rest as unsigned, so a u64 of 2^63 is seen as
    // too large and not as negative. For i8, -128 passes and 128 fails.
    case DK_I8: return v.neg ? (int64_t)v.bits >= -128 : v.bits <= 127;
    case DK_I16: return v.neg ? (int64_t)v.bits >= -32768 : v.bits <= 32767;
    case DK_I32:
      return v.neg ? (int64_t)v.bits >= INT32_MIN : v.bits <= (uint64_t)INT32_MAX;
    // A negative value came from a signed type of at most 64 bits, so it fits without a test.
    case DK_I64: return v.neg || v.bits <= (uint64_t)INT64_MAX;
    default: return true;  // i128 holds every 64-bit value
  }
}

dk_status dk_arrow_int_convert(const uint8_t *src, uint32_t src_type,
                               uint64_t count, uint32_t dst_type,
                               const uint8_t *valid, uint8_t *out,
                               uint64_t *bad) {
  unsigned sw = dk_type_width(src_type);
  switch (src_type) {
    case DK_U8: case DK_I8: case DK_U16: case DK_I16: case DK_U32:
    case DK_I32: case DK_U64: case DK_I64:
      break;
    default:
      return DK_ERR_INVALID;
  }
  unsigned dw = dst_type == DK_BOOL ? 1 : dk_type_width(dst_type);
  switch (dst_type) {
    case DK_BOOL: case DK_U8: case DK_I8: case DK_U16: case DK_I16:
    case DK_U32: case DK_I32: case DK_U64: case DK_I64: case DK_U128:
    case DK_I128:
      break;
    default:
      return DK_ERR_INVALID;
  }
  for (uint64_t e = 0; e < count; e++, src += sw, out += dw) {
    // A null keeps this zero, which passes the range check of every target type, so the
    // unspecified bytes under it can never cause DK_ERR_RANGE.
    dk_int_val v = {0, false};
    if (!valid || ((valid[e >> 3] >> (e & 7)) & 1)) v = dk_int_read(src, src_type);
    if (!dk_int_fits(v, dst_type)) {
      *bad = e;
      return DK_ERR_RANGE;
    }
    if (dw == 16) {
      dk_u128 u;
      u.lo = v.bits;
      // The upper half repeats the sign: -5 stored as i128 gets all ones there. A u128 target
      // never gets this far with a negative value, because dk_int_fits has refused it.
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
