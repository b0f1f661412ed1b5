#include <cstring>

#include "core/string_utf8.h"
#include "core/mem.h"
#include "host/args.h"
#include "host/chunk.h"
#include "host/layout_plan.h"
#include "host/codec_record.h"
#include "host/routines.h"

// Smallest record below `lim` holding the 64-bit NA pattern in any of the
// count columns of v, or `lim` when there is none.
static uint64_t dk_i64_na_first(const int64_t *v, uint64_t n, uint32_t count,
                                uint64_t lim) {
  uint64_t first = lim;
  for (uint32_t j = 0; j < count; j++) {
    const int64_t *c = v + (uint64_t)j * n;
    for (uint64_t i = 0; i < first; i++) {
      int64_t x;
      std::memcpy(&x, c + i, 8);
      if (x == INT64_MIN) {
        first = i;
        break;
      }
    }
  }
  return first;
}

// Rows at .. at + n of the string column col from n records. On failure
// returns false with the status name and the record (counted from `at`'s
// row 0 of this call) in *fail and *idx.
static bool dk_fill_strings(SEXP col, uint64_t at, const uint8_t *rec, uint64_t n,
                            uint64_t stride, const dk_field *f, int enc,
                            const char **fail, uint64_t *idx) {
  cetype_t mark = enc == 1 ? CE_LATIN1 : enc == 2 ? CE_BYTES : CE_UTF8;
  // An interrupt only drops the unfinished column.
  uint64_t per_check = DK_COPY_CHUNK / (f->size + 16);
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    if (i % per_check == per_check - 1) R_CheckUserInterrupt();
    const uint8_t *p = rec + pos;
    const void *z = std::memchr(p, 0, f->size);
    uint64_t len = z ? (uint64_t)((const uint8_t *)z - p) : f->size;
    if (enc == 0 && !dk_utf8_valid(p, len)) {
      *fail = "DOKAV_ERR_ENCODING";
      *idx = i;
      return false;
    }
    SET_STRING_ELT(col, (R_xlen_t)(at + i),
                   Rf_mkCharLenCE((const char *)p, (int)len, mark));
  }
  return true;
}

static SEXP dk_unpack_strings(const uint8_t *rec, uint64_t n, uint64_t stride,
                              const dk_field *f, int enc, const char **fail,
                              uint64_t *idx) {
  SEXP col = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n));
  bool ok = dk_fill_strings(col, 0, rec, n, stride, f, enc, fail, idx);
  UNPROTECT(1);
  return ok ? col : R_NilValue;
}

static void dk_fill_rawlist(SEXP col, uint64_t at, const uint8_t *rec, uint64_t n,
                            uint64_t stride, const dk_field *f) {
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    SEXP r = dk_new_slot(col, (R_xlen_t)(at + i), RAWSXP, (R_xlen_t)f->size);
    std::memcpy(RAW(r), rec + pos, f->size);
  }
}

static SEXP dk_unpack_rawlist(const uint8_t *rec, uint64_t n, uint64_t stride,
                              const dk_field *f) {
  SEXP col = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
  dk_fill_rawlist(col, 0, rec, n, stride, f);
  UNPROTECT(1);
  return col;
}

// The kernel of a numeric field whose R column has type st, over n
// records into out (column-major, n rows), with dk_unpack()'s checks: an
// i32 or i64 element holding R's NA without na_ok is a misfit; with na_ok,
// `nat_na` says whether a 64-bit -2^63 read as a double is NA (the R
// readers) or a misfit (the registered record routine). *bad is the
// smallest failing record on DK_ERR_RANGE.
static dk_status dk_numeric_run(const uint8_t *rec, uint64_t n, uint64_t stride,
                                const dk_field *f, SEXPTYPE st, int mode64,
                                int na_ok, int nat_na, void *out, uint64_t *bad) {
  uint32_t t = f->type;
  if (st == INTSXP || st == LGLSXP)
    return dk_unpack_i32(rec, n, stride, f, (int32_t *)out, na_ok, bad);
  if (st == CPLXSXP) return dk_unpack_cplx(rec, n, stride, f, (double *)out);
  if (dk_type_column(t) != DK_COL_WIDE)
    return dk_unpack_f64(rec, n, stride, f, (double *)out);
  if (!mode64)
    return na_ok && nat_na ? dk_unpack_f64x_na(rec, n, stride, f, (double *)out, bad)
                 : dk_unpack_f64x(rec, n, stride, f, (double *)out, bad);
  int64_t *v = (int64_t *)out;
  dk_status s = dk_unpack_i64(rec, n, stride, f, v, bad);
  if (!na_ok) {
    // After a misfit only the records before it are written in every
    // column; a collision among them is the smaller failure.
    uint64_t lim = s == DK_ERR_RANGE ? *bad : n;
    uint64_t c = dk_i64_na_first(v, n, f->count, lim);
    if (c < lim) {
      s = DK_ERR_RANGE;
      *bad = c;
    }
  }
  return s;
}

