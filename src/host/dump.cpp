#include <cmath>

#include "core/dump.h"
#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_hexdump(SEXP bytes, SEXP offset, SEXP length,
                              SEXP width) {
  uint64_t off, w;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK ||
      dokav_int_size(width, &w) != DK_OK || w < 1 || w > 256)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(bytes);
  if (off > n) return dokav_int_status(DK_ERR_EOF, -1);
  double len = Rf_asReal(length);
  uint64_t count = n - off;
  // A negative length means up to the end, and one past the end is cut to the bytes left.
  if (!(len < 0)) {
    // NaN (NA) fails both tests and is refused
    if (!(len <= 9007199254740992.0) || len != std::floor(len))
      return dokav_int_status(DK_ERR_INVALID, -1);
    if ((uint64_t)len < count) count = (uint64_t)len;
  }
  // one address width for the whole dump, set by its end
  unsigned digits = off + count >= UINT64_C(4294967296) ? 16 : 8;
  // Rounds up: 33 bytes at width 16 make 3 lines, and the last holds 1 byte. No bytes make no
  // lines.
  uint64_t lines = count / w + (count % w != 0);
  char *line = R_alloc(4 * w + digits + 5, 1);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)lines));
  const uint8_t *p = RAW(bytes) + off;
  for (uint64_t i = 0; i < lines; i++) {
    uint64_t at = i * w;
    unsigned m = (unsigned)(count - at < w ? count - at : w);
    size_t len_line = dk_dump_line(line, off + at, digits, p + at, m, (unsigned)w);
    SET_STRING_ELT(out, (R_xlen_t)i, Rf_mkCharLenCE(line, (int)len_line, CE_UTF8));
  }
  UNPROTECT(1);
  return out;
}

// Interrupts are checked at positions whose low 26 bits are all ones: after
// comparing such a position in the counting pass, before comparing it in the
// storing pass. Nothing but the protected results exists then.
static const uint64_t DK_DIFF_MASK = (UINT64_C(1) << 26) - 1;

