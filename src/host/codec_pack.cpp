#include <cstdio>
#include <cstring>

#include "core/buf_put.h"
#include "host/codec_record.h"
#include "host/buffer_handle.h"
#include "host/layout_plan.h"
#include "host/routines.h"

// ---- records through a parsed layout: into a raw vector, onto the end of
// a buffer, or over bytes already in one ----------------------------------

#include "core/mem.h"
#include "host/args.h"
#include "host/layout_plan.h"

namespace {

// How a column's values reach a kernel: the kernel's input type and the
// conversion on the way, if any.
enum {
  DK_SRC_I32,       // integer or logical into u8 i8 u16 i16 i32 bool
  DK_SRC_I32_F64,   // integer or logical into a field the double kernel takes
  DK_SRC_F64,
  DK_SRC_F64_BOOL,  // 0, 1 and NA only
  DK_SRC_I64,       // integer64 bits
  DK_SRC_CPLX,
  DK_SRC_I32_CPLX,
  DK_SRC_F64_CPLX,
  DK_SRC_STR,
  DK_SRC_RAWLIST,
  DK_SRC_NONE       // refused by the numeric path's first kernel run
};

struct dk_pack_col {
  SEXP col;
  const dk_field *f;
  uint32_t field;
  int src;
};

struct dk_pack_job {
  const dk_plan *plan;
  dk_pack_col *cols;  // `local` for small layouts: small calls allocate nothing
  dk_pack_col local[8];
  uint64_t n;
  int na_ok;
  int enc;
  // Values of one element type: a matrix or array is its elements in
  // storage order, as writeBin() writes it.
  bool flat;
  // The function a buffer's change is reported for, or null.
  const char *fn;
  // Records packed before this call by a writer that packs chunk by chunk:
  // a failure's index counts from the start of the writer's data, so no
  // caller renumbers it.
  uint64_t first = 0;
};

// Where the packed records go. With a handle, the records are the spare
// room past the buffer's length, re-read after every interrupt check:
// R code run by a handler may have moved or changed the buffer.
struct dk_pack_dest {
  uint8_t *rec;
  SEXP handle;
  dk_buf *b;
  dk_buf_mark mark;  // what the buffer was when the records were reserved
  uint64_t total;
  uint64_t work;  // bytes since the last interrupt check
};

// Records per kernel call; values are fetched a chunk at a time, so a
// compact sequence is never expanded and conversions need no full copy.
// The chunk's scratch (4 + 16 bytes a record) lives on the stack: small
// calls allocate nothing.
const uint64_t DK_PACK_CHUNK = 1024;

bool dk_is_i32_type(uint32_t t) {
  unsigned c = dk_type_column(t);
  return c == DK_COL_INTEGER || c == DK_COL_LOGICAL;
}
bool dk_is_cplx_type(uint32_t t) { return dk_type_column(t) == DK_COL_COMPLEX; }
bool dk_is_wide_type(uint32_t t) { return dk_type_column(t) == DK_COL_WIDE; }
bool dk_is_f64_type(uint32_t t) { return dk_type_is_number(t); }

// `flags` are wording hints (DK_FAIL_*); `text`, when given, is the
// offending value as words.
SEXP dk_failure(const char *status, const char *reason, const dk_plan *plan,
                int64_t field, int64_t index, SEXP value, uint32_t flags = 0,
                const char *text = nullptr) {
  PROTECT(value);
  dk_fail f = dk_fail_make(status, reason);
  f.field = field;
  f.index = index;
  f.flags = flags;
  dk_fail_set_value(&f, value);
  if (text) f.text = text;
  SEXP r = dk_fail_value(&f, plan);
  UNPROTECT(1);
  return r;
}

uint32_t dk_job_flags(const dk_pack_job *job) { return job->flat ? DK_FAIL_ELEMENT : 0; }

SEXP dk_job_changed(const dk_pack_job *job) {
  dk_fail f = dk_fail_init(DOKAV_ERR_CHANGED, "changed");
  f.text = job->fn;
  return dk_fail_value(&f, job->plan);
}

bool dk_inherits(SEXP x, const char *cls) { return OBJECT(x) && Rf_inherits(x, cls); }

// "`a`, `b`" for the names a list has, in transient memory.
const char *dk_names_text(SEXP names) {
  R_xlen_t n = XLENGTH(names);
  size_t len = 1;
  for (R_xlen_t i = 0; i < n; i++)
    len += (STRING_ELT(names, i) == NA_STRING ? 2 : (size_t)LENGTH(STRING_ELT(names, i))) + 4;
  char *out = R_alloc(len, 1), *p = out;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(names, i);
    const char *c = s == NA_STRING ? "NA" : R_CHAR(s);
    size_t k = std::strlen(c);
    if (i) {
      std::memcpy(p, ", ", 2);
      p += 2;
    }
    *p++ = '`';
    std::memcpy(p, c, k);
    p += k;
    *p++ = '`';
  }
  *p = 0;
  return out;
}

// The column for every plan column, matched by name when x has names.
// The columns stay protected as elements of x.
SEXP dk_pack_match(SEXP x, SEXP handle, const dk_plan *plan, dk_pack_col *cols) {
  R_xlen_t nx = XLENGTH(x);
  uint32_t nc = plan->ncols;
  SEXP xn = Rf_getAttrib(x, R_NamesSymbol);
  if (xn == R_NilValue) {
    if ((uint64_t)nx < nc)
      return dk_failure("DK_ERR_INVALID", "too_few_columns", plan, -1, -1,
                        Rf_ScalarReal((double)nx));
    for (uint32_t c = 0; c < nc; c++) cols[c].col = VECTOR_ELT(x, c);
  } else {
    SEXP want = dk_plan_names(handle);
    SEXP pos = R_NilValue;
    // Names are cached strings, so equal ASCII names are one object; a
    // miss (another encoding, say) is settled by match().
    for (uint32_t c = 0; c < nc; c++) {
      SEXP w = STRING_ELT(want, c);
      R_xlen_t j = 0;
      if ((uint64_t)nx * nc <= 4096)
        while (j < nx && STRING_ELT(xn, j) != w) j++;
      else
        j = nx;
      if (j == nx) {
        if (pos == R_NilValue) pos = PROTECT(Rf_match(xn, want, 0));
        j = INTEGER(pos)[c] - 1;
        if (j < 0) {
          UNPROTECT(1);
          return dk_failure("DK_ERR_INVALID", "missing_column", plan,
                            plan->col_field[c], -1, R_NilValue, 0, dk_names_text(xn));
        }
      }
      cols[c].col = VECTOR_ELT(x, j);
    }
    if (pos != R_NilValue) UNPROTECT(1);
  }
  return nullptr;
}

