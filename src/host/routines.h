// Prototypes of the registered .Call routines, in registration order.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP dokav_info(void);
SEXP dokav_test_status_string(SEXP codes);
SEXP dokav_test_rw(SEXP type, SEXP endian, SEXP bytes);
SEXP dokav_test_rw_write(SEXP type, SEXP endian, SEXP values);
SEXP dokav_test_cursor(SEXP bytes, SEXP plan);
SEXP dokav_test_buf_put(SEXP type, SEXP endian, SEXP values, SEXP bulk);
SEXP dokav_test_rw_u128(SEXP endian, SEXP bytes);
SEXP dokav_test_rw_uint(SEXP endian, SEXP nbytes, SEXP bytes);
SEXP dokav_test_type_info(SEXP codes);
}

#endif
