// Parsed layouts kept between calls: a field table on the C heap behind an
// external pointer, found from a dk_layout object or, for a layout string,
// in a small cache keyed on the string's content. Also the failure records
// the record routines return.
#ifndef DOKAV_HOST_PLAN_H
#define DOKAV_HOST_PLAN_H

#include "host/record.h"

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

// A plan of its own (not cached) for the layout string spec (a CHARSXP).
SEXP dk_plan_new(SEXP spec, int align, dk_plan **plan);

inline bool dk_is_failure(SEXP x) { return TYPEOF(x) == STRSXP; }

// The plan's column names: field names, and V<k> (k the field's 1-based
// position in the layout) for unnamed fields.
SEXP dk_plan_names(SEXP handle);

// Facts about a failure, gathered where it happens. Fields are unset (-1,
// null, R_NilValue) when they do not apply.
struct dk_fail {
  const char *status;  // status name, e.g. "DK_ERR_RANGE"
  const char *reason;  // short reason key the R side turns into words
  int64_t field;       // layout position
  int64_t index;       // record or element (0-based)
  int64_t position;    // byte position, or position in an offset vector
  SEXP value;          // the offending value, protected by the caller
};

inline dk_fail dk_fail_make(const char *status, const char *reason) {
  dk_fail f = {status, reason, -1, -1, -1, R_NilValue};
  return f;
}

// A status value (class dokav_status) carrying the failure's facts as
// attributes: index, field, position, reason, value, and the field's
// label ("`qty` (u8)") when a plan is given.
SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan);

// Name of a layout type as written in a layout ("u8", "s12", "f32[3]").
void dk_field_typename(const dk_field *f, char *out, size_t cap);

#endif

// ---- argument checks ---------------------------------------------------
// The native side of R/args.R for the record routines: the same values
// are accepted; on a refusal the routine returns dk_arg_failure(name) and
// the R wrapper re-runs its checker on that argument for the message.

// One non-NA whole number from lo to hi, integer or double, no class.
// NULL sets *is_null when null_ok, else fails.
bool dk_arg_whole(SEXP x, double lo, double hi, bool null_ok, bool *is_null,
                  uint64_t *out);
// TRUE or FALSE as base R reads a flag (one non-NA logical or number).
bool dk_arg_flag(SEXP x, int *out);
// Index of x among choices as match.arg() reads it, or -1.
int dk_arg_choice(SEXP x, const char *const *choices, int n);
SEXP dk_arg_failure(const char *name);