// Records implied by the first column: its rows, or its length over the
// field's count.
uint64_t dk_pack_rows(SEXP col, const dk_field *f) {
  SEXP d = Rf_getAttrib(col, R_DimSymbol);
  if (TYPEOF(d) == INTSXP && XLENGTH(d) >= 1) return (uint64_t)INTEGER(d)[0];
  uint64_t len = (uint64_t)Rf_xlength(col);
  bool bytes_like = f->type == DK_BYTES || f->type == DK_STR;
  return bytes_like ? len : len / f->count;
}

// Checks every column against its field and picks its route, before any
// byte is written or allocated. A converted column is protected and
// counted in *nprot.
SEXP dk_pack_check(dk_pack_job *job, int *nprot) {
  const dk_plan *plan = job->plan;
  uint64_t n = job->n;
  for (uint32_t c = 0; c < plan->ncols; c++) {
    uint32_t k = plan->col_field[c];
    const dk_field *f = &plan->lay.fields[k];
    uint32_t t = f->type;
    SEXP col = job->cols[c].col;
    bool bytes_like = t == DK_BYTES || t == DK_STR;
    uint64_t count = bytes_like ? 1 : f->count;
    if (dk_inherits(col, "factor")) {
      if (t != DK_STR)
        return dk_failure("DK_ERR_INVALID", "factor", plan, k, -1, R_NilValue, dk_job_flags(job));
      col = PROTECT(Rf_asCharacterFactor(col));
      (*nprot)++;
    }
    bool i64 = dk_inherits(col, "integer64");
    if (i64 && !(dk_is_wide_type(t) && TYPEOF(col) == REALSXP))
      return dk_failure("DK_ERR_INVALID", "integer64", plan, k, -1, R_NilValue, dk_job_flags(job));
    SEXP d = Rf_getAttrib(col, R_DimSymbol);
    // A one-dimensional array is a vector; a matrix must be n x count,
    // or its values would land in other records.
    if (!job->flat && d != R_NilValue && !(TYPEOF(d) == INTSXP && XLENGTH(d) == 1) &&
        (TYPEOF(d) != INTSXP || XLENGTH(d) != 2 ||
         (uint64_t)INTEGER(d)[0] != n || (uint64_t)INTEGER(d)[1] != count))
      return dk_failure("DK_ERR_INVALID", "dims", plan, k, -1, d, dk_job_flags(job));
    uint64_t want = n * count;  // n * count <= n * record size, checked
    if ((uint64_t)Rf_xlength(col) != want) {
      SEXP v = PROTECT(Rf_allocVector(REALSXP, 2));
      REAL(v)[0] = (double)Rf_xlength(col);
      REAL(v)[1] = (double)want;
      UNPROTECT(1);
      return dk_failure("DK_ERR_INVALID", "length", plan, k, -1, v, dk_job_flags(job));
    }
    int src = -1;
    switch (TYPEOF(col)) {
      case LGLSXP:
      case INTSXP:
        src = dk_is_i32_type(t) ? DK_SRC_I32
              : dk_is_cplx_type(t) ? DK_SRC_I32_CPLX
              : dk_is_f64_type(t) ? DK_SRC_I32_F64 : -1;
        break;
      case REALSXP:
        src = i64 ? DK_SRC_I64
              : t == DK_BOOL ? DK_SRC_F64_BOOL
              : dk_is_cplx_type(t) ? DK_SRC_F64_CPLX
              : dk_is_f64_type(t) ? DK_SRC_F64 : -1;
        break;
      case CPLXSXP:
        if (dk_is_cplx_type(t)) src = DK_SRC_CPLX;
        break;
      case STRSXP:
        if (t == DK_STR) src = DK_SRC_STR;
        break;
      case VECSXP:
        if (t == DK_BYTES) {
          uint64_t idx = 0;
          const char *bad = dk_rawlist_check(col, n, f, &idx);
          if (bad)
            return dk_failure(bad,
                              std::strcmp(bad, "DK_ERR_RANGE") == 0 ? "raw_length"
                                                                    : "raw_type",
                              plan, k, (int64_t)(job->first + idx), R_NilValue,
                              dk_job_flags(job));
          src = DK_SRC_RAWLIST;
        }
        break;
      default:
        break;
    }
    if (src < 0 || (t == DK_STR && src != DK_SRC_STR) ||
        (t == DK_BYTES && src != DK_SRC_RAWLIST))
      return dk_failure("DK_ERR_INVALID", "type", plan, k, -1,
                        Rf_mkString(Rf_type2char(TYPEOF(col))), dk_job_flags(job));
    job->cols[c].col = col;
    job->cols[c].f = f;
    job->cols[c].field = k;
    job->cols[c].src = src;
  }
  return nullptr;
}

// After an interrupt check: false when the destination buffer changed.
bool dk_pack_poll(dk_pack_dest *d, uint64_t bytes) {
  d->work += bytes;
  if (d->work < DK_COPY_CHUNK) return true;
  d->work = 0;
  R_CheckUserInterrupt();
  if (!d->handle) return true;
  if (!dk_buf_unchanged(d->handle, d->b, d->mark, d->total)) return false;
  d->rec = d->b->data + d->mark.len;
  return true;
}