// A column of an earlier result that may be written again in place of a
// new one: `old` (R_NilValue for none) must be of the column's type and
// length, and already taken out of a list that nothing in R could reach,
// with no other reference to it: the rule by which R itself assigns into a
// vector in place. Its attributes are dropped and the ones a new column
// carries are set again.
static bool dk_column_recyclable(SEXP old, SEXPTYPE st, uint64_t len) {
  return old != R_NilValue && TYPEOF(old) == st && !ALTREP(old) &&
         (uint64_t)XLENGTH(old) == len && REFCNT(old) == 0;
}

// One field's column by the column rules, written into `old` when it may
// be. On failure returns R_NilValue with the status name and record index
// in *fail and *idx. `nat_na`: with na_ok, a 64-bit -2^63 (numpy's NaT)
// reads as NA in double mode too; without it -2^63 is refused there
// whatever na_ok says, as the registered dokav_unpack has always done.
static SEXP dk_unpack_column(const uint8_t *rec, uint64_t n, uint64_t stride,
                             const dk_field *f, int mode64, int na_ok, int enc,
                             int prepare, SEXP old, const char **fail,
                             uint64_t *idx, int nat_na) {
  uint32_t t = f->type;
  if (t == DK_BYTES) return dk_unpack_rawlist(rec, n, stride, f);
  if (t == DK_STR) return dk_unpack_strings(rec, n, stride, f, enc, fail, idx);

  SEXPTYPE st = dk_column_sexptype(dk_type_column(t));
  if (st != INTSXP && st != LGLSXP && st != REALSXP && st != CPLXSXP) {
    *fail = "DK_ERR_INVALID";
    *idx = 0;
    return R_NilValue;
  }
  SEXP col;
  if (dk_column_recyclable(old, st, n * f->count)) {
    col = PROTECT(old);
    SET_ATTRIB(col, R_NilValue);
    SET_OBJECT(col, 0);
    if (f->count > 1) {
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = (int)n;
      INTEGER(dim)[1] = (int)f->count;
      Rf_setAttrib(col, R_DimSymbol, dim);
      UNPROTECT(1);
    }
    prepare = 0;  // its pages are already written
  } else {
    col = PROTECT(f->count > 1 ? Rf_allocMatrix(st, (int)n, (int)f->count)
                               : Rf_allocVector(st, (R_xlen_t)n));
  }
  if (prepare)
    dk_mem_prepare(DATAPTR(col), (uint64_t)XLENGTH(col) *
                                     (st == CPLXSXP ? 16u : st == REALSXP ? 8u : 4u));
  uint64_t bad = 0;
  dk_status s = dk_numeric_run(rec, n, stride, f, st, mode64, na_ok, nat_na, DATAPTR(col), &bad);
  UNPROTECT(1);
  if (s != DK_OK) {
    *fail = s == DK_ERR_RANGE ? "DK_ERR_RANGE" : "DK_ERR_INVALID";
    *idx = s == DK_ERR_RANGE ? bad : 0;
    return R_NilValue;
  }
  return col;
}

// ---- records through a parsed layout, at one start or at many ----------

static const char *const dk_int64_choices[] = {"double", "integer64"};
static const char *const dk_as_choices[] = {"list", "data.frame"};

