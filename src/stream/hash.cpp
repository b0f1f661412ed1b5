#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cmath>

#include "host/routines.h"
#include "stream/stream.h"

static void dk_hash_sink(void *ctx, const uint8_t *p, uint64_t n) {
  XXH3_64bits_update((XXH3_state_t *)ctx, p, (size_t)n);
}

// Whole part of the seed, taken modulo 2^64 so that negative seeds read as
// two's complement (-1 is 2^64 - 1). Anything without a whole part in
// [-2^63, 2^64) has no such reading and is refused.
static bool dk_hash_seed(double x, uint64_t *out) {
  const double two63 = 9223372036854775808.0;
  double t = std::trunc(x);
  if (!(t >= -two63 && t < 2.0 * two63)) return false;
  if (t < 0)
    *out = (uint64_t)(int64_t)t;
  else if (t >= two63)
    *out = (uint64_t)(t - two63) | ((uint64_t)1 << 63);
  else
    *out = (uint64_t)t;
  return true;
}

static void dk_hex64(char *dst, uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; i--) {
    dst[i] = digits[v & 15];
    v >>= 4;
  }
}

extern "C" SEXP dokav_hash_object(SEXP object, SEXP bits, SEXP version,
                                  SEXP seed) {
  int nbits = Rf_asInteger(bits);
  uint64_t s;
  if (!dk_hash_seed(Rf_asReal(seed), &s))
    Rf_error("`seed` must be a number from -2^63 up to below 2^64");
  int ver = Rf_asInteger(version);

  // The state lives on this frame: R may unwind through it, and there is
  // nothing to free when it does.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, s);

  dk_out_filter filter;
  dk_out_filter_init(&filter, dk_hash_sink, &state, 1, 1, ver);
  R_outpstream_st stream;
  dk_out_stream_init(&stream, &filter, 1, ver, R_NilValue);
  R_Serialize(object, &stream);

  char hex[32];
  int n = 16;
  if (nbits == 64) {
    dk_hex64(hex, XXH3_64bits_digest(&state));
  } else {
    XXH128_hash_t h = XXH3_128bits_digest(&state);
    dk_hex64(hex, h.high64);
    dk_hex64(hex + 16, h.low64);
    n = 32;
  }
  SEXP chr = PROTECT(Rf_mkCharLen(hex, n));
  SEXP out = Rf_ScalarString(chr);
  UNPROTECT(1);
  return out;
}