const int32_t *dk_fetch_i32(SEXP col, uint64_t start, uint64_t k, int32_t *tmp) {
  const void *p = DATAPTR_OR_NULL(col);
  if (p) return (const int32_t *)p + start;
  if (TYPEOF(col) == LGLSXP)
    LOGICAL_GET_REGION(col, (R_xlen_t)start, (R_xlen_t)k, tmp);
  else
    INTEGER_GET_REGION(col, (R_xlen_t)start, (R_xlen_t)k, tmp);
  return tmp;
}

const double *dk_fetch_f64(SEXP col, uint64_t start, uint64_t k, double *tmp) {
  const void *p = DATAPTR_OR_NULL(col);
  if (p) return (const double *)p + start;
  REAL_GET_REGION(col, (R_xlen_t)start, (R_xlen_t)k, tmp);
  return tmp;
}

// The offending element as an R value for the message.
SEXP dk_element(SEXP col, int src, uint64_t e) {
  switch (src) {
    case DK_SRC_I32:
    case DK_SRC_I32_F64:
      return TYPEOF(col) == LGLSXP ? Rf_ScalarLogical(LOGICAL_ELT(col, (R_xlen_t)e))
                                   : Rf_ScalarInteger(INTEGER_ELT(col, (R_xlen_t)e));
    case DK_SRC_F64:
    case DK_SRC_F64_BOOL:
      return Rf_ScalarReal(REAL_ELT(col, (R_xlen_t)e));
    case DK_SRC_I64: {
      // integer64 holds the bits of an int64 in a double
      double v = REAL_ELT(col, (R_xlen_t)e);
      int64_t x;
      std::memcpy(&x, &v, 8);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%lld", (long long)x);
      return Rf_mkString(buf);
    }
    default:
      return R_NilValue;
  }
}

// Packs one numeric column, a chunk of records at a time. Returns null
// or the failure value.
SEXP dk_pack_numeric(const dk_pack_job *job, const dk_pack_col *pc,
                     dk_pack_dest *d, void *scratch) {
  const dk_field *f = pc->f;
  const uint64_t n = job->n, rs = job->plan->lay.record_size;
  const unsigned w = dk_type_width(f->type);
  int32_t *itmp = (int32_t *)scratch;
  double *dtmp = (double *)((uint8_t *)scratch + DK_PACK_CHUNK * 4);
  for (uint32_t j = 0; j < f->count; j++) {
    dk_field one = *f;
    one.count = 1;
    one.offset = f->offset + j * w;
    for (uint64_t q = 0; q < n; q += DK_PACK_CHUNK) {
      uint64_t k = n - q < DK_PACK_CHUNK ? n - q : DK_PACK_CHUNK;
      uint64_t e0 = (uint64_t)j * n + q, bad = 0;
      uint8_t *rec = d->rec + q * rs;
      dk_status s = DK_OK;
      switch (pc->src) {
        case DK_SRC_I32:
          s = dk_pack_i32(rec, k, rs, &one, dk_fetch_i32(pc->col, e0, k, itmp),
                          job->na_ok, &bad);
          break;
        case DK_SRC_I32_F64: {
          const int32_t *v = dk_fetch_i32(pc->col, e0, k, itmp);
          for (uint64_t i = 0; i < k; i++)
            dtmp[i] = v[i] == NA_INTEGER ? NA_REAL : (double)v[i];
          s = dk_pack_f64(rec, k, rs, &one, dtmp, job->na_ok, &bad);
          break;
        }
        case DK_SRC_F64:
          s = dk_pack_f64(rec, k, rs, &one, dk_fetch_f64(pc->col, e0, k, dtmp),
                          job->na_ok, &bad);
          break;
        case DK_SRC_F64_BOOL: {
          const double *v = dk_fetch_f64(pc->col, e0, k, dtmp);
          for (uint64_t i = 0; i < k && s == DK_OK; i++) {
            if (ISNAN(v[i])) itmp[i] = NA_INTEGER;
            else if (v[i] == 0 || v[i] == 1) itmp[i] = (int32_t)v[i];
            else {
              s = DK_ERR_RANGE;
              bad = i;
            }
          }
          if (s == DK_OK)
            s = dk_pack_i32(rec, k, rs, &one, itmp, job->na_ok, &bad);
          break;
        }
        case DK_SRC_I64:
          s = dk_pack_i64(rec, k, rs, &one,
                          (const int64_t *)dk_fetch_f64(pc->col, e0, k, dtmp),
                          job->na_ok, &bad);
          break;
        case DK_SRC_CPLX: {
          const Rcomplex *p = (const Rcomplex *)DATAPTR_OR_NULL(pc->col);
          Rcomplex *ct = (Rcomplex *)dtmp;
          if (!p) {
            COMPLEX_GET_REGION(pc->col, (R_xlen_t)e0, (R_xlen_t)k, ct);
            p = ct;
          } else {
            p += e0;
          }
          s = dk_pack_cplx(rec, k, rs, &one, (const double *)p);
          break;
        }
        case DK_SRC_I32_CPLX:
        case DK_SRC_F64_CPLX: {
          // as as.complex() does: an integer NA is NA in both parts
          Rcomplex *ct = (Rcomplex *)dtmp;
          if (pc->src == DK_SRC_I32_CPLX) {
            const int32_t *v = dk_fetch_i32(pc->col, e0, k, itmp);
            for (uint64_t i = 0; i < k; i++) {
              bool na = v[i] == NA_INTEGER;
              ct[i].r = na ? NA_REAL : (double)v[i];
              ct[i].i = na ? NA_REAL : 0.0;
            }
          } else {
            for (uint64_t i = 0; i < k; i++) {
              ct[i].r = REAL_ELT(pc->col, (R_xlen_t)(e0 + i));
              ct[i].i = 0.0;
            }
          }
          s = dk_pack_cplx(rec, k, rs, &one, (const double *)ct);
          break;
        }
        default:
          s = DK_ERR_INVALID;
      }
      if (s != DK_OK) {
        bool has_value = s == DK_ERR_RANGE;
        return dk_failure(dk_kernel_failure_name(s), "value", job->plan,
                          pc->field, (int64_t)(job->first + q + bad),
                          has_value ? dk_element(pc->col, pc->src, e0 + bad)
                                    : R_NilValue,
                          dk_job_flags(job));
      }
      if (!dk_pack_poll(d, k * (w + 8)))
        return dk_job_changed(job);
    }
  }
  return nullptr;
}