SEXP dk_decode_args(SEXP int64, SEXP na_ok, SEXP encoding, SEXP as,
                    SEXP prepare, dk_decode_opts *o) {
  if (!dk_arg_flag(na_ok, &o->keep_na)) return dk_arg_refuse("na_ok", "flag");
  if (!dk_arg_flag(prepare, &o->prep)) return dk_arg_refuse("prepare", "flag");
  o->mode64 = dk_arg_choice(int64, dk_int64_choices, 2);
  if (o->mode64 < 0) return dk_arg_refuse_choice("int64", dk_int64_choices, 2);
  o->enc = dk_arg_choice(encoding, dk_encoding_choices, 4);
  if (o->enc < 0) return dk_arg_refuse_choice("encoding", dk_encoding_choices, 4);
  o->frame = dk_arg_choice(as, dk_as_choices, 2);
  if (o->frame < 0) return dk_arg_refuse_choice("as", dk_as_choices, 2);
  o->plain = 0;
  o->fixed = 0;
  return nullptr;
}

// Where the records are: `cnt` of them at rec with `step` bytes between
// starts. A gather copies the records named by an offset vector into
// scratch first, so every kernel sees one evenly spaced array.
struct dk_records {
  const uint8_t *rec;
  uint64_t cnt;
  uint64_t step;
};

// A count or stride by the registered dokav_unpack's rule: negative means
// "auto", anything not finite or not a whole size is refused.
static bool dk_plain_whole(SEXP x, bool *is_auto, uint64_t *out) {
  double d = Rf_asReal(x);
  if (!R_FINITE(d)) return false;
  *is_auto = d < 0;
  return *is_auto || dokav_int_size(x, out) == DK_OK;
}

// Records n, stride from one start. Returns null or the failure value:
// with `plain`, a bare status as dokav_unpack has always returned, found
// in its order (the offset past the end before a bad count).
static SEXP dk_records_run(SEXP x, uint64_t off, SEXP n, SEXP stride,
                           uint64_t rs, int plain, dk_records *out) {
  uint64_t len = (uint64_t)XLENGTH(x), step = rs, cnt = 0;
  bool auto_step, auto_n;
  if (plain) {
    if (!dk_plain_whole(stride, &auto_step, &step) || (!auto_step && step < rs))
      return dokav_int_status(DK_ERR_INVALID, -1);
    if (off > len) return dokav_int_status(DK_ERR_EOF, -1);
    if (!dk_plain_whole(n, &auto_n, &cnt)) return dokav_int_status(DK_ERR_INVALID, -1);
  } else {
    if (!dk_arg_whole(stride, 0, 9007199254740992.0, true, &auto_step, &step) ||
        (!auto_step && step < rs))
      return auto_step || step >= rs ? dk_arg_refuse_whole("stride", 0, 9007199254740992.0, true)
                                     : dk_arg_refuse("stride", "stride_short");
    if (!dk_arg_whole(n, 0, 9007199254740992.0, true, &auto_n, &cnt))
      return dk_arg_refuse_whole("n", 0, 9007199254740992.0, true);
  }
  if (auto_step) step = rs;
  if (off > len) {
    dk_fail f = dk_fail_make("DK_ERR_EOF", "offset");
    // the one element of `offset`, counted from 1 as in the other refusals
    f.position = 0;
    f.flags |= DK_FAIL_POS_COUNT;
    dk_fail_num(&f, (double)off);
    return dk_fail_value(&f, nullptr);
  }
  if (auto_n) {
    // step >= rs >= 1, so the division is safe.
    uint64_t avail = len - off;
    cnt = avail < rs ? 0 : (avail - rs) / step + 1;
  } else {
    uint64_t need = 0;
    bool fits = true;
    if (cnt >= 1)
      fits = dk_size_mul(cnt - 1, step, &need) && dk_size_add(need, rs, &need) &&
             dk_size_add(need, off, &need);
    if (!fits || need > len) {
      if (plain) return dokav_int_status(DK_ERR_EOF, -1);
      dk_fail f = dk_fail_make("DK_ERR_EOF", "records");
      // the first record that does not fit
      f.index = (int64_t)(off + rs > len ? 0 : (len - off - rs) / step + 1);
      return dk_fail_value(&f, nullptr);
    }
  }
  out->rec = len ? RAW(x) + off : nullptr;
  out->cnt = cnt;
  out->step = step;
  return nullptr;
}

