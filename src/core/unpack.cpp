// Unpack kernels: one field of a record array into a column-major array.
#include <cstring>

#include "core/bits.h"
#include "core/record.h"

namespace {

// Record indexes stay below n, so none can equal this value; it also starts the minimum search in
// dk_unpack_cols.
const uint64_t DK_NO_BAD = UINT64_MAX;
// 2^53: up to here every integer has its own double, while 2^53 + 1 would round back to 2^53.
const uint64_t DK_TWO53 = 9007199254740992ull;

// The loop every unpack kernel shares. Op::run converts the element at p
// into the K output slots at o and returns false when the value does not
// fit. With Stop the column ends at its first misfit (64-bit targets);
// without it the column is converted to the end (i32 NA collisions).
// Returns the smallest failing record over all columns, or DK_NO_BAD.
// Positions are integers, not pointers, so nothing past the last record is
// ever formed.
template <class Op, bool Stop, unsigned K, class T>
uint64_t dk_unpack_cols(const uint8_t *rec, uint64_t n, uint64_t stride,
                        const dk_field *f, unsigned w, T *out) {
  uint64_t first = DK_NO_BAD;
  for (uint32_t j = 0; j < f->count; j++) {
    // Widened before multiplying, so a large count times w does not wrap at 32 bits. Offset 4, w 2
    // and j 3 start at byte 10 of the first record.
    uint64_t pos = (uint64_t)f->offset + (uint64_t)j * w;
    // Column-major with K slots per element: for n = 100 and K = 2, column 3 starts at slot 600.
    T *o = out + (uint64_t)j * n * K;
    for (uint64_t i = 0; i < n; i++, pos += stride) {
      if (!Op::run(rec + pos, o + i * K)) {
        // Columns run one after another, so a later column can fail at an earlier record: misfits
        // at record 7 of column 0 and record 3 of column 1 report 3.
        if (i < first) first = i;
        // Later records of this column cannot lower first, so nothing is lost for the result. The
        // rest of the column stays unwritten, and the next columns are still scanned because they
        // may fail earlier.
        if (Stop) break;
      }
    }
  }
  return first;
}

// Copies the bits, so the unsigned value reaches the signed slot without a numeric conversion.
inline void dk_put_i64(int64_t *o, uint64_t v) { std::memcpy(o, &v, 8); }

// ---- to int32
struct OpU8 {
  static bool run(const uint8_t *p, int32_t *o) { *o = p[0]; return true; }
};
// The int8_t cast brings in the sign: byte 0xFF becomes -1, where OpU8 gives 255.
struct OpI8 {
  static bool run(const uint8_t *p, int32_t *o) {
    *o = (int32_t)(int8_t)p[0];
    return true;
  }
};
// Any nonzero byte counts as true, so a stored 2 comes out as 1.
struct OpBool {
  static bool run(const uint8_t *p, int32_t *o) { *o = p[0] != 0; return true; }
};
// B is the `big` argument of the loads, fixed at compile time so that the loop does not have to
// pick a byte order per element.
template <int B> struct OpU16 {
  static bool run(const uint8_t *p, int32_t *o) {
    *o = dk_load_u16(p, B);
    return true;
  }
};
// The cast to int16_t must come before widening: 0xFFFE gives -2, not 65534.
template <int B> struct OpI16 {
  static bool run(const uint8_t *p, int32_t *o) {
    *o = (int16_t)dk_load_u16(p, B);
    return true;
  }
};
// Check: INT32_MIN is R's NA, so without na_ok it is a misfit.
template <int B, bool Check> struct OpI32 {
  static bool run(const uint8_t *p, int32_t *o) {
    int32_t v = (int32_t)dk_load_u32(p, B);
    *o = v;
    // The value is already stored, so a misfit leaves INT32_MIN in its slot and the column can go
    // on.
    return !Check || v != INT32_MIN;
  }
};

// ---- to double, exact
template <int B> struct OpU32d {
  // Goes to double because values from 2^31 up do not fit int32, while all 32-bit integers are
  // exact in a double.
  static bool run(const uint8_t *p, double *o) {
    *o = (double)dk_load_u32(p, B);
    return true;
  }
};
template <int B> struct OpF16 {
  static bool run(const uint8_t *p, double *o) {
    *o = dk_f16_to_double(dk_load_u16(p, B));
    return true;
  }
};
template <int B> struct OpBF16 {
  static bool run(const uint8_t *p, double *o) {
    *o = dk_bf16_to_double(dk_load_u16(p, B));
    return true;
  }
};
template <int B> struct OpF32 {
  static bool run(const uint8_t *p, double *o) {
    *o = dk_f32_to_double(dk_load_u32(p, B));
    return true;
  }
};
template <int B> struct OpF64 {
  static bool run(const uint8_t *p, double *o) {
    // Through the bits, so NA_real_ and NaN payloads survive.
    *o = dk_bits_double(dk_load_u64(p, B));
    return true;
  }
};

// ---- 64- and 128-bit integer reads. Each yields the low 64 bits as a
// signed value and says whether the stored value fits in int64.
template <int B> struct RdI64 {
  // Every pattern fits here, INT64_MIN included; a narrower limit is up to the Op that wraps the
  // reader.
  static bool get(const uint8_t *p, int64_t *v) {
    *v = (int64_t)dk_load_u64(p, B);
    return true;
  }
};
template <int B> struct RdU64 {
  static bool get(const uint8_t *p, int64_t *v) {
    uint64_t u = dk_load_u64(p, B);
    *v = (int64_t)u;
    // From 2^63 up the signed value would turn negative. *v is set even then, but OpBits and
    // OpExact use it only after a true result.
    return u <= (uint64_t)INT64_MAX;
  }
};
template <int B> struct RdU128 {
  static bool get(const uint8_t *p, int64_t *v) {
    dk_u128 u = dk_load_u128(p, B);
    *v = (int64_t)u.lo;
    // Both halves count: 2^64 has a low half of 0 and would pass as zero if the high half were not
    // tested.
    return u.hi == 0 && u.lo <= (uint64_t)INT64_MAX;
  }
};
template <int B> struct RdI128 {
  static bool get(const uint8_t *p, int64_t *v) {
    // For -1 both halves are all ones, which fits. For 2^63 the low half has its top bit set but
    // the high half is 0, so it is refused rather than read as negative.
    dk_u128 u = dk_load_u128(p, B);
    *v = (int64_t)u.lo;
    // Fits when the high half is the sign extension of the low half.
    return u.hi == ((u.lo >> 63) ? UINT64_MAX : 0);
  }
};

// Keeps all 64 bits and leaves the slot unwritten on a misfit. INT64_MIN passes through, and bit64
// reads it as NA.
template <class Rd> struct OpBits {
  static bool run(const uint8_t *p, int64_t *o) {
    int64_t v;
    if (!Rd::get(p, &v)) return false;
    dk_put_i64(o, (uint64_t)v);
    return true;
  }
};
// Exact doubles: magnitude at most 2^53, compared without negating
// INT64_MIN.
template <class Rd> struct OpExact {
  static bool run(const uint8_t *p, double *o) {
    int64_t v;
    if (!Rd::get(p, &v)) return false;
    // 2^53 itself is accepted and 2^53 + 1 is refused. INT64_MIN fails the second test, so it is a
    // misfit here, unlike in OpExactNa.
    if (v > (int64_t)DK_TWO53 || v < -(int64_t)DK_TWO53) return false;
    *o = (double)v;
    return true;
  }
};

// Exact doubles for i64 with na_ok: the 64-bit NA pattern (INT64_MIN, as
// numpy writes NaT and bit64 its NA) becomes R's NA_real_.
template <int B> struct OpExactNa {
  static bool run(const uint8_t *p, double *o) {
    int64_t v;
    // The result needs no test, since RdI64 accepts every pattern.
    RdI64<B>::get(p, &v);
    // This has to come before the range test, which would refuse INT64_MIN as too large in
    // magnitude.
    if (v == INT64_MIN) {
      *o = dk_bits_double(DK_NA_F64_BITS);
      return true;
    }
    if (v > (int64_t)DK_TWO53 || v < -(int64_t)DK_TWO53) return false;
    *o = (double)v;
    return true;
  }
};

// ---- complex: two parts, each in its own byte order
template <int B> struct OpC64 {
  // Fills two slots per element, so it must run with K = 2; the second part starts 4 bytes in.
  static bool run(const uint8_t *p, double *o) {
    o[0] = dk_f32_to_double(dk_load_u32(p, B));
    o[1] = dk_f32_to_double(dk_load_u32(p + 4, B));
    return true;
  }
};
template <int B> struct OpC128 {
  static bool run(const uint8_t *p, double *o) {
    // Goes through the bits as OpF64 does, so NaN payloads survive in both parts.
    o[0] = dk_bits_double(dk_load_u64(p, B));
    o[1] = dk_bits_double(dk_load_u64(p + 8, B));
    return true;
  }
};

// ---- native: W element bytes, reversed in units of U when big
template <unsigned W> struct OpCopy {
  static bool run(const uint8_t *p, uint8_t *o) {
    std::memcpy(o, p, W);
    return true;
  }
};
// W must be a multiple of U. With W 8 and U 4, bytes 0 to 7 come out as 3 2 1 0 7 6 5 4; with U 8
// they come out fully reversed.
template <unsigned W, unsigned U> struct OpRev {
  static bool run(const uint8_t *p, uint8_t *o) {
    for (unsigned u = 0; u < W; u += U)
      for (unsigned b = 0; b < U; b++) o[u + b] = p[u + U - 1 - b];
    return true;
  }
};

// Output slots are bytes here, so K equals W and an element takes W slots. Neither Op can fail,
// which is why the returned record is dropped.
template <unsigned W, unsigned U>
void dk_native_cols(const uint8_t *rec, uint64_t n, uint64_t stride,
                    const dk_field *f, uint8_t *out) {
  if (f->big)
    dk_unpack_cols<OpRev<W, U>, false, W>(rec, n, stride, f, W, out);
  else
    dk_unpack_cols<OpCopy<W>, false, W>(rec, n, stride, f, W, out);
}

// Runs Op<0> or Op<1> by the field's byte order.
template <template <int> class Op, bool Stop, unsigned K, class T>
uint64_t dk_by_order(const uint8_t *rec, uint64_t n, uint64_t stride,
                     const dk_field *f, unsigned w, T *out) {
  // The order is tested once per field, outside the loops, and each branch has its own instance of
  // the kernel.
  return f->big ? dk_unpack_cols<Op<1>, Stop, K>(rec, n, stride, f, w, out)
                : dk_unpack_cols<Op<0>, Stop, K>(rec, n, stride, f, w, out);
}

// Pairs an Op with the reader for the field's type and order. The callers must have checked
// dk_is_wide_int, since any other type would fall into the default and be read as 16-byte i128.
// Stop is true because one misfit already fails the call.
template <template <class> class Op, class T>
uint64_t dk_wide_cols(const uint8_t *rec, uint64_t n, uint64_t stride,
                      const dk_field *f, T *out) {
  int big = f->big != 0;
  switch (f->type) {
    case DK_I64:
      return big ? dk_unpack_cols<Op<RdI64<1>>, true, 1>(rec, n, stride, f, 8, out)
                 : dk_unpack_cols<Op<RdI64<0>>, true, 1>(rec, n, stride, f, 8, out);
    case DK_U64:
      return big ? dk_unpack_cols<Op<RdU64<1>>, true, 1>(rec, n, stride, f, 8, out)
                 : dk_unpack_cols<Op<RdU64<0>>, true, 1>(rec, n, stride, f, 8, out);
    case DK_U128:
      return big ? dk_unpack_cols<Op<RdU128<1>>, true, 1>(rec, n, stride, f, 16, out)
                 : dk_unpack_cols<Op<RdU128<0>>, true, 1>(rec, n, stride, f, 16, out);
    default:  // DK_I128
      return big ? dk_unpack_cols<Op<RdI128<1>>, true, 1>(rec, n, stride, f, 16, out)
                 : dk_unpack_cols<Op<RdI128<0>>, true, 1>(rec, n, stride, f, 16, out);
  }
}

bool dk_is_wide_int(uint32_t t) {
  return t == DK_U64 || t == DK_I64 || t == DK_U128 || t == DK_I128;
}

// dk_by_order takes a template with the byte order as its only parameter, so these fix the Check
// parameter of OpI32.
template <int B> using OpI32Check = OpI32<B, true>;
template <int B> using OpI32Keep = OpI32<B, false>;

}  // namespace

