// Prototypes of the registered .Call routines, in registration order.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP dokav_info(void);
SEXP dokav_serialize(SEXP handle, SEXP object, SEXP version, SEXP xdr,
                     SEXP refhook);
SEXP dokav_unserialize(SEXP bytes, SEXP offset, SEXP refhook);
SEXP dokav_hash_object(SEXP object, SEXP bits, SEXP version, SEXP seed);
SEXP dokav_test_status_string(SEXP codes);
SEXP dokav_test_sink(SEXP object, SEXP version, SEXP xdr, SEXP skip,
                     SEXP chunk);
SEXP dokav_test_serialize_owned(SEXP object, SEXP refhook);
SEXP dokav_test_unserialize_cursor(SEXP bytes, SEXP offset);
SEXP dokav_test_type_info(SEXP codes);
}

#endif
