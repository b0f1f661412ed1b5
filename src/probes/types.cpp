#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_type_info(SEXP codes) {
  R_xlen_t n = XLENGTH(codes);
  static const char *names[] = {"name", "width", "align", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP nm = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 0, nm);
  SEXP wd = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, wd);
  SEXP al = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 2, al);
  const int *c = INTEGER(codes);  // after the allocations: codes is an argument
  for (R_xlen_t i = 0; i < n; i++) {
    uint32_t code = (uint32_t)c[i];
    SET_STRING_ELT(nm, i, Rf_mkChar(dk_type_name(code)));
    INTEGER(wd)[i] = (int)dk_type_width(code);
    INTEGER(al)[i] = (int)dk_type_align(code);
  }
  UNPROTECT(1);
  return out;
}
