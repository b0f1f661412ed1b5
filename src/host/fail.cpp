/*
 * Turns the facts gathered in a dk_fail into the status value R receives: a classed string with
 * one attribute for each fact that is set. Unset facts leave no attribute, so R reads them as
 * NULL.
 */
#include <cstdio>
#include <cstring>

#include "host/fail.h"
#include "host/plan.h"

dk_status dk_status_code(const char *status) {
  // Only codes 0 to 7 are tried, so a code added above 7 needs this bound raised.
  for (uint32_t c = 0; c < 8; c++)
    if (std::strcmp(dk_status_name(c), status) == 0) return (dk_status)c;
  return DK_ERR_INVALID;
}

void dk_field_typename(const dk_field *f, char *out, size_t cap) {
  const char *tn = dk_type_name(f->type);
  if (f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD)
    std::snprintf(out, cap, "%s%u", tn, f->count);
  else if (f->count > 1)
    std::snprintf(out, cap, "%s[%u]", tn, f->count);
  else
    std::snprintf(out, cap, "%s", tn);
}

// Callers pass freshly allocated values, which need protection here because Rf_install() and
// Rf_setAttrib() may allocate.
static void dk_set_attr(SEXP x, const char *name, SEXP value) {
  PROTECT(value);
  Rf_setAttrib(x, Rf_install(name), value);
  UNPROTECT(1);
}

SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan) {
  SEXP out = PROTECT(Rf_mkString(f->status));
  dk_set_attr(out, "class", Rf_mkString("dokav_status"));
  if (f->reason) dk_set_attr(out, "reason", Rf_mkString(f->reason));
  // 0 is a real index, hence the test against -1's side. It travels as a double because an R
  // integer ends at 2^31 - 1.
  if (f->index >= 0) dk_set_attr(out, "index", Rf_ScalarReal((double)f->index));
  if (f->position >= 0)
    dk_set_attr(out, "position", Rf_ScalarReal((double)f->position));
  if (f->value != R_NilValue) dk_set_attr(out, "value", f->value);
  if (f->arg) dk_set_attr(out, "arg", Rf_mkString(f->arg));
  if (f->want) dk_set_attr(out, "want", Rf_mkString(f->want));
  if (f->detail) dk_set_attr(out, "detail", Rf_mkString(f->detail));
  if (f->field >= 0) {
    dk_set_attr(out, "field", Rf_ScalarInteger((int)f->field));
    // Without a plan, or with a position outside its layout, the field number is still reported
    // but has no label.
    if (plan && (uint64_t)f->field < plan->lay.nfields) {
      const dk_field *fd = &plan->lay.fields[f->field];
      char tn[40];
      dk_field_typename(fd, tn, sizeof tn);
      SEXP lab = PROTECT(Rf_allocVector(STRSXP, 2));
      if (fd->name)
        SET_STRING_ELT(lab, 0, Rf_mkCharLenCE(fd->name, (int)fd->name_len, CE_UTF8));
      else
        SET_STRING_ELT(lab, 0, NA_STRING);
      SET_STRING_ELT(lab, 1, Rf_mkChar(tn));
      dk_set_attr(out, "label", lab);
      UNPROTECT(1);
    }
  }
  UNPROTECT(1);
  return out;
}
