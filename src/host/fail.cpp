/*
 * Turns a dk_fail into the R value that reports it: a status string of class "dokav_status" with
 * its kind, message and context as attributes. Both public builders go through dk_fail_value_made,
 * which completes a copy of the failure from the plan, words the message and then attaches the
 * attributes. A negative index, field, position or size means it was not given. Index and field
 * are zero-based as attributes but one-based inside "cnd_fields".
 */
#include <cstdio>
#include <cstring>

#include "host/fail.h"
#include "host/layout_plan.h"

// A negative code, the lookup's answer for a name without one, becomes DK_ERR_INVALID.
dk_status dk_status_code(const char *status) {
  int32_t c = dk_fail_code(status);
  return c < 0 ? DK_ERR_INVALID : (dk_status)c;
}

void dk_field_typename(const dk_field *f, char *out, size_t cap) {
  const char *tn = dk_type_name(f->type);
  // These types always show their count, even 1, while others show it in brackets only above 1: a
  // count of 4 adds "4" here but "[4]" below. Text longer than cap is cut off.
  if (f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD)
    std::snprintf(out, cap, "%s%u", tn, f->count);
  else if (f->count > 1)
    std::snprintf(out, cap, "%s[%u]", tn, f->count);
  else
    std::snprintf(out, cap, "%s", tn);
}

// Clears both forms first, so an empty vector or another type leaves no value. Text is borrowed
// from x, not copied, so x must stay reachable while f is in use.
void dk_fail_set_value(dk_fail *f, SEXP x) {
  f->nnum = 0;
  f->text = nullptr;
  R_xlen_t n = Rf_xlength(x);
  if (TYPEOF(x) == STRSXP && n >= 1) {
    f->text = STRING_ELT(x, 0) == NA_STRING ? "NA" : R_CHAR(STRING_ELT(x, 0));
  } else if ((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && n >= 1) {
    for (R_xlen_t i = 0; i < n && i < 2; i++) {
      if (TYPEOF(x) == REALSXP)
        f->num[i] = REAL(x)[i];
      else
        f->num[i] = INTEGER(x)[i] == NA_INTEGER ? NA_REAL : (double)INTEGER(x)[i];
    }
    f->nnum = n < 2 ? (int32_t)n : 2;
  }
}

static void dk_set_attr(SEXP x, const char *name, SEXP value) {
  // Rf_install can allocate, so a freshly made value needs protection here; x must already be
  // protected by the caller.
  PROTECT(value);
  Rf_setAttrib(x, Rf_install(name), value);
  UNPROTECT(1);
}

static SEXP dk_fail_value_sexp(const dk_fail *f) {
  // Text wins over numbers when both are set.
  if (f->text) return Rf_mkString(f->text);
  if (f->nnum > 0) {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, f->nnum));
    for (int32_t i = 0; i < f->nnum; i++) REAL(v)[i] = f->num[i];
    UNPROTECT(1);
    return v;
  }
  return R_NilValue;
}

// The condition's fields, in the order conditions have always listed them.
static SEXP dk_fail_fields(const dk_fail *f, const dk_fail_kind *k) {
  const char *names[] = {"status", "index", "field", "field_name", "position", "size"};
  const int nf = 6;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nf));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, nf));
  for (int i = 0; i < nf; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  // Slots not filled below stay NULL but keep their names, so the list has the same shape for
  // every failure.
  SET_VECTOR_ELT(out, 0, Rf_mkString(k->name));
  if (f->index >= 0) SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)f->index + 1));
  if (f->field >= 0) {
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger((int)f->field + 1));
    SEXP fn = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(fn, 0, f->field_name ? Rf_mkCharLenCE(f->field_name, (int)f->field_name_len, CE_UTF8)
                                        : NA_STRING);
    SET_VECTOR_ELT(out, 3, fn);
    UNPROTECT(1);
  }
  if (f->position >= 0) {
    // Only these positions are counted from one: 0 becomes 1 here, while other positions pass
    // through unchanged.
    bool count = f->code == DK_ERR_SPEC || (f->flags & DK_FAIL_POS_COUNT);
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)f->position + (count ? 1 : 0)));
  }
  if (f->size >= 0) SET_VECTOR_ELT(out, 5, Rf_ScalarReal(f->size));
  UNPROTECT(2);
  return out;
}

