// Byte ranges named by R vectors, converted and checked once for every
// routine that takes ranges of a raw vector.
#ifndef DOKAV_HOST_SLICE_H
#define DOKAV_HOST_SLICE_H

#include <cstdint>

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

#endif
