// Failure records carried to R: a core record (core/fail.h) becomes one
// status value with its words and the fields its condition carries, which
// R/fail.R raises as it is.
#ifndef DOKAV_HOST_FAIL_H
#define DOKAV_HOST_FAIL_H

#include "core/fail.h"
#include "host/host.h"

// The code of a status name; DK_ERR_INVALID for names of no kind.
dk_status dk_status_code(const char *status);

inline dk_fail dk_fail_make(const char *status, const char *reason) {
  return dk_fail_init(dk_status_code(status), reason);
}

inline bool dk_is_failure(SEXP x) { return TYPEOF(x) == STRSXP; }

// The offending value from an R vector: up to two numbers, or one string
// (pointing into x, which the caller keeps protected until the record is
// made into a value).
void dk_fail_set_value(dk_fail *f, SEXP x);

// A status value (class dokav_status, the kind's status name as its
// string) with attributes:
//   kind     the condition's kinds ("range"; "changed", "invalid")
//   message  the failure's words (dk_fail_words())
//   cnd_fields a named list of the condition's fields as users see them:
//            status, index and field counted from 1, field_name, position,
//            size
// and, for R code that reads them, reason, index, field (from 0),
// position, value, arg, detail, label. With a plan, a field's name and
// type come from it.
struct dk_plan;
SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan);

// The value the first fifty routines return: the status string with its
// index and field (from 0) as they always carried them, and the words and
// condition fields above.
SEXP dk_fail_value_plain(const dk_fail *f, const dk_plan *plan);

// Name of a layout type as written in a layout ("u8", "s12", "f32[3]").
void dk_field_typename(const dk_field *f, char *out, size_t cap);

#endif