// *bad is written only together with DK_ERR_RANGE, and na_ok matters only for i32: the narrower
// types cannot produce INT32_MIN.
dk_status dk_unpack_i32(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, int32_t *out, int na_ok,
                        uint64_t *bad) {
  uint32_t t = f->type;
  // The type is tested before the empty case, so a wrong type is refused even when there are no
  // records.
  if (t != DK_U8 && t != DK_I8 && t != DK_U16 && t != DK_I16 && t != DK_I32 &&
      t != DK_BOOL)
    return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t first = DK_NO_BAD;
  switch (t) {
    case DK_U8:
      dk_unpack_cols<OpU8, false, 1>(records, n, stride, f, 1, out);
      break;
    case DK_I8:
      dk_unpack_cols<OpI8, false, 1>(records, n, stride, f, 1, out);
      break;
    case DK_BOOL:
      dk_unpack_cols<OpBool, false, 1>(records, n, stride, f, 1, out);
      break;
    case DK_U16:
      dk_by_order<OpU16, false, 1>(records, n, stride, f, 2, out);
      break;
    case DK_I16:
      dk_by_order<OpI16, false, 1>(records, n, stride, f, 2, out);
      break;
    default:
      // With na_ok, INT32_MIN is kept and R reads it as NA_integer_. Without it, the smallest
      // record holding that value is reported after all columns are converted.
      if (na_ok)
        dk_by_order<OpI32Keep, false, 1>(records, n, stride, f, 4, out);
      else
        first = dk_by_order<OpI32Check, false, 1>(records, n, stride, f, 4, out);
  }
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

// Takes no *bad, because each of these types converts to double without a misfit.
dk_status dk_unpack_f64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, double *out) {
  uint32_t t = f->type;
  if (t != DK_U32 && t != DK_F16 && t != DK_BF16 && t != DK_F32 && t != DK_F64)
    return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  switch (t) {
    case DK_U32:
      dk_by_order<OpU32d, false, 1>(records, n, stride, f, 4, out);
      break;
    case DK_F16:
      dk_by_order<OpF16, false, 1>(records, n, stride, f, 2, out);
      break;
    case DK_BF16:
      dk_by_order<OpBF16, false, 1>(records, n, stride, f, 2, out);
      break;
    case DK_F32:
      dk_by_order<OpF32, false, 1>(records, n, stride, f, 4, out);
      break;
    default:
      dk_by_order<OpF64, false, 1>(records, n, stride, f, 8, out);
  }
  return DK_OK;
}

