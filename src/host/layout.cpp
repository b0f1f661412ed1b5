#include "host/host.h"
#include "host/routines.h"

// The table lives in R_alloc memory and the names in the string itself, so a caller must finish
// with *out before its .Call returns or the transient memory is reset, and keep spec reachable
// until then.
extern "C" dk_status dokav_int_parse(SEXP spec, int big, int align,
                                     uint32_t max_fields, dk_layout *out,
                                     uint64_t *err_pos, int unique_names) {
  if (TYPEOF(spec) != STRSXP || XLENGTH(spec) != 1 ||
      STRING_ELT(spec, 0) == NA_STRING) {
    *err_pos = 0;
    return DK_ERR_INVALID;
  }
  SEXP el = STRING_ELT(spec, 0);
  // The bytes are taken as stored, without translation, so positions found by the scan are byte
  // offsets into this same string.
  const char *s = R_CHAR(el);
  uint64_t n = (uint64_t)LENGTH(el);
  // No layout holds more fields than the string has separator runs plus
  // one, so a larger bound (a negative count read as unsigned, say) need
  // not be allocated: the limit check cannot tell the difference.
  uint32_t cap = dk_layout_capacity(s, n);
  // The limit can only lower the capacity: with room for 5 fields, a limit of 2 gives a table of
  // 2, while a count of -1 read as 4294967295 leaves it at 5.
  if (max_fields != 0 && max_fields < cap) cap = max_fields;
  dk_field *table = (dk_field *)R_alloc(cap, sizeof(dk_field));
  return dk_layout_scan(s, n, big ? 1 : 0, align ? 1 : 0, table, cap,
                        unique_names, out, err_pos);
}

// NA counts as false, since Rf_asLogical then returns NA_LOGICAL, which is not TRUE.
static int dk_flag(SEXP x) { return Rf_asLogical(x) == TRUE; }

// The columns of a field table, each as long as the layout has fields;
// `pos` is R_NilValue where the table has no name positions. Type codes go
// into an integer `type`, type names into a character one.
struct dk_field_cols {
  SEXP name, type, count, size, offset, big, pos;
};

// One row per field: the only place that says how a field reads in R (a
// byte run counts as one element; byte order only where a type has one).
// `base` is the string the names point into.
static void dk_field_rows(const dk_layout *lay, const char *base,
                          const dk_field_cols *c) {
  bool codes = TYPEOF(c->type) == INTSXP;
  for (R_xlen_t i = 0; i < (R_xlen_t)lay->nfields; i++) {
    const dk_field *f = &lay->fields[i];
    SET_STRING_ELT(c->name, i, f->name ? Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8)
                                       : NA_STRING);
    if (codes)
      INTEGER(c->type)[i] = (int)f->type;
    else
      SET_STRING_ELT(c->type, i, Rf_mkChar(dk_type_name(f->type)));
    INTEGER(c->count)[i] = dk_type_is_run(f->type) ? 1 : (int)f->count;
    INTEGER(c->size)[i] = (int)f->size;
    INTEGER(c->offset)[i] = (int)f->offset;
    LOGICAL(c->big)[i] = dk_type_has_order(f->type) ? (int)f->big : NA_LOGICAL;
    if (c->pos != R_NilValue)
      INTEGER(c->pos)[i] = f->name ? (int)(f->name - base) : NA_INTEGER;
  }
}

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

  R_xlen_t nf = (R_xlen_t)lay.nfields;
  static const char *names[] = {"type", "count",    "size",        "offset",
                                "big",  "name",     "name_pos",    "record_size",
                                "align", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  dk_field_cols c;
  c.type = dk_new_slot(res, 0, INTSXP, nf);
  c.count = dk_new_slot(res, 1, INTSXP, nf);
  c.size = dk_new_slot(res, 2, INTSXP, nf);
  c.offset = dk_new_slot(res, 3, INTSXP, nf);
  c.big = dk_new_slot(res, 4, LGLSXP, nf);
  c.name = dk_new_slot(res, 5, STRSXP, nf);
  c.pos = dk_new_slot(res, 6, INTSXP, nf);
  SET_VECTOR_ELT(res, 7, Rf_ScalarInteger((int)lay.record_size));
  SET_VECTOR_ELT(res, 8, Rf_ScalarInteger((int)lay.align));
  dk_field_rows(&lay, R_CHAR(STRING_ELT(spec, 0)), &c);
  UNPROTECT(1);
  return res;
}

