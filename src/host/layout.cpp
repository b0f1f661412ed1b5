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
