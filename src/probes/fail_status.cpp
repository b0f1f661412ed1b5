/*
 * Turns integer codes into status names; each is cast to unsigned, so -1 is looked up as
 * 4294967295.
 */
#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_status_string(SEXP codes) {
  R_xlen_t n = XLENGTH(codes);
  const int *c = INTEGER(codes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++)
    SET_STRING_ELT(out, i, Rf_mkChar(dk_status_name((uint32_t)c[i])));
  UNPROTECT(1);
  return out;
}
