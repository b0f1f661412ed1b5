/*
 * Decodes fixed-stride records in a raw vector into a named list with one column per field that is
 * not padding. dokav_unpack parses the layout and checks offset, stride and count against the
 * length before a column is built; the column helpers rely on that and do no bounds checks
 * themselves. A helper reports trouble through fail and idx, and dokav_unpack adds the field's
 * index and drops the whole result.
 */
#include <cstring>

#include "host/record.h"
#include "host/routines.h"

// Smallest record below `lim` holding the 64-bit NA pattern in any of the
// count columns of v, or `lim` when there is none.
static uint64_t dk_i64_na_first(const int64_t *v, uint64_t n, uint32_t count,
                                uint64_t lim) {
  // Values lie column after column, and first only shrinks: a hit at record 7 in column 0 leaves
  // just records 0 to 6 to search in column 1.
  uint64_t first = lim;
  for (uint32_t j = 0; j < count; j++) {
    const int64_t *c = v + (uint64_t)j * n;
    for (uint64_t i = 0; i < first; i++) {
      int64_t x;
      // The caller's storage is a double vector, so the bits are copied out rather than read
      // through an int64_t lvalue, which C++ aliasing rules forbid.
      std::memcpy(&x, c + i, 8);
      if (x == INT64_MIN) {
        first = i;
        break;
      }
    }
  }
  return first;
}

static SEXP dk_unpack_strings(const uint8_t *rec, uint64_t n, uint64_t stride,
                              const dk_field *f, int enc, const char **fail,
                              uint64_t *idx) {
  SEXP col = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n));
  cetype_t mark = enc == 1 ? CE_LATIN1 : enc == 2 ? CE_BYTES : CE_UTF8;
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    const uint8_t *p = rec + pos;
    // Text ends at the first NUL or fills the field: with size 8, "abc" padded by NULs gives
    // length 3, and eight letters without a NUL give 8.
    const void *z = std::memchr(p, 0, f->size);
    uint64_t len = z ? (uint64_t)((const uint8_t *)z - p) : f->size;
    // Only encoding 0 is validated. Encoding 3 gets the same UTF-8 mark below without a check.
    if (enc == 0 && !dk_utf8_valid(p, len)) {
      UNPROTECT(1);
      *fail = "DOKAV_ERR_ENCODING";
      *idx = i;
      return R_NilValue;
    }
    SET_STRING_ELT(col, (R_xlen_t)i,
                   Rf_mkCharLenCE((const char *)p, (int)len, mark));
  }
  UNPROTECT(1);
  return col;
}

static SEXP dk_unpack_rawlist(const uint8_t *rec, uint64_t n, uint64_t stride,
                              const dk_field *f) {
  // Each record's bytes are copied whole, NULs included, so this path has no failure to report.
  SEXP col = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    SEXP r = dk_new_slot(col, (R_xlen_t)i, RAWSXP, (R_xlen_t)f->size);
    std::memcpy(RAW(r), rec + pos, f->size);
  }
  UNPROTECT(1);
  return col;
}

// One field's column by the column rules. On failure returns R_NilValue
// with the status name and record index in *fail and *idx.
static SEXP dk_unpack_column(const uint8_t *rec, uint64_t n, uint64_t stride,
                             const dk_field *f, int mode64, int na_ok, int enc,
                             const char **fail, uint64_t *idx) {
  uint32_t t = f->type;
  // These two types give list and character columns with one element per record; the numeric code
  // below does not apply to them.
  if (t == DK_BYTES) return dk_unpack_rawlist(rec, n, stride, f);
  if (t == DK_STR) return dk_unpack_strings(rec, n, stride, f, enc, fail, idx);

  SEXPTYPE st;
  // The R type must hold the field's whole range: DK_U16 fits an R integer, but DK_U32 reaches
  // 4294967295, above the integer maximum of 2147483647, and goes to double.
  switch (t) {
    case DK_U8: case DK_I8: case DK_U16: case DK_I16: case DK_I32:
      st = INTSXP;
      break;
    case DK_BOOL:
      st = LGLSXP;
      break;
    case DK_U32: case DK_F16: case DK_BF16: case DK_F32: case DK_F64:
    case DK_U64: case DK_I64: case DK_U128: case DK_I128:
      st = REALSXP;
      break;
    case DK_C64: case DK_C128:
      st = CPLXSXP;
      break;
    default:
      *fail = "DK_ERR_INVALID";
      *idx = 0;
      return R_NilValue;
  }
  // A repeated field becomes a matrix of n rows and count columns. Its dimensions are int, which
  // is why the caller refuses larger record counts for such fields.
  SEXP col = PROTECT(f->count > 1
                         ? Rf_allocMatrix(st, (int)n, (int)f->count)
                         : Rf_allocVector(st, (R_xlen_t)n));
  dk_status s;
  uint64_t bad = 0;
  if (st == INTSXP || st == LGLSXP) {
    s = dk_unpack_i32(rec, n, stride, f,
                      st == INTSXP ? INTEGER(col) : LOGICAL(col), na_ok, &bad);
  } else if (st == CPLXSXP) {
    s = dk_unpack_cplx(rec, n, stride, f, (double *)COMPLEX(col));
  } else if (t == DK_U64 || t == DK_I64 || t == DK_U128 || t == DK_I128) {
    // In this mode the 8-byte cells of the double vector carry int64_t bits, not double values.
    if (mode64) {
      int64_t *v = (int64_t *)REAL(col);
      s = dk_unpack_i64(rec, n, stride, f, v, &bad);
      if (!na_ok) {
        // After a misfit only the records before it are written in every
        // column; a collision among them is the smaller failure.
        uint64_t lim = s == DK_ERR_RANGE ? bad : n;
        // With n = 100 and a misfit at record 10, lim is 10: an NA pattern at record 4 makes bad
        // 4, and without one the misfit at 10 stands.
        uint64_t c = dk_i64_na_first(v, n, f->count, lim);
        if (c < lim) {
          s = DK_ERR_RANGE;
          bad = c;
        }
      }
    } else {
      s = dk_unpack_f64x(rec, n, stride, f, REAL(col), &bad);
    }
  } else {
    s = dk_unpack_f64(rec, n, stride, f, REAL(col));
  }
  // Nothing allocates between here and the return, and the caller stores the column at once.
  UNPROTECT(1);
  if (s != DK_OK) {
    *fail = s == DK_ERR_RANGE ? "DK_ERR_RANGE" : "DK_ERR_INVALID";
    *idx = s == DK_ERR_RANGE ? bad : 0;
    return R_NilValue;
  }
  return col;
}

