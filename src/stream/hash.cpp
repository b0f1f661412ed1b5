// The hash functions are compiled into this file from the system header,
// so the state's layout is the one this code was built with, whatever
// libxxhash is installed later.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cmath>

#include "host/routines.h"
#include "stream/stream.h"

struct dk_hash_sink_state {
  XXH3_state_t state;
  uint64_t since_check;  // bytes hashed since the last interrupt check
};

static void dk_hash_sink(void *ctx, const uint8_t *p, uint64_t n) {
  dk_hash_sink_state *h = (dk_hash_sink_state *)ctx;
  XXH3_64bits_update(&h->state, p, (size_t)n);
  h->since_check += n;
  if (h->since_check >= DK_COPY_CHUNK) {
    h->since_check = 0;
    R_CheckUserInterrupt();
  }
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

  // The state lives on this frame: R may unwind through it (an error of
  // the serializer, an interrupt), and there is nothing to free when it
  // does.
  dk_hash_sink_state h;
  XXH3_INITSTATE(&h.state);
  XXH3_64bits_reset_withSeed(&h.state, s);
  h.since_check = 0;

  dk_out_filter filter;
  dk_out_filter_init(&filter, dk_hash_sink, &h, 1, 1, ver);
  R_outpstream_st stream;
  dk_out_stream_init(&stream, &filter, 1, ver, R_NilValue);
  R_Serialize(object, &stream);

  char hex[32];
  int n = 16;
  if (nbits == 64) {
    dk_hex64(hex, XXH3_64bits_digest(&h.state));
  } else {
    XXH128_hash_t d = XXH3_128bits_digest(&h.state);
    dk_hex64(hex, d.high64);
    dk_hex64(hex + 16, d.low64);
    n = 32;
  }
  SEXP chr = PROTECT(Rf_mkCharLen(hex, n));
  SEXP out = Rf_ScalarString(chr);
  UNPROTECT(1);
  return out;
}
