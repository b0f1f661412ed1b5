#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/layout_plan.h"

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
    *fail = dk_fail_make(dk_status_name((uint32_t)st), dk_layout_why_key(why));
    fail->detail = dk_layout_why_text(why);
    fail->position = (int64_t)pos;
    // the words show the layout with a caret under the byte; s lives as
    // long as the caller's layout string
    fail->subject = s;
    fail->subject_len = (size_t)n;
    fail->flags |= DK_FAIL_POS_COUNT;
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

// A new handle for the layout string `spec` (a CHARSXP), or R_NilValue
// with *fail filled.
static SEXP dk_plan_make(SEXP spec, int align, dk_plan **out, dk_fail *fail) {
  // The handle exists before the plan is allocated, so no allocation
  // failure can leave the plan unowned.
  SEXP prot = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP x = PROTECT(R_MakeExternalPtr(nullptr, dk_plan_tag(), prot));
  SET_VECTOR_ELT(prot, 0, Rf_ScalarString(spec));
  SET_VECTOR_ELT(prot, 1, Rf_ScalarLogical(align));
  // The scan borrows R_alloc scratch; release it when done.
  const void *vmax = vmaxget();
  dk_plan *p = dk_plan_build(R_CHAR(spec), (uint64_t)LENGTH(spec), align, fail);
  vmaxset(vmax);
  if (!p) {
    UNPROTECT(2);
    return R_NilValue;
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

SEXP dk_plan_new(SEXP spec, int align, dk_plan **out) {
  dk_fail fail;
  SEXP h = dk_plan_make(spec, align, out, &fail);
  return h == R_NilValue ? dk_fail_value(&fail, nullptr) : h;
}

static SEXP dk_plan_cached_or_fail(SEXP spec, int align, dk_plan **out,
                                   dk_fail *fail) {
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
  SEXP h = dk_plan_make(spec, align, out, fail);
  if (h == R_NilValue) return h;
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

static SEXP dk_plan_cached(SEXP spec, int align, dk_plan **out) {
  dk_fail fail;
  SEXP h = dk_plan_cached_or_fail(spec, align, out, &fail);
  return h == R_NilValue ? dk_fail_value(&fail, nullptr) : h;
}

SEXP dk_plan_spec(SEXP spec, int align, dk_plan **plan, dk_status *st,
                  uint64_t *pos) {
  if (!(TYPEOF(spec) == STRSXP && XLENGTH(spec) == 1 &&
        STRING_ELT(spec, 0) != NA_STRING)) {
    *st = DK_ERR_INVALID;
    *pos = 0;
    return R_NilValue;
  }
  dk_fail fail;
  SEXP h = dk_plan_cached_or_fail(STRING_ELT(spec, 0), align, plan, &fail);
  if (h == R_NilValue) {
    *st = fail.code;
    *pos = fail.position < 0 ? 0 : (uint64_t)fail.position;
  }
  return h;
}

static SEXP dk_bad_layout() {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "layout");
  f.arg = "layout";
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

static SEXP dk_modified_layout() {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "layout_modified");
  f.arg = "layout";
  return dk_fail_value(&f, nullptr);
}

static bool dk_same_string(SEXP x, const char *s, uint64_t n) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING &&
         (uint64_t)LENGTH(STRING_ELT(x, 0)) == n &&
         std::memcmp(R_CHAR(STRING_ELT(x, 0)), s, n) == 0;
}

static bool dk_same_int(SEXP x, R_xlen_t i, int64_t v) {
  if (TYPEOF(x) == INTSXP) return INTEGER(x)[i] != NA_INTEGER && INTEGER(x)[i] == v;
  if (TYPEOF(x) == REALSXP) return REAL(x)[i] == (double)v;
  return false;
}

// Whether the parts of a dk_layout object R code reads (its string, flag,
// record size and field table) still say what the plan says. Every part
// must be there: an object that lost one is not a layout any more.
static bool dk_plan_matches(SEXP obj, const dk_plan *p) {
  if (!dk_same_string(dk_list_get(obj, "spec"), p->spec, p->spec_len)) return false;
  SEXP al = dk_list_get(obj, "align");
  if (TYPEOF(al) != LGLSXP || XLENGTH(al) != 1 || LOGICAL(al)[0] != (p->align ? 1 : 0))
    return false;
  SEXP rs = dk_list_get(obj, "record_size");
  if (XLENGTH(rs) != 1 || !dk_same_int(rs, 0, p->lay.record_size)) return false;
  SEXP f = dk_list_get(obj, "fields");
  if (TYPEOF(f) != VECSXP) return false;
  const R_xlen_t nf = (R_xlen_t)p->lay.nfields;
  SEXP name = dk_list_get(f, "name"), type = dk_list_get(f, "type"),
       count = dk_list_get(f, "count"), size = dk_list_get(f, "size"),
       offset = dk_list_get(f, "offset"), big = dk_list_get(f, "big");
  if (TYPEOF(name) != STRSXP || TYPEOF(type) != STRSXP || TYPEOF(big) != LGLSXP ||
      XLENGTH(name) != nf || XLENGTH(type) != nf || XLENGTH(count) != nf ||
      XLENGTH(size) != nf || XLENGTH(offset) != nf || XLENGTH(big) != nf)
    return false;
  for (R_xlen_t i = 0; i < nf; i++) {
    const dk_field *fd = &p->lay.fields[i];
    SEXP nm = STRING_ELT(name, i);
    if (fd->name ? (nm == NA_STRING || (uint32_t)LENGTH(nm) != fd->name_len ||
                    std::memcmp(R_CHAR(nm), fd->name, fd->name_len) != 0)
                 : nm != NA_STRING)
      return false;
    if (std::strcmp(R_CHAR(STRING_ELT(type, i)), dk_type_name(fd->type)) != 0 ||
        !dk_same_int(count, i, dk_type_is_run(fd->type) ? 1 : fd->count) ||
        !dk_same_int(size, i, fd->size) || !dk_same_int(offset, i, fd->offset) ||
        LOGICAL(big)[i] != (dk_type_has_order(fd->type) ? (int)fd->big : NA_LOGICAL))
      return false;
  }
  return true;
}

// The parts (spec, fields, record_size, align) of the object last found
// to agree with its plan, and that plan's handle. Holding them keeps them
// shared, so R copies rather than changes them in place: an object whose
// parts are these very vectors still agrees, and is not compared again.
static SEXP dk_verified = nullptr;

static bool dk_plan_object_ok(SEXP obj, SEXP h, const dk_plan *p) {
  static const char *const parts[] = {"spec", "fields", "record_size", "align"};
  if (dk_verified && VECTOR_ELT(dk_verified, 0) == h) {
    bool same = true;
    for (int i = 0; i < 4 && same; i++)
      same = VECTOR_ELT(dk_verified, i + 1) == dk_list_get(obj, parts[i]);
    if (same) return true;
  }
  if (!dk_plan_matches(obj, p)) return false;
  if (!dk_verified) {
    dk_verified = Rf_allocVector(VECSXP, 5);
    R_PreserveObject(dk_verified);
  }
  SET_VECTOR_ELT(dk_verified, 0, h);
  for (int i = 0; i < 4; i++) SET_VECTOR_ELT(dk_verified, i + 1, dk_list_get(obj, parts[i]));
  return true;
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
      h = dk_plan_cached(STRING_ELT(spec, 0), LOGICAL(al)[0] == TRUE, plan);
      if (dk_is_failure(h)) return h;
      PROTECT(h);
      bool same = dk_plan_object_ok(layout, h, *plan);
      UNPROTECT(1);
      return same ? h : dk_modified_layout();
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
  if (TYPEOF(layout) == VECSXP && !dk_plan_object_ok(layout, h, p))
    return dk_modified_layout();
  *plan = p;
  return h;
}

SEXP dk_plan_get_columns(SEXP layout, int align, dk_plan **plan) {
  SEXP h = PROTECT(dk_plan_get(layout, align, plan));
  if (!dk_is_failure(h) && (*plan)->repeated >= 0) {
    dk_fail f = dk_fail_make("DK_ERR_INVALID", "repeated_name");
    f.field = (*plan)->col_field[(*plan)->repeated];
    h = dk_fail_value(&f, *plan);
  }
  UNPROTECT(1);
  return h;
}

SEXP dk_plan_names(SEXP handle) {
  return VECTOR_ELT(R_ExternalPtrProtected(handle), 2);
}
