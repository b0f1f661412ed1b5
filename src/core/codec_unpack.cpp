// Unpack kernels: one field of a record array into a column-major array.
#include <cstring>
#include <type_traits>

#include "core/bits.h"
#include "core/codec.h"

namespace {

const uint64_t DK_NO_BAD = UINT64_MAX;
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
    uint64_t pos = (uint64_t)f->offset + (uint64_t)j * w;
    T *o = out + (uint64_t)j * n * K;
    for (uint64_t i = 0; i < n; i++, pos += stride) {
      if (!Op::run(rec + pos, o + i * K)) {
        if (i < first) first = i;
        if (Stop) break;
      }
    }
  }
  return first;
}

inline void dk_put_i64(int64_t *o, uint64_t v) { std::memcpy(o, &v, 8); }

// ---- to int32: every integer type whose values R's integers hold.
// Check: INT32_MIN is R's NA, so without na_ok it is a misfit.
template <uint32_t T, bool Check> struct OpInt {
  typedef dk_type_traits<T> tt;
  template <int B> struct Op {
    static bool run(const uint8_t *p, int32_t *o) {
      uint64_t u = dk_word<tt::width>::load(p, B);
      int64_t v = tt::is_signed ? dk_word_signed<tt::width>(u) : (int64_t)u;
      *o = (int32_t)v;
      return !Check || v != INT32_MIN;
    }
  };
};
struct OpBool {
  static bool run(const uint8_t *p, int32_t *o) { *o = p[0] != 0; return true; }
};