// ---- the type catalogue and parsed layout objects ----------------------

#include "host/args.h"
#include "host/layout_plan.h"

// Wide columns share REALSXP with plain doubles, so the vector type alone does not tell the two
// apart. A kind not listed here gives NILSXP, the same answer as padding.
SEXPTYPE dk_column_sexptype(unsigned column) {
  switch (column) {
    case DK_COL_INTEGER: return INTSXP;
    case DK_COL_LOGICAL: return LGLSXP;
    case DK_COL_DOUBLE: case DK_COL_WIDE: return REALSXP;
    case DK_COL_COMPLEX: return CPLXSXP;
    case DK_COL_CHARACTER: return STRSXP;
    case DK_COL_RAWLIST: return VECSXP;
    default: return NILSXP;
  }
}

// The type table as R reads it: one element per row, in table order.
extern "C" SEXP dokav_types(void) {
  // Indexed by the row's column kind, so the order must match the DK_COL_* values and a new kind
  // needs an entry here. Slot 0 is not read: the loop turns kind 0 into NA first.
  static const char *const columns[] = {NULL, "integer", "logical", "double",
                                        "wide", "complex", "character", "list"};
  // Indexed by the row's na code in the same way, with 0 again becoming NA.
  static const char *const nas[] = {NULL, "int_min", "real"};
  static const char *names[] = {"name", "width", "align", "column", "code",
                                "unit", "run", "bits", "signed", "na",
                                "arrow", ""};
  R_xlen_t m = (R_xlen_t)dk_type_count;
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP name = dk_new_slot(res, 0, STRSXP, m);
  SEXP width = dk_new_slot(res, 1, INTSXP, m);
  SEXP align = dk_new_slot(res, 2, INTSXP, m);
  SEXP column = dk_new_slot(res, 3, STRSXP, m);
  SEXP code = dk_new_slot(res, 4, INTSXP, m);
  SEXP unit = dk_new_slot(res, 5, INTSXP, m);
  SEXP run = dk_new_slot(res, 6, LGLSXP, m);
  SEXP bits = dk_new_slot(res, 7, INTSXP, m);
  SEXP sgn = dk_new_slot(res, 8, LGLSXP, m);
  SEXP na = dk_new_slot(res, 9, STRSXP, m);
  SEXP arrow = dk_new_slot(res, 10, STRSXP, m);
  for (R_xlen_t i = 0; i < m; i++) {
    const dk_type_row *r = &dk_type_rows[i];
    SET_STRING_ELT(name, i, Rf_mkChar(r->name));
    INTEGER(width)[i] = r->width;
    INTEGER(align)[i] = r->align;
    SET_STRING_ELT(column, i, r->column ? Rf_mkChar(columns[r->column]) : NA_STRING);
    INTEGER(code)[i] = (int)r->code;
    INTEGER(unit)[i] = r->unit;
    LOGICAL(run)[i] = r->run;
    INTEGER(bits)[i] = r->bits;
    LOGICAL(sgn)[i] = r->is_signed;
    SET_STRING_ELT(na, i, r->na ? Rf_mkChar(nas[r->na]) : NA_STRING);
    // An empty arrow text means the row has none, and R sees NA instead of "".
    SET_STRING_ELT(arrow, i, r->arrow[0] ? Rf_mkChar(r->arrow) : NA_STRING);
  }
  UNPROTECT(1);
  return res;
}

