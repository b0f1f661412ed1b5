/*
 * Tabulates name, width and alignment for a vector of type codes, as three parallel columns.
 */
#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_type_info(SEXP codes) {
  R_xlen_t n = XLENGTH(codes);
  static const char *names[] = {"name", "width", "align", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP nm = dk_new_slot(out, 0, STRSXP, n);
  SEXP wd = dk_new_slot(out, 1, INTSXP, n);
  SEXP al = dk_new_slot(out, 2, INTSXP, n);
  const int *c = INTEGER(codes);  // after the allocations: codes is an argument
  for (R_xlen_t i = 0; i < n; i++) {
    // Codes are not checked here: NA goes to the three lookups as 2147483648.
    uint32_t code = (uint32_t)c[i];
    SET_STRING_ELT(nm, i, Rf_mkChar(dk_type_name(code)));
    INTEGER(wd)[i] = (int)dk_type_width(code);
    INTEGER(al)[i] = (int)dk_type_align(code);
  }
  UNPROTECT(1);
  return out;
}