SEXP dk_pack_strings_enc(const dk_pack_job *job, const dk_pack_col *pc,
                         dk_pack_dest *d) {
  const dk_field *f = pc->f;
  const uint64_t rs = job->plan->lay.record_size;
  const void *vmax = vmaxget();
  for (uint64_t i = 0; i < job->n; i++) {
    SEXP s = STRING_ELT(pc->col, (R_xlen_t)i);
    if (s == NA_STRING)
      return dk_failure("DK_ERR_NA", "value", job->plan, pc->field,
                        (int64_t)(job->first + i), R_NilValue, dk_job_flags(job));
    uint64_t len;
    int why;
    const char *p = dk_str_bytes(s, job->enc, &len, &why);
    if (why != DK_STR_OK)
      return dk_failure("DOKAV_ERR_ENCODING",
                        why == DK_STR_INVALID ? "utf8" : "latin1", job->plan,
                        pc->field, (int64_t)(job->first + i), R_NilValue,
                        dk_job_flags(job));
    if (len > f->size)
      return dk_failure("DK_ERR_RANGE", "too_long", job->plan, pc->field,
                        (int64_t)(job->first + i), Rf_ScalarReal((double)len),
                        dk_job_flags(job));
    uint8_t *dst = d->rec + i * rs + f->offset;
    std::memcpy(dst, p, len);
    std::memset(dst + len, 0, f->size - len);
    // Conversions live in transient memory: drop each one at once.
    vmaxset(vmax);
    if (!dk_pack_poll(d, f->size + 16))
      return dk_job_changed(job);
  }
  return nullptr;
}

SEXP dk_pack_rawlist(const dk_pack_job *job, const dk_pack_col *pc,
                     dk_pack_dest *d) {
  const uint64_t rs = job->plan->lay.record_size;
  for (uint64_t q = 0; q < job->n; q += DK_PACK_CHUNK) {
    uint64_t k = job->n - q < DK_PACK_CHUNK ? job->n - q : DK_PACK_CHUNK;
    dk_rawlist_copy(pc->col, q, k, d->rec + q * rs, rs, pc->f);
    if (!dk_pack_poll(d, k * (pc->f->size + 16)))
      return dk_job_changed(job);
  }
  return nullptr;
}

// Packs the columns before `upto` (every one by default) into d; gaps and
// padding are cleared first.
SEXP dk_pack_into(const dk_pack_job *job, dk_pack_dest *d, uint32_t upto = UINT32_MAX) {
  const dk_plan *plan = job->plan;
  uint64_t total = job->n * plan->lay.record_size;
  if (total && !plan->covers) std::memset(d->rec, 0, total);
  alignas(16) uint8_t scratch[DK_PACK_CHUNK * 20];
  uint32_t ncols = upto < plan->ncols ? upto : plan->ncols;
  for (uint32_t c = 0; c < ncols; c++) {
    const dk_pack_col *pc = &job->cols[c];
    SEXP bad;
    if (pc->src == DK_SRC_STR) {
      bad = dk_pack_strings_enc(job, pc, d);
    } else if (pc->src == DK_SRC_RAWLIST) {
      bad = dk_pack_rawlist(job, pc, d);
    } else {
      bad = dk_pack_numeric(job, pc, d, scratch);
    }
    if (bad) return bad;
  }
  return nullptr;
}

// Everything the three routines share: the plan, the columns, the count.
// x is a list of columns, or with `single` the one column of a one-field
// layout. Leaves *nprot objects protected (the handle, converted columns),
// on failure too.
SEXP dk_pack_setup(SEXP x, bool single, SEXP layout, SEXP align, SEXP n_arg,
                   SEXP na_ok, SEXP encoding, dk_pack_job *job, uint64_t *total,
                   int *nprot) {
  int al, keep_na;
  *nprot = 0;
  if (!single && TYPEOF(x) != VECSXP) return dk_arg_refuse("x", "columns");
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  if (!dk_arg_flag(na_ok, &keep_na)) return dk_arg_refuse("na_ok", "flag");
  int enc = dk_arg_choice(encoding, dk_encoding_choices, 4);
  if (enc < 0) return dk_arg_refuse_choice("encoding", dk_encoding_choices, 4);
  bool auto_n;
  uint64_t n = 0;
  if (!dk_arg_whole(n_arg, 0, 9007199254740992.0, true, &auto_n, &n))
    return dk_arg_refuse_whole("n", 0, 9007199254740992.0, true);

  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, al, &plan));
  *nprot = 1;
  if (dk_is_failure(handle)) return handle;
  if (plan->repeated >= 0)
    return dk_failure("DK_ERR_INVALID", "repeated_name", plan,
                      plan->col_field[plan->repeated], -1, R_NilValue);
  job->cols = plan->ncols <= 8 ? job->local
              : (dk_pack_col *)R_alloc(plan->ncols, sizeof(dk_pack_col));
  if (single) {
    job->cols[0].col = x;
  } else {
    SEXP bad = dk_pack_match(x, handle, plan, job->cols);
    if (bad) return bad;
  }
  if (auto_n && single)
    n = (uint64_t)Rf_xlength(x);
  else if (auto_n)
    n = plan->ncols ? dk_pack_rows(job->cols[0].col, &plan->lay.fields[plan->col_field[0]])
                    : 0;
  uint64_t rs = plan->lay.record_size;
  if (!dk_size_mul(n, rs, total) || *total > DK_MAX_RECORDS)
    return dk_failure("DK_ERR_MEMORY", "too_large", plan, -1, -1,
                      Rf_ScalarReal((double)n));
  job->plan = plan;
  job->n = n;
  job->na_ok = keep_na;
  job->enc = enc;
  job->flat = single;
  job->fn = nullptr;
  return dk_pack_check(job, nprot);
}