// On DK_ERR_RANGE the output is only partly written, since a column stops at its first misfit; the
// same holds for the two exact-double versions below.
dk_status dk_unpack_i64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, int64_t *out, uint64_t *bad) {
  if (!dk_is_wide_int(f->type)) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t first = dk_wide_cols<OpBits>(records, n, stride, f, out);
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

dk_status dk_unpack_f64x(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, double *out, uint64_t *bad) {
  if (!dk_is_wide_int(f->type)) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  // Same walk as dk_unpack_i64 with a tighter limit: 2^53 + 1 is stored there but refused here.
  uint64_t first = dk_wide_cols<OpExact>(records, n, stride, f, out);
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

dk_status dk_unpack_f64x_na(const uint8_t *records, uint64_t n,
                            uint64_t stride, const dk_field *f, double *out,
                            uint64_t *bad) {
  // Only i64 has an NA pattern among the wide types, so the others take the plain path, which also
  // refuses types that are not wide integers.
  if (f->type != DK_I64) return dk_unpack_f64x(records, n, stride, f, out, bad);
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t first = dk_by_order<OpExactNa, true, 1>(records, n, stride, f, 8, out);
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

dk_status dk_unpack_bytes(const uint8_t *records, uint64_t n, uint64_t stride,
                          const dk_field *f, uint8_t *out) {
  if (f->type != DK_BYTES && f->type != DK_STR) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t pos = f->offset;
  // A run is copied as one block of f->size bytes per record, so records lie one after another in
  // the output: with size 5, record 3 starts at byte 15. No terminator is added.
  for (uint64_t i = 0; i < n; i++, pos += stride)
    std::memcpy(out + i * f->size, records + pos, f->size);
  return DK_OK;
}

dk_status dk_unpack_cplx(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, double *out) {
  if (f->type != DK_C64 && f->type != DK_C128) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  // K = 2 keeps the two parts of an element side by side, so record i of the first column takes
  // slots 2i and 2i + 1.
  if (f->type == DK_C64)
    dk_by_order<OpC64, false, 2>(records, n, stride, f, 8, out);
  else
    dk_by_order<OpC128, false, 2>(records, n, stride, f, 16, out);
  return DK_OK;
}

dk_status dk_unpack_native(const uint8_t *records, uint64_t n,
                           uint64_t stride, const dk_field *f, uint8_t *out) {
  uint32_t t = f->type;
  unsigned w = dk_type_width(t);
  // Width 0 means the code is not a type. Padding has width 1 in its row, so it needs a test of
  // its own.
  if (w == 0 || t == DK_PAD) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  switch (t) {
    case DK_BYTES:
    case DK_STR:
      return dk_unpack_bytes(records, n, stride, f, out);
    // The complex types cannot use the width switch below: c64 is 8 bytes wide, and reversing all
    // 8 at once would also swap its two parts.
    case DK_C64:
      dk_native_cols<8, 4>(records, n, stride, f, out);
      break;
    case DK_C128:
      dk_native_cols<16, 8>(records, n, stride, f, out);
      break;
    default:
      // One unit per element: a 128-bit integer is reversed as a whole.
      switch (w) {
        case 1: dk_native_cols<1, 1>(records, n, stride, f, out); break;
        case 2: dk_native_cols<2, 2>(records, n, stride, f, out); break;
        case 4: dk_native_cols<4, 4>(records, n, stride, f, out); break;
        case 8: dk_native_cols<8, 8>(records, n, stride, f, out); break;
        // In the type table only the 128-bit integers get here. A row of a new width would land
        // here too and be copied as 16 bytes, so it needs its own case.
        default: dk_native_cols<16, 16>(records, n, stride, f, out);
      }
  }
  return DK_OK;
}

// Lists by hand the same columns as the type rows, so a new type has to be added here too;
// otherwise it gets DK_COL_NONE, as padding and unknown codes do.
unsigned dk_record_column(uint32_t type) {
  switch (type) {
    case DK_U8: case DK_I8: case DK_U16: case DK_I16: case DK_I32:
      return DK_COL_INTEGER;
    case DK_BOOL: return DK_COL_LOGICAL;
    case DK_U32: case DK_F16: case DK_BF16: case DK_F32: case DK_F64:
      return DK_COL_DOUBLE;
    case DK_U64: case DK_I64: case DK_U128: case DK_I128: return DK_COL_WIDE;
    case DK_C64: case DK_C128: return DK_COL_COMPLEX;
    case DK_STR: return DK_COL_CHARACTER;
    case DK_BYTES: return DK_COL_RAWLIST;
    default: return DK_COL_NONE;
  }
}
