// Arrow arrays in and out: the element source the pack routine reads, and
// the checks an incoming array passes before any of its buffers is read.
// The C data interface structures are core's (core/arrow.h).
#ifndef DOKAV_HOST_ARROW_H
#define DOKAV_HOST_ARROW_H

#include "core/arrow.h"
#include "host/host.h"

// The bytes buffer i of an array built by dk_arrow_unpack() holds; false
// for any other array.
bool dk_arrow_own_size(const ArrowArray *a, int64_t i, uint64_t *size);

// The bytes buffer i of array `a` holds from its pointer on, where this
// package can tell (its own arrays, nanoarrow's): the sizer the core
// checks of incoming arrays take.
dk_extent dk_arrow_buffer_size(const ArrowArray *a, int64_t i, uint64_t *size);

// Whether the record behind nanoarrow_array pointer `x` is known to be
// alive (yes), may be freed because an array it belongs to was released
// or moved away (no), or cannot be told either way (unsure: a parent
// that no longer lists it, or a convention other than nanoarrow's).
// `depth` is 0 for a caller.
enum dk_alive { DK_ALIVE_YES, DK_ALIVE_NO, DK_ALIVE_UNSURE };
dk_alive dk_arrow_xptr_alive(SEXP x, int depth);

#endif
