// The hash functions are compiled into this file from the system header,
// so the state's layout is the one this code was built with, whatever
// libxxhash is installed later.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cmath>
#include <cstring>

#include "host/args.h"
#include "host/fail.h"
#include "host/buffer_handle.h"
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

// The digest as 16 or 32 lower-case hex digits, the high half first as
// xxhsum prints it.
static SEXP dk_hash_hex(XXH3_state_t *state, int nbits) {
  char hex[32];
  int n = 16;
  if (nbits == 64) {
    dk_hex64(hex, XXH3_64bits_digest(state));
  } else {
    XXH128_hash_t d = XXH3_128bits_digest(state);
    dk_hex64(hex, d.high64);
    dk_hex64(hex + 16, d.low64);
    n = 32;
  }
  SEXP chr = PROTECT(Rf_mkCharLen(hex, n));
  SEXP out = Rf_ScalarString(chr);
  UNPROTECT(1);
  return out;
}

// A seed given exactly: a whole double from 0 to below 2^64 (every such
// double is an integer, so nothing is rounded), a non-negative integer, or
// an integer64 read as its unsigned bit pattern (the only way to reach the
// seeds between 2^64 - 2048 and 2^64 - 1, which no double holds); the
// integer64 NA is refused.
static bool dk_hash_seed_exact(SEXP seed, uint64_t *out) {
  if (Rf_xlength(seed) != 1) return false;
  if (TYPEOF(seed) == INTSXP) {
    int v = INTEGER(seed)[0];
    if (v == NA_INTEGER || v < 0) return false;
    *out = (uint64_t)v;
    return true;
  }
  if (TYPEOF(seed) != REALSXP) return false;
  if (Rf_inherits(seed, "integer64")) {
    int64_t v;
    std::memcpy(&v, REAL(seed), 8);
    if (v == INT64_MIN) return false;
    *out = (uint64_t)v;
    return true;
  }
  double d = REAL(seed)[0];
  if (!(d >= 0 && d < 18446744073709551616.0) || d != std::trunc(d)) return false;
  return dk_hash_seed(d, out);
}

// The refusal of a seed, with what was given in its place: "3 values",
// "NA", the number, or "a character" (its class).
static SEXP dk_hash_seed_refusal(SEXP seed) {
  char got[96];
  R_xlen_t n = Rf_xlength(seed);
  if (n != 1) {
    std::snprintf(got, sizeof got, "%lld values", (long long)n);
  } else if (Rf_inherits(seed, "integer64")) {
    std::snprintf(got, sizeof got, "NA");
  } else if ((TYPEOF(seed) == REALSXP || TYPEOF(seed) == INTSXP) && !OBJECT(seed)) {
    double d = TYPEOF(seed) == REALSXP ? REAL(seed)[0]
               : INTEGER(seed)[0] == NA_INTEGER ? NA_REAL
                                                : (double)INTEGER(seed)[0];
    dk_fmt_num(d, got, sizeof got);
  } else {
    SEXP cl = PROTECT(Rf_eval(PROTECT(Rf_lang2(Rf_install("class"), seed)), R_BaseEnv));
    std::snprintf(got, sizeof got, "a %s",
                  TYPEOF(cl) == STRSXP && XLENGTH(cl) ? CHAR(STRING_ELT(cl, 0)) : "value");
    UNPROTECT(2);
  }
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "hash_seed");
  f.arg = "seed";
  f.text = got;
  return dk_fail_value(&f, nullptr);
}

// `bits`, 64 or 128, into *out; or its refusal.
static SEXP dk_hash_bits(SEXP bits, int *out) {
  uint64_t b = 0;
  if (!dk_arg_whole(bits, 64, 128, false, nullptr, &b))
    return dk_arg_refuse_whole("bits", 64, 128, false);
  if (b != 64 && b != 128) {
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    f.arg = "bits";
    f.want = DK_WANT_TEXT;
    f.want_text = "64 or 128";
    return dk_fail_value(&f, nullptr);
  }
  *out = (int)b;
  return R_NilValue;
}

// The object's serialization streamed into XXH3. The state lives on this
// frame: R may unwind through it (an error of the serializer, an
// interrupt), and there is nothing to free when it does.
static SEXP dk_hash_object_run(SEXP object, int nbits, int ver, uint64_t s) {
  dk_hash_sink_state h;
  XXH3_INITSTATE(&h.state);
  XXH3_64bits_reset_withSeed(&h.state, s);
  h.since_check = 0;

  dk_out_filter filter;
  dk_out_filter_init(&filter, dk_hash_sink, &h, 1, 1, ver);
  R_outpstream_st stream;
  dk_out_stream_init(&stream, &filter, 1, ver, R_NilValue);
  R_Serialize(object, &stream);

  return dk_hash_hex(&h.state, nbits);
}

