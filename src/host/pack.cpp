/*
 * Turns R vectors into fixed-size binary records described by a layout string, either as a new raw
 * vector or appended to a growable buffer. Both entry points parse the layout, check the input's
 * shape and size, then let a kernel chosen by the R type write each field at a fixed stride.
 * dokav_pack fills the records column by column, so one field is written across all records before
 * the next. dokav_builder_put_typed takes a single-field layout and works in chunks, moving the
 * buffer's length only at the end. Failures come back as status values naming the element at fault
 * where one is known.
 */
#include <cstring>

#include "core/buf_put.h"
#include "host/record.h"
#include "host/handle.h"
#include "host/routines.h"

// String column: one string per record, NUL-padded to the field size.
// Returns null on success, else the status name with *idx the record.
static const char *dk_pack_strings(SEXP col, uint64_t n, uint8_t *rec,
                                   uint64_t stride, const dk_field *f,
                                   uint64_t *idx) {
  const void *vmax = vmaxget();
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride) {
    SEXP s = STRING_ELT(col, (R_xlen_t)i);
    const char *fail = nullptr;
    // NA is refused here whatever keep_na says, since the flag is not passed to this function.
    if (s == NA_STRING) {
      fail = "DK_ERR_NA";
    } else {
      uint64_t len;
      int32_t invalid;
      const char *p = dk_str_utf8(s, &len, &invalid);
      if (invalid) {
        fail = "DOKAV_ERR_ENCODING";
      } else if (len > f->size) {
        // The limit counts UTF-8 bytes, not characters, and nothing is truncated. A string of
        // exactly f->size bytes fits and gets no terminator.
        fail = "DK_ERR_RANGE";
      } else {
        std::memcpy(rec + pos, p, len);
        // Clears the rest of the field: "abc" in an 8-byte field copies 3 bytes and zeroes 5.
        std::memset(rec + pos + len, 0, f->size - len);
      }
    }
    // Translations live in transient memory: drop each one at once.
    vmaxset(vmax);
    if (fail) {
      *idx = i;
      return fail;
    }
  }
  return nullptr;
}