// One record at each element of `offset`, in its order.
static SEXP dk_records_gather(SEXP x, SEXP offset, SEXP n, SEXP stride,
                              uint64_t rs, dk_records *out) {
  uint64_t m = (uint64_t)XLENGTH(offset), want = 0;
  bool auto_n, auto_step;
  if (!dk_arg_whole(n, 0, 9007199254740992.0, true, &auto_n, &want))
    return dk_arg_refuse_whole("n", 0, 9007199254740992.0, true);
  if (!auto_n && want != m) return dk_arg_refuse("n", "n_several");
  uint64_t ignore;
  if (!dk_arg_whole(stride, 0, 9007199254740992.0, true, &auto_step, &ignore))
    return dk_arg_refuse_whole("stride", 0, 9007199254740992.0, true);
  if (!auto_step) return dk_arg_refuse("stride", "stride_several");
  uint64_t len = (uint64_t)XLENGTH(x), total;
  if (!dk_size_mul(m, rs, &total) || m > DK_MAX_RECORDS) {
    dk_fail f = dk_fail_make("DK_ERR_MEMORY", "records");
    return dk_fail_value(&f, nullptr);
  }
  uint8_t *dst = total ? (uint8_t *)R_alloc((size_t)total, 1) : nullptr;
  const uint8_t *src = len ? RAW(x) : nullptr;
  bool ints = TYPEOF(offset) == INTSXP;
  uint64_t per_check = DK_COPY_CHUNK / (rs + 16);
  for (uint64_t i = 0; i < m; i++) {
    if (i % per_check == per_check - 1) R_CheckUserInterrupt();
    double v = ints ? (INTEGER(offset)[i] == NA_INTEGER ? NA_REAL
                                                        : (double)INTEGER(offset)[i])
                    : REAL(offset)[i];
    bool whole = v >= 0 && v <= 9007199254740992.0 && v == __builtin_floor(v);
    if (!whole || (uint64_t)v > len || len - (uint64_t)v < rs) {
      dk_fail f = whole ? dk_fail_make("DK_ERR_EOF", "offset_eof")
                        : dk_fail_make("DK_ERR_INVALID", "offset");
      f.position = (int64_t)i;
      f.flags |= DK_FAIL_POS_COUNT;
      f.nnum = 2;
      f.num[0] = v;
      f.num[1] = (double)len;
      return dk_fail_value(&f, nullptr);
    }
    std::memcpy(dst + i * rs, src + (uint64_t)v, rs);
  }
  out->rec = dst;
  out->cnt = m;
  out->step = rs;
  return nullptr;
}

// The registered entry: the record readers' path under its own rules
// (dk_decode_opts.plain). The layout string goes through the cache; the
// handle stays protected while the plan is in use.
extern "C" SEXP dokav_unpack(SEXP bytes, SEXP spec, SEXP align, SEXP offset,
                             SEXP n, SEXP stride, SEXP int64, SEXP na_ok,
                             SEXP encoding) {
  if (TYPEOF(bytes) != RAWSXP) return dokav_int_status(DK_ERR_INVALID, -1);
  dk_plan *plan = nullptr;
  dk_status st = DK_OK;
  uint64_t epos = 0;
  SEXP handle = PROTECT(dk_plan_spec(spec, Rf_asLogical(align) == TRUE, &plan, &st, &epos));
  if (handle == R_NilValue) {
    UNPROTECT(1);
    return dk_layout_failure(st, epos);
  }
  dk_decode_opts o = {Rf_asInteger(int64) == 1, Rf_asLogical(na_ok) == TRUE,
                      Rf_asInteger(encoding), 0, 0, 1, 0};
  uint64_t off;
  dk_records r;
  SEXP res;
  if (dokav_int_size(offset, &off) != DK_OK)
    res = dokav_int_status(DK_ERR_INVALID, -1);
  else if (!(res = dk_records_run(bytes, off, n, stride, plan->lay.record_size, 1, &r)))
    res = r.cnt > DK_MAX_RECORDS
              ? dokav_int_status(DK_ERR_MEMORY, -1)
              : dk_records_decode(handle, plan, r.rec, r.cnt, r.step, &o, R_NilValue, nullptr);
  UNPROTECT(1);
  return res;
}

