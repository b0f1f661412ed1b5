#include "core/checksum.h"
#include "host/host.h"
#include "host/routines.h"
#include "host/format.h"

// CRC-32 of each range; the ranges are checked as dk_slices() checks them.
extern "C" SEXP dokav_crc32(SEXP bytes, SEXP offset, SEXP length) {
  dk_slice_set r;
  SEXP bad_arg = dk_slice_args(bytes, offset, length, &r);
  if (bad_arg != R_NilValue) return bad_arg;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)r.n));
  // Bytes summed between interrupt checks; each range counts 64 more, so
  // a million empty ranges still reach a check.
  const uint64_t check = (uint64_t)256 << 20;
  uint64_t since = 0;
  for (uint64_t i = 0; i < r.n; i++) {
    REAL(out)[i] = (double)dk_crc_update(0, r.data + r.off[i], r.lens[i]);
    since += r.lens[i] + 64;
    if (since >= check) {
      since = 0;
      R_CheckUserInterrupt();
    }
  }
  UNPROTECT(1);
  return out;
}