// A plan's field table as R reads it; with `whole`, also the layout
// string and alignment flag the plan was parsed from.
static SEXP dk_layout_table(SEXP handle, const dk_plan *p, bool whole) {
  static const char *names[] = {"ptr",    "name", "type",        "count", "size",
                                "offset", "big",  "record_size", "spec",  "align",
                                ""};
  static const char *short_names[] = {"ptr",    "name", "type",        "count",
                                      "size",   "offset", "big", "record_size", ""};
  R_xlen_t nf = (R_xlen_t)p->lay.nfields;
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, whole ? names : short_names));
  SET_VECTOR_ELT(res, 0, handle);
  dk_field_cols c;
  c.name = dk_new_slot(res, 1, STRSXP, nf);
  c.type = dk_new_slot(res, 2, STRSXP, nf);
  c.count = dk_new_slot(res, 3, INTSXP, nf);
  c.size = dk_new_slot(res, 4, INTSXP, nf);
  c.offset = dk_new_slot(res, 5, INTSXP, nf);
  c.big = dk_new_slot(res, 6, LGLSXP, nf);
  c.pos = R_NilValue;
  SET_VECTOR_ELT(res, 7, Rf_ScalarInteger((int)p->lay.record_size));
  if (whole) {
    SET_VECTOR_ELT(res, 8, Rf_ScalarString(Rf_mkCharLenCE(p->spec, (int)p->spec_len, CE_UTF8)));
    SET_VECTOR_ELT(res, 9, Rf_ScalarLogical(p->align));
  }
  dk_field_rows(&p->lay, p->spec, &c);
  UNPROTECT(1);
  return res;
}

// The plan of a layout string (through the cache) or a dk_layout object,
// refusing repeated column names; R_NilValue-free: a failure value when
// the layout is refused.
static SEXP dk_layout_lookup(SEXP layout, int al, dk_plan **p) {
  // The handle stays protected while the failure value below is built, since that still reads the
  // plan.
  SEXP handle = PROTECT(dk_plan_get(layout, al, p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  // A negative value means that no column name is repeated; otherwise it is the index of a column.
  if ((*p)->repeated >= 0) {
    dk_fail f = dk_fail_make("DK_ERR_INVALID", "repeated_name");
    // Columns and fields are numbered separately, so the column index is mapped to its field
    // before it is reported: if column 1 repeats a name and col_field[1] is 2, the failure names
    // field 2.
    f.field = (*p)->col_field[(*p)->repeated];
    SEXP res = dk_fail_value(&f, *p);
    UNPROTECT(1);
    return res;
  }
  // The result leaves here unprotected, so the caller must protect it before allocating.
  UNPROTECT(1);
  return handle;
}

// Takes only a layout string; anything else is refused before dk_plan_get sees it. The string is
// checked before the flag, so when both are wrong the layout is the one reported.
extern "C" SEXP dokav_layout_new(SEXP spec, SEXP align) {
  int al;
  if (TYPEOF(spec) != STRSXP || XLENGTH(spec) != 1 ||
      STRING_ELT(spec, 0) == NA_STRING)
    return dk_arg_refuse("layout", "layout_string");
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_layout_lookup(spec, al, &p));
  // The failure test must come first: p starts as null, and only a handle that passed the lookup
  // vouches for the plan behind it.
  SEXP res = dk_is_failure(handle) ? handle : dk_layout_table(handle, p, false);
  UNPROTECT(1);
  return res;
}

// Leaves the check of layout to dk_plan_get, so a parsed layout object is accepted as well as a
// string. The table it returns also carries the layout string and the alignment flag, both read
// from the plan and not from the arguments.
extern "C" SEXP dokav_layout_resolve(SEXP layout, SEXP align) {
  int al;
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_layout_lookup(layout, al, &p));
  SEXP res = dk_is_failure(handle) ? handle : dk_layout_table(handle, p, true);
  UNPROTECT(1);
  return res;
}