extern "C" SEXP dokav_diff(SEXP a, SEXP b, SEXP max) {
  uint64_t limit;
  if (TYPEOF(a) != RAWSXP || TYPEOF(b) != RAWSXP ||
      dokav_int_size(max, &limit) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t na = (uint64_t)XLENGTH(a), nb = (uint64_t)XLENGTH(b);
  uint64_t common = na < nb ? na : nb;
  // Bytes past the shorter vector are not compared, so there can't be more than `common`
  // differences.
  if (limit > common) limit = common;
  const uint8_t *pa = RAW(a), *pb = RAW(b);

  uint64_t k = 0;
  for (uint64_t i = 0; i < common && k < limit;) {
    // Pieces end at multiples of 2^26, so from i = 0 the last position compared is 67108863, whose
    // low 26 bits are all ones.
    uint64_t end = (i | DK_DIFF_MASK) + 1;
    if (end > common) end = common;
    uint64_t stop;
    k += dk_diff_scan(pa + i, pb + i, end - i, limit - k, 0, nullptr, nullptr,
                      nullptr, &stop);
    if (((i + stop - 1) & DK_DIFF_MASK) == DK_DIFF_MASK) R_CheckUserInterrupt();
    i = end;
  }

  static const char *names[] = {"offset", "a", "b", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP pos = dk_new_slot(out, 0, REALSXP, (R_xlen_t)k);
  SEXP va = dk_new_slot(out, 1, RAWSXP, (R_xlen_t)k);
  SEXP vb = dk_new_slot(out, 2, RAWSXP, (R_xlen_t)k);

  uint64_t got = 0;
  // Reaching k is the only exit, so both passes must compare the same bytes.
  for (uint64_t i = 0; got < k;) {
    uint64_t end;
    // From i = 0 the first piece stops before position 67108863. The next starts there, after the
    // check, and stops before 134217727, again one short of a multiple of 2^26.
    if ((i & DK_DIFF_MASK) == DK_DIFF_MASK) {
      R_CheckUserInterrupt();
      end = i + DK_DIFF_MASK + 1;
    } else {
      end = i | DK_DIFF_MASK;
    }
    if (end > common) end = common;
    uint64_t stop;
    got += dk_diff_scan(pa + i, pb + i, end - i, k - got, i, REAL(pos) + got,
                        RAW(va) + got, RAW(vb) + got, &stop);
    i = end;
  }
  UNPROTECT(1);
  return out;
}

// Every element's shortest round-trip text; NA, NaN and the infinities as
// R prints them. One string per element, made once.
extern "C" SEXP dokav_format_doubles(SEXP x) {
  if (TYPEOF(x) != REALSXP) return dokav_int_status(DK_ERR_INVALID, -1);
  R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  const double *v = REAL(x);
  char text[32];
  for (R_xlen_t i = 0; i < n; i++) {
    if ((i & 0xfffff) == 0xfffff) R_CheckUserInterrupt();
    double d = v[i];
    const char *s = text;
    size_t len;
    if (ISNA(d)) s = "NA", len = 2;
    else if (ISNAN(d)) s = "NaN", len = 3;
    else if (std::isinf(d)) s = d > 0 ? "Inf" : "-Inf", len = d > 0 ? 3 : 4;
    else len = dk_shortest_double(text, d);
    SET_STRING_ELT(out, i, Rf_mkCharLenCE(s, (int)len, CE_NATIVE));
  }
  UNPROTECT(1);
  return out;
}

// ---- one field of a layout at given byte positions --------------------

#include <cstring>

#include "host/args.h"
#include "host/chunk.h"
#include "host/layout_plan.h"

// The values of field `field` (1-based) of `layout` whose bytes start at
// each position of `at`, decoded by dk_unpack()'s rules with NAs allowed:
// a vector, or a matrix with a row per position for a field with a count.
// The field's bytes are gathered first, so the decode reads only them:
// the rest of a record may be cut off or hold what does not decode. A
// failure counts its index among the positions.
extern "C" SEXP dokav_field_at(SEXP x, SEXP layout, SEXP field, SEXP at, SEXP encoding) {
  if (TYPEOF(x) != RAWSXP) return dk_arg_refuse("x", "raw");
  if (TYPEOF(at) != REALSXP) return dk_arg_refuse("at", "positions");
  dk_plan *p = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, 0, &p));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  int k = Rf_asInteger(field);
  if (k == NA_INTEGER || k < 1 || (uint32_t)k > p->lay.nfields ||
      dk_type_column(p->lay.fields[k - 1].type) == DK_COL_NONE) {
    UNPROTECT(1);
    return dk_arg_refuse("field", "field");
  }
  dk_field f = p->lay.fields[k - 1];
  uint64_t len = (uint64_t)XLENGTH(x), n = (uint64_t)XLENGTH(at), size = f.size;
  uint8_t *rec = (uint8_t *)R_alloc(n * size ? n * size : 1, 1);
  const double *pos = REAL(at);
  for (uint64_t i = 0; i < n; i++) {
    double d = pos[i];
    if (!(d >= 0) || d != std::floor(d) || size > len || d > (double)(len - size)) {
      UNPROTECT(1);
      return dokav_int_status(DK_ERR_EOF, (int64_t)i);
    }
    std::memcpy(rec + i * size, RAW(x) + (uint64_t)d, size);
  }
  dk_decode_opts o;
  SEXP yes = PROTECT(Rf_ScalarLogical(1)), no = PROTECT(Rf_ScalarLogical(0));
  SEXP dbl = PROTECT(Rf_mkString("double")), as = PROTECT(Rf_mkString("list"));
  SEXP refused = dk_decode_args(dbl, yes, encoding, as, no, &o);
  UNPROTECT(4);
  if (refused) {
    UNPROTECT(1);
    return refused;
  }
  o.plain = 1;
  f.offset = 0;
  uint32_t col = 0;
  dk_plan view = *p;
  view.lay.fields = &f;
  view.lay.nfields = 1;
  view.lay.record_size = (uint32_t)size;
  view.ncols = 1;
  view.col_field = &col;
  view.covers = 1;
  view.repeated = -1;
  SEXP out = PROTECT(dk_records_decode(R_NilValue, &view, rec, n, size, &o, R_NilValue,
                                       nullptr));
  SEXP res = dk_is_failure(out) ? out : VECTOR_ELT(out, 0);
  UNPROTECT(2);
  return res;
}