// The registered dokav_pack's rules for the columns: taken by position
// (names are not looked at), one int64 flag each, the kernel of the R
// type (integer, double, 64-bit bits, complex) whatever the field, so the
// kernel's own refusal of a field type stands, and no check of classes or
// dimensions. dokav_pack has always packed column by column, so a column
// that fails here fails only once the columns before it have packed:
// *upto is the first such column and the failure is returned for later.
// With `single` (not null) the one column of a one-field layout is that
// vector, with `flag` for int64, and strings are refused, as the typed
// put has always done.
SEXP dk_pack_check_plain(dk_pack_job *job, SEXP values, SEXP int64,
                         SEXP single, int flag, uint32_t *upto) {
  const dk_plan *plan = job->plan;
  const uint64_t n = job->n, rs = plan->lay.record_size;
  *upto = plan->ncols;
  for (uint32_t c = 0; c < plan->ncols; c++) {
    uint32_t k = plan->col_field[c];
    const dk_field *f = &plan->lay.fields[k];
    *upto = c;
    if (!single && c >= (uint64_t)XLENGTH(values))
      return dokav_int_status(DK_ERR_INVALID, -1);
    SEXP col = single ? single : VECTOR_ELT(values, (R_xlen_t)c);
    bool bytes_like = f->type == DK_BYTES || f->type == DK_STR;
    // Rf_xlength, unlike XLENGTH, takes NULL and non-vectors without raising.
    if ((uint64_t)Rf_xlength(col) != (bytes_like ? n : n * f->count))
      return dokav_int_failure("DK_ERR_INVALID", 0, (int32_t)k);
    bool wide = single ? flag : LOGICAL(int64)[c] == TRUE;
    int src = -1;
    dk_status ks = DK_OK;
    uint64_t idx = 0;
    // An empty run of a kernel refuses a field type it does not write. The
    // typed put leaves that refusal to the kernel's first run, after the
    // room is reserved, as it always has.
    switch (TYPEOF(col)) {
      case LGLSXP:
      case INTSXP:
        src = DK_SRC_I32;
        if (!single) ks = dk_pack_i32(nullptr, 0, rs, f, nullptr, 0, &idx);
        break;
      case REALSXP:
        src = wide ? DK_SRC_I64 : DK_SRC_F64;
        if (!single)
          ks = src == DK_SRC_I64 ? dk_pack_i64(nullptr, 0, rs, f, nullptr, 0, &idx)
                                 : dk_pack_f64(nullptr, 0, rs, f, nullptr, 0, &idx);
        break;
      case CPLXSXP:
        src = DK_SRC_CPLX;
        if (!single) ks = dk_pack_cplx(nullptr, 0, rs, f, nullptr);
        break;
      case STRSXP:
        if (f->type == DK_STR && !single) src = DK_SRC_STR;
        break;
      case VECSXP:
        if (f->type == DK_BYTES) {
          const char *bad = dk_rawlist_check(col, n, f, &idx);
          if (bad) return dokav_int_failure(bad, (int64_t)idx, (int32_t)k);
          src = DK_SRC_RAWLIST;
        }
        break;
      default:
        break;
    }
    if (ks != DK_OK) return dokav_int_failure(dk_kernel_failure_name(ks), 0, (int32_t)k);
    // DK_SRC_NONE: no kernel takes it, refused where the first would run.
    if (src < 0 && single && TYPEOF(col) != VECSXP) src = DK_SRC_NONE;
    if (src < 0) return dokav_int_failure("DK_ERR_INVALID", 0, (int32_t)k);
    job->cols[c].col = col;
    job->cols[c].f = f;
    job->cols[c].field = k;
    job->cols[c].src = src;
  }
  *upto = plan->ncols;
  return nullptr;
}

// A failure value as dokav_pack returns it: the status with its record
// and field, nothing else.
SEXP dk_plain_failure(SEXP rich) {
  SEXP idx = Rf_getAttrib(rich, Rf_install("index"));
  SEXP fld = Rf_getAttrib(rich, Rf_install("field"));
  return dokav_int_failure(R_CHAR(STRING_ELT(rich, 0)),
                           idx == R_NilValue ? -1 : (int64_t)Rf_asReal(idx),
                           fld == R_NilValue ? -1 : (int32_t)Rf_asInteger(fld));
}

}  // namespace

// `first`: the records a chunked writer packed before these (0, or NULL,
// for a whole pack).
extern "C" SEXP dokav_record_pack(SEXP x, SEXP layout, SEXP align, SEXP n,
                                  SEXP na_ok, SEXP encoding, SEXP prepare,
                                  SEXP first) {
  int prep;
  if (!dk_arg_flag(prepare, &prep)) return dk_arg_refuse("prepare", "flag");
  uint64_t before = 0;
  bool no_first = false;
  if (!dk_arg_whole(first, 0, 9007199254740992.0, true, &no_first, &before))
    return dk_arg_refuse_whole("first", 0, 9007199254740992.0, true);
  dk_pack_job job;
  job.first = no_first ? 0 : before;
  uint64_t total = 0;
  int nprot = 0;
  SEXP bad = dk_pack_setup(x, false, layout, align, n, na_ok, encoding, &job,
                           &total, &nprot);
  if (bad) {
    UNPROTECT(nprot);
    return bad;
  }
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  if (prep) dk_mem_prepare(RAW(out), total);
  dk_pack_dest d = {total ? RAW(out) : nullptr, nullptr, nullptr, {0, 0}, total, 0};
  bad = dk_pack_into(&job, &d);
  UNPROTECT(nprot + 1);
  return bad ? bad : out;
}

