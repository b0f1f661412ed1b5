// Frame walks shared by the top-level and nested routines.
#ifndef DOKAV_HOST_FRAME_H
#define DOKAV_HOST_FRAME_H

#include "core/frame.h"
#include "host/host.h"

// Walks from w->pos to `len` (the end of the data, or of a parent) with
// the size from `fn(offset)`, at most `max` frames, into fresh protected
// vectors left in *off_out and *size_out (unprotected on return). Returns
// why it stopped, or -1 when fn returned something that is not a size.
// *seen is the last value fn returned. fn may run any R code.
int dk_frame_walk_fn(SEXP fn, uint64_t len, const dk_frame_rule *r,
                     uint64_t max, dk_frame_walk *w, SEXP *off_out,
                     SEXP *size_out, double *seen);

// The size value of the damaged frame at `pos` in exact decimal digits
// (a u64 beyond 2^63 included, which the walk reads as INT64_MAX) into
// text[24], and as a double into *value.
void dk_frame_value_text(const uint8_t *data, uint64_t pos,
                         const dk_frame_field *f, int64_t read, char *text,
                         double *value);

#endif
