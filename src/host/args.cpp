#include <cstdio>
#include <cstring>

#include "host/args.h"
#include "host/fail.h"

bool dk_arg_whole(SEXP x, double lo, double hi, bool null_ok, bool *is_null,
                  uint64_t *out) {
  if (is_null) *is_null = false;
  if (x == R_NilValue) {
    if (null_ok && is_null) *is_null = true;
    return null_ok;
  }
  if (XLENGTH(x) != 1 || OBJECT(x)) return false;
  double v;
  if (TYPEOF(x) == INTSXP) {
    if (INTEGER(x)[0] == NA_INTEGER) return false;
    v = INTEGER(x)[0];
  } else if (TYPEOF(x) == REALSXP) {
    v = REAL(x)[0];
  } else {
    return false;
  }
  // NaN fails both comparisons; lo >= 0 keeps the cast defined.
  if (!(v >= lo && v <= hi) || v != __builtin_floor(v)) return false;
  *out = (uint64_t)v;
  return true;
}

bool dk_arg_flag(SEXP x, int *out) {
  if (Rf_xlength(x) != 1) return false;
  switch (TYPEOF(x)) {
    case LGLSXP:
      if (LOGICAL(x)[0] == NA_LOGICAL) return false;
      *out = LOGICAL(x)[0] != 0;
      return true;
    case INTSXP:
      if (INTEGER(x)[0] == NA_INTEGER) return false;
      *out = INTEGER(x)[0] != 0;
      return true;
    case REALSXP:
      if (ISNAN(REAL(x)[0])) return false;
      *out = REAL(x)[0] != 0;
      return true;
    default:
      return false;
  }
}

int dk_arg_choice(SEXP x, const char *const *choices, int n) {
  // NULL picks the first, as match.arg(NULL) does; the wrappers pass it
  // for a missing argument rather than building the vector of choices.
  if (x == R_NilValue) return 0;
  if (TYPEOF(x) != STRSXP) return -1;
  R_xlen_t m = XLENGTH(x);
  if (m == n && n > 1) {
    // the whole vector of choices, as a missing argument gives it
    for (int i = 0; i < n; i++)
      if (STRING_ELT(x, i) == NA_STRING ||
          std::strcmp(R_CHAR(STRING_ELT(x, i)), choices[i]) != 0)
        return -1;
    return 0;
  }
  if (m != 1 || STRING_ELT(x, 0) == NA_STRING) return -1;
  // Written in full: a prefix ("integer" for "integer64") would change
  // meaning as soon as a longer choice starting with it was added.
  const char *s = R_CHAR(STRING_ELT(x, 0));
  for (int i = 0; i < n; i++)
    if (std::strcmp(s, choices[i]) == 0) return i;
  return -1;
}

const char *const dk_encoding_choices[4] = {"UTF-8", "latin1", "bytes", "unchecked"};

SEXP dk_arg_failure(const char *name) { return dk_arg_refuse(name, nullptr); }

static SEXP dk_arg_refusal(const char *name, const char *want, SEXP value) {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "arg");
  f.arg = name;
  f.want = want;
  f.value = value;
  return dk_fail_value(&f, nullptr);
}

SEXP dk_arg_refuse(const char *name, const char *want) {
  return dk_arg_refusal(name, want, R_NilValue);
}

SEXP dk_arg_refuse_whole(const char *name, double lo, double hi, bool null_ok) {
  SEXP v = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(v)[0] = lo;
  REAL(v)[1] = hi;
  SEXP res = dk_arg_refusal(name, null_ok ? "whole_or_null" : "whole", v);
  UNPROTECT(1);
  return res;
}

SEXP dk_arg_refuse_choice(const char *name, const char *const *choices, int n) {
  SEXP v = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(v, i, Rf_mkChar(choices[i]));
  SEXP res = dk_arg_refusal(name, "choice", v);
  UNPROTECT(1);
  return res;
}

SEXP dk_arg_refuse_buffer(SEXP buf) {
  // A buffer's handle whose memory is gone: released, or read back from a
  // file or another session.
  bool dead = TYPEOF(buf) == EXTPTRSXP && TYPEOF(R_ExternalPtrTag(buf)) == SYMSXP &&
              std::strcmp(CHAR(PRINTNAME(R_ExternalPtrTag(buf))), "dokav_buf") == 0 &&
              !R_ExternalPtrAddr(buf);
  return dk_arg_refuse("buf", dead ? "buffer_dead" : "buffer");
}
