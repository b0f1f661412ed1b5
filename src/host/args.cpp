#include <cstdio>
#include <cstring>

#include "host/args.h"
#include "host/fail.h"
#include "host/buffer_handle.h"

// *out is set only for a number: an accepted NULL leaves it alone, so look at *is_null first. With
// bounds 0 and 10, 3L and 3.0 give 3, while 2.5 and TRUE are refused.
bool dk_arg_whole(SEXP x, double lo, double hi, bool null_ok, bool *is_null,
                  uint64_t *out) {
  if (is_null) *is_null = false;
  if (x == R_NilValue) {
    if (null_ok && is_null) *is_null = true;
    return null_ok;
  }
  // The class test keeps out factors and dates, which are stored as plain integers or doubles.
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

// Any number but zero counts as TRUE, so 2 gives 1. A class is not looked at, unlike in
// dk_arg_whole.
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
      // Covers NA and NaN, which would otherwise compare as nonzero and read as TRUE.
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

// dk_arg_choice returns positions in this table, and NULL picks the first, so the order carries
// meaning.
const char *const dk_encoding_choices[4] = {"UTF-8", "latin1", "bytes", "unchecked"};

SEXP dk_arg_failure(const char *name) { return dk_arg_refuse(name, nullptr); }

// What an argument refused by key must be, worded as the R checks word it.
static const struct {
  const char *key;
  const char *words;
} dk_arg_wants[] = {
    {"flag", "TRUE or FALSE"},
    {"strings", "a character vector"},
    {"columns", "a list or data frame of columns"},
    {"layout_string", "a layout string or a dk_layout() object"},
    {"n_several", "NULL or length(offset) when `offset` holds several record starts"},
    {"stride_several", "NULL when `offset` holds several record starts"},
    {"stride_short", "at least the record size"},
    {"offset_starts", "a whole number or a numeric vector of record starts"},
};

// A refusal keeps the key as "want" (and bounds or choices as "value") for
// R code that still words refusals itself.
static SEXP dk_arg_refusal(dk_fail *f, const char *want_key, SEXP value) {
  PROTECT(value);
  SEXP res = PROTECT(dk_fail_value(f, nullptr));
  if (want_key) {
    SEXP w = PROTECT(Rf_mkString(want_key));
    Rf_setAttrib(res, Rf_install("want"), w);
    UNPROTECT(1);
  }
  if (value != R_NilValue) Rf_setAttrib(res, Rf_install("value"), value);
  UNPROTECT(2);
  return res;
}

SEXP dk_arg_refuse(const char *name, const char *want) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = name;
  if (want && std::strcmp(want, "flag") == 0) {
    f.want = DK_WANT_FLAG;
  } else if (want) {
    for (const auto &w : dk_arg_wants)
      if (std::strcmp(w.key, want) == 0) {
        f.want = DK_WANT_TEXT;
        f.want_text = w.words;
      }
  }
  return dk_arg_refusal(&f, want, R_NilValue);
}

SEXP dk_arg_refuse_whole(const char *name, double lo, double hi, bool null_ok) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = name;
  f.want = DK_WANT_WHOLE;
  f.lo = lo;
  f.hi = hi;
  if (null_ok) f.flags |= DK_FAIL_NULL_OK;
  SEXP v = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(v)[0] = lo;
  REAL(v)[1] = hi;
  SEXP res = dk_arg_refusal(&f, null_ok ? "whole_or_null" : "whole", v);
  UNPROTECT(1);
  return res;
}

SEXP dk_arg_refuse_choice(const char *name, const char *const *choices, int n) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = name;
  f.want = DK_WANT_CHOICE;
  f.choices = choices;
  f.nchoices = n;
  SEXP v = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(v, i, Rf_mkChar(choices[i]));
  SEXP res = dk_arg_refusal(&f, "choice", v);
  UNPROTECT(1);
  return res;
}