// Column names as dokav_unpack has always given them: NA for an unnamed
// field.
static SEXP dk_plain_names(const dk_plan *plan) {
  SEXP names = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)plan->ncols));
  for (uint32_t j = 0; j < plan->ncols; j++) {
    const dk_field *f = &plan->lay.fields[plan->col_field[j]];
    SET_STRING_ELT(names, j, f->name ? Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8)
                                     : NA_STRING);
  }
  UNPROTECT(1);
  return names;
}

SEXP dk_records_decode(SEXP handle, const dk_plan *plan, const uint8_t *rec,
                       uint64_t cnt, uint64_t step, const dk_decode_opts *o,
                       SEXP recycle, uint64_t *recycled) {
  const int mode64 = o->mode64;
  dk_records r = {rec, cnt, step};
  R_xlen_t ncol = (R_xlen_t)plan->ncols;
  // An earlier result nothing in R refers to any more (one reference: the
  // caller's own) gives up its columns; each is taken out of it before it
  // is written, so it is never in two lists.
  if (recycle != R_NilValue &&
      (TYPEOF(recycle) != VECSXP || XLENGTH(recycle) != ncol || REFCNT(recycle) != 1))
    recycle = R_NilValue;
  // Kept alive here: R code run at an interrupt check may close the
  // reader that held it.
  PROTECT(recycle);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, ncol));
  Rf_setAttrib(out, R_NamesSymbol, o->plain ? dk_plain_names(plan) : dk_plan_names(handle));
  SEXP int64_class = R_NilValue;
  int nprot = 2;  // recycle, out; then the class once a wide column has it
  uint64_t work = 0;
  for (R_xlen_t j = 0; j < ncol; j++) {
    uint32_t k = plan->col_field[j];
    const dk_field *f = &plan->lay.fields[k];
    // Columns are whole kernel runs; between them, check for an interrupt
    // once 64 MiB of records have been read.
    work += r.cnt * (uint64_t)f->size;
    if (work >= DK_COPY_CHUNK) {
      work = 0;
      R_CheckUserInterrupt();
    }
    if (f->count > 1 && r.cnt > 2147483647u) {
      UNPROTECT(nprot);
      if (o->plain) return dokav_int_status(DK_ERR_MEMORY, -1);
      dk_fail fl = dk_fail_make("DK_ERR_MEMORY", "matrix");
      fl.field = k;
      return dk_fail_value(&fl, plan);
    }
    const char *fail = nullptr;
    uint64_t idx = 0;
    SEXP old = R_NilValue;
    if (recycle != R_NilValue) {
      old = VECTOR_ELT(recycle, j);
      if (old != R_NilValue && REFCNT(old) == 1) {
        PROTECT(old);
        SET_VECTOR_ELT(recycle, j, R_NilValue);
        UNPROTECT(1);
      } else {
        old = R_NilValue;
      }
    }
    PROTECT(old);
    SEXP col = dk_unpack_column(r.rec, r.cnt, r.step, f, mode64, o->keep_na,
                                o->enc, o->prep, old, &fail, &idx, !o->plain);
    UNPROTECT(1);
    if (old != R_NilValue && col == old && recycled) (*recycled)++;
    if (fail) {
      UNPROTECT(nprot);
      if (o->plain) return dokav_int_failure(fail, (int64_t)idx, (int32_t)k);
      dk_fail fl = dk_fail_make(fail, "value");
      fl.field = k;
      fl.index = (int64_t)idx;
      fl.flags |= dk_decode_flags(o);
      return dk_fail_value(&fl, plan);
    }
    SET_VECTOR_ELT(out, j, col);
    bool wide = dk_type_column(f->type) == DK_COL_WIDE;
    if (mode64 && wide && !o->plain) {
      if (int64_class == R_NilValue) {
        int64_class = PROTECT(Rf_mkString("integer64"));
        nprot++;
      }
      Rf_setAttrib(col, R_ClassSymbol, int64_class);
    }
  }
  if (o->frame) {
    SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(rn)[0] = NA_INTEGER;
    INTEGER(rn)[1] = -(int)r.cnt;  // the compact form c(NA, -n)
    Rf_setAttrib(out, R_RowNamesSymbol, rn);
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(1);
  }
  UNPROTECT(nprot);
  return out;
}

