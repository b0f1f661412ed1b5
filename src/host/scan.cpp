#include "core/scan.h"
#include "host/host.h"
#include "host/routines.h"

// The bits of bit64's NA_integer64_, which are also those of INT64_MIN:
// engines' writers take them for a missing value.
static const uint64_t DK_SCAN_NA64 = (uint64_t)1 << 63;

// 1-based position of the first element of a double vector (an
// integer64's storage) holding the bits 0x8000000000000000, 0 if none.
extern "C" SEXP dokav_scan_na64(SEXP x) {
  if (TYPEOF(x) != REALSXP) return dokav_int_status(DK_ERR_INVALID, -1);
  size_t n = (size_t)XLENGTH(x);
  size_t at = n ? dk_scan_find64(REAL(x), n, DK_SCAN_NA64) : 0;
  return Rf_ScalarReal(at == n ? 0.0 : (double)at + 1.0);
}
