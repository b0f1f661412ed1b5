// Pack kernels: a column-major array of values into one field of a record
// array, refusing every value that does not fit exactly.
#include <cstring>

#include "core/codec.h"

namespace {

// The loop every pack kernel shares: Op::run writes the value at v (K
// array slots) into the element at p, or returns why it cannot. The first
// failure ends the kernel with its record index.
template <class Op, unsigned K, class T>
dk_status dk_pack_cols(uint8_t *rec, uint64_t n, uint64_t stride,
                       const dk_field *f, unsigned w, const T *vals,
                       uint64_t *bad) {
  for (uint32_t j = 0; j < f->count; j++) {
    uint64_t pos = (uint64_t)f->offset + (uint64_t)j * w;
    const T *v = vals + (uint64_t)j * n * K;
    for (uint64_t i = 0; i < n; i++, pos += stride) {
      dk_status s = Op::run(rec + pos, v + i * K);
      if (s != DK_OK) {
        if (bad) *bad = i;
        return s;
      }
    }
  }
  return DK_OK;
}

template <template <int> class Op, unsigned K, class T>
dk_status dk_by_order(uint8_t *rec, uint64_t n, uint64_t stride,
                      const dk_field *f, unsigned w, const T *vals,
                      uint64_t *bad) {
  return f->big ? dk_pack_cols<Op<1>, K>(rec, n, stride, f, w, vals, bad)
                : dk_pack_cols<Op<0>, K>(rec, n, stride, f, w, vals, bad);
}

inline int64_t dk_get_i64(const int64_t *v) {
  int64_t x;
  std::memcpy(&x, v, 8);
  return x;
}

// Integer targets up to 64 bits: width and inclusive range, from the
// type table.
template <uint32_t T> struct Tgt {
  typedef dk_type_traits<T> tt;
  static_assert(tt::fits_64, "an integer type of at most 64 bits");
  enum { W = tt::width };
  static constexpr int64_t lo = tt::lo;
  // u64's top is clamped: its values beyond int64 go through PackF64U64.
  static constexpr int64_t hi =
      tt::hi > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)tt::hi;
};

template <unsigned W, int B> inline void dk_put(uint8_t *p, uint64_t v) {
  dk_word<W>::store(p, v, B);
}

// ---- int32 values. INT32_MIN is NA: kept only by an i32 field with na_ok.
template <uint32_t T, bool NaOk> struct PackI32 {
  template <int B> struct Op {
    static dk_status run(uint8_t *p, const int32_t *v) {
      int32_t x = *v;
      if (x == INT32_MIN) {
        if (!(NaOk && dk_type_traits<T>::na == DK_NA_INT_MIN)) return DK_ERR_NA;
      } else if (x < Tgt<T>::lo || x > Tgt<T>::hi) {
        return DK_ERR_RANGE;
      }
      dk_put<Tgt<T>::W, B>(p, (uint64_t)(int64_t)x);
      return DK_OK;
    }
  };
};

template <uint32_t T, bool NaOk>
dk_status dk_pack_i32_as(uint8_t *rec, uint64_t n, uint64_t stride,
                         const dk_field *f, const int32_t *vals,
                         uint64_t *bad) {
  typedef PackI32<T, NaOk> P;
  return dk_by_order<P::template Op, 1>(rec, n, stride, f, Tgt<T>::W, vals,
                                        bad);
}

// ---- doubles into integers. Every comparison is made on doubles against
// exactly representable bounds before any conversion, so no out-of-range
// or NaN value is ever converted.
//
// Checks x for an integer target whose range lies inside int64.
template <uint32_t T>
inline dk_status dk_f64_to_small(double x, int64_t *out) {
  // Exact exclusive bounds: lo - 1 may not be representable near 2^63, so
  // compare with lo itself and hi + 1.
  const double lo = (double)Tgt<T>::lo;
  const double hi1 = dk_type_traits<T>::bits == 64 ? 9223372036854775808.0
                                                  : (double)Tgt<T>::hi + 1.0;
  if (!(x >= lo && x < hi1)) return DK_ERR_RANGE;
  int64_t t = (int64_t)x;
  if ((double)t != x) return DK_ERR_RANGE;
  *out = t;
  return DK_OK;
}

inline dk_status dk_f64_classify(double x) {
  if (x != x) return DK_ERR_NA;
  if (x - x != 0) return DK_ERR_RANGE;  // infinite
  return DK_OK;
}

