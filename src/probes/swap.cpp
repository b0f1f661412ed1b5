#include <cstring>

#include "core/swap.h"
#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_swap_copy(SEXP bytes, SEXP width, SEXP in_place) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
  // a negative or NA width widens to a huge unsigned width: no elements
  uint64_t w = (uint64_t)(int64_t)Rf_asInteger(width);
  int inplace = Rf_asLogical(in_place) == TRUE;
  uint64_t n = (uint64_t)XLENGTH(bytes);
  uint64_t count = w ? n / w : 0;
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)n));
  uint8_t *dst = RAW(out);
  if (inplace) {
    if (n) memcpy(dst, RAW(bytes), n);
    dk_swap_copy(dst, dst, count, w);
  } else {
    // only the bytes after the last whole element need zeroing
    uint64_t used = count * w;
    if (n > used) memset(dst + used, 0, n - used);
    dk_swap_copy(dst, RAW(bytes), count, w);
  }
  UNPROTECT(1);
  return out;
}
