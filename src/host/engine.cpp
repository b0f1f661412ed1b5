// Records into engines: the Parquet columns of a layout, and a chunk of
// records decoded straight into them.
#include <cstdio>
#include <cstring>

#include "core/engine.h"
#include "core/engine_scan.h"
#include "host/args.h"
#include "host/arrow.h"
#include "host/chunk.h"
#include "host/layout_plan.h"
#include "host/routines.h"

// A layout's Parquet columns, in scratch memory that lasts the call.
static dk_pq_col *dk_pq_columns(const dk_plan *p, uint64_t *n) {
  *n = dk_pq_count(&p->lay);
  dk_pq_col *cols = (dk_pq_col *)R_alloc(*n ? *n : 1, sizeof(dk_pq_col));
  dk_pq_plan(&p->lay, cols);
  return cols;
}

// The column's name: the field's (V<k> for an unnamed one, as dk_unpack()
// names it), then _<element> and _re / _im.
static SEXP dk_pq_name(const dk_plan *p, const dk_pq_col *c) {
  const dk_field *f = &p->lay.fields[c->field];
  char tail[48] = "";
  int at = 0;
  if (c->element) at += std::snprintf(tail + at, sizeof tail - at, "_%u", c->element);
  if (c->part) std::snprintf(tail + at, sizeof tail - at, "%s", c->part == 1 ? "_re" : "_im");
  size_t head = f->name ? f->name_len : 0;
  size_t tl = std::strlen(tail);
  char vname[16];
  const char *src = f->name;
  if (!src) {
    head = (size_t)std::snprintf(vname, sizeof vname, "V%u", c->field + 1);
    src = vname;
  }
  char *buf = R_alloc(head + tl + 1, 1);
  std::memcpy(buf, src, head);
  std::memcpy(buf + head, tail, tl + 1);
  return Rf_mkCharLenCE(buf, (int)(head + tl), CE_UTF8);
}

static const char *const dk_pq_kinds[] = {"value", "u64", "wide", "run"};

// The bits of bit64's NA_integer64_, which are also those of INT64_MIN:
// engines' writers take them for a missing value.
static const uint64_t DK_NA64_BITS = (uint64_t)1 << 63;

// The first record whose value nanoparquet cannot write, or the column's
// length when there is none. It takes the 64-bit NA bits (-2^63, which a
// u64 of 2^63 shares) for its missing value, and writes R's NA_real_ only
// as a null: with nulls written as nulls (`na`), only a u64 can fail.
static uint64_t dk_pq_unwritable(const dk_pq_col *c, SEXP v, int na) {
  uint64_t len = (uint64_t)XLENGTH(v);
  bool wide = c->kind == DK_PQ_U64 || (c->kind == DK_PQ_VALUE && c->type == DK_I64);
  if (wide && TYPEOF(v) == REALSXP && (c->kind == DK_PQ_U64 || !na))
    return len ? dk_scan_find64(REAL(v), (size_t)len, DK_NA64_BITS) : 0;
  if (!na && c->kind == DK_PQ_VALUE && c->type == DK_F64 && TYPEOF(v) == REALSXP) {
    const double *x = REAL(v);
    for (uint64_t i = 0; i < len; i++)
      if (R_IsNA(x[i])) return i;
  }
  return len;
}

