#include "core/scalar.h"
#include "core/fail_status.h"

uint64_t dk_load_uint(const void *p, unsigned nbytes, int big) {
  const uint8_t *q = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  if (big) {
    for (unsigned i = 0; i < nbytes; i++) v = (v << 8) | q[i];
  } else {
    for (unsigned i = nbytes; i-- > 0;) v = (v << 8) | q[i];
  }
  return v;
}

void dk_store_uint(void *p, uint64_t v, unsigned nbytes, int big) {
  uint8_t *q = static_cast<uint8_t *>(p);
  for (unsigned i = 0; i < nbytes; i++) {
    uint8_t byte = i < 8 ? (uint8_t)(v >> (8 * i)) : 0;
    q[big ? nbytes - 1 - i : i] = byte;
  }
}

int64_t dk_sign_extend(uint64_t v, unsigned nbytes) {
  if (nbytes == 0 || nbytes >= 8) return (int64_t)v;
  uint64_t m = 1ull << (8 * nbytes - 1);
  return (int64_t)((v ^ m) - m);
}

static const double dk_f32_overflow = 3.4028235677973366e38;  // 2^128 - 2^103

// Finite doubles within +-dk_f32_max only; the callers take out NaN and
// everything beyond, so the cast is always in range.
static uint32_t dk_f32_bits_in_range(double x) {
  return dk_float_bits((float)x);
}

// A quiet f32 NaN with the double's sign and 22 leading payload bits, as
// the hardware conversion gives, built without converting a NaN.
static uint32_t dk_f32_nan(uint64_t d) {
  return (uint32_t)(d >> 32 & 0x80000000u) | 0x7FC00000u |
         (uint32_t)(d >> 29 & 0x3FFFFFu);
}

uint32_t dk_double_to_f32_full(double x) {
  if (x > dk_f32_max) return x >= dk_f32_overflow ? 0x7F800000u : 0x7F7FFFFFu;
  if (x < -dk_f32_max)
    return x <= -dk_f32_overflow ? 0xFF800000u : 0xFF7FFFFFu;
  if (x != x) return dk_f32_nan(dk_double_bits(x));
  return dk_f32_bits_in_range(x);
}

uint16_t dk_double_to_f16_full(double x) {
  if (x > dk_f32_max) return 0x7C00;
  if (x < -dk_f32_max) return 0xFC00;
  uint32_t b = dk_double_to_f32_full(x);
  uint32_t s = (b >> 16) & 0x8000u;
  uint32_t a = b & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return (uint16_t)(s | 0x7E00u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return (uint16_t)(s | 0x7C00u);  // 65520 and up
  if (a >= 0x38800000u) {
    // Adding 0xFFF plus the lowest kept bit rounds to nearest even; a carry
    // out of the fraction moves into the exponent, as it should.
    return (uint16_t)(s | ((a + 0x0FFFu + ((a >> 13) & 1u) - 0x38000000u) >> 13));
  }
  if (a >= 0x33000000u) {
    uint32_t e = a >> 23;  // 102..112
    uint32_t g = (a & 0x7FFFFFu) | 0x800000u;
    uint32_t k = 126 - e;  // 14..24
    uint32_t q = g >> k;
    uint32_t r = g & ((1u << k) - 1u);
    uint32_t half = 1u << (k - 1);
    if (r > half || (r == half && (q & 1u))) q++;
    return (uint16_t)(s | q);
  }
  return (uint16_t)s;
}

uint16_t dk_double_to_bf16_full(double x) {
  if (x > dk_f32_max) return 0x7F80;
  if (x < -dk_f32_max) return 0xFF80;
  uint32_t b = dk_double_to_f32_full(x);
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return (uint16_t)((b >> 16) | 0x0040u);
  return (uint16_t)((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