// Each non-pad field takes the next element of values, and the same position in int64 says whether
// a double column really holds 64-bit integers.
extern "C" SEXP dokav_pack(SEXP spec, SEXP align, SEXP values, SEXP int64,
                           SEXP n, SEXP na_ok) {
  int keep_na = Rf_asLogical(na_ok) == TRUE;
  int al = Rf_asLogical(align) == TRUE;
  dk_layout lay;
  uint64_t epos = 0;
  dk_status st = dokav_int_parse(spec, 0, al, 0, &lay, &epos, 0);
  if (st != DK_OK) return dk_layout_failure(st, epos);

  uint64_t cnt;
  if (TYPEOF(values) != VECSXP || TYPEOF(int64) != LGLSXP ||
      XLENGTH(values) != XLENGTH(int64) || dokav_int_size(n, &cnt) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t rs = lay.record_size, total;
  // Tested before allocating, so a product that overflows never becomes a too small vector.
  if (!dk_size_mul(cnt, rs, &total) || total > DK_MAX_RECORDS)
    return dokav_int_status(DK_ERR_MEMORY, -1);

  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  // With zero bytes to write rec stays null, but the loop below still checks the column lengths.
  uint8_t *rec = total ? RAW(out) : nullptr;
  // Pad fields and alignment gaps must read as zero; skip the clearing
  // when the fields cover every byte.
  uint64_t covered = 0;
  // Fields of 4 and 8 bytes in a 16-byte record cover 12, so the output is cleared first.
  for (uint32_t k = 0; k < lay.nfields; k++)
    if (lay.fields[k].type != DK_PAD) covered += lay.fields[k].size;
  if (total && covered != rs) std::memset(rec, 0, total);

  uint64_t ncols = (uint64_t)XLENGTH(values), d = 0;
  // k counts layout fields and d counts data columns; they drift apart at padding. With a pad
  // first, field 1 reads values[0], and a failure reports k.
  for (uint32_t k = 0; k < lay.nfields; k++) {
    const dk_field *f = &lay.fields[k];
    if (f->type == DK_PAD) continue;
    if (d >= ncols) {
      UNPROTECT(1);
      return dokav_int_status(DK_ERR_INVALID, -1);
    }
    if (d != 0) R_CheckUserInterrupt();
    SEXP col = VECTOR_ELT(values, (R_xlen_t)d);
    int flag = LOGICAL(int64)[d] == TRUE;
    d++;

    bool bytes_like = f->type == DK_BYTES || f->type == DK_STR;
    // Three records of a field with count 2 need 6 elements, but bytes and strings take one
    // element per record.
    uint64_t want = bytes_like ? cnt : cnt * f->count;  // <= total
    const char *fail = nullptr;
    uint64_t idx = 0;
    // Rf_xlength, unlike XLENGTH, takes NULL and non-vectors without raising.
    if ((uint64_t)Rf_xlength(col) != want) {
      fail = "DK_ERR_INVALID";
    } else {
      dk_status ks = DK_OK;
      switch (TYPEOF(col)) {
        case LGLSXP:
        case INTSXP:
          ks = dk_pack_i32(rec, cnt, rs, f, INTEGER(col), keep_na, &idx);
          break;
        case REALSXP:
          ks = flag ? dk_pack_i64(rec, cnt, rs, f, (const int64_t *)REAL(col),
                                  keep_na, &idx)
                    : dk_pack_f64(rec, cnt, rs, f, REAL(col), keep_na, &idx);
          break;
        case CPLXSXP:
          ks = dk_pack_cplx(rec, cnt, rs, f, (const double *)COMPLEX(col));
          break;
        case STRSXP:
          if (f->type == DK_STR)
            fail = dk_pack_strings(col, cnt, rec, rs, f, &idx);
          else
            fail = "DK_ERR_INVALID";
          break;
        case VECSXP:
          if (f->type == DK_BYTES) {
            fail = dk_rawlist_check(col, cnt, f, &idx);
            if (!fail) dk_rawlist_copy(col, 0, cnt, rec, rs, f);
          } else {
            fail = "DK_ERR_INVALID";
          }
          break;
        default:
          fail = "DK_ERR_INVALID";
      }
      // Kernels set idx only with DK_ERR_RANGE and DK_ERR_NA; else it stays 0.
      if (ks != DK_OK) fail = dk_kernel_failure_name(ks);
    }
    if (fail) {
      UNPROTECT(1);
      return dokav_int_failure(fail, (int64_t)idx, (int32_t)k);
    }
  }
  UNPROTECT(1);
  return out;
}

// Each value becomes one record of w bytes, so the layout must hold exactly one non-pad field,
// with count 1 unless it is bytes or a string.
extern "C" SEXP dokav_builder_put_typed(SEXP buf, SEXP spec, SEXP values,
                                        SEXP int64) {
  dk_buf *b = dk_buf_from_handle(buf);
  if (!b) return dokav_int_status(DK_ERR_INVALID, -1);
  dk_layout lay;
  uint64_t epos = 0;
  dk_status st = dokav_int_parse(spec, 0, 0, 0, &lay, &epos, 0);
  if (st != DK_OK) return dk_layout_failure(DK_ERR_INVALID, epos);
  const dk_field *f = &lay.fields[0];
  bool bytes_like = f->type == DK_BYTES || f->type == DK_STR;
  if (lay.nfields != 1 || f->type == DK_PAD || (!bytes_like && f->count != 1))
    return dokav_int_status(DK_ERR_INVALID, -1);
  int flag = Rf_asLogical(int64) == TRUE;

  uint64_t m = (uint64_t)Rf_xlength(values), w = lay.record_size;
  SEXPTYPE vt = TYPEOF(values);
  if (vt == VECSXP) {
    if (f->type != DK_BYTES) return dokav_int_failure("DK_ERR_INVALID", 0, 0);
    uint64_t idx = 0;
    // The whole list is checked before the buffer is touched, which is why the copy in the loop
    // returns no status.
    const char *fail = dk_rawlist_check(values, m, f, &idx);
    if (fail) return dokav_int_failure(fail, (int64_t)idx, 0);
  }
  if (m == 0) return R_NilValue;

  uint64_t total;
  if (!dk_size_mul(m, w, &total)) return dokav_int_status(DK_ERR_MEMORY, -1);
  st = dk_buf_reserve(b, total);
  if (st != DK_OK) return dokav_int_status((uint32_t)st, -1);

  // The length advances only after the last chunk, so a failure or an
  // interrupt between chunks leaves the buffer's content as it was.
  uint64_t per = DK_COPY_CHUNK / w;
  // A record wider than the chunk gives 0, and the loop would then never advance.
  if (per == 0) per = 1;
  uint64_t len0 = b->len;
  for (uint64_t q = 0; q < m; q += per) {
    if (q != 0) {
      R_CheckUserInterrupt();
      if (!dk_buf_unchanged(buf, b, len0, total))
        return dokav_int_status(DK_ERR_INVALID, -1);
    }
    // The last chunk may be short: 10 values at 4 per chunk go as 4, 4 and 2.
    uint64_t k = m - q < per ? m - q : per;
    // Re-read the buffer each chunk: an interrupt check can run R code.
    uint8_t *dst = b->data + b->len + q * w;
    uint64_t bad = 0;
    dk_status ks = DK_OK;
    switch (vt) {
      case LGLSXP:
      case INTSXP:
        ks = dk_pack_i32(dst, k, w, f, INTEGER(values) + q, 0, &bad);
        break;
      case REALSXP:
        ks = flag ? dk_pack_i64(dst, k, w, f,
                                (const int64_t *)REAL(values) + q, 0, &bad)
                  : dk_pack_f64(dst, k, w, f, REAL(values) + q, 0, &bad);
        break;
      case CPLXSXP:
        ks = dk_pack_cplx(dst, k, w, f, (const double *)(COMPLEX(values) + q));
        break;
      case VECSXP:
        dk_rawlist_copy(values, q, k, dst, w, f);
        break;
      default:
        // vt does not change between chunks, so a type without a case, character vectors included,
        // stops in the first one.
        return dokav_int_failure("DK_ERR_INVALID", (int64_t)q, 0);
    }
    if (ks != DK_OK)
      return dokav_int_failure(dk_kernel_failure_name(ks), (int64_t)(q + bad),
                               0);
  }
  b->len += total;
  return R_NilValue;
}
