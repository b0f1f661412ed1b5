/*
 * Reads one serialized object from a raw vector at a given offset and reports the read's status
 * and end position.
 */
#include "host/host.h"
#include "host/routines.h"
#include "stream/stream.h"

extern "C" SEXP dokav_test_unserialize_cursor(SEXP bytes, SEXP offset) {
  uint64_t off;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK)
    Rf_error("bad arguments");
  uint64_t n = (uint64_t)XLENGTH(bytes);
  if (off > n) Rf_error("offset past the end");
  dk_status st;
  uint64_t used;
  SEXP obj = PROTECT(dk_unserialize_from(n ? RAW(bytes) + off : NULL, n - off,
                                         R_NilValue, &st, &used));
  const char *names[] = {"value", "status", "pos", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, obj);
  SET_VECTOR_ELT(out, 1, Rf_mkString(dk_status_name((uint32_t)st)));
  // An early end leaves used at 0, so pos equals offset; 30 bytes read from offset 10 give 40.
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)(off + used)));
  UNPROTECT(2);
  return out;
}
