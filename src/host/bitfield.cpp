/*
 * Bridges R vectors to the core bit-field routines, in both directions. Each entry point checks
 * types, lengths and bit ranges first, since the helpers and core calls read the vectors' memory
 * directly. Extraction then makes one core call for the whole vector. Assembly puts its parts one
 * after another into a shared 64-bit word and NA byte per element, and converts those words to the
 * wanted result type at the end. A refusal comes back as a status or failure value in place of the
 * vector, with the offending index where there is one.
 */
#include <cstring>

#include <cmath>
#include <cstdio>

#include "core/bitfield.h"
#include "host/fail.h"
#include "host/host.h"
#include "host/routines.h"

// NA_INTEGER is stored as the smallest int, so a plain cast would put -2147483648 into a message
// where NA belongs. Anything but an integer vector is read as doubles, so the type must be checked
// before.
static double dk_num_of(SEXP v, R_xlen_t i) {
  if (TYPEOF(v) == INTSXP)
    return INTEGER(v)[i] == NA_INTEGER ? NA_REAL : (double)INTEGER(v)[i];
  return REAL(v)[i];
}

// A range checked against its container; false when it does not fit.
static bool dk_bitrange_of(SEXP bits, SEXP shift, SEXP width, R_xlen_t i,
                           unsigned max_width, dk_bitrange *r) {
  // One container size serves all ranges, while shift and width are read at i. Both must already
  // be known to be integer vectors.
  int b = Rf_asInteger(bits);
  if (i >= XLENGTH(shift) || i >= XLENGTH(width)) return false;
  int s = INTEGER(shift)[i], w = INTEGER(width)[i];
  if (b == NA_INTEGER || s == NA_INTEGER || w == NA_INTEGER) return false;
  // Comparing with b - w avoids the overflow s + w could have. With b = 16 and w = 5, shift 11
  // passes and 12 fails; a width above b makes the right side negative, so every shift fails.
  if (b < 1 || b > 64 || w < 1 || (unsigned)w > max_width || s < 0 ||
      s > b - w)
    return false;
  r->bits = (unsigned)b;
  r->shift = (unsigned)s;
  r->width = (unsigned)w;
  return true;
}

// Element i of an integer, double or integer64 (w64) vector as a message
// writes it, into text[32].
static void dk_bitfield_text(SEXP x, bool w64, uint64_t i, char *text) {
  if (w64) {
    int64_t v;
    // The double's storage holds integer64 bits, so they are copied, not converted. The smallest
    // value is integer64's NA.
    std::memcpy(&v, REAL(x) + i, 8);
    if (v == INT64_MIN) std::snprintf(text, 32, "NA");
    else std::snprintf(text, 32, "%lld", (long long)v);
  } else {
    dk_fmt_num(dk_num_of(x, (R_xlen_t)i), text, 32);
  }
}

// x: integer, double, or the doubles of an integer64 vector (is64 TRUE).
extern "C" SEXP dokav_bitfield_get(SEXP x, SEXP is64, SEXP bits, SEXP shift,
                                   SEXP width) {
  if (TYPEOF(shift) != INTSXP || TYPEOF(width) != INTSXP)
    return dokav_int_status(DK_ERR_INVALID, -1);
  dk_bitrange r;
  // At most 31 bits keeps an unsigned field within 2147483647, the largest R integer.
  if (!dk_bitrange_of(bits, shift, width, 0, 31, &r))
    return dokav_int_status(DK_ERR_INVALID, -1);
  int t = TYPEOF(x);
  bool w64 = Rf_asLogical(is64) == TRUE;
  if (t != INTSXP && t != REALSXP) return dokav_int_status(DK_ERR_INVALID, -1);
  if (w64 && t != REALSXP) return dokav_int_status(DK_ERR_INVALID, -1);

  uint64_t n = (uint64_t)XLENGTH(x), bad = 0;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)n));
  dk_status st;
  if (t == INTSXP)
    st = dk_bitfield_get_i32(INTEGER(x), n, &r, INTEGER(out), &bad);
  else if (w64)
    st = dk_bitfield_get_i64((const int64_t *)REAL(x), n, &r, INTEGER(out),
                             &bad);
  else
    st = dk_bitfield_get_f64(REAL(x), n, &r, INTEGER(out), &bad);
  // Nothing allocates between here and the return of a good result, and the failure paths drop the
  // vector.
  UNPROTECT(1);
  if (st == DK_ERR_RANGE) {
    // a double that is no whole number within 2^53 has no bits to take
    char text[32];
    dk_bitfield_text(x, w64, bad, text);
    // Integer and integer64 input leaves d at 0, so it can only get the "fit" reason. The negated
    // comparison also catches NaN: 2.5, NaN and Inf are reported as not whole, 70000 in 16 bits as
    // not fitting.
    double d = t == REALSXP && !w64 ? REAL(x)[bad] : 0;
    dk_fail f = dk_fail_init(DK_ERR_RANGE, !(std::fabs(d) <= 9007199254740992.0) ||
                                                   d != std::trunc(d)
                                               ? "bitfield_whole"
                                               : "bitfield_fit");
    f.index = (int64_t)bad;
    f.text = text;
    f.max = (double)r.bits;
    return dk_fail_value(&f, nullptr);
  }
  if (st != DK_OK) return dokav_int_status((uint32_t)st, (int64_t)bad);
  return out;
}

