#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/plan.h"

// ---- plans -----------------------------------------------------------

static void dk_plan_finalizer(SEXP x) {
  void *p = R_ExternalPtrAddr(x);
  if (p) {
    std::free(p);
    R_ClearExternalPtr(x);
  }
}

// Scans s[0..n) and copies the result into one malloc block that owns the
// field table and the string. Returns null with *fail filled on a
// malformed layout; raises only if R cannot allocate scratch.
static dk_plan *dk_plan_build(const char *s, uint64_t n, int align,
                              dk_fail *fail) {
  uint32_t cap = dk_layout_capacity(s, n);
  dk_field *table = (dk_field *)R_alloc(cap, sizeof(dk_field));
  dk_layout lay;
  uint64_t pos = 0;
  uint32_t why = 0;
  dk_status st = dk_layout_scan_why(s, n, 0, align, table, cap, 0, &lay, &pos,
                                    &why);
  if (st != DK_OK) {
    *fail = dk_fail_make(dk_status_name((uint32_t)st), dk_layout_why_text(why));
    fail->position = (int64_t)pos;
    return nullptr;
  }
  uint32_t nf = lay.nfields, nc = 0;
  for (uint32_t k = 0; k < nf; k++) nc += lay.fields[k].type != DK_PAD;
  size_t bytes = sizeof(dk_plan) + (size_t)nf * sizeof(dk_field) +
                 (size_t)nc * sizeof(uint32_t) + (size_t)n + 1;
  dk_plan *p = (dk_plan *)std::malloc(bytes);
  if (!p) {
    *fail = dk_fail_make("DK_ERR_MEMORY", "no memory for the layout");
    return nullptr;
  }
  dk_field *fields = (dk_field *)(p + 1);
  uint32_t *col_field = (uint32_t *)(fields + nf);
  char *copy = (char *)(col_field + nc);
  std::memcpy(copy, s, n);
  copy[n] = 0;
  uint64_t covered = 0;
  for (uint32_t k = 0, c = 0; k < nf; k++) {
    fields[k] = lay.fields[k];
    if (fields[k].name) fields[k].name = copy + (fields[k].name - s);
    if (fields[k].type != DK_PAD) {
      col_field[c++] = k;
      covered += fields[k].size;
    }
  }
  p->lay = lay;
  p->lay.fields = fields;
  p->ncols = nc;
  p->col_field = col_field;
  p->spec = copy;
  p->spec_len = n;
  p->align = align;
  p->covers = covered == lay.record_size;
  p->repeated = -1;
  return p;
}

static SEXP dk_plan_tag() {
  static SEXP tag = nullptr;
  if (!tag) tag = Rf_install("dokav_layout");
  return tag;
}

static SEXP dk_make_names(const dk_plan *p) {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)p->ncols));
  for (uint32_t c = 0; c < p->ncols; c++) {
    const dk_field *f = &p->lay.fields[p->col_field[c]];
    if (f->name) {
      SET_STRING_ELT(names, c, Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8));
    } else {
      char buf[24];
      std::snprintf(buf, sizeof buf, "V%u", p->col_field[c] + 1);
      SET_STRING_ELT(names, c, Rf_mkChar(buf));
    }
  }
  UNPROTECT(1);
  return names;
}

// Hands p to the handle x, whose finalizer frees it from then on.
static void dk_plan_own(SEXP x, dk_plan *p) {
  R_SetExternalPtrAddr(x, p);
  R_RegisterCFinalizerEx(x, dk_plan_finalizer, TRUE);
}

// Records the first repeated column name, counting the V<k> names.
static void dk_plan_find_repeat(SEXP x, dk_plan *p) {
  SEXP names = VECTOR_ELT(R_ExternalPtrProtected(x), 2);
  R_xlen_t dup = Rf_any_duplicated(names, FALSE);
  p->repeated = dup > 0 ? (int64_t)(dup - 1) : -1;
}