extern "C" SEXP dokav_hash_object(SEXP object, SEXP bits, SEXP version,
                                  SEXP seed) {
  int nbits = Rf_asInteger(bits);
  uint64_t s;
  if (!dk_hash_seed(Rf_asReal(seed), &s))
    Rf_error("`seed` must be a number from -2^63 up to below 2^64");
  int ver = Rf_asInteger(version);
  return dk_hash_object_run(object, nbits, ver, s);
}

// As dokav_hash_object, with the seed taken exactly or refused (a status
// value, not an error).
extern "C" SEXP dokav_hash_object_seeded(SEXP object, SEXP bits,
                                         SEXP version, SEXP seed) {
  int nbits = 0;
  uint64_t s, ver;
  SEXP bad = dk_hash_bits(bits, &nbits);
  if (bad != R_NilValue) return bad;
  if (!dk_hash_seed_exact(seed, &s)) return dk_hash_seed_refusal(seed);
  if (!dk_arg_whole(version, 2, 3, false, nullptr, &ver))
    return dk_arg_refuse_whole("version", 2, 3, false);
  return dk_hash_object_run(object, nbits, (int)ver, s);
}

// Bytes hashed between interrupt checks: a piece of a mapped file costs at
// most this much reading from the disk before the user can stop it.
static const uint64_t DK_HASH_PIECE = (uint64_t)1 << 24;

// XXH3 of `length` bytes (NA: to the end) from `offset` of a raw vector or
// a buffer, in pieces with an interrupt check between. The 64- and 128-bit
// digests share one state, so one pass serves either.
extern "C" SEXP dokav_hash_bytes(SEXP x, SEXP offset, SEXP length, SEXP bits,
                                 SEXP seed) {
  dk_buf *b = nullptr;
  uint64_t total;
  if (TYPEOF(x) == RAWSXP) {
    total = (uint64_t)XLENGTH(x);
  } else {
    b = dk_buf_from_handle(x);
    if (!b && Rf_inherits(x, "dk_buffer")) return dk_arg_refuse_buffer(x);
    if (!b) {
      dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
      f.arg = "x";
      f.want = DK_WANT_TEXT;
      f.want_text = "a raw vector or a buffer created by dk_buffer()";
      return dk_fail_value(&f, nullptr);
    }
    total = b->len;
  }
  int nbits = 0;
  uint64_t s, start, len;
  bool all = false;
  if (!dk_arg_whole(offset, 0, 9007199254740992.0, false, nullptr, &start))
    return dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false);
  if (!dk_arg_whole(length, 0, 9007199254740992.0, true, &all, &len))
    return dk_arg_refuse_whole("length", 0, 9007199254740992.0, true);
  SEXP bad = dk_hash_bits(bits, &nbits);
  if (bad != R_NilValue) return bad;
  if (!dk_hash_seed_exact(seed, &s)) return dk_hash_seed_refusal(seed);
  if (all) len = start <= total ? total - start : 0;
  if (start > total || len > total - start) {
    dk_fail f = dk_fail_init(DK_ERR_EOF, "hash_range");
    f.nnum = 2;
    f.num[0] = all ? -1 : (double)len;
    f.num[1] = (double)start;
    f.max = (double)total;
    return dk_fail_value(&f, nullptr);
  }

  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset_withSeed(&state, s);
  // A mapped vector's data pointer is the mapping itself: nothing is
  // copied, and the pages read are the system's file cache.
  const uint8_t *p = b ? b->data : RAW(x);
  dk_buf_mark mark = b ? dk_buf_mark_of(b) : dk_buf_mark{0, 0};
  for (uint64_t done = 0; done < len;) {
    uint64_t k = len - done < DK_HASH_PIECE ? len - done : DK_HASH_PIECE;
    XXH3_64bits_update(&state, p + start + done, (size_t)k);
    done += k;
    if (done < len) {
      R_CheckUserInterrupt();
      // A handler that resumed may have written to the buffer, moving its
      // memory: the bytes seen so far no longer describe it.
      if (b && !dk_buf_unchanged(x, b, mark, 0)) return dk_buf_changed_status("dk_hash_bytes()");
    }
  }
  return dk_hash_hex(&state, nbits);
}