extern "C" SEXP dokav_parquet_plan(SEXP layout) {
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, 0, &p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  uint64_t n = 0;
  dk_pq_col *cols = dk_pq_columns(p, &n);
  static const char *names[] = {"name", "field", "type", "kind", "size", "offset", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  R_xlen_t m = (R_xlen_t)n;
  SEXP name = dk_new_slot(res, 0, STRSXP, m);
  SEXP field = dk_new_slot(res, 1, INTSXP, m);
  SEXP type = dk_new_slot(res, 2, STRSXP, m);
  SEXP kind = dk_new_slot(res, 3, STRSXP, m);
  SEXP size = dk_new_slot(res, 4, INTSXP, m);
  SEXP offset = dk_new_slot(res, 5, INTSXP, m);
  for (R_xlen_t j = 0; j < m; j++) {
    const dk_pq_col *c = &cols[j];
    SET_STRING_ELT(name, j, dk_pq_name(p, c));
    INTEGER(field)[j] = (int)c->field + 1;
    SET_STRING_ELT(type, j, Rf_mkChar(dk_type_name(c->type)));
    SET_STRING_ELT(kind, j, Rf_mkChar(dk_pq_kinds[c->kind]));
    INTEGER(size)[j] = (int)c->dec.size;
    INTEGER(offset)[j] = (int)c->dec.offset;
  }
  UNPROTECT(2);
  return res;
}

// The records of `bytes` (whole records of the layout) as the list of
// their Parquet columns, unnamed, read with NAs allowed. A failure names
// the layout's own field and counts the record from the start of the
// data: `first` records came before these.
extern "C" SEXP dokav_parquet_decode(SEXP bytes, SEXP layout, SEXP first, SEXP int64,
                                     SEXP encoding, SEXP nulls) {
  if (TYPEOF(bytes) != RAWSXP) return dk_arg_refuse("bytes", "raw");
  int na = 0;
  if (!dk_arg_flag(nulls, &na)) return dk_arg_refuse("nulls", "flag");
  uint64_t before = 0;
  if (dokav_int_size(first, &before) != DK_OK) return dk_arg_refuse("first", "count");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, 0, &p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  dk_decode_opts o;
  SEXP yes = PROTECT(Rf_ScalarLogical(1)), no = PROTECT(Rf_ScalarLogical(0));
  SEXP as = PROTECT(Rf_mkString("list"));
  SEXP refused = dk_decode_args(int64, yes, encoding, as, no, &o);
  UNPROTECT(3);
  if (refused) {
    UNPROTECT(1);
    return refused;
  }
  // The columns' own fields make the plan the record decoder reads: each
  // at its offset in the record as it is, so no copy of the records and
  // no second layout.
  o.plain = 1;
  uint64_t n = 0;
  dk_pq_col *cols = dk_pq_columns(p, &n);
  dk_field *dec = (dk_field *)R_alloc(n ? n : 1, sizeof(dk_field));
  uint32_t *ident = (uint32_t *)R_alloc(n ? n : 1, sizeof(uint32_t));
  for (uint64_t j = 0; j < n; j++) {
    dec[j] = cols[j].dec;
    ident[j] = (uint32_t)j;
  }
  dk_plan view = *p;
  view.lay.fields = dec;
  view.lay.nfields = (uint32_t)n;
  view.ncols = (uint32_t)n;
  view.col_field = ident;
  view.covers = 0;
  view.repeated = -1;
  uint64_t rs = p->lay.record_size, len = (uint64_t)XLENGTH(bytes);
  uint64_t cnt = rs ? len / rs : 0;
  if (rs == 0 || len % rs != 0) {
    UNPROTECT(1);
    return dk_arg_refuse("bytes", "records");
  }
  SEXP out = PROTECT(dk_records_decode(R_NilValue, &view, RAW(bytes), cnt, rs, &o,
                                       R_NilValue, nullptr));
  if (dk_is_failure(out)) {
    SEXP at = Rf_getAttrib(out, Rf_install("index"));
    SEXP col = Rf_getAttrib(out, Rf_install("field"));
    const char *name = R_CHAR(STRING_ELT(out, 0));
    dk_fail f = dk_fail_make(name, std::strcmp(name, "DOKAV_ERR_ENCODING") == 0
                                       ? "parquet_utf8" : nullptr);
    if (col != R_NilValue) f.field = cols[Rf_asInteger(col)].field;
    if (at != R_NilValue) f.index = (int64_t)(Rf_asReal(at) + (double)before);
    SEXP res = dk_fail_value(&f, p);
    UNPROTECT(2);
    return res;
  }
  Rf_setAttrib(out, R_NamesSymbol, R_NilValue);
  SEXP int64_class = PROTECT(Rf_mkString("integer64"));
  for (uint64_t j = 0; j < n; j++) {
    const dk_pq_col *c = &cols[j];
    SEXP v = VECTOR_ELT(out, (R_xlen_t)j);
    uint64_t bad = dk_pq_unwritable(c, v, na);
    if (bad < cnt) {
      dk_fail f = dk_fail_make("DK_ERR_RANGE", "parquet_value");
      f.field = c->field;
      f.index = (int64_t)(before + bad);
      f.text = c->kind == DK_PQ_U64
                   ? "2^63, which nanoparquet takes for its missing-value mark and cannot write"
               : c->type == DK_I64
                   ? "-2^63, which nanoparquet writes only as a null (nulls = \"na\" writes it as one)"
                   : "the bits of R's NA_real_, which nanoparquet writes only as a null (nulls = \"na\" writes it as one)";
      SEXP res = dk_fail_value(&f, p);
      UNPROTECT(3);
      return res;
    }
    if (o.mode64 && c->dec.type == DK_I64) Rf_setAttrib(v, R_ClassSymbol, int64_class);
    if (c->kind == DK_PQ_WIDE && p->lay.fields[c->field].big)
      for (uint64_t i = 0; i < cnt; i++)
        dk_pq_reverse(RAW(VECTOR_ELT(v, (R_xlen_t)i)), 1, 0, 16);
  }
  UNPROTECT(3);
  return out;
}

// The words of a failure's context that R knows (what the finished files
// or the table hold), after the failure's own words: `reason` one of the
// engine section's, `nums` up to two numbers, `text` and `names` (two
// file names) as that reason reads them.
extern "C" SEXP dokav_engine_words(SEXP reason, SEXP detail, SEXP nums, SEXP text,
                                   SEXP names) {
  if (TYPEOF(reason) != STRSXP || XLENGTH(reason) != 1 || TYPEOF(detail) != STRSXP ||
      XLENGTH(detail) != 1 || TYPEOF(nums) != REALSXP || TYPEOF(text) != STRSXP ||
      XLENGTH(text) != 1 || TYPEOF(names) != STRSXP)
    return dk_arg_refuse("reason", "words");
  dk_fail f = dk_fail_init(DK_ERR_INVALID, R_CHAR(STRING_ELT(reason, 0)));
  f.detail = Rf_translateCharUTF8(STRING_ELT(detail, 0));
  f.text = Rf_translateCharUTF8(STRING_ELT(text, 0));
  for (R_xlen_t i = 0; i < XLENGTH(nums) && i < 2; i++) f.num[i] = REAL(nums)[i];
  f.nnum = XLENGTH(nums) < 2 ? (int32_t)XLENGTH(nums) : 2;
  const char *two[2];
  if (XLENGTH(names) == 2) {
    two[0] = Rf_translateCharUTF8(STRING_ELT(names, 0));
    two[1] = Rf_translateCharUTF8(STRING_ELT(names, 1));
    f.choices = two;
    f.nchoices = 2;
  }
  size_t need = dk_fail_words(&f, nullptr, 0);
  char *out = R_alloc(need + 1, 1);
  dk_fail_words(&f, out, need + 1);
  return Rf_ScalarString(Rf_mkCharCE(out, CE_UTF8));
}

// An engine without an unsigned 64-bit type (SQLite) would take a u64 of
// 2^63 or more as a negative integer. The batch of the records stream
// (struct array `batch`, schema `schema`, one column per field but
// padding, a fixed-size list for a count) is checked field by field, each
// column against its buffers before it is read: null, or the failure of
// the first u64 field holding such a value, at its first record, counted
// from the start of the data (`first` records came in batches before),
// naming `engine`.
extern "C" SEXP dokav_adbc_u64_check(SEXP batch, SEXP schema, SEXP layout, SEXP first,
                                     SEXP engine) {
  uint64_t before = 0;
  if (TYPEOF(batch) != EXTPTRSXP || TYPEOF(schema) != EXTPTRSXP ||
      dokav_int_size(first, &before) != DK_OK || TYPEOF(engine) != STRSXP ||
      XLENGTH(engine) != 1)
    return dk_arg_refuse("batch", "batch");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, 0, &p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  const ArrowArray *a = static_cast<const ArrowArray *>(R_ExternalPtrAddr(batch));
  const ArrowSchema *s = static_cast<const ArrowSchema *>(R_ExternalPtrAddr(schema));
  dk_arrow_fault fault = {nullptr, 0, -1};
  if (!a || !s || !dk_arrow_batch_check(a, s, &fault)) {
    UNPROTECT(1);
    return dk_arg_refuse("batch", "batch");
  }
  int64_t col = 0;
  for (uint32_t k = 0; k < p->lay.nfields; k++) {
    const dk_field *f = &p->lay.fields[k];
    if (f->type == DK_PAD) continue;
    int64_t c = col++;
    if (f->type != DK_U64) continue;
    dk_level lv[4];
    dk_arrow_src src;
    if (!dk_arrow_column_src(a, s, c, f, &src, lv, 4, dk_arrow_buffer_size, &fault) ||
        src.type != DK_U64) {
      UNPROTECT(1);
      return dk_arg_refuse("batch", "batch");
    }
    uint64_t total = (uint64_t)a->length * f->count;
    const uint8_t *d = src.data ? src.data + src.off * 8 : nullptr;
    for (uint64_t e = 0; e < total; e++) {
      uint64_t v;
      std::memcpy(&v, d + e * 8, 8);  // host order, as Arrow holds it
      if (!(v >> 63)) continue;
      dk_fail fl = dk_fail_make("DK_ERR_RANGE", "adbc_u64");
      fl.field = k;
      fl.index = (int64_t)(before + e / f->count);
      fl.text = R_CHAR(STRING_ELT(engine, 0));
      SEXP res = dk_fail_value(&fl, p);
      UNPROTECT(1);
      return res;
    }
  }
  UNPROTECT(1);
  return R_NilValue;
}