// ---- to double, exact
// Integers beyond R's integers but within 2^53 (u32).
template <uint32_t T> struct OpIntD {
  typedef dk_type_traits<T> tt;
  static_assert(tt::bits <= 53, "exact as a double");
  template <int B> struct Op {
    static bool run(const uint8_t *p, double *o) {
      uint64_t u = dk_word<tt::width>::load(p, B);
      *o = tt::is_signed ? (double)dk_word_signed<tt::width>(u) : (double)u;
      return true;
    }
  };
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
  static bool get(const uint8_t *p, int64_t *v) {
    *v = (int64_t)dk_load_u64(p, B);
    return true;
  }
};
template <int B> struct RdU64 {
  static bool get(const uint8_t *p, int64_t *v) {
    uint64_t u = dk_load_u64(p, B);
    *v = (int64_t)u;
    return u <= (uint64_t)INT64_MAX;
  }
};
template <int B> struct RdU128 {
  static bool get(const uint8_t *p, int64_t *v) {
    dk_u128 u = dk_load_u128(p, B);
    *v = (int64_t)u.lo;
    return u.hi == 0 && u.lo <= (uint64_t)INT64_MAX;
  }
};
template <int B> struct RdI128 {
  static bool get(const uint8_t *p, int64_t *v) {
    dk_u128 u = dk_load_u128(p, B);
    *v = (int64_t)u.lo;
    // Fits when the high half is the sign extension of the low half.
    return u.hi == ((u.lo >> 63) ? UINT64_MAX : 0);
  }
};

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
    RdI64<B>::get(p, &v);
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
  static bool run(const uint8_t *p, double *o) {
    o[0] = dk_f32_to_double(dk_load_u32(p, B));
    o[1] = dk_f32_to_double(dk_load_u32(p + 4, B));
    return true;
  }
};
template <int B> struct OpC128 {
  static bool run(const uint8_t *p, double *o) {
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
template <unsigned W, unsigned U> struct OpRev {
  static bool run(const uint8_t *p, uint8_t *o) {
    for (unsigned u = 0; u < W; u += U)
      for (unsigned b = 0; b < U; b++) o[u + b] = p[u + U - 1 - b];
    return true;
  }
};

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
  return f->big ? dk_unpack_cols<Op<1>, Stop, K>(rec, n, stride, f, w, out)
                : dk_unpack_cols<Op<0>, Stop, K>(rec, n, stride, f, w, out);
}

// The reader of a 64- or 128-bit integer type in byte order B.
template <uint32_t T, int B> struct RdWide {
  typedef dk_type_traits<T> tt;
  static_assert(tt::bits == 64 || tt::bits == 128, "a wide integer type");
  typedef typename std::conditional<
      tt::bits == 64, typename std::conditional<tt::is_signed, RdI64<B>, RdU64<B>>::type,
      typename std::conditional<tt::is_signed, RdI128<B>, RdU128<B>>::type>::type type;
};

template <template <class> class Op, uint32_t T, class O>
uint64_t dk_wide_as(const uint8_t *rec, uint64_t n, uint64_t stride,
                    const dk_field *f, O *out) {
  const unsigned w = dk_type_traits<T>::width;
  return f->big ? dk_unpack_cols<Op<typename RdWide<T, 1>::type>, true, 1>(rec, n, stride, f, w, out)
                : dk_unpack_cols<Op<typename RdWide<T, 0>::type>, true, 1>(rec, n, stride, f, w, out);
}

// Every wide integer row of the type table, and no other type.
template <template <class> class Op, class O>
dk_status dk_wide_cols(const uint8_t *rec, uint64_t n, uint64_t stride,
                       const dk_field *f, O *out, uint64_t *bad) {
  uint64_t first = DK_NO_BAD;
  switch (f->type) {
#define DK_WIDE_CASE(ID, CODE, NAME, W, A, U, RUN, COL, ...)         \
    case CODE:                                                       \
      if constexpr (COL == DK_COL_WIDE) {                            \
        if (n == 0 || f->count == 0) return DK_OK;                   \
        first = dk_wide_as<Op, CODE>(rec, n, stride, f, out);        \
        break;                                                       \
      }                                                              \
      return DK_ERR_INVALID;
    DK_TYPE_ROWS(DK_WIDE_CASE)
#undef DK_WIDE_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

// The int32 column of one integer or logical type; DK_NO_BAD + 1 when the
// type has another column.
template <uint32_t T>
uint64_t dk_i32_as(const uint8_t *rec, uint64_t n, uint64_t stride,
                   const dk_field *f, int32_t *out, int na_ok) {
  typedef dk_type_traits<T> tt;
  if constexpr (tt::column == DK_COL_LOGICAL) {
    dk_unpack_cols<OpBool, false, 1>(rec, n, stride, f, 1, out);
    return DK_NO_BAD;
  } else if constexpr (tt::column == DK_COL_INTEGER) {
    // Only a type that can hold INT32_MIN can collide with R's NA.
    if (tt::na == DK_NA_INT_MIN && !na_ok)
      return dk_by_order<OpInt<T, true>::template Op, false, 1>(rec, n, stride, f, tt::width, out);
    dk_by_order<OpInt<T, false>::template Op, false, 1>(rec, n, stride, f, tt::width, out);
    return DK_NO_BAD;
  } else {
    return DK_NO_BAD + 1;
  }
}

}  // namespace

dk_status dk_unpack_i32(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, int32_t *out, int na_ok,
                        uint64_t *bad) {
  unsigned col = dk_type_column(f->type);
  if (col != DK_COL_INTEGER && col != DK_COL_LOGICAL) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t first = DK_NO_BAD;
  switch (f->type) {
#define DK_I32_CASE(ID, CODE, ...)                                  \
    case CODE:                                                      \
      first = dk_i32_as<CODE>(records, n, stride, f, out, na_ok);   \
      break;
    DK_TYPE_ROWS(DK_I32_CASE)
#undef DK_I32_CASE
  }
  if (first != DK_NO_BAD) {
    *bad = first;
    return DK_ERR_RANGE;
  }
  return DK_OK;
}

dk_status dk_unpack_f64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, double *out) {
  uint32_t t = f->type;
  if (t != DK_U32 && t != DK_F16 && t != DK_BF16 && t != DK_F32 && t != DK_F64)
    return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  switch (t) {
    case DK_U32:
      dk_by_order<OpIntD<DK_U32>::Op, false, 1>(records, n, stride, f, 4, out);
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

dk_status dk_unpack_i64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, int64_t *out, uint64_t *bad) {
  return dk_wide_cols<OpBits>(records, n, stride, f, out, bad);
}

dk_status dk_unpack_f64x(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, double *out, uint64_t *bad) {
  return dk_wide_cols<OpExact>(records, n, stride, f, out, bad);
}

dk_status dk_unpack_f64x_na(const uint8_t *records, uint64_t n,
                            uint64_t stride, const dk_field *f, double *out,
                            uint64_t *bad) {
  typedef dk_type_traits<DK_I64> tt;
  static_assert(tt::na == DK_NA_INT_MIN && tt::column == DK_COL_WIDE,
                "the one wide type with an NA pattern");
  if (f->type != DK_I64) return dk_unpack_f64x(records, n, stride, f, out, bad);
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t first =
      dk_by_order<OpExactNa, true, 1>(records, n, stride, f, tt::width, out);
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
  for (uint64_t i = 0; i < n; i++, pos += stride)
    std::memcpy(out + i * f->size, records + pos, f->size);
  return DK_OK;
}

dk_status dk_unpack_cplx(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, double *out) {
  if (f->type != DK_C64 && f->type != DK_C128) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  if (f->type == DK_C64)
    dk_by_order<OpC64, false, 2>(records, n, stride, f, 8, out);
  else
    dk_by_order<OpC128, false, 2>(records, n, stride, f, 16, out);
  return DK_OK;
}

dk_status dk_unpack_native(const uint8_t *records, uint64_t n,
                           uint64_t stride, const dk_field *f, uint8_t *out) {
  // Each row moves its elements with the kernel of its own width and unit.
  switch (f->type) {
#define DK_NATIVE_CASE(ID, CODE, NAME, W, A, U, RUN, COL, ...)        \
    case CODE:                                                        \
      if constexpr (COL == DK_COL_NONE) {                             \
        return DK_ERR_INVALID;                                        \
      } else if constexpr (RUN) {                                     \
        return dk_unpack_bytes(records, n, stride, f, out);           \
      } else {                                                        \
        if (n == 0 || f->count == 0) return DK_OK;                    \
        dk_native_cols<W, U>(records, n, stride, f, out);             \
        return DK_OK;                                                 \
      }
    DK_TYPE_ROWS(DK_NATIVE_CASE)
#undef DK_NATIVE_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}
