// Byte ranges named by R vectors, converted and checked once for every
// routine that takes ranges of a raw vector.
#ifndef DOKAV_HOST_FORMAT_H
#define DOKAV_HOST_FORMAT_H

#include <cstdint>

#include "core/format.h"
#include "host/host.h"

// The ranges [off[i], off[i] + lens[i]) of `len` bytes at `data`, their
// lengths summed in `total`; the arrays are transient (R_alloc).
struct dk_slice_set {
  uint64_t n, len, total;
  uint64_t *off, *lens;
  const uint8_t *data;
};

// R_NilValue with *r filled, or the status value of the first range that
// is not whole or runs past the end of `bytes`.
SEXP dk_slice_args(SEXP bytes, SEXP offset, SEXP length, dk_slice_set *r);

// Element i of an integer or double vector as a double (NA as NA_real_).
inline double dk_num_at(SEXP v, R_xlen_t i) {
  if (TYPEOF(v) == INTSXP)
    return INTEGER(v)[i] == NA_INTEGER ? NA_REAL : (double)INTEGER(v)[i];
  return REAL(v)[i];
}

// The failure of element i of the data given (a range, a string, a
// varint, a parent): `nnum` numbers (the offset given, and the second of a
// pair) and the length of the data, for the words of `reason`.
SEXP dk_slice_fail(int32_t code, const char *reason, int64_t i, int nnum,
                   double a, double b, uint64_t len);

// The refusal of bytes `x` that are not a raw vector: a buffer given in
// their place is told how to get its bytes.
SEXP dk_raw_refusal(SEXP x);

// The refusal of `offset` that is not a numeric vector of byte positions.
SEXP dk_positions_refusal(void);

// One whole number from -2^53 to 2^53 (the `add` of a size rule), or
// its refusal as `name`.
SEXP dk_arg_signed(SEXP x, const char *name, int64_t *out);

// An integer or double vector, as offsets and lengths must be.
bool dk_slice_numeric(SEXP v);

// The elements of an integer or double vector (dk_slice_numeric() true).
inline dk_positions dk_positions_of(SEXP v) {
  if (TYPEOF(v) == INTSXP) return {INTEGER(v), nullptr};
  return {nullptr, REAL(v)};
}

// Converts offsets and lengths (equal lengths, checked by the caller) into
// transient arrays of whole numbers from 0 to 2^53. Returns the index of
// the first pair that holds anything else (NA, a fraction, a negative), or
// -1.
int64_t dk_slice_ranges(SEXP offset, SEXP length, uint64_t **off,
                        uint64_t **lens);

#endif
