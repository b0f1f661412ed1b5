// Bench-only helpers (not part of the package): the bitmap count kernel
// without the probe's per-bit logical vector, a one-bit-per-step loop to
// compare it with, and the swap kernel against memcpy.
#define R_NO_REMAP
#include <Rinternals.h>

#include <cstring>

#include "core/bits.h"
#include "core/swap.h"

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

// Swap and plain copy into a preallocated destination, so that neither
// side pays for fresh pages (costly and erratic on this kind of VM).
extern "C" SEXP bench_swap_into(SEXP dst, SEXP src, SEXP width) {
  uint64_t w = (uint64_t)Rf_asInteger(width);
  dk_swap_copy(RAW(dst), RAW(src), (uint64_t)XLENGTH(src) / w, w);
  return R_NilValue;
}

extern "C" SEXP bench_copy_into(SEXP dst, SEXP src) {
  memcpy(RAW(dst), RAW(src), (size_t)XLENGTH(src));
  return R_NilValue;
}
