#include <cstring>

#include "core/fail.h"
#include "host/host.h"
#include "host/routines.h"

// Numbers as the core writes them into messages, one string each.
extern "C" SEXP dokav_test_fmt_num(SEXP x, SEXP bound) {
  if (TYPEOF(x) != REALSXP) Rf_error("`x` must be a double vector");
  int as_bound = Rf_asLogical(bound) == TRUE;
  R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  char buf[64];
  for (R_xlen_t i = 0; i < n; i++) {
    if (as_bound)
      dk_fmt_bound(REAL(x)[i], buf, sizeof buf);
    else
      dk_fmt_num(REAL(x)[i], buf, sizeof buf);
    SET_STRING_ELT(out, i, Rf_mkChar(buf));
  }
  UNPROTECT(1);
  return out;
}

static SEXP probe_elt(SEXP list, const char *name) {
  SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); i++)
    if (std::strcmp(R_CHAR(STRING_ELT(nm, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

static double probe_num(SEXP list, const char *name, double unset) {
  SEXP v = probe_elt(list, name);
  return v == R_NilValue ? unset : Rf_asReal(v);
}

static const char *probe_str(SEXP list, const char *name) {
  SEXP v = probe_elt(list, name);
  return v == R_NilValue ? nullptr : R_CHAR(STRING_ELT(v, 0));
}

// The words of a record built from a named list of its facts: code,
// reason, arg, want (a DK_WANT_* number), lo, hi, choices, want_text,
// field, field_name, field_type, index, position, num, text, size, asked,
// max, detail, flags; `cap` cuts the text. Returns the words and, as
// attribute "need", the length of the whole text.
extern "C" SEXP dokav_test_fail_words(SEXP facts, SEXP cap) {
  if (TYPEOF(facts) != VECSXP) Rf_error("`facts` must be a named list");
  dk_fail f = dk_fail_init((int32_t)probe_num(facts, "code", 0), probe_str(facts, "reason"));
  f.arg = probe_str(facts, "arg");
  f.want = (int32_t)probe_num(facts, "want", DK_WANT_NONE);
  f.lo = probe_num(facts, "lo", 0);
  f.hi = probe_num(facts, "hi", 0);
  SEXP ch = probe_elt(facts, "choices");
  if (ch != R_NilValue) {
    const char **c = (const char **)R_alloc((size_t)XLENGTH(ch) + 1, sizeof(char *));
    for (R_xlen_t i = 0; i < XLENGTH(ch); i++) c[i] = R_CHAR(STRING_ELT(ch, i));
    f.choices = c;
    f.nchoices = (int32_t)XLENGTH(ch);
  }
  f.want_text = probe_str(facts, "want_text");
  f.field = (int64_t)probe_num(facts, "field", -1);
  f.field_name = probe_str(facts, "field_name");
  if (f.field_name) f.field_name_len = std::strlen(f.field_name);
  f.field_type = probe_str(facts, "field_type");
  f.index = (int64_t)probe_num(facts, "index", -1);
  f.position = (int64_t)probe_num(facts, "position", -1);
  SEXP num = probe_elt(facts, "num");
  for (R_xlen_t i = 0; num != R_NilValue && i < XLENGTH(num) && i < 2; i++)
    f.num[f.nnum++] = REAL(num)[i];
  f.text = probe_str(facts, "text");
  f.size = probe_num(facts, "size", -1);
  f.asked = probe_num(facts, "asked", -1);
  f.max = probe_num(facts, "max", -1);
  f.detail = probe_str(facts, "detail");
  f.flags = (uint32_t)probe_num(facts, "flags", 0);
  size_t c = (size_t)Rf_asReal(cap);
  char *out = R_alloc(c + 1, 1);
  size_t need = dk_fail_words(&f, out, c);
  SEXP res = PROTECT(Rf_mkString(c ? out : ""));
  SEXP n = PROTECT(Rf_ScalarReal((double)need));
  Rf_setAttrib(res, Rf_install("need"), n);
  UNPROTECT(1);
  UNPROTECT(1);
  return res;
}