template <uint32_t T, bool NaOk> struct PackF64Int {
  template <int B> struct Op {
    static dk_status run(uint8_t *p, const double *v) {
      double x = *v;
      dk_status s = dk_f64_classify(x);
      // R's NA (and any NaN) is written as the type's NA pattern, the
      // smallest value: INT32_MIN, or INT64_MIN as numpy's NaT.
      if (s == DK_ERR_NA && NaOk && dk_type_traits<T>::na == DK_NA_INT_MIN) {
        dk_put<Tgt<T>::W, B>(p, (uint64_t)Tgt<T>::lo);
        return DK_OK;
      }
      if (s != DK_OK) return s;
      int64_t t;
      s = dk_f64_to_small<T>(x, &t);
      if (s != DK_OK) return s;
      dk_put<Tgt<T>::W, B>(p, (uint64_t)t);
      return DK_OK;
    }
  };
};

template <int B> struct PackF64U64 {
  static dk_status run(uint8_t *p, const double *v) {
    double x = *v;
    dk_status s = dk_f64_classify(x);
    if (s != DK_OK) return s;
    if (!(x >= 0 && x < 18446744073709551616.0)) return DK_ERR_RANGE;
    uint64_t t = (uint64_t)x;
    if ((double)t != x) return DK_ERR_RANGE;
    dk_store_u64(p, t, B);
    return DK_OK;
  }
};

// 128-bit targets: every double of magnitude 2^52 or more is an integer;
// smaller ones are tested through int64.
template <bool Signed> struct PackF64Wide {
  template <int B> struct Op {
    static dk_status run(uint8_t *p, const double *v) {
      double x = *v;
      dk_status s = dk_f64_classify(x);
      if (s != DK_OK) return s;
      const double two127 = 170141183460469231731687303715884105728.0;
      if (Signed ? !(x >= -two127 && x < two127)
                 : !(x >= 0 && x < 2 * two127))
        return DK_ERR_RANGE;
      double m = x < 0 ? -x : x;
      if (m < 4503599627370496.0 && (double)(int64_t)m != m)
        return DK_ERR_RANGE;
      // m < 2^128: hi = floor(m / 2^64) < 2^64 and the remainder is exact.
      const double two64 = 18446744073709551616.0;
      double h = (double)(uint64_t)(m / two64);
      dk_u128 u;
      u.hi = (uint64_t)h;
      u.lo = (uint64_t)(m - h * two64);
      if (x < 0) {  // two's complement negation of the 128-bit magnitude
        u.lo = ~u.lo + 1;
        u.hi = ~u.hi + (u.lo == 0 ? 1 : 0);
      }
      dk_store_u128(p, u, B);
      return DK_OK;
    }
  };
};

template <int B> struct PackF64F64 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u64(p, dk_double_bits(*v), B);
    return DK_OK;
  }
};
template <int B> struct PackF64F32 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u32(p, dk_double_to_f32(*v), B);
    return DK_OK;
  }
};
template <int B> struct PackF64F16 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u16(p, dk_double_to_f16(*v), B);
    return DK_OK;
  }
};
template <int B> struct PackF64BF16 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u16(p, dk_double_to_bf16(*v), B);
    return DK_OK;
  }
};

template <uint32_t T, bool NaOk>
dk_status dk_pack_f64_int(uint8_t *rec, uint64_t n, uint64_t stride,
                          const dk_field *f, const double *vals,
                          uint64_t *bad) {
  typedef PackF64Int<T, NaOk> P;
  return dk_by_order<P::template Op, 1>(rec, n, stride, f, Tgt<T>::W, vals,
                                        bad);
}

// ---- 64-bit integers held as bit patterns. INT64_MIN is their NA.
template <uint32_t T, bool NaOk> struct PackI64 {
  template <int B> struct Op {
    static dk_status run(uint8_t *p, const int64_t *v) {
      int64_t x = dk_get_i64(v);
      typedef dk_type_traits<T> tt;
      if (x == INT64_MIN && !(NaOk && tt::na == DK_NA_INT_MIN && tt::bits == 64))
        return DK_ERR_NA;
      if (x < 0 && !tt::is_signed) return DK_ERR_RANGE;
      if (tt::bits == 64) {
        dk_store_u64(p, (uint64_t)x, B);
      } else {
        dk_u128 u;
        u.lo = (uint64_t)x;
        u.hi = x < 0 ? UINT64_MAX : 0;
        dk_store_u128(p, u, B);
      }
      return DK_OK;
    }
  };
};

