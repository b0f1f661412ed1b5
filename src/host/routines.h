// Prototypes of the registered .Call routines, in registration order.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP dokav_info(void);
SEXP dokav_builder_new(SEXP capacity, SEXP max);
SEXP dokav_builder_state(SEXP handle);
SEXP dokav_builder_put_raw(SEXP handle, SEXP bytes);
SEXP dokav_builder_put_str(SEXP handle, SEXP strings, SEXP width);
SEXP dokav_builder_reserve(SEXP handle, SEXP extra);
SEXP dokav_builder_reset(SEXP handle);
SEXP dokav_builder_take(SEXP handle, SEXP reset);
SEXP dokav_serialize(SEXP handle, SEXP object, SEXP version, SEXP xdr,
                     SEXP refhook);
SEXP dokav_unserialize(SEXP bytes, SEXP offset, SEXP refhook);
SEXP dokav_hash_object(SEXP object, SEXP bits, SEXP version, SEXP seed);
SEXP dokav_test_status_string(SEXP codes);
SEXP dokav_test_rw(SEXP type, SEXP endian, SEXP bytes);
SEXP dokav_test_rw_write(SEXP type, SEXP endian, SEXP values);
SEXP dokav_test_cursor(SEXP bytes, SEXP plan);
SEXP dokav_test_live_buffers(void);
SEXP dokav_test_buf_growth(SEXP step, SEXP total);
SEXP dokav_test_buf_cap(SEXP cap, SEXP max, SEXP puts);
SEXP dokav_test_buf_borrow(SEXP bytes, SEXP puts);
SEXP dokav_test_buf_misc(void);
SEXP dokav_test_put_then_error(SEXP fun);
SEXP dokav_test_put_loop(SEXP chunk, SEXP iterations);
SEXP dokav_test_buf_new_fail(void);
SEXP dokav_test_rw_u128(SEXP endian, SEXP bytes);
SEXP dokav_test_rw_uint(SEXP endian, SEXP nbytes, SEXP bytes);
SEXP dokav_test_extbuf_new(SEXP n);
SEXP dokav_test_extbuf_bytes(SEXP x);
SEXP dokav_test_extbuf_release(SEXP x);
SEXP dokav_test_extbuf_released(void);
SEXP dokav_test_extbuf_misc(void);
SEXP dokav_test_sink(SEXP object, SEXP version, SEXP xdr, SEXP skip,
                     SEXP chunk);
SEXP dokav_test_serialize_owned(SEXP object, SEXP refhook);
SEXP dokav_test_unserialize_cursor(SEXP bytes, SEXP offset);
SEXP dokav_test_type_info(SEXP codes);
}

#endif
