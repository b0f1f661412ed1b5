// Parsed layouts kept between calls: a field table on the C heap behind an
// external pointer, found from a dk_layout object or, for a layout string,
// in a small cache keyed on the string's content.
#ifndef DOKAV_HOST_LAYOUT_PLAN_H
#define DOKAV_HOST_LAYOUT_PLAN_H

#include "host/fail.h"
#include "host/codec_record.h"

// One parsed layout and what the record routines need to know about its
// columns (every field but padding, in layout order). One malloc block:
// the struct, the field table, the column map and a copy of the string
// the field names point into.
struct dk_plan {
  dk_layout lay;
  uint32_t ncols;
  uint32_t *col_field;  // layout position of each column
  const char *spec;     // the copy, not terminated
  uint64_t spec_len;
  int align;            // the flag the string was parsed with
  int covers;           // the fields fill every byte of the record
  int64_t repeated;     // first column whose name repeats another, or -1
};

// The plan for `layout`: a dk_layout pointer (parsed again from its string
// when the pointer is null, as after readRDS()) or a string (through the
// cache). Returns the external pointer holding the plan, with *plan set;
// on a malformed layout returns a failure record (is_failure() is true).
// The result must be protected by the caller while the plan is in use.
SEXP dk_plan_get(SEXP layout, int align, dk_plan **plan);

// dk_plan_get() for a layout whose fields become named columns: a failure
// record (naming the field) when two column names repeat.
SEXP dk_plan_get_columns(SEXP layout, int align, dk_plan **plan);

// A plan of its own (not cached) for the layout string spec (a CHARSXP).
SEXP dk_plan_new(SEXP spec, int align, dk_plan **plan);

// For routines whose layout argument is a string: the cached handle, or
// R_NilValue with the parser's status and byte position in *st and *pos
// (DK_ERR_INVALID at 0 for a value that is not one string).
SEXP dk_plan_spec(SEXP spec, int align, dk_plan **plan, dk_status *st,
                  uint64_t *pos);

// The plan's column names: field names, and V<k> (k the field's 1-based
// position in the layout) for unnamed fields.
SEXP dk_plan_names(SEXP handle);

#endif