SEXP dk_arg_refuse_buffer(SEXP buf) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  bool dead = dk_buf_refusal_fill(&f, buf);
  return dk_arg_refusal(&f, dead ? "buffer_dead" : "buffer", R_NilValue);
}

void dk_arg_raw_fill(dk_fail *f, SEXP x, const char *want) {
  f->arg = "x";
  f->want = DK_WANT_TEXT;
  f->want_text = want ? want : "a raw vector";
  // a buffer where its bytes belong: say how to get them
  if (OBJECT(x) && Rf_inherits(x, "dk_buffer")) {
    const char *tail = ", not a dokav buffer: take its bytes with dk_take(buf)";
    size_t n = std::strlen(f->want_text), m = std::strlen(tail);
    char *w = R_alloc(n + m + 1, 1);
    std::memcpy(w, f->want_text, n);
    std::memcpy(w + n, tail, m + 1);
    f->want_text = w;
  }
}

SEXP dk_arg_refuse_raw(SEXP x) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  dk_arg_raw_fill(&f, x, nullptr);
  return dk_arg_refusal(&f, "raw", R_NilValue);
}

// The refusal of an argument R checked itself, worded here like every
// other: `want` is "whole" (detail: min, max, NULL allowed), "flag",
// "choice" (detail: the choices), "raw" (detail: list(the value, what it
// must be or NULL)), "buffer" (detail: the value) or "text" (detail: the
// words).
extern "C" SEXP dokav_fail_arg(SEXP name, SEXP want, SEXP detail) {
  if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || TYPEOF(want) != STRSXP ||
      XLENGTH(want) != 1)
    Rf_error("dokav_fail_arg: `name` and `want` must be strings");
  const char *nm = R_CHAR(STRING_ELT(name, 0));
  const char *w = R_CHAR(STRING_ELT(want, 0));
  if (std::strcmp(w, "whole") == 0) {
    if (TYPEOF(detail) != REALSXP || XLENGTH(detail) != 3)
      Rf_error("dokav_fail_arg: a whole number's detail is c(min, max, null_ok)");
    return dk_arg_refuse_whole(nm, REAL(detail)[0], REAL(detail)[1], REAL(detail)[2] != 0);
  }
  if (std::strcmp(w, "flag") == 0) return dk_arg_refuse(nm, "flag");
  if (std::strcmp(w, "buffer") == 0) {
    // detail: the value refused, a dead buffer or no buffer at all
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    dk_buf_refusal_fill(&f, detail);
    return dk_fail_value(&f, nullptr);
  }
  if (std::strcmp(w, "raw") == 0) {
    // detail: list(the value refused, what it must be or NULL)
    if (TYPEOF(detail) != VECSXP || XLENGTH(detail) != 2)
      Rf_error("dokav_fail_arg: a raw vector's detail is list(x, want)");
    SEXP want_text = VECTOR_ELT(detail, 1);
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    dk_arg_raw_fill(&f, VECTOR_ELT(detail, 0),
                    TYPEOF(want_text) == STRSXP ? R_CHAR(STRING_ELT(want_text, 0)) : nullptr);
    f.arg = nm;
    return dk_fail_value(&f, nullptr);
  }
  if (TYPEOF(detail) != STRSXP) Rf_error("dokav_fail_arg: `detail` must be strings");
  R_xlen_t n = XLENGTH(detail);
  if (std::strcmp(w, "choice") == 0) {
    const char **ch = (const char **)R_alloc((size_t)n + 1, sizeof(char *));
    for (R_xlen_t i = 0; i < n; i++) ch[i] = R_CHAR(STRING_ELT(detail, i));
    return dk_arg_refuse_choice(nm, ch, (int)n);
  }
  if (n != 1) Rf_error("dokav_fail_arg: the words of `detail` must be one string");
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = nm;
  f.want = DK_WANT_TEXT;
  f.want_text = R_CHAR(STRING_ELT(detail, 0));
  return dk_fail_value(&f, nullptr);
}
