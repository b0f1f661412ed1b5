// Bench-only helper (not part of the package): exposes the bitmap count
// kernel without the probe's per-bit logical vector, and a one-bit-per-step
// loop to compare it with.
#define R_NO_REMAP
#include <Rinternals.h>

#include "core/codec.h"

extern "C" SEXP bench_bitmap_count(SEXP x, SEXP offset) {
  uint64_t off = (uint64_t)Rf_asReal(offset);
  uint64_t nbits = (uint64_t)XLENGTH(x) * 8;
  return Rf_ScalarReal((double)dk_bitmap_count(RAW(x), off, nbits - off));
}

extern "C" SEXP bench_bit_loop_count(SEXP x, SEXP offset) {
  uint64_t off = (uint64_t)Rf_asReal(offset);
  uint64_t nbits = (uint64_t)XLENGTH(x) * 8, n = 0;
  const uint8_t *p = RAW(x);
  for (uint64_t k = off; k < nbits; k++) n += (uint64_t)dk_bit_get(p, k, 0);
  return Rf_ScalarReal((double)n);
}