// ---- a result filled piece by piece ----------------------------------------

SEXP dk_records_alloc(SEXP handle, const dk_plan *plan, uint64_t total,
                      const dk_decode_opts *o) {
  R_xlen_t ncol = (R_xlen_t)plan->ncols;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, ncol));
  Rf_setAttrib(out, R_NamesSymbol, dk_plan_names(handle));
  for (R_xlen_t j = 0; j < ncol; j++) {
    uint32_t k = plan->col_field[j];
    const dk_field *f = &plan->lay.fields[k];
    if (f->type == DK_BYTES || f->type == DK_STR) {
      dk_new_slot(out, j, f->type == DK_STR ? STRSXP : VECSXP, (R_xlen_t)total);
      continue;
    }
    SEXPTYPE st = dk_column_sexptype(dk_type_column(f->type));
    if (st != INTSXP && st != LGLSXP && st != REALSXP && st != CPLXSXP) {
      dk_fail fl = dk_fail_make("DK_ERR_INVALID", "value");
      fl.field = k;
      fl.index = 0;
      UNPROTECT(1);
      return dk_fail_value(&fl, plan);
    }
    if (f->count > 1 && total > 2147483647u) {
      dk_fail fl = dk_fail_make("DK_ERR_MEMORY", "matrix");
      fl.field = k;
      UNPROTECT(1);
      return dk_fail_value(&fl, plan);
    }
    SEXP col = f->count > 1 ? Rf_allocMatrix(st, (int)total, (int)f->count)
                            : Rf_allocVector(st, (R_xlen_t)total);
    SET_VECTOR_ELT(out, j, col);
    if (o->prep)
      dk_mem_prepare(DATAPTR(col), (uint64_t)XLENGTH(col) *
                                       (st == CPLXSXP ? 16u : st == REALSXP ? 8u : 4u));
  }
  UNPROTECT(1);
  return out;
}

int64_t dk_records_fill(SEXP out, const dk_plan *plan, uint64_t total,
                        uint64_t at, const uint8_t *rec, uint64_t cnt,
                        uint64_t step, const dk_decode_opts *o, uint32_t ncols,
                        const char **fail, uint64_t *idx) {
  for (uint32_t j = 0; j < ncols; j++) {
    const dk_field *f = &plan->lay.fields[plan->col_field[j]];
    SEXP col = VECTOR_ELT(out, (R_xlen_t)j);
    if (f->type == DK_BYTES) {
      dk_fill_rawlist(col, at, rec, cnt, step, f);
      continue;
    }
    if (f->type == DK_STR) {
      uint64_t bad = 0;
      if (!dk_fill_strings(col, at, rec, cnt, step, f, o->enc, fail, &bad)) {
        *idx = at + bad;
        return (int64_t)j;
      }
      continue;
    }
    SEXPTYPE st = TYPEOF(col);
    unsigned cell = st == CPLXSXP ? 16u : st == REALSXP ? 8u : 4u;
    uint8_t *base = (uint8_t *)DATAPTR(col);
    // An element of a matrix column is a column of its own, `total` rows
    // long: each element of the field goes to its rows as a field of one.
    uint32_t parts = f->count > 1 ? f->count : 1;
    dk_field one = *f;
    unsigned w = dk_type_width(f->type);
    if (parts > 1) {
      one.count = 1;
      one.size = w;
    }
    uint64_t first = UINT64_MAX;
    dk_status s = DK_OK;
    for (uint32_t e = 0; e < parts; e++) {
      one.offset = f->offset + e * w;
      uint64_t bad = 0;
      dk_status se = dk_numeric_run(rec, cnt, step, parts > 1 ? &one : f, st, o->mode64,
                                    o->keep_na, 1, base + ((uint64_t)e * total + at) * cell, &bad);
      if (se == DK_OK) continue;
      if (se != DK_ERR_RANGE) {
        s = se;
        first = 0;
        break;
      }
      s = DK_ERR_RANGE;
      if (bad < first) first = bad;
    }
    if (s != DK_OK) {
      *fail = s == DK_ERR_RANGE ? "DK_ERR_RANGE" : "DK_ERR_INVALID";
      *idx = s == DK_ERR_RANGE ? at + first : 0;
      return (int64_t)j;
    }
  }
  return -1;
}