// parts: a list of integer or double vectors of length n (the doubles of
// integer64 where is64[j]); part j goes to shift[j] .. shift[j] + width[j]
// - 1. out: 0 integer, 1 double, 2 integer64. A part out of range fails
// with its index and the part number as "field".
extern "C" SEXP dokav_bitfield_make(SEXP parts, SEXP is64, SEXP bits,
                                    SEXP shift, SEXP width, SEXP is_signed,
                                    SEXP out_kind, SEXP n) {
  uint64_t cnt;
  if (TYPEOF(parts) != VECSXP || TYPEOF(is64) != LGLSXP ||
      TYPEOF(shift) != INTSXP || TYPEOF(width) != INTSXP ||
      dokav_int_size(n, &cnt) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  R_xlen_t np = XLENGTH(parts);
  if (XLENGTH(is64) != np || XLENGTH(shift) != np || XLENGTH(width) != np)
    return dokav_int_status(DK_ERR_INVALID, -1);
  int kind = Rf_asInteger(out_kind), sgn = Rf_asLogical(is_signed) == TRUE;
  int nbits = Rf_asInteger(bits);
  // Checked here as well as per part, because an empty list of parts never reaches the range
  // check.
  if (kind < 0 || kind > 2 || nbits == NA_INTEGER || nbits < 1 || nbits > 64)
    return dokav_int_status(DK_ERR_INVALID, -1);
  dk_bitrange r;
  // Every part is checked before any is combined, so the second loop can rebuild each range
  // without testing the result.
  for (R_xlen_t j = 0; j < np; j++) {
    SEXP p = VECTOR_ELT(parts, j);
    int t = TYPEOF(p);
    if (!dk_bitrange_of(bits, shift, width, j, 31, &r) ||
        (t != INTSXP && t != REALSXP) || (uint64_t)XLENGTH(p) != cnt ||
        (LOGICAL(is64)[j] == TRUE && t != REALSXP))
      return dokav_int_status(DK_ERR_INVALID, -1);
  }

  // R reclaims this memory when the call ends, even through an error. It does not arrive cleared,
  // hence the zeroing before parts accumulate in it.
  uint64_t *acc = (uint64_t *)R_alloc(cnt ? cnt : 1, sizeof(uint64_t));
  uint8_t *na = (uint8_t *)R_alloc(cnt ? cnt : 1, 1);
  if (cnt) {
    std::memset(acc, 0, cnt * sizeof(uint64_t));
    std::memset(na, 0, cnt);
  }
  uint64_t bad = 0;
  for (R_xlen_t j = 0; j < np; j++) {
    SEXP p = VECTOR_ELT(parts, j);
    dk_bitrange_of(bits, shift, width, j, 31, &r);
    dk_status st;
    if (TYPEOF(p) == INTSXP)
      st = dk_bitfield_put_i32(INTEGER(p), cnt, &r, acc, na, &bad);
    else if (LOGICAL(is64)[j] == TRUE)
      st = dk_bitfield_put_i64((const int64_t *)REAL(p), cnt, &r, acc, na,
                               &bad);
    else
      st = dk_bitfield_put_f64(REAL(p), cnt, &r, acc, na, &bad);
    // The first failing part ends the call, and the partly filled words are simply abandoned.
    if (st != DK_OK) {
      // the part by its name when the list has one, else its number
      char text[32];
      dk_bitfield_text(p, LOGICAL(is64)[j] == TRUE, bad, text);
      SEXP nm = Rf_getAttrib(parts, R_NamesSymbol);
      SEXP name = nm == R_NilValue ? NA_STRING : STRING_ELT(nm, j);
      dk_fail f = dk_fail_init(DK_ERR_RANGE, "bitfield_part");
      f.index = (int64_t)bad;
      f.field = j;
      // An NA or empty name leaves only the zero-based part number to identify the part.
      if (name != NA_STRING && LENGTH(name)) {
        f.field_name = CHAR(name);
        f.field_name_len = (size_t)LENGTH(name);
      }
      f.text = text;
      f.max = (double)r.width;
      return dk_fail_value(&f, nullptr);
    }
  }

  unsigned b = (unsigned)nbits;
  // R has no 64-bit integer vector, so kind 2 uses the 8-byte slots of a double vector. No class
  // is set on it here.
  SEXP out = PROTECT(Rf_allocVector(kind == 0 ? INTSXP : REALSXP,
                                    (R_xlen_t)cnt));
  dk_status st;
  if (kind == 0)
    st = dk_bitfield_out_i32(acc, na, cnt, b, sgn, INTEGER(out), &bad);
  else if (kind == 1)
    st = dk_bitfield_out_f64(acc, na, cnt, b, sgn, REAL(out), &bad);
  else
    st = dk_bitfield_out_i64(acc, na, cnt, b, sgn, (int64_t *)REAL(out), &bad);
  UNPROTECT(1);
  if (st == DK_ERR_RANGE) {
    // the value the parts make does not fit the result's type
    static const char *const why[] = {"bitfield_out_int", "bitfield_out_double",
                                      "bitfield_out_int64", "bitfield_out_int64_signed"};
    // Kind picks the reason directly; only signed integer64 differs, taking entry 3 instead of 2.
    dk_fail f = dk_fail_init(DK_ERR_RANGE, why[kind == 2 && sgn ? 3 : kind]);
    f.index = (int64_t)bad;
    return dk_fail_value(&f, nullptr);
  }
  if (st != DK_OK) return dokav_int_status((uint32_t)st, (int64_t)bad);
  return out;
}
