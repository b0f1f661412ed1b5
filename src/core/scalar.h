// Scalar encoding: loads and stores in either byte order, 128-bit
// integers, odd-width integers, float bit patterns and the narrow floats.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_SCALAR_H
#define DOKAV_CORE_SCALAR_H

#include <cstdint>
#include <cstring>

// Every load and store goes through memcpy: element pointers inside
// records carry no alignment. `big` is 0 for little-endian, any other
// value for big-endian; the host is little-endian.

struct dk_u128 {
  uint64_t lo;  // bits 0..63
  uint64_t hi;  // bits 64..127; the sign for i128
};

inline uint16_t dk_bswap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t dk_bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t dk_bswap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint16_t dk_load_u16(const void *p, int big) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return big ? dk_bswap16(v) : v;
}
inline uint32_t dk_load_u32(const void *p, int big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? dk_bswap32(v) : v;
}
inline uint64_t dk_load_u64(const void *p, int big) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return big ? dk_bswap64(v) : v;
}
inline void dk_store_u16(void *p, uint16_t v, int big) {
  if (big) v = dk_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void dk_store_u32(void *p, uint32_t v, int big) {
  if (big) v = dk_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void dk_store_u64(void *p, uint64_t v, int big) {
  if (big) v = dk_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Unsigned integers of 1 to 8 bytes (odd widths such as 3 or 5 bytes).
// Wider counts stay defined: a load keeps the low 64 bits, a store writes
// zeros past the eighth byte.
uint64_t dk_load_uint(const void *p, unsigned nbytes, int big);
void dk_store_uint(void *p, uint64_t v, unsigned nbytes, int big);

// Loads and stores by element width, for kernels templated on a type.
// A width with no specialization here fails to compile wherever a kernel
// asks for it, so a new type row of a new width cannot reach a kernel
// that would read or write the wrong number of bytes.
template <unsigned W> struct dk_word {
  static_assert(W == 0, "no load/store kernel for elements of this width");
};
template <> struct dk_word<1> {
  static uint64_t load(const void *p, int) { return *static_cast<const uint8_t *>(p); }
  static void store(void *p, uint64_t v, int) { *static_cast<uint8_t *>(p) = (uint8_t)v; }
};
template <> struct dk_word<2> {
  static uint64_t load(const void *p, int big) { return dk_load_u16(p, big); }
  static void store(void *p, uint64_t v, int big) { dk_store_u16(p, (uint16_t)v, big); }
};
template <> struct dk_word<4> {
  static uint64_t load(const void *p, int big) { return dk_load_u32(p, big); }
  static void store(void *p, uint64_t v, int big) { dk_store_u32(p, (uint32_t)v, big); }
};
template <> struct dk_word<8> {
  static uint64_t load(const void *p, int big) { return dk_load_u64(p, big); }
  static void store(void *p, uint64_t v, int big) { dk_store_u64(p, v, big); }
};

// The low W bytes of v read as two's complement.
template <unsigned W> inline int64_t dk_word_signed(uint64_t v) {
  static_assert(W >= 1 && W <= 8, "signed words are 1 to 8 bytes");
  if (W == 8) return (int64_t)v;
  const unsigned s = W == 8 ? 0 : 64 - 8 * W;
  return (int64_t)(v << s) >> s;
}

// Big-endian puts the high half first, each half most significant byte
// first: the whole 16 bytes are one reversed integer.
inline dk_u128 dk_load_u128(const void *p, int big) {
  const uint8_t *q = static_cast<const uint8_t *>(p);
  dk_u128 v;
  if (big) {
    v.hi = dk_load_u64(q, 1);
    v.lo = dk_load_u64(q + 8, 1);
  } else {
    v.lo = dk_load_u64(q, 0);
    v.hi = dk_load_u64(q + 8, 0);
  }
  return v;
}
inline void dk_store_u128(void *p, dk_u128 v, int big) {
  uint8_t *q = static_cast<uint8_t *>(p);
  if (big) {
    dk_store_u64(q, v.hi, 1);
    dk_store_u64(q + 8, v.lo, 1);
  } else {
    dk_store_u64(q, v.lo, 0);
    dk_store_u64(q + 8, v.hi, 0);
  }
}

// Reads v, an nbytes-wide value with the bits above it clear, as two's
// complement; widths outside 1..7 return v itself (8 is the full width).
int64_t dk_sign_extend(uint64_t v, unsigned nbytes);

// Bit patterns of 64-bit integers and doubles, for values that cross to R
// as the 8 bytes of a double.
inline uint64_t dk_double_bits(double x) {
  uint64_t v;
  std::memcpy(&v, &x, 8);
  return v;
}
inline double dk_bits_double(uint64_t v) {
  double x;
  std::memcpy(&x, &v, 8);
  return x;
}
inline uint32_t dk_float_bits(float x) {
  uint32_t v;
  std::memcpy(&v, &x, 4);
  return v;
}
inline float dk_bits_float(uint32_t v) {
  float x;
  std::memcpy(&x, &v, 4);
  return x;
}

// Narrow floats. Every conversion is total: NaN, infinities and values
// beyond the target's range give defined patterns, and none of them casts
// an out-of-range double. Doubles round to nearest, ties to even; f16
// rounds twice (to f32, then to f16).
// They are inline: the record kernels and the array puts call them per
// element.
inline double dk_f16_to_double(uint16_t h) {
  uint32_t s = h >> 15, e = (h >> 10) & 0x1F, m = h & 0x3FF;
  if (e == 0) {
    // m * 2^-24 is exact in f32: at most 10 significant bits.
    float x = (float)m * dk_bits_float(0x33800000u);
    return s ? -(double)x : (double)x;
  }
  uint32_t b = (s << 31) | (m << 13);
  b |= (e == 31) ? 0x7F800000u : ((e + 112) << 23);
  return (double)dk_bits_float(b);
}

inline double dk_bf16_to_double(uint16_t h) {
  return (double)dk_bits_float((uint32_t)h << 16);
}
inline double dk_f32_to_double(uint32_t b) { return (double)dk_bits_float(b); }

const double dk_f32_max = 3.4028234663852886e38;  // 2^128 - 2^104

// The full algorithms, every case written out: NaN, infinities and doubles
// beyond the f32 range included.
uint32_t dk_double_to_f32_full(double x);
uint16_t dk_double_to_f16_full(double x);
uint16_t dk_double_to_bf16_full(double x);

// Ordinary values take one predictable branch to a plain in-range cast;
// NaN and everything beyond the f32 range go to the full algorithms.
inline uint32_t dk_double_to_f32(double x) {
  if (__builtin_expect(__builtin_fabs(x) <= dk_f32_max, 1))
    return dk_float_bits((float)x);
  return dk_double_to_f32_full(x);
}
inline uint16_t dk_double_to_f16(double x) {
  if (__builtin_expect(__builtin_fabs(x) <= dk_f32_max, 1)) {
    uint32_t b = dk_float_bits((float)x);
    uint32_t a = b & 0x7FFFFFFFu;
    // f16 normals: adding 0xFFF plus the lowest kept bit rounds to nearest
    // even, and a carry out of the fraction moves into the exponent.
    if (a - 0x38800000u < 0x477FF000u - 0x38800000u)
      return (uint16_t)(((b >> 16) & 0x8000u) |
                        ((a + 0x0FFFu + ((a >> 13) & 1u) - 0x38000000u) >> 13));
  }
  return dk_double_to_f16_full(x);
}
inline uint16_t dk_double_to_bf16(double x) {
  if (__builtin_expect(__builtin_fabs(x) <= dk_f32_max, 1)) {
    uint32_t b = dk_float_bits((float)x);  // finite: no NaN case here
    return (uint16_t)((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
  }
  return dk_double_to_bf16_full(x);
}

#endif