// A new handle for the layout string `spec` (a CHARSXP), or a failure.
SEXP dk_plan_new(SEXP spec, int align, dk_plan **out) {
  // The handle exists before the plan is allocated, so no allocation
  // failure can leave the plan unowned.
  SEXP prot = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP x = PROTECT(R_MakeExternalPtr(nullptr, dk_plan_tag(), prot));
  SET_VECTOR_ELT(prot, 0, Rf_ScalarString(spec));
  SET_VECTOR_ELT(prot, 1, Rf_ScalarLogical(align));
  dk_fail fail;
  // The scan borrows R_alloc scratch; release it when done.
  const void *vmax = vmaxget();
  dk_plan *p = dk_plan_build(R_CHAR(spec), (uint64_t)LENGTH(spec), align, &fail);
  vmaxset(vmax);
  if (!p) {
    UNPROTECT(2);
    return dk_fail_value(&fail, nullptr);
  }
  dk_plan_own(x, p);
  SEXP names = dk_make_names(p);
  // Every result shares this vector as its names.
  MARK_NOT_MUTABLE(names);
  SET_VECTOR_ELT(prot, 2, names);
  dk_plan_find_repeat(x, p);
  *out = p;
  UNPROTECT(2);
  return x;
}

// ---- the cache of layout strings ---------------------------------------
// Keyed on the string's bytes and the align flag, never on the address of
// its CHARSXP: a collected string's address can be reused by another. The
// handles are preserved while cached; an evicted one is released and its
// plan freed by the collector once no call uses it.

static const int DK_PLAN_CACHE = 16;
static SEXP dk_plan_cache[DK_PLAN_CACHE];
static int dk_plan_cache_next = 0;

static SEXP dk_plan_cached(SEXP spec, int align, dk_plan **out) {
  const char *s = R_CHAR(spec);
  uint64_t n = (uint64_t)LENGTH(spec);
  for (int i = 0; i < DK_PLAN_CACHE; i++) {
    SEXP h = dk_plan_cache[i];
    if (!h) continue;
    dk_plan *p = (dk_plan *)R_ExternalPtrAddr(h);
    if (p && p->spec_len == n && p->align == align &&
        std::memcmp(p->spec, s, n) == 0) {
      *out = p;
      return h;
    }
  }
  SEXP h = dk_plan_new(spec, align, out);
  if (dk_is_failure(h)) return h;
  PROTECT(h);
  int slot = dk_plan_cache_next;
  dk_plan_cache_next = (slot + 1) % DK_PLAN_CACHE;
  SEXP old = dk_plan_cache[slot];
  R_PreserveObject(h);
  dk_plan_cache[slot] = h;
  if (old) R_ReleaseObject(old);
  UNPROTECT(1);
  return h;
}

static SEXP dk_bad_layout() {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "layout");
  return dk_fail_value(&f, nullptr);
}

