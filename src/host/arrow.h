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

// Why an incoming column cannot be read: `what` the fault ("type" when
// the column's type does not fit the field), `depth` the nesting level
// below the column (0 the column itself), `at` an element index or -1.
struct dk_arrow_fault {
  const char *what;
  int depth;
  int64_t at;
};

// Checks the struct array `a` (schema `s`) and its column `col` for field
// `f` over records 0 .. a->length - 1 against the buffers' real sizes
// where they are known, and fills *src. Reads nothing outside the checked
// ranges. Returns false with *fault set.
bool dk_arrow_column_src(const ArrowArray *a, const ArrowSchema *s,
                         int64_t col, const dk_field *f, dk_arrow_src *src,
                         dk_level *levels, int max_levels,
                         dk_arrow_fault *fault);

// Whether the record behind nanoarrow_array pointer `x` is known to be
// alive (yes), may be freed because an array it belongs to was released
// or moved away (no), or cannot be told either way (unsure: a parent
// that no longer lists it, or a convention other than nanoarrow's).
// `depth` is 0 for a caller.
enum dk_alive { DK_ALIVE_YES, DK_ALIVE_NO, DK_ALIVE_UNSURE };
dk_alive dk_arrow_xptr_alive(SEXP x, int depth);

// The struct array itself: format, buffer and child counts, length and
// offset, validity.
bool dk_arrow_batch_check(const ArrowArray *a, const ArrowSchema *s,
                          dk_arrow_fault *fault);

#endif
