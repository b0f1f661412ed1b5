#include "host/fail.h"
#include "host/host.h"

// The exported status helpers build the same failure record as every
// routine: a code and, where known, the element and field.
extern "C" SEXP dokav_int_status(uint32_t code, int64_t index) {
  dk_fail f = dk_fail_make(dk_status_name(code), nullptr);
  f.index = index;
  return dk_fail_value(&f, nullptr);
}

extern "C" SEXP dokav_int_failure(const char *name, int64_t index,
                                  int32_t field) {
  dk_fail f = dk_fail_make(name, nullptr);
  f.index = index;
  f.field = field;
  return dk_fail_value(&f, nullptr);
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
      if (v != __builtin_floor(v)) return DK_ERR_INVALID;
      *out = (uint64_t)v;
      return DK_OK;
    }
    default:
      return DK_ERR_INVALID;
  }
}
