/*
 * Builds the status values that routines return to report a failure, and reads size arguments.
 * Both constructors give a string of class dokav_status with its details as attributes. The size
 * reader returns a code instead, and leaves *out untouched when it refuses.
 */
#include "host/host.h"

extern "C" SEXP dokav_int_status(uint32_t code, int64_t index) {
  SEXP out = PROTECT(Rf_mkString(dk_status_name(code)));
  SEXP cls = PROTECT(Rf_mkString("dokav_status"));
  Rf_setAttrib(out, R_ClassSymbol, cls);
  // A negative index means that no element is to blame, and the attribute is left off; 0 is a real
  // index.
  if (index >= 0) {
    SEXP idx = PROTECT(Rf_ScalarReal((double)index));
    Rf_setAttrib(out, Rf_install("index"), idx);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

// Unlike dokav_int_status, attaches index and field even when they are negative.
extern "C" SEXP dokav_int_failure(const char *name, int64_t index,
                                  int32_t field) {
  SEXP out = PROTECT(Rf_mkString(name));
  SEXP cls = PROTECT(Rf_mkString("dokav_status"));
  SEXP idx = PROTECT(Rf_ScalarReal((double)index));
  SEXP fld = PROTECT(Rf_ScalarInteger(field));
  Rf_setAttrib(out, R_ClassSymbol, cls);
  Rf_setAttrib(out, Rf_install("index"), idx);
  Rf_setAttrib(out, Rf_install("field"), fld);
  UNPROTECT(4);
  return out;
}

extern "C" dk_status dokav_int_size(SEXP value, uint64_t *out) {
  // Rf_xlength, unlike XLENGTH, accepts NULL (length 0).
  if (Rf_xlength(value) != 1) return DK_ERR_INVALID;
  switch (TYPEOF(value)) {
    case INTSXP: {
      int v = INTEGER(value)[0];
      if (v == NA_INTEGER || v < 0) return DK_ERR_INVALID;
      *out = (uint64_t)v;
      return DK_OK;
    }
    case REALSXP: {
      double v = REAL(value)[0];
      // NaN fails every comparison, so it never reaches the conversion.
      if (!(v >= 0.0 && v <= 9007199254740992.0)) return DK_ERR_INVALID;
      // Refuses fractions, so 2.5 is not cut down to 2.
      if (v != __builtin_floor(v)) return DK_ERR_INVALID;
      *out = (uint64_t)v;
      return DK_OK;
    }
    default:
      return DK_ERR_INVALID;
  }
}