// The status value's string: a changed buffer has always been reported as
// DK_ERR_INVALID, the status its condition also carries as a second kind.
static const char *dk_fail_status_string(const dk_fail *f) {
  return f->code == DOKAV_ERR_CHANGED ? "DK_ERR_INVALID" : dk_fail_kind_of(f->code)->name;
}

static SEXP dk_fail_value_made(const dk_fail *fin, const dk_plan *plan, bool plain) {
  dk_fail f = *fin;
  // f.field_type may point into this buffer, so it has to live until the label is built at the
  // end.
  char tn[40];
  if (plan && f.field >= 0 && (uint64_t)f.field < plan->lay.nfields) {
    const dk_field *fd = &plan->lay.fields[f.field];
    // Names and types already set by the caller take precedence over the plan's.
    if (!f.field_name && fd->name) {
      f.field_name = fd->name;
      f.field_name_len = fd->name_len;
    }
    if (!f.field_type) {
      dk_field_typename(fd, tn, sizeof tn);
      f.field_type = tn;
    }
  }
  const dk_fail_kind *k = dk_fail_kind_of(f.code);
  char small[512];
  size_t need = dk_fail_words(&f, small, sizeof small);
  const char *words = small;
  // need leaves out the terminator: 511 bytes still fit in small, while 512 take a second pass
  // into a larger buffer.
  if (need >= sizeof small) {
    char *big = R_alloc(need + 1, 1);
    dk_fail_words(&f, big, need + 1);
    words = big;
  }

  SEXP out = PROTECT(Rf_mkString(dk_fail_status_string(&f)));
  dk_set_attr(out, "class", Rf_mkString("dokav_status"));
  const dk_fail_kind *also = f.also >= 0 ? dk_fail_kind_of(f.also) : nullptr;
  // A second kind set on the failure itself replaces the one its code would bring.
  const char *also_kind = also ? also->kind : k->also;
  SEXP kinds = PROTECT(Rf_allocVector(STRSXP, also_kind ? 2 : 1));
  SET_STRING_ELT(kinds, 0, Rf_mkChar(k->kind));
  if (also_kind) SET_STRING_ELT(kinds, 1, Rf_mkChar(also_kind));
  dk_set_attr(out, "kind", kinds);
  UNPROTECT(1);
  dk_set_attr(out, "message", Rf_ScalarString(Rf_mkCharCE(words, CE_UTF8)));
  dk_set_attr(out, "cnd_fields", dk_fail_fields(&f, k));
  if (plain) {
    // the specified routines' values: their index and field, nothing more
    if (f.index >= 0) dk_set_attr(out, "index", Rf_ScalarReal((double)f.index));
    if (f.field >= 0) dk_set_attr(out, "field", Rf_ScalarInteger((int)f.field));
    UNPROTECT(1);
    return out;
  }

  if (f.reason) dk_set_attr(out, "reason", Rf_mkString(f.reason));
  if (f.index >= 0) dk_set_attr(out, "index", Rf_ScalarReal((double)f.index));
  if (f.position >= 0) dk_set_attr(out, "position", Rf_ScalarReal((double)f.position));
  // v is unprotected until dk_set_attr takes it, so nothing that allocates may come between.
  SEXP v = dk_fail_value_sexp(&f);
  if (v != R_NilValue) dk_set_attr(out, "value", v);
  if (f.arg) dk_set_attr(out, "arg", Rf_mkString(f.arg));
  if (f.detail) dk_set_attr(out, "detail", Rf_mkString(f.detail));
  if (f.size >= 0) dk_set_attr(out, "size", Rf_ScalarReal(f.size));
  if (f.asked >= 0) dk_set_attr(out, "asked", Rf_ScalarReal(f.asked));
  if (f.max >= 0) dk_set_attr(out, "max", Rf_ScalarReal(f.max));
  if (f.field >= 0) {
    dk_set_attr(out, "field", Rf_ScalarInteger((int)f.field));
    if (f.field_type) {
      SEXP lab = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(lab, 0, f.field_name ? Rf_mkCharLenCE(f.field_name, (int)f.field_name_len, CE_UTF8)
                                          : NA_STRING);
      SET_STRING_ELT(lab, 1, Rf_mkChar(f.field_type));
      dk_set_attr(out, "label", lab);
      UNPROTECT(1);
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan) {
  return dk_fail_value_made(f, plan, false);
}

SEXP dk_fail_value_plain(const dk_fail *f, const dk_plan *plan) {
  return dk_fail_value_made(f, plan, true);
}