template <uint32_t T, bool NaOk>
dk_status dk_pack_i64_as(uint8_t *rec, uint64_t n, uint64_t stride,
                         const dk_field *f, const int64_t *vals,
                         uint64_t *bad) {
  typedef PackI64<T, NaOk> P;
  const unsigned w = dk_type_traits<T>::width;
  return dk_by_order<P::template Op, 1>(rec, n, stride, f, w, vals, bad);
}

// ---- complex and native
template <int B> struct PackC64 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u32(p, dk_double_to_f32(v[0]), B);
    dk_store_u32(p + 4, dk_double_to_f32(v[1]), B);
    return DK_OK;
  }
};
template <int B> struct PackC128 {
  static dk_status run(uint8_t *p, const double *v) {
    dk_store_u64(p, dk_double_bits(v[0]), B);
    dk_store_u64(p + 8, dk_double_bits(v[1]), B);
    return DK_OK;
  }
};

template <unsigned W> struct PackCopy {
  static dk_status run(uint8_t *p, const uint8_t *v) {
    std::memcpy(p, v, W);
    return DK_OK;
  }
};
template <unsigned W, unsigned U> struct PackRev {
  static dk_status run(uint8_t *p, const uint8_t *v) {
    for (unsigned u = 0; u < W; u += U)
      for (unsigned b = 0; b < U; b++) p[u + b] = v[u + U - 1 - b];
    return DK_OK;
  }
};

template <unsigned W, unsigned U>
void dk_native_cols(uint8_t *rec, uint64_t n, uint64_t stride,
                    const dk_field *f, const uint8_t *src) {
  if (f->big)
    dk_pack_cols<PackRev<W, U>, W>(rec, n, stride, f, W, src, nullptr);
  else
    dk_pack_cols<PackCopy<W>, W>(rec, n, stride, f, W, src, nullptr);
}

// The kernel of each type for each kind of values, chosen at compile time
// from its row: a type without a kernel for a kind refuses it.
template <uint32_t T>
dk_status dk_pack_i32_row(uint8_t *rec, uint64_t n, uint64_t stride,
                          const dk_field *f, const int32_t *v, int na_ok,
                          uint64_t *bad) {
  typedef dk_type_traits<T> tt;
  if constexpr (tt::column == DK_COL_INTEGER || tt::column == DK_COL_LOGICAL) {
    if (n == 0 || f->count == 0) return DK_OK;
    if (tt::na == DK_NA_INT_MIN && na_ok)
      return dk_pack_i32_as<T, true>(rec, n, stride, f, v, bad);
    return dk_pack_i32_as<T, false>(rec, n, stride, f, v, bad);
  } else {
    return DK_ERR_INVALID;
  }
}

template <uint32_t T>
dk_status dk_pack_f64_row(uint8_t *rec, uint64_t n, uint64_t stride,
                          const dk_field *f, const double *v, int na_ok,
                          uint64_t *bad) {
  typedef dk_type_traits<T> tt;
  const unsigned w = tt::width;
  // Every number type: the integers (not bool) and the floats.
  constexpr bool number = (tt::bits > 0 && tt::column != DK_COL_LOGICAL) ||
                          tt::column == DK_COL_DOUBLE;
  if constexpr (!number) {
    return DK_ERR_INVALID;
  } else if (n == 0 || f->count == 0) {
    return DK_OK;
  } else if constexpr (tt::bits > 64) {
    return dk_by_order<PackF64Wide<tt::is_signed>::template Op, 1>(rec, n, stride, f, w, v, bad);
  } else if constexpr (tt::bits == 64 && !tt::is_signed) {
    return dk_by_order<PackF64U64, 1>(rec, n, stride, f, w, v, bad);
  } else if constexpr (tt::bits > 0) {
    // With na_ok NA_real_ becomes the type's NA pattern (i32, and i64 as
    // numpy's NaT).
    if (tt::na == DK_NA_INT_MIN && na_ok)
      return dk_pack_f64_int<T, true>(rec, n, stride, f, v, bad);
    return dk_pack_f64_int<T, false>(rec, n, stride, f, v, bad);
  } else if constexpr (T == DK_F64) {
    return dk_by_order<PackF64F64, 1>(rec, n, stride, f, w, v, bad);
  } else if constexpr (T == DK_F32) {
    return dk_by_order<PackF64F32, 1>(rec, n, stride, f, w, v, bad);
  } else if constexpr (T == DK_F16) {
    return dk_by_order<PackF64F16, 1>(rec, n, stride, f, w, v, bad);
  } else if constexpr (T == DK_BF16) {
    return dk_by_order<PackF64BF16, 1>(rec, n, stride, f, w, v, bad);
  } else {
    static_assert(tt::bits > 0, "a float row needs its conversion here");
    return DK_ERR_INVALID;
  }
}