// The registered entry: dk_pack()'s packing under its own column rules
// (dk_pack_check_plain). The layout string goes through the cache; the
// handle stays protected while the plan is in use.
extern "C" SEXP dokav_pack(SEXP spec, SEXP align, SEXP values, SEXP int64,
                           SEXP n, SEXP na_ok) {
  dk_plan *plan = nullptr;
  dk_status st = DK_OK;
  uint64_t epos = 0, cnt, total;
  SEXP handle = PROTECT(dk_plan_spec(spec, Rf_asLogical(align) == TRUE, &plan, &st, &epos));
  if (handle == R_NilValue) {
    UNPROTECT(1);
    return dk_layout_failure(st, epos);
  }
  if (TYPEOF(values) != VECSXP || TYPEOF(int64) != LGLSXP ||
      XLENGTH(values) != XLENGTH(int64) || dokav_int_size(n, &cnt) != DK_OK) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_INVALID, -1);
  }
  if (!dk_size_mul(cnt, plan->lay.record_size, &total) || total > DK_MAX_RECORDS) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  dk_pack_job job;
  job.plan = plan;
  job.n = cnt;
  job.na_ok = Rf_asLogical(na_ok) == TRUE;
  job.enc = 0;
  job.flat = true;
  job.cols = plan->ncols <= 8 ? job.local
             : (dk_pack_col *)R_alloc(plan->ncols, sizeof(dk_pack_col));
  uint32_t upto;
  SEXP late = dk_pack_check_plain(&job, values, int64, nullptr, 0, &upto);
  PROTECT(late = late ? late : R_NilValue);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  dk_pack_dest d = {total ? RAW(out) : nullptr, nullptr, nullptr, {0, 0}, total, 0};
  SEXP bad = dk_pack_into(&job, &d, upto);
  SEXP res = bad ? dk_plain_failure(bad) : late != R_NilValue ? late : out;
  UNPROTECT(3);
  return res;
}

// The registered typed put: the element path of dk_put() under the typed
// put's rules (dk_pack_check_plain with one column; no na_ok; a layout
// that is not one element type is DK_ERR_INVALID). The values go past the
// buffer's length, which moves only when all are written.
extern "C" SEXP dokav_builder_put_typed(SEXP buf, SEXP spec, SEXP values,
                                        SEXP int64) {
  dk_buf *b = dk_buf_from_handle(buf);
  if (!b) return dokav_int_status(DK_ERR_INVALID, -1);
  dk_plan *plan = nullptr;
  dk_status st = DK_OK;
  uint64_t epos = 0;
  SEXP handle = PROTECT(dk_plan_spec(spec, 0, &plan, &st, &epos));
  if (handle == R_NilValue) {
    UNPROTECT(1);
    return dk_layout_failure(DK_ERR_INVALID, epos);
  }
  const dk_field *f = &plan->lay.fields[0];
  bool bytes_like = f->type == DK_BYTES || f->type == DK_STR;
  uint64_t m = (uint64_t)Rf_xlength(values), total;
  SEXP res = R_NilValue;
  if (plan->lay.nfields != 1 || f->type == DK_PAD || (!bytes_like && f->count != 1)) {
    res = dokav_int_status(DK_ERR_INVALID, -1);
  } else if (m != 0 || TYPEOF(values) == VECSXP) {
    dk_pack_job job;
    job.plan = plan;
    job.n = m;
    job.na_ok = 0;
    job.enc = 0;
    job.flat = true;
    job.fn = nullptr;
    job.cols = job.local;
    uint32_t upto;
    SEXP bad = dk_pack_check_plain(&job, R_NilValue, R_NilValue, values,
                                   Rf_asLogical(int64) == TRUE, &upto);
    if (bad) {
      res = bad;
    } else if (m == 0) {
      res = R_NilValue;
    } else if (!dk_size_mul(m, plan->lay.record_size, &total)) {
      res = dokav_int_status(DK_ERR_MEMORY, -1);
    } else if ((st = dk_buf_reserve(b, total)) != DK_OK) {
      res = dk_buf_reserve_failure(b, total, st);
    } else {
      dk_pack_dest d = {b->data + b->len, buf, b, dk_buf_mark_of(b), total, 0};
      bad = dk_pack_into(&job, &d);
      if (!bad) dk_buf_commit(b, total);
      // A buffer changed by R code run at an interrupt check reads as such.
      res = !bad ? R_NilValue
            : Rf_getAttrib(bad, Rf_install("field")) == R_NilValue ? dk_buf_changed_status()
                                                                   : dk_plain_failure(bad);
    }
  }
  UNPROTECT(1);
  return res;
}

// The checks dk_pack() makes before it writes a byte, on all of x, for
// writers that pack it a chunk at a time: the record count, or the
// failure dk_pack() would give. A short column must fail here, not turn
// into NAs in the slices of later chunks.
extern "C" SEXP dokav_record_pack_check(SEXP x, SEXP layout, SEXP align,
                                        SEXP na_ok, SEXP encoding) {
  dk_pack_job job;
  uint64_t total = 0;
  int nprot = 0;
  SEXP bad = dk_pack_setup(x, false, layout, align, R_NilValue, na_ok, encoding,
                           &job, &total, &nprot);
  UNPROTECT(nprot);
  return bad ? bad : Rf_ScalarReal((double)job.n);
}

// x as the columns of records: a list or data frame, except that a list of
// raw vectors for a one-field bN layout is values, as for any vector.
static bool dk_put_records(SEXP x, const dk_plan *plan) {
  if (TYPEOF(x) != VECSXP) return false;
  if (OBJECT(x) && Rf_inherits(x, "data.frame")) return true;
  if (plan->lay.nfields != 1 || plan->lay.fields[0].type != DK_BYTES) return true;
  for (R_xlen_t i = 0; i < XLENGTH(x); i++)
    if (TYPEOF(VECTOR_ELT(x, i)) != RAWSXP) return true;
  return false;
}