extern "C" SEXP dokav_unpack(SEXP bytes, SEXP spec, SEXP align, SEXP offset,
                             SEXP n, SEXP stride, SEXP int64, SEXP na_ok,
                             SEXP encoding) {
  int mode64 = Rf_asInteger(int64) == 1;
  // Comparing with TRUE makes an NA flag count as false.
  int keep_na = Rf_asLogical(na_ok) == TRUE;
  int enc = Rf_asInteger(encoding);
  if (TYPEOF(bytes) != RAWSXP) return dokav_int_status(DK_ERR_INVALID, -1);

  dk_layout lay;
  uint64_t epos = 0;
  dk_status st = dokav_int_parse(spec, 0, Rf_asLogical(align) == TRUE, 0,
                                 &lay, &epos, 0);
  if (st != DK_OK) return dk_layout_failure(st, epos);
  uint64_t len = (uint64_t)XLENGTH(bytes), rs = lay.record_size;

  uint64_t off, step, cnt;
  if (dokav_int_size(offset, &off) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  // Non-finite counts and strides are refused: -Inf is no "as many as fit".
  double sd = Rf_asReal(stride);
  if (!R_FINITE(sd)) return dokav_int_status(DK_ERR_INVALID, -1);
  // A negative stride means records lie back to back. A given stride may exceed the record size,
  // leaving gaps, but not fall below it.
  if (sd < 0) {
    step = rs;
  } else if (dokav_int_size(stride, &step) != DK_OK || step < rs) {
    return dokav_int_status(DK_ERR_INVALID, -1);
  }
  // Must come before len - off below, which is unsigned and would wrap to a huge count of
  // available bytes.
  if (len < off) return dokav_int_status(DK_ERR_EOF, -1);

  double nd = Rf_asReal(n);
  if (!R_FINITE(nd)) return dokav_int_status(DK_ERR_INVALID, -1);
  if (nd < 0) {
    // step >= rs >= 1, so the division is safe.
    uint64_t avail = len - off;
    // The last record needs only its own rs bytes, not a full step: avail 9, rs 4 and step 5 give
    // (9 - 4) / 5 + 1 = 2 records, at 0 and 5.
    cnt = avail < rs ? 0 : (avail - rs) / step + 1;
  } else {
    if (dokav_int_size(n, &cnt) != DK_OK)
      return dokav_int_status(DK_ERR_INVALID, -1);
    // The bytes needed are off + (cnt - 1) * step + rs: off 2, cnt 3, step 5 and rs 4 need 16. A
    // sum that overflows is reported as running past the end, and a count of 0 needs nothing.
    uint64_t need = 0;
    bool fits = true;
    if (cnt == 1) {
      fits = dk_size_add(off, rs, &need);
    } else if (cnt >= 2) {
      fits = dk_size_mul(cnt - 1, step, &need) && dk_size_add(need, rs, &need) &&
             dk_size_add(need, off, &need);
    }
    if (!fits || need > len) return dokav_int_status(DK_ERR_EOF, -1);
  }
  if (cnt > DK_MAX_RECORDS) return dokav_int_status(DK_ERR_MEMORY, -1);

  const uint8_t *rec = len ? RAW(bytes) + off : nullptr;
  R_xlen_t ncol = 0;
  // Padding gets neither column nor name, so the list is sized by a first pass over the fields.
  for (uint32_t k = 0; k < lay.nfields; k++)
    if (lay.fields[k].type != DK_PAD) ncol++;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, ncol));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, ncol));
  Rf_setAttrib(out, R_NamesSymbol, names);

  R_xlen_t j = 0;
  for (uint32_t k = 0; k < lay.nfields; k++) {
    const dk_field *f = &lay.fields[k];
    if (f->type == DK_PAD) continue;
    if (f->count > 1 && cnt > 2147483647u) {
      UNPROTECT(2);
      return dokav_int_status(DK_ERR_MEMORY, -1);
    }
    if (k != 0) R_CheckUserInterrupt();
    SET_STRING_ELT(names, j,
                   f->name ? Rf_mkCharLenCE(f->name, (int)f->name_len, CE_UTF8)
                           : NA_STRING);
    const char *fail = nullptr;
    uint64_t idx = 0;
    SEXP col = dk_unpack_column(rec, cnt, step, f, mode64, keep_na, enc, &fail,
                                &idx);
    // The fail pointer decides, not the returned column. The index reported is k, which counts
    // padding: a field after one pad is 1 although its column is 0.
    if (fail) {
      UNPROTECT(2);
      return dokav_int_failure(fail, (int64_t)idx, (int32_t)k);
    }
    SET_VECTOR_ELT(out, j, col);
    j++;
  }
  UNPROTECT(2);
  return out;
}
