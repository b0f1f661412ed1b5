// Chunked readers: records decoded a chunk at a time from a file or from
// bytes fed to the reader, through a layout parsed once when the reader
// is opened.
#ifndef DOKAV_HOST_CHUNK_H
#define DOKAV_HOST_CHUNK_H

#include "host/layout_plan.h"

// How the record readers decode: int64 as doubles (0) or integer64 bit
// patterns (1), NAs allowed, the string encoding (dk_encoding_choices),
// result pages prepared, and a list (0) or a data frame (1). `plain`: the
// registered dokav_unpack's rules (no integer64 class, NA names for
// unnamed fields, -2^63 refused in double mode, bare status values).
struct dk_decode_opts {
  int mode64, keep_na, enc, prep, frame, plain;
  int fixed;  // the caller's types are fixed (a numpy file's): no advice to read as another
};

// Reads those options from the R arguments every record reader takes.
// Returns null, or the refusal naming the argument.
SEXP dk_decode_args(SEXP int64, SEXP na_ok, SEXP encoding, SEXP as,
                    SEXP prepare, dk_decode_opts *o);

// The columns of cnt records at rec, step bytes apart, decoded by the
// plan's column rules (dk_unpack()'s): a named list, or a data frame when
// `o->frame`; or a failure record whose index counts from rec. rec must
// stay valid through allocations and interrupt checks. `handle` holds the
// plan. `recycle` is an earlier result of the same plan or R_NilValue:
// when the caller holds the only reference to it, its numeric columns of
// the right length are written again instead of new ones (counted in
// *recycled, which may be null) and it is left without them.
SEXP dk_records_decode(SEXP handle, const dk_plan *plan, const uint8_t *rec,
                       uint64_t cnt, uint64_t step, const dk_decode_opts *o,
                       SEXP recycle, uint64_t *recycled);

// The one-call file reader decodes a piece of records at a time into
// columns made for all of them:
// dk_records_alloc() gives the plan's columns for `total` records (or a
// failure record: a matrix column too long for R); dk_records_fill()
// decodes cnt records at rec, step bytes apart, into rows at .. at + cnt
// of the first `ncols` columns, and returns -1, or the first column that
// fails with the status name and the record (counted from row 0) in
// *fail and *idx; dk_records_failure() makes that failure's record, and
// dk_records_finish() sets the classes the decode of one call sets.
SEXP dk_records_alloc(SEXP handle, const dk_plan *plan, uint64_t total,
                      const dk_decode_opts *o);
int64_t dk_records_fill(SEXP out, const dk_plan *plan, uint64_t total,
                        uint64_t at, const uint8_t *rec, uint64_t cnt,
                        uint64_t step, const dk_decode_opts *o, uint32_t ncols,
                        const char **fail, uint64_t *idx);
SEXP dk_records_failure(const dk_plan *plan, uint32_t col, const char *fail,
                        uint64_t idx, const dk_decode_opts *o = nullptr);
// The wording hints of a value that failed to decode under o.
uint32_t dk_decode_flags(const dk_decode_opts *o);
void dk_records_finish(SEXP out, const dk_plan *plan, uint64_t total,
                       const dk_decode_opts *o);

#endif
