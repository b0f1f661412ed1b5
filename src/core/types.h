// Status codes, the element type catalogue and the UTF-8 validator.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_TYPES_H
#define DOKAV_CORE_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef int32_t dk_status;
enum {
  DK_OK = 0,
  DK_ERR_INVALID = 1,
  DK_ERR_EOF = 2,
  DK_ERR_RANGE = 3,
  DK_ERR_MEMORY = 4,
  DK_ERR_LIMIT = 5,
  DK_ERR_SPEC = 6,
  DK_ERR_NA = 7
};

// Name of a status code; any code outside 0..7 (compared unsigned) is
// "DK_ERR_UNKNOWN". Never fails.
const char *dk_status_name(uint32_t code);

typedef int32_t dk_type;
enum {
  DK_U8 = 1, DK_I8 = 2, DK_U16 = 3, DK_I16 = 4, DK_U32 = 5, DK_I32 = 6,
  DK_U64 = 7, DK_I64 = 8, DK_F16 = 9, DK_BF16 = 10, DK_F32 = 11, DK_F64 = 12,
  DK_BOOL = 13, DK_BYTES = 14, DK_STR = 15, DK_PAD = 16,
  DK_U128 = 32, DK_I128 = 33, DK_C64 = 34, DK_C128 = 35
};

// The one width table: index code - 1, codes 17..31 are not types.
extern const uint8_t dk_type_widths[35];

// Codes are compared unsigned, so negative codes and NA are "not a type".
unsigned dk_type_width(uint32_t code);
const char *dk_type_name(uint32_t code);
unsigned dk_type_align(uint32_t code);
bool dk_type_has_order(uint32_t code);

// True when the len bytes at p are well-formed UTF-8.
bool dk_utf8_valid(const uint8_t *p, uint64_t len);

// ---- scalar encoding -------------------------------------------------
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

// Unsigned integers of 1 to 8 bytes (odd widths such as 3 or 5 bytes).
// Wider counts stay defined: a load keeps the low 64 bits, a store writes
// zeros past the eighth byte.
uint64_t dk_load_uint(const void *p, unsigned nbytes, int big);
void dk_store_uint(void *p, uint64_t v, unsigned nbytes, int big);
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

// ---- cursor ----------------------------------------------------------
// A bounded reader over bytes it borrows. Every operation either succeeds
// whole or returns DK_ERR_EOF with the cursor and its outputs untouched.
// Bounds are tested as n > len - pos, which cannot wrap (pos <= len).

struct dk_cursor {
  const uint8_t *data;  // null when the run is empty
  uint64_t len;
  uint64_t pos;
};

inline void dk_cursor_init(dk_cursor *c, const uint8_t *data, uint64_t len) {
  c->data = data;
  c->len = len;
  c->pos = 0;
}
inline uint64_t dk_cursor_remaining(const dk_cursor *c) { return c->len - c->pos; }
inline dk_status dk_cursor_seek(dk_cursor *c, uint64_t target) {
  if (target > c->len) return DK_ERR_EOF;
  c->pos = target;
  return DK_OK;
}
inline dk_status dk_cursor_skip(dk_cursor *c, uint64_t n) {
  if (n > c->len - c->pos) return DK_ERR_EOF;
  c->pos += n;
  return DK_OK;
}
inline dk_status dk_cursor_bytes(dk_cursor *c, uint64_t n, const uint8_t **out) {
  if (n > c->len - c->pos) return DK_ERR_EOF;
  // An empty run may have a null base; no pointer arithmetic on it then.
  *out = c->data ? c->data + c->pos : c->data;
  c->pos += n;
  return DK_OK;
}

#define DK_CURSOR_READ(name, T, W, EXPR)                              \
  inline dk_status dk_cursor_read_##name(dk_cursor *c, int big, T *out) { \
    if (c->len - c->pos < (W)) return DK_ERR_EOF;                     \
    const uint8_t *p = c->data + c->pos;                              \
    (void)big;                                                        \
    *out = (EXPR);                                                    \
    c->pos += (W);                                                    \
    return DK_OK;                                                     \
  }
DK_CURSOR_READ(u8, uint8_t, 1, p[0])
DK_CURSOR_READ(i8, int8_t, 1, (int8_t)p[0])
DK_CURSOR_READ(u16, uint16_t, 2, dk_load_u16(p, big))
DK_CURSOR_READ(i16, int16_t, 2, (int16_t)dk_load_u16(p, big))
DK_CURSOR_READ(u32, uint32_t, 4, dk_load_u32(p, big))
DK_CURSOR_READ(i32, int32_t, 4, (int32_t)dk_load_u32(p, big))
DK_CURSOR_READ(u64, uint64_t, 8, dk_load_u64(p, big))
DK_CURSOR_READ(i64, int64_t, 8, (int64_t)dk_load_u64(p, big))
DK_CURSOR_READ(f16, double, 2, dk_f16_to_double(dk_load_u16(p, big)))
DK_CURSOR_READ(bf16, double, 2, dk_bf16_to_double(dk_load_u16(p, big)))
DK_CURSOR_READ(f32, float, 4, dk_bits_float(dk_load_u32(p, big)))
DK_CURSOR_READ(f64, double, 8, dk_bits_double(dk_load_u64(p, big)))
#undef DK_CURSOR_READ

#endif
