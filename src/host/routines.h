// Prototypes of the registered .Call routines, in registration order.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP dokav_info(void);
SEXP dokav_hexdump(SEXP bytes, SEXP offset, SEXP length, SEXP width);
SEXP dokav_diff(SEXP a, SEXP b, SEXP max);
SEXP dokav_test_status_string(SEXP codes);
SEXP dokav_test_bitmap(SEXP bytes, SEXP offset, SEXP count, SEXP msb,
                       SEXP positions, SEXP values);
SEXP dokav_test_bits(SEXP bytes, SEXP offset, SEXP count, SEXP values);
SEXP dokav_test_validity_apply(SEXP mask, SEXP offset, SEXP values, SEXP fill);
SEXP dokav_test_validity_from(SEXP values, SEXP offset, SEXP pattern);
SEXP dokav_test_swap_copy(SEXP bytes, SEXP width, SEXP in_place);
SEXP dokav_test_type_info(SEXP codes);
}

#endif
