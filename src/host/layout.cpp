#include "host/host.h"
#include "host/routines.h"

extern "C" dk_status dokav_int_parse(SEXP spec, int big, int align,
                                     uint32_t max_fields, dk_layout *out,
                                     uint64_t *err_pos, int unique_names) {
  if (TYPEOF(spec) != STRSXP || XLENGTH(spec) != 1 ||
      STRING_ELT(spec, 0) == NA_STRING) {
    *err_pos = 0;
    return DK_ERR_INVALID;
  }
  SEXP el = STRING_ELT(spec, 0);
  const char *s = R_CHAR(el);
  uint64_t n = (uint64_t)LENGTH(el);
  // No layout holds more fields than the string has separator runs plus
  // one, so a larger bound (a negative count read as unsigned, say) need
  // not be allocated: the limit check cannot tell the difference.
  uint32_t cap = dk_layout_capacity(s, n);
  if (max_fields != 0 && max_fields < cap) cap = max_fields;
  dk_field *table = (dk_field *)R_alloc(cap, sizeof(dk_field));
  return dk_layout_scan(s, n, big ? 1 : 0, align ? 1 : 0, table, cap,
                        unique_names, out, err_pos);
}

static int dk_flag(SEXP x) { return Rf_asLogical(x) == TRUE; }

extern "C" SEXP dokav_layout_parse(SEXP spec, SEXP big, SEXP align) {
  int b = dk_flag(big), a = dk_flag(align);
  dk_layout lay;
  uint64_t pos = 0;
  dk_status st = dokav_int_parse(spec, b, a, 0, &lay, &pos, 0);
  if (st != DK_OK) {
    SEXP res = PROTECT(dokav_int_status((uint32_t)st, -1));
    SEXP p = PROTECT(Rf_ScalarReal((double)pos));
    Rf_setAttrib(res, Rf_install("position"), p);
    UNPROTECT(2);
    return res;
  }

  const char *base = R_CHAR(STRING_ELT(spec, 0));
  R_xlen_t nf = (R_xlen_t)lay.nfields;
  static const char *names[] = {"type", "count",    "size",        "offset",
                                "big",  "name",     "name_pos",    "record_size",
                                "align", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP type = dk_new_slot(res, 0, INTSXP, nf);
  SEXP count = dk_new_slot(res, 1, INTSXP, nf);
  SEXP size = dk_new_slot(res, 2, INTSXP, nf);
  SEXP offset = dk_new_slot(res, 3, INTSXP, nf);
  SEXP bigv = dk_new_slot(res, 4, LGLSXP, nf);
  SEXP name = dk_new_slot(res, 5, STRSXP, nf);
  SEXP name_pos = dk_new_slot(res, 6, INTSXP, nf);
  SET_VECTOR_ELT(res, 7, Rf_ScalarInteger((int)lay.record_size));
  SET_VECTOR_ELT(res, 8, Rf_ScalarInteger((int)lay.align));

  for (R_xlen_t i = 0; i < nf; i++) {
    const dk_field *f = &lay.fields[i];
    bool bytes = f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD;
    INTEGER(type)[i] = (int)f->type;
    INTEGER(count)[i] = bytes ? 1 : (int)f->count;
    INTEGER(size)[i] = (int)f->size;
    INTEGER(offset)[i] = (int)f->offset;
    LOGICAL(bigv)[i] = dk_type_has_order(f->type) ? (int)f->big : NA_LOGICAL;
    if (f->name) {
      SET_STRING_ELT(name, i, Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8));
      INTEGER(name_pos)[i] = (int)(f->name - base);
    } else {
      SET_STRING_ELT(name, i, NA_STRING);
      INTEGER(name_pos)[i] = NA_INTEGER;
    }
  }
  UNPROTECT(1);
  return res;
}

// ---- the type catalogue and parsed layout objects ----------------------

#include "host/plan.h"

extern "C" SEXP dokav_types(void) {
  static const char *const columns[] = {NULL, "integer", "logical", "double",
                                        "wide", "complex", "character", "list"};
  static const char *names[] = {"name", "width", "align", "column", ""};
  int codes[40], m = 0;
  for (int c = 1; c <= 35; c++)
    if (dk_type_width((uint32_t)c) != 0) codes[m++] = c;
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP name = dk_new_slot(res, 0, STRSXP, m);
  SEXP width = dk_new_slot(res, 1, INTSXP, m);
  SEXP align = dk_new_slot(res, 2, INTSXP, m);
  SEXP column = dk_new_slot(res, 3, STRSXP, m);
  for (int i = 0; i < m; i++) {
    uint32_t c = (uint32_t)codes[i];
    SET_STRING_ELT(name, i, Rf_mkChar(dk_type_name(c)));
    INTEGER(width)[i] = (int)dk_type_width(c);
    INTEGER(align)[i] = (int)dk_type_align(c);
    unsigned k = dk_record_column(c);
    SET_STRING_ELT(column, i, k ? Rf_mkChar(columns[k]) : NA_STRING);
  }
  UNPROTECT(1);
  return res;
}

extern "C" SEXP dokav_layout_new(SEXP spec, SEXP align) {
  int al;
  if (TYPEOF(spec) != STRSXP || XLENGTH(spec) != 1 ||
      STRING_ELT(spec, 0) == NA_STRING)
    return dk_arg_failure("spec");
  if (!dk_arg_flag(align, &al)) return dk_arg_failure("align");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_plan_new(STRING_ELT(spec, 0), al, &p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  if (p->repeated >= 0) {
    dk_fail f = dk_fail_make("DK_ERR_INVALID", "repeated_name");
    f.field = p->col_field[p->repeated];
    UNPROTECT(1);
    return dk_fail_value(&f, p);
  }
  static const char *names[] = {"ptr",    "name", "type",        "count", "size",
                                "offset", "big",  "record_size", ""};
  R_xlen_t nf = (R_xlen_t)p->lay.nfields;
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, handle);
  SEXP name = dk_new_slot(res, 1, STRSXP, nf);
  SEXP type = dk_new_slot(res, 2, STRSXP, nf);
  SEXP count = dk_new_slot(res, 3, INTSXP, nf);
  SEXP size = dk_new_slot(res, 4, INTSXP, nf);
  SEXP offset = dk_new_slot(res, 5, INTSXP, nf);
  SEXP big = dk_new_slot(res, 6, LGLSXP, nf);
  SET_VECTOR_ELT(res, 7, Rf_ScalarInteger((int)p->lay.record_size));
  for (R_xlen_t i = 0; i < nf; i++) {
    const dk_field *f = &p->lay.fields[i];
    bool bytes = f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD;
    SET_STRING_ELT(name, i, f->name ? Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8)
                                    : NA_STRING);
    SET_STRING_ELT(type, i, Rf_mkChar(dk_type_name(f->type)));
    INTEGER(count)[i] = bytes ? 1 : (int)f->count;
    INTEGER(size)[i] = (int)f->size;
    INTEGER(offset)[i] = (int)f->offset;
    LOGICAL(big)[i] = dk_type_has_order(f->type) ? (int)f->big : NA_LOGICAL;
  }
  UNPROTECT(2);
  return res;
}