template <uint32_t T>
dk_status dk_pack_i64_row(uint8_t *rec, uint64_t n, uint64_t stride,
                          const dk_field *f, const int64_t *v, int na_ok,
                          uint64_t *bad) {
  typedef dk_type_traits<T> tt;
  if constexpr (tt::column == DK_COL_WIDE) {
    if (n == 0 || f->count == 0) return DK_OK;
    if (tt::na == DK_NA_INT_MIN && na_ok)
      return dk_pack_i64_as<T, true>(rec, n, stride, f, v, bad);
    return dk_pack_i64_as<T, false>(rec, n, stride, f, v, bad);
  } else {
    return DK_ERR_INVALID;
  }
}

}  // namespace

dk_status dk_pack_i32(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *f, const int32_t *values, int na_ok,
                      uint64_t *bad) {
  switch (f->type) {
#define DK_PACK_CASE(ID, CODE, ...) \
    case CODE: return dk_pack_i32_row<CODE>(records, n, stride, f, values, na_ok, bad);
    DK_TYPE_ROWS(DK_PACK_CASE)
#undef DK_PACK_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}

dk_status dk_pack_f64(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *f, const double *values, int na_ok,
                      uint64_t *bad) {
  switch (f->type) {
#define DK_PACK_CASE(ID, CODE, ...) \
    case CODE: return dk_pack_f64_row<CODE>(records, n, stride, f, values, na_ok, bad);
    DK_TYPE_ROWS(DK_PACK_CASE)
#undef DK_PACK_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}

dk_status dk_pack_i64(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *f, const int64_t *values, int na_ok,
                      uint64_t *bad) {
  switch (f->type) {
#define DK_PACK_CASE(ID, CODE, ...) \
    case CODE: return dk_pack_i64_row<CODE>(records, n, stride, f, values, na_ok, bad);
    DK_TYPE_ROWS(DK_PACK_CASE)
#undef DK_PACK_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}

dk_status dk_pack_bytes(uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *f, const uint8_t *src) {
  if (f->type != DK_BYTES && f->type != DK_STR) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride)
    std::memcpy(records + pos, src + i * f->size, f->size);
  return DK_OK;
}

dk_status dk_pack_cplx(uint8_t *records, uint64_t n, uint64_t stride,
                       const dk_field *f, const double *values) {
  if (f->type != DK_C64 && f->type != DK_C128) return DK_ERR_INVALID;
  if (n == 0 || f->count == 0) return DK_OK;
  if (f->type == DK_C64)
    return dk_by_order<PackC64, 2>(records, n, stride, f, 8, values, nullptr);
  return dk_by_order<PackC128, 2>(records, n, stride, f, 16, values, nullptr);
}

dk_status dk_pack_native(uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *f, const uint8_t *src) {
  // Each row moves its elements with the kernel of its own width and unit.
  switch (f->type) {
#define DK_NATIVE_CASE(ID, CODE, NAME, W, A, U, RUN, COL, ...)        \
    case CODE:                                                        \
      if constexpr (COL == DK_COL_NONE) {                             \
        return DK_ERR_INVALID;                                        \
      } else if constexpr (RUN) {                                     \
        return dk_pack_bytes(records, n, stride, f, src);             \
      } else {                                                        \
        if (n == 0 || f->count == 0) return DK_OK;                    \
        dk_native_cols<W, U>(records, n, stride, f, src);             \
        return DK_OK;                                                 \
      }
    DK_TYPE_ROWS(DK_NATIVE_CASE)
#undef DK_NATIVE_CASE
    default:
      return DK_ERR_INVALID;  // not a type
  }
}