static SEXP dk_list_get(SEXP list, const char *name) {
  SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(nm) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(nm); i++)
    if (std::strcmp(R_CHAR(STRING_ELT(nm, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

static bool dk_is_string(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

SEXP dk_plan_get(SEXP layout, int align, dk_plan **plan) {
  if (dk_is_string(layout))
    return dk_plan_cached(STRING_ELT(layout, 0), align, plan);
  SEXP h = layout;
  if (TYPEOF(layout) == VECSXP) {
    // dk_layout() puts the handle last; look there before by name.
    R_xlen_t m = XLENGTH(layout);
    h = m ? VECTOR_ELT(layout, m - 1) : R_NilValue;
    if (TYPEOF(h) != EXTPTRSXP) h = dk_list_get(layout, "ptr");
    if (h == R_NilValue) {
      // An object without a handle: go by its string and flag.
      SEXP spec = dk_list_get(layout, "spec");
      SEXP al = dk_list_get(layout, "align");
      if (!dk_is_string(spec) || TYPEOF(al) != LGLSXP || XLENGTH(al) != 1)
        return dk_bad_layout();
      return dk_plan_cached(STRING_ELT(spec, 0), LOGICAL(al)[0] == TRUE, plan);
    }
  }
  if (TYPEOF(h) != EXTPTRSXP || R_ExternalPtrTag(h) != dk_plan_tag())
    return dk_bad_layout();
  dk_plan *p = (dk_plan *)R_ExternalPtrAddr(h);
  if (!p) {
    // Read back from a file or another session: parse the kept string.
    SEXP prot = R_ExternalPtrProtected(h);
    if (TYPEOF(prot) != VECSXP || XLENGTH(prot) != 3 ||
        !dk_is_string(VECTOR_ELT(prot, 0)) ||
        TYPEOF(VECTOR_ELT(prot, 1)) != LGLSXP ||
        TYPEOF(VECTOR_ELT(prot, 2)) != STRSXP)
      return dk_bad_layout();
    SEXP spec = STRING_ELT(VECTOR_ELT(prot, 0), 0);
    int al = LOGICAL(VECTOR_ELT(prot, 1))[0] == TRUE;
    dk_fail fail;
    const void *vmax = vmaxget();
    p = dk_plan_build(R_CHAR(spec), (uint64_t)LENGTH(spec), al, &fail);
    vmaxset(vmax);
    if (!p) return dk_fail_value(&fail, nullptr);
    if ((uint64_t)XLENGTH(VECTOR_ELT(prot, 2)) != p->ncols) {
      std::free(p);
      return dk_bad_layout();
    }
    dk_plan_own(h, p);
    dk_plan_find_repeat(h, p);
  }
  *plan = p;
  return h;
}

SEXP dk_plan_names(SEXP handle) {
  return VECTOR_ELT(R_ExternalPtrProtected(handle), 2);
}

// ---- failure records ---------------------------------------------------

void dk_field_typename(const dk_field *f, char *out, size_t cap) {
  const char *tn = dk_type_name(f->type);
  if (f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD)
    std::snprintf(out, cap, "%s%u", tn, f->count);
  else if (f->count > 1)
    std::snprintf(out, cap, "%s[%u]", tn, f->count);
  else
    std::snprintf(out, cap, "%s", tn);
}

static void dk_set_attr(SEXP x, const char *name, SEXP value) {
  PROTECT(value);
  Rf_setAttrib(x, Rf_install(name), value);
  UNPROTECT(1);
}

SEXP dk_fail_value(const dk_fail *f, const dk_plan *plan) {
  SEXP out = PROTECT(Rf_mkString(f->status));
  dk_set_attr(out, "class", Rf_mkString("dokav_status"));
  dk_set_attr(out, "reason", Rf_mkString(f->reason));
  if (f->index >= 0) dk_set_attr(out, "index", Rf_ScalarReal((double)f->index));
  if (f->position >= 0)
    dk_set_attr(out, "position", Rf_ScalarReal((double)f->position));
  if (f->value != R_NilValue) dk_set_attr(out, "value", f->value);
  if (f->field >= 0) {
    dk_set_attr(out, "field", Rf_ScalarInteger((int)f->field));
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

// ---- argument checks ---------------------------------------------------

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
  const char *s = R_CHAR(STRING_ELT(x, 0));
  size_t len = std::strlen(s);
  if (len == 0) return -1;
  int found = -1;
  for (int i = 0; i < n; i++) {
    if (std::strcmp(s, choices[i]) == 0) return i;
    if (std::strncmp(s, choices[i], len) == 0) {
      if (found >= 0) return -1;  // ambiguous prefix
      found = i;
    }
  }
  return found;
}

SEXP dk_arg_failure(const char *name) {
  char reason[64];
  std::snprintf(reason, sizeof reason, "arg:%s", name);
  dk_fail f = dk_fail_make("DK_ERR_INVALID", reason);
  return dk_fail_value(&f, nullptr);
}
