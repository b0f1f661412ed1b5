// Failure records: the facts of a failure gathered where it is known and
// carried to R as one status value, which R/status.R turns into words.
#ifndef DOKAV_HOST_FAIL_H
#define DOKAV_HOST_FAIL_H

#include "host/host.h"

// Facts about a failure, gathered where it happens. Fields are unset (-1,
// null, R_NilValue) when they do not apply.
struct dk_fail {
  const char *status;  // status name, e.g. "DK_ERR_RANGE"
  const char *reason;  // short reason key the R side turns into words, or null
  int64_t field;       // layout position
  int64_t index;       // record or element (0-based)
  int64_t position;    // byte position, or position in an offset vector
  SEXP value;          // the offending value, protected by the caller
  dk_status code;      // the status as a code
  const char *arg;     // the refused argument, or null
  const char *want;    // what the argument must be (a key R words), or null
  const char *detail;  // the core's own words for the failure, or null
};

// The code of a status name; DK_ERR_INVALID for names of no code.
dk_status dk_status_code(const char *status);

inline dk_fail dk_fail_make(const char *status, const char *reason) {
  dk_fail f = {status, reason, -1, -1, -1, R_NilValue, dk_status_code(status),
               nullptr, nullptr, nullptr};
  return f;
}

inline bool dk_is_failure(SEXP x) { return TYPEOF(x) == STRSXP; }

// A status value (class dokav_status) carrying the failure's facts as
// attributes: reason, index, field, position, value, arg, detail, and the
// field's label ("`qty` (u8)") when a plan is given.
struct dk_plan;
SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan);

// Name of a layout type as written in a layout ("u8", "s12", "f32[3]").
void dk_field_typename(const dk_field *f, char *out, size_t cap);

#endif
