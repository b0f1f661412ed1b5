#include "core/bitfield.h"

#include <cstring>

#include "core/bits.h"

namespace {

// Reading one element: 1 missing, 0 a whole value in *v, -1 not whole or
// beyond what the element type holds exactly.
struct load_i32 {
  static int get(const int32_t *x, uint64_t i, int64_t *v) {
    // Every int32 except the NA converts exactly, so this loader has no -1 case.
    if (x[i] == DK_NA_I32) return 1;
    *v = x[i];
    return 0;
  }
};
struct load_f64 {
  static int get(const double *x, uint64_t i, int64_t *v) {
    double d = x[i];
    // NaN is the only double unequal to itself, so NA_real_ and every other NaN count as missing.
    if (d != d) return 1;
    // The range test comes first: no cast of an out-of-range double.
    if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0)) return -1;
    int64_t w = (int64_t)d;
    // The cast drops a fraction, and the round trip shows it: 2.5 gives w = 2, which differs from
    // d.
    if ((double)w != d) return -1;
    *v = w;
    return 0;
  }
};
struct load_i64 {
  static int get(const int64_t *x, uint64_t i, int64_t *v) {
    int64_t w;
    // R's integer64 keeps its bits in double vectors, so the element is copied out bytewise
    // instead of being read through the int64 pointer.
    std::memcpy(&w, x + i, 8);
    if (w == INT64_MIN) return 1;
    *v = w;
    return 0;
  }
};

inline uint64_t low_mask(unsigned width) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask without a shift.
  // Width 3 gives 7.
  return width >= 64 ? UINT64_MAX : (UINT64_C(1) << width) - 1;
}

// The container pattern of v, or false when v does not fit `bits` bits.
// The bounds are -2^(bits-1) and 2^bits - 1; from 63 bits up every int64
// lies below the upper one, and 1 << 63 would not be an int64.
inline bool container(int64_t v, unsigned bits, uint64_t *pat) {
  // With 8 bits the accepted values run from -128 to 255, and -1 and 255 both become the pattern
  // 0xFF. With 64 bits every int64 fits.
  if (bits < 64) {
    if (v < -(int64_t)(UINT64_C(1) << (bits - 1))) return false;
    if (bits < 63 && v > (int64_t)low_mask(bits)) return false;
  }
  *pat = (uint64_t)v & low_mask(bits);
  return true;
}

template <class L, class T>
dk_status get_range(const T *x, uint64_t n, const dk_bitrange *r,
                    int32_t *out, uint64_t *bad) {
  uint64_t mask = low_mask(r->width);
  for (uint64_t i = 0; i < n; i++) {
    int64_t v = 0;
    uint64_t pat;
    int k = L::get(x, i, &v);
    if (k > 0) {
      out[i] = DK_NA_I32;
      continue;
    }
    if (k < 0 || !container(v, r->bits, &pat)) {
      *bad = i;
      return DK_ERR_RANGE;
    }
    // With shift 4 and width 3, pattern 0xB5 shifts to 0xB and masks to 3. A width of at most 31
    // keeps the result nonnegative, so it cannot be mistaken for the NA.
    out[i] = (int32_t)((pat >> r->shift) & mask);
  }
  return DK_OK;
}

template <class L, class T>
dk_status put_range(const T *part, uint64_t n, const dk_bitrange *r,
                    uint64_t *acc, uint8_t *na, uint64_t *bad) {
  uint64_t mask = low_mask(r->width);
  for (uint64_t i = 0; i < n; i++) {
    int64_t v = 0;
    int k = L::get(part, i, &v);
    if (k > 0) {
      // The flag alone records a missing part. acc[i] may still collect bits from other ranges,
      // but the out functions ignore it once na[i] is set.
      na[i] = 1;
      continue;
    }
    // The sign test matters at width 64: ~mask is 0 there, so a negative part would pass the bit
    // test.
    if (k < 0 || v < 0 || ((uint64_t)v & ~mask) != 0) {
      *bad = i;
      return DK_ERR_RANGE;
    }
    // OR never clears a bit, so ranges put into the same acc must not overlap. Putting 5 and then
    // 2 into one range leaves 7.
    acc[i] |= (uint64_t)v << r->shift;
  }
  return DK_OK;
}

// The value of a bits-wide pattern, two's complement when signed; a signed
// 64-bit pattern is the int64 itself.
inline int64_t value_of(uint64_t pat, unsigned bits, int is_signed) {
  // Sets all bits above the container to extend the sign: with 8 bits, 0xF0 becomes -16 when
  // signed and stays 240 otherwise.
  if (is_signed && bits < 64 && ((pat >> (bits - 1)) & 1))
    return (int64_t)(pat | ~low_mask(bits));
  return (int64_t)pat;
}

}  // namespace

dk_status dk_bitfield_get_i32(const int32_t *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad) {
  return get_range<load_i32>(x, n, r, out, bad);
}
dk_status dk_bitfield_get_f64(const double *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad) {
  return get_range<load_f64>(x, n, r, out, bad);
}
dk_status dk_bitfield_get_i64(const int64_t *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad) {
  return get_range<load_i64>(x, n, r, out, bad);
}

dk_status dk_bitfield_put_i32(const int32_t *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad) {
  return put_range<load_i32>(part, n, r, acc, na, bad);
}
dk_status dk_bitfield_put_f64(const double *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad) {
  return put_range<load_f64>(part, n, r, acc, na, bad);
}
dk_status dk_bitfield_put_i64(const int64_t *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad) {
  return put_range<load_i64>(part, n, r, acc, na, bad);
}

dk_status dk_bitfield_out_i32(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              int32_t *out, uint64_t *bad) {
  for (uint64_t i = 0; i < n; i++) {
    if (na[i]) {
      out[i] = DK_NA_I32;
      continue;
    }
    int64_t v = value_of(acc[i], bits, is_signed);
    // The lower bound is inclusive because a real INT32_MIN would read back as NA.
    if (v <= DK_NA_I32 || v > INT32_MAX) {
      *bad = i;
      return DK_ERR_RANGE;
    }
    out[i] = (int32_t)v;
  }
  return DK_OK;
}

dk_status dk_bitfield_out_f64(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              double *out, uint64_t *bad) {
  // Up to 2^53 every integer has an exact double; 2^53 + 1 has none and would change in the
  // conversion.
  const int64_t lim = (int64_t)1 << 53;
  for (uint64_t i = 0; i < n; i++) {
    if (na[i]) {
      out[i] = dk_bits_double(DK_NA_F64_BITS);
      continue;
    }
    // An unsigned 64-bit pattern above INT64_MAX reads negative here, but
    // it is beyond 2^53 either way.
    int64_t v = value_of(acc[i], bits, is_signed);
    if ((!is_signed && acc[i] > (uint64_t)lim) || v > lim || v < -lim) {
      *bad = i;
      return DK_ERR_RANGE;
    }
    out[i] = (double)v;
  }
  return DK_OK;
}

dk_status dk_bitfield_out_i64(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              int64_t *out, uint64_t *bad) {
  for (uint64_t i = 0; i < n; i++) {
    int64_t v = na[i] ? INT64_MIN : value_of(acc[i], bits, is_signed);
    // An unsigned 64-bit pattern from 2^63 up would come back as a
    // negative integer64: it has no integer64 value.
    bool wraps = !is_signed && bits == 64 && (acc[i] >> 63) != 0;
    if (!na[i] && (v == INT64_MIN || wraps)) {
      *bad = i;
      return DK_ERR_RANGE;
    }
    std::memcpy(out + i, &v, 8);
  }
  return DK_OK;
}