extern "C" SEXP dokav_record_put(SEXP buf, SEXP x, SEXP layout, SEXP align,
                                 SEXP at, SEXP na_ok, SEXP encoding) {
  dk_buf *b = dk_buf_from_handle(buf);
  if (!b) return dk_arg_refuse_buffer(buf);
  bool append;
  uint64_t pos = 0;
  if (!dk_arg_whole(at, 0, 9007199254740992.0, true, &append, &pos))
    return dk_arg_refuse_whole("at", 0, 9007199254740992.0, false);
  int al;
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");

  // Values of one element type travel as the single column of a
  // one-field layout.
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, al, &plan));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  bool values = !dk_put_records(x, plan);
  if (values) {
    const dk_field *f = &plan->lay.fields[0];
    if (plan->lay.nfields != 1 || f->type == DK_PAD || f->type == DK_STR ||
        (f->type != DK_BYTES && f->count != 1)) {
      UNPROTECT(1);
      char *spec = R_alloc(plan->spec_len + 1, 1);
      std::memcpy(spec, plan->spec, plan->spec_len);
      spec[plan->spec_len] = 0;
      return dk_failure("DK_ERR_INVALID", "not_element_type", plan, -1, -1,
                        R_NilValue, 0, spec);
    }
    if (x == R_NilValue) {  // no values: nothing to write
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  dk_pack_job job;
  uint64_t total = 0;
  int nprot = 0;
  SEXP bad = dk_pack_setup(x, values, handle, align, R_NilValue, na_ok,
                           encoding, &job, &total, &nprot);
  nprot += 1;  // the handle taken above
  if (bad) {
    UNPROTECT(nprot);
    return bad;
  }
  job.fn = append ? "dk_put()" : "dk_put_at()";

  if (append) {
    // A collection may run R code (finalizers): read the buffer after it.
    dk_buf_pressure(total);
    b = dk_buf_from_handle(buf);
    if (!b) {
      UNPROTECT(nprot);
      return dk_arg_refuse_buffer(buf);
    }
    dk_status st = dk_buf_reserve(b, total);
    if (st != DK_OK) {
      UNPROTECT(nprot);
      dk_fail f = dk_fail_make(dk_status_name((uint32_t)st), "reserve");
      dk_buf_limit_fill(&f, b, total, st);
      return dk_fail_value(&f, nullptr);
    }
    // The records go past the length, which moves only when all are
    // written: a failure or an interrupt leaves the content as it was.
    dk_pack_dest d = {b->data + b->len, buf, b, dk_buf_mark_of(b), total, 0};
    bad = dk_pack_into(&job, &d);
    if (!bad) dk_buf_commit(b, total);
  } else {
    if (pos > b->len || b->len - pos < total) {
      dk_fail f = dk_fail_make("DK_ERR_EOF", "past_end");
      f.position = (int64_t)pos;
      dk_fail_num(&f, (double)b->len);
      bad = dk_fail_value(&f, nullptr);
      UNPROTECT(nprot);
      return bad;
    }
    // Packed aside first, then copied in one step with no R call between
    // the check and the copy: nothing is written unless everything fits.
    uint8_t *tmp = total ? (uint8_t *)R_alloc((size_t)total, 1) : nullptr;
    dk_pack_dest d = {tmp, nullptr, nullptr, {0, 0}, total, 0};
    bad = dk_pack_into(&job, &d);
    if (!bad) {
      b = dk_buf_from_handle(buf);
      if (!b || pos > b->len || b->len - pos < total) {
        bad = dk_job_changed(&job);
      } else if (total) {
        std::memcpy(b->data + pos, tmp, total);
      }
    }
  }
  UNPROTECT(nprot);
  return bad ? bad : R_NilValue;
}

// Strings appended in an encoding: each followed by a zero byte or zero
// padded to `w` bytes. All or none: they are written past the buffer's
// length, which moves only at the end, so a failure leaves the length and
// bytes as they were. The buffer grows as the strings come (the capacity
// may have grown on a failure), or with `plain` (the registered
// dokav_builder_put_str) only once every string has been checked, by
// exactly their size: strings that fit the spare room are copied during
// the checks, the rest after the one reservation. `plain` failures are the
// bare status values that routine has always returned.
static SEXP dk_strings_append(SEXP buf, SEXP x, bool terminated, uint64_t w,
                              int enc, int plain) {
  dk_buf *b = dk_buf_from_handle(buf);
  const void *vmax = vmaxget();
  const uint64_t n = (uint64_t)XLENGTH(x);
  // The first room asked for: the mean size of the first strings times
  // their count, a little over; when it runs out the buffer grows by its
  // own rule.
  uint64_t est = 0, probe = n < 64 ? n : 64;
  if (!plain) {
    for (uint64_t i = 0; i < probe; i++) {
      SEXP s = STRING_ELT(x, (R_xlen_t)i);
      est += terminated ? (s == NA_STRING ? 1 : (uint64_t)LENGTH(s) + 1) : w;
    }
    if (probe) est = est / probe * n + est / probe * (n / 16) + 64;
  }
  // at: bytes written past the length; total: bytes the strings take
  // (plain); copied: strings written so far.
  uint64_t at = 0, room = plain ? b->cap - b->len : 0, work = 0, total = 0, copied = 0;
  dk_buf_mark mark = dk_buf_mark_of(b);
  // The strings' headers lie all over R's heap: fetching them some strings
  // ahead (the header and the line after it, where a short string's bytes
  // end) overlaps the cache misses that otherwise set the pace.
  const SEXP *elt = ALTREP(x) ? nullptr : STRING_PTR_RO(x);
  const uint64_t ahead = 24;
  // Pass 0 checks (and copies what fits); a plain call that ran out of
  // room reserves once and copies the rest in pass 1.
  for (int pass = 0; pass < 2; pass++) {
    uint64_t from = pass == 0 ? 0 : copied;
    if (pass == 1) {
      if (!plain || copied == n) break;
      dk_status st = dk_buf_reserve(b, total);
      if (st != DK_OK) return dk_buf_reserve_failure(b, total, st);
      room = b->cap - b->len;
    }
    for (uint64_t i = from; i < n; i++) {
      SEXP s;
      if (elt) {
        if (i + ahead < n) {
          __builtin_prefetch(elt[i + ahead]);
          __builtin_prefetch((const char *)elt[i + ahead] + 64);
        }
        s = elt[i];
      } else {
        s = STRING_ELT(x, (R_xlen_t)i);
      }
      const char *status = nullptr, *reason = nullptr;
      const char *p = nullptr;
      uint64_t len = 0;
      bool converted = false;
      if (s == NA_STRING) {
        status = "DK_ERR_NA";
        reason = "string_na";
      } else if (enc == 2 || (LEVELS(s) & (64 | 2))) {
        // ASCII (R marks it when it makes the string) or bytes: the bytes
        // are written as they are. 64 and 2 are R's ASCII and bytes flags.
        p = R_CHAR(s);
        len = (uint64_t)LENGTH(s);
      } else {
        int why = DK_STR_OK;
        p = dk_str_bytes(s, enc, &len, &why);
        converted = true;
        if (why != DK_STR_OK) {
          status = "DOKAV_ERR_ENCODING";
          reason = why == DK_STR_INVALID ? "string_utf8" : "string_latin1";
        }
      }
      if (!status && !terminated && len > w) {
        status = "DK_ERR_RANGE";
        reason = "string_too_long";
      }
      if (status) {
        vmaxset(vmax);
        if (plain)
          return dokav_int_failure(status, (int64_t)i,
                                   std::strcmp(status, "DOKAV_ERR_ENCODING") == 0 ? 0 : -1);
        dk_fail f = dk_fail_make(status, reason);
        f.index = (int64_t)i;
        dk_fail_num(&f, (double)w);
        return dk_fail_value(&f, nullptr);
      }
      uint64_t slot = terminated ? len + 1 : w;
      if (plain && pass == 0) {
        if (!dk_size_add(total, slot, &total) || total == UINT64_MAX) {
          vmaxset(vmax);
          return dokav_int_status(DK_ERR_MEMORY, -1);
        }
        // Copied only while every string before it was.
        if (copied != i || slot > room - at) {
          if (converted) vmaxset(vmax);
          continue;
        }
      } else if (slot > room - at) {
        uint64_t need, ask;
        if (!dk_size_add(at, slot, &need)) {
          vmaxset(vmax);
          dk_fail f = dk_fail_make("DK_ERR_MEMORY", "too_large");
          return dk_fail_value(&f, nullptr);
        }
        // The estimate sizes the first room for all the strings; past it
        // the buffer's own growth rule decides the capacity.
        ask = need < est ? est : need;
        // A collection may run finalizers, which are R code: a converted
        // string is copied first, and the buffer read again after it.
        if (converted) {
          char *keep = R_alloc((size_t)len + 1, 1);
          std::memcpy(keep, p, len);
          p = keep;
        }
        dk_buf_pressure(ask);
        b = dk_buf_from_handle(buf);
        if (!b) return dk_arg_refuse_buffer(buf);
        if (b->changes != mark.changes || b->len != mark.len) {
          vmaxset(vmax);
          dk_fail f = dk_fail_init(DOKAV_ERR_CHANGED, "changed");
          f.text = "dk_put_str()";
          return dk_fail_value(&f, nullptr);
        }
        dk_status st = dk_buf_reserve(b, ask);
        if (st != DK_OK && ask > need) st = dk_buf_reserve(b, need);
        if (st != DK_OK) {
          vmaxset(vmax);
          dk_fail f = dk_fail_make(dk_status_name((uint32_t)st), "reserve");
          dk_fail_num(&f, (double)need);
          dk_buf_limit_fill(&f, b, need, st);
          return dk_fail_value(&f, nullptr);
        }
        room = b->cap - b->len;
      }
      // An empty slot may sit at the null data of a buffer without memory.
      if (slot) {
        uint8_t *dst = b->data + b->len + at;
        std::memcpy(dst, p, len);
        std::memset(dst + len, 0, slot - len);
      }
      at += slot;
      copied = i + 1;
      if (converted) vmaxset(vmax);
      work += slot + 16;
      if (work > DK_COPY_CHUNK) {
        work = 0;
        R_CheckUserInterrupt();
        // A handler that resumed may have changed or released the buffer.
        if (!dk_buf_unchanged(buf, b, mark, 0)) {
          if (plain) return dk_buf_changed_status();
          dk_fail f = dk_fail_init(DOKAV_ERR_CHANGED, "changed");
          f.text = "dk_put_str()";
          return dk_fail_value(&f, nullptr);
        }
      }
    }
  }
  if (at) dk_buf_commit(b, at);
  return R_NilValue;
}

extern "C" SEXP dokav_put_strings(SEXP buf, SEXP x, SEXP width,
                                  SEXP encoding) {
  dk_buf *b = dk_buf_from_handle(buf);
  if (!b) return dk_arg_refuse_buffer(buf);
  if (TYPEOF(x) != STRSXP) return dk_arg_refuse("x", "strings");
  bool terminated;
  uint64_t w = 0;
  if (!dk_arg_whole(width, 0, 2147483647.0, true, &terminated, &w))
    return dk_arg_refuse_whole("width", 0, 2147483647.0, true);
  int enc = dk_arg_choice(encoding, dk_encoding_choices, 4);
  if (enc < 0) return dk_arg_refuse_choice("encoding", dk_encoding_choices, 4);
  return dk_strings_append(buf, x, terminated, w, enc, 0);
}

// The registered string put: UTF-8, an integer width (NA or negative:
// each string terminated), everything checked before the buffer grows.
extern "C" SEXP dokav_builder_put_str(SEXP handle, SEXP strings, SEXP width) {
  if (!dk_buf_from_handle(handle) || TYPEOF(strings) != STRSXP ||
      TYPEOF(width) != INTSXP || XLENGTH(width) != 1)
    return dokav_int_status(DK_ERR_INVALID, -1);
  dk_buf_pressure(0);
  // Read after the collection, which runs finalizers (R code).
  if (!dk_buf_from_handle(handle)) return dokav_int_status(DK_ERR_INVALID, -1);
  int w = INTEGER(width)[0];
  // NA is the smallest int, so it selects terminated mode too.
  return dk_strings_append(handle, strings, w < 0, w < 0 ? 0 : (uint64_t)w,
                           DK_ENC_UTF8, 1);
}
