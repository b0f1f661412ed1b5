// The R-facing layer: argument conversion, status values, UTF-8 text,
// and the prototypes of every registered routine.
#ifndef DOKAV_HOST_HOST_H
#define DOKAV_HOST_HOST_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "core/layout.h"
#include "core/scalar.h"
#include "core/fail_status.h"
#include "core/types.h"
#include "host/routines.h"

extern "C" {
// Exported helpers that other native code may link against.
dk_status dokav_int_size(SEXP value, uint64_t *out);
SEXP dokav_int_status(uint32_t code, int64_t index);
SEXP dokav_int_failure(const char *name, int64_t index, int32_t field);
// Parses the layout string `spec` (a character vector of length 1, not NA)
// into a field table in transient memory; `max_fields` 0 sizes the table
// from the string. Names in *out point into spec's bytes.
dk_status dokav_int_parse(SEXP spec, int big, int align, uint32_t max_fields,
                          dk_layout *out, uint64_t *err_pos,
                          int unique_names);
}

// The R vector type of a column kind of the type table (DK_COL_*):
// NILSXP for padding. The one place a type's R column is decided.
SEXPTYPE dk_column_sexptype(unsigned column);

// Allocates a vector and stores it in slot i of a protected list, which
// protects it from then on; returns it for filling.
inline SEXP dk_new_slot(SEXP list, R_xlen_t i, SEXPTYPE type, R_xlen_t n) {
  SEXP v = Rf_allocVector(type, n);
  SET_VECTOR_ELT(list, i, v);
  return v;
}

// One element of a character vector as UTF-8 bytes (never NA_STRING:
// callers test for NA first). Bytes-marked strings pass unchanged and
// unchecked; the rest are translated by R (transient memory) and validated.
const char *dk_str_utf8(SEXP x, uint64_t *len_out, int32_t *invalid_out);

// The bytes an sN field or a string put stores for x (not NA) in the
// encoding enc: UTF-8 (validated), latin1 (converted; a character beyond
// U+00FF fails), bytes (as they are) or unchecked (UTF-8, not validated).
// Bytes-marked strings are written as they are in every encoding. Other
// strings whose bytes are not valid UTF-8 fail with DK_STR_INVALID. May
// use transient memory (release it with vmaxset()).
enum { DK_ENC_UTF8 = 0, DK_ENC_LATIN1 = 1, DK_ENC_BYTES = 2, DK_ENC_UNCHECKED = 3 };
enum { DK_STR_OK = 0, DK_STR_INVALID = 1, DK_STR_NOT_LATIN1 = 2 };
const char *dk_str_bytes(SEXP x, int enc, uint64_t *len, int *fail);

#endif