uint32_t dk_decode_flags(const dk_decode_opts *o) {
  uint32_t fl = DK_FAIL_DECODE;
  if (o->mode64) fl |= DK_FAIL_INT64;
  if (o->keep_na) fl |= DK_FAIL_NA_OK;
  if (o->fixed) fl |= DK_FAIL_FIXED;
  return fl;
}

SEXP dk_records_failure(const dk_plan *plan, uint32_t col, const char *fail,
                        uint64_t idx, const dk_decode_opts *o) {
  dk_fail fl = dk_fail_make(fail, "value");
  fl.field = plan->col_field[col];
  fl.index = (int64_t)idx;
  fl.flags |= o ? dk_decode_flags(o) : DK_FAIL_DECODE;
  return dk_fail_value(&fl, plan);
}

void dk_records_finish(SEXP out, const dk_plan *plan, uint64_t total,
                       const dk_decode_opts *o) {
  if (o->mode64) {
    SEXP cls = PROTECT(Rf_mkString("integer64"));
    for (uint32_t j = 0; j < plan->ncols; j++)
      if (dk_type_column(plan->lay.fields[plan->col_field[j]].type) == DK_COL_WIDE)
        Rf_setAttrib(VECTOR_ELT(out, (R_xlen_t)j), R_ClassSymbol, cls);
    UNPROTECT(1);
  }
  if (o->frame) {
    SEXP rn = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(rn)[0] = NA_INTEGER;
    INTEGER(rn)[1] = -(int)total;  // the compact form c(NA, -n)
    Rf_setAttrib(out, R_RowNamesSymbol, rn);
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
    UNPROTECT(1);
  }
}

extern "C" SEXP dokav_record_unpack(SEXP x, SEXP layout, SEXP align,
                                    SEXP offset, SEXP n, SEXP stride,
                                    SEXP int64, SEXP na_ok, SEXP encoding,
                                    SEXP as, SEXP prepare, SEXP fixed) {
  int al, fx;
  dk_decode_opts opts;
  if (TYPEOF(x) != RAWSXP) return dk_arg_refuse_raw(x);
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  if (SEXP bad = dk_decode_args(int64, na_ok, encoding, as, prepare, &opts)) return bad;
  if (!dk_arg_flag(fixed, &fx)) return dk_arg_refuse("fixed", "flag");
  opts.fixed = fx;
  if ((TYPEOF(offset) != INTSXP && TYPEOF(offset) != REALSXP) || OBJECT(offset))
    return Rf_xlength(offset) == 1
               ? dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false)
               : dk_arg_refuse("offset", "offset_starts");

  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get_columns(layout, al, &plan));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }

  dk_records r;
  uint64_t rs = plan->lay.record_size, off = 0;
  SEXP bad;
  if (XLENGTH(offset) == 1) {
    if (!dk_arg_whole(offset, 0, 9007199254740992.0, false, nullptr, &off)) {
      UNPROTECT(1);
      return dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false);
    }
    bad = dk_records_run(x, off, n, stride, rs, 0, &r);
  } else {
    bad = dk_records_gather(x, offset, n, stride, rs, &r);
  }
  if (bad) {
    UNPROTECT(1);
    return bad;
  }
  if (r.cnt > DK_MAX_RECORDS || (opts.frame && r.cnt > 2147483647u)) {
    dk_fail f = dk_fail_make("DK_ERR_MEMORY", "records");
    UNPROTECT(1);
    return dk_fail_value(&f, plan);
  }

  SEXP out = dk_records_decode(handle, plan, r.rec, r.cnt, r.step, &opts,
                               R_NilValue, nullptr);
  UNPROTECT(1);
  return out;
}
