/*
 * These routines let R call the bitmap, bit packing and validity kernels directly and see their
 * raw results. Each one checks its arguments first, since a failed check leaves through Rf_error
 * and the kernels are handed bare pointers and bit offsets. It then protects one named result list
 * and hangs the other vectors on it, so a single UNPROTECT balances every path. Kernels that write
 * in place are given a copy of the caller's vector or a newly allocated mask, so R's arguments
 * stay unchanged.
 */
#include <cstring>

#include "core/bits.h"
#include "host/host.h"
#include "host/routines.h"

// Offsets and counts arrive as doubles and are truncated; NaN, negative and
// values of 2^64 or more have no unsigned form and are refused.
static uint64_t dk_probe_bitpos(SEXP x, const char *msg) {
  // The test is written as a negated range so that NaN, which fails both comparisons, is refused
  // too. 2^64 is exact as a double, so the cast below cannot overflow; 2.9 becomes 2.
  double v = Rf_asReal(x);
  if (!(v >= 0.0 && v < 18446744073709551616.0)) Rf_error("%s", msg);
  return (uint64_t)v;
}

// True when bits offset .. offset + count - 1 lie in the first `total` bits
// (an empty range reads nothing, so it fits anywhere).
static bool dk_bits_fit(uint64_t offset, uint64_t count, uint64_t total) {
  // Comparing count with total - offset avoids the sum offset + count, which could wrap. With
  // total 16 and offset 10, a count of 6 fits and 7 does not.
  return count == 0 || (offset <= total && count <= total - offset);
}

// The copy is returned unprotected, so the caller has to store it in a protected list before
// allocating again.
static SEXP dk_raw_copy(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_allocVector(RAWSXP, n);
  if (n) memcpy(RAW(out), RAW(x), (size_t)n);
  return out;
}

extern "C" SEXP dokav_test_bitmap(SEXP bytes, SEXP offset, SEXP count,
                                  SEXP msb, SEXP positions, SEXP values) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
  if (TYPEOF(positions) != REALSXP) Rf_error("`positions` must be a double vector");
  if (TYPEOF(values) != LGLSXP) Rf_error("`values` must be a logical vector");
  uint64_t off = dk_probe_bitpos(offset, "bad offset");
  uint64_t cnt = dk_probe_bitpos(count, "bad count");
  int m = Rf_asLogical(msb) == TRUE;
  uint64_t nbits = (uint64_t)XLENGTH(bytes) * 8;
  if (!dk_bits_fit(off, cnt, nbits)) Rf_error("bit range outside `bytes`");
  R_xlen_t np = XLENGTH(positions);
  if (XLENGTH(values) < np) Rf_error("`values` shorter than `positions`");
  const double *pp = REAL(positions);
  // All positions are checked before anything is built, because the loop that sets bits uses them
  // unchecked. The comparison is made before truncation: with 16 bits, 15.7 passes and is used as
  // 15, while 16 is refused.
  for (R_xlen_t i = 0; i < np; i++)
    if (!(pp[i] >= 0.0 && pp[i] < (double)nbits)) Rf_error("position outside `bytes`");

  static const char *names[] = {"bits", "count", "set", "nbytes", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP bits = dk_new_slot(out, 0, LGLSXP, (R_xlen_t)cnt);
  const uint8_t *src = RAW(bytes);
  int *pb = LOGICAL(bits);
  for (uint64_t i = 0; i < cnt; i++) pb[i] = dk_bit_get(src, off + i, m);
  // The count is requested only for the order where m is 0; otherwise the slot holds NA.
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(m ? NA_REAL : (double)dk_bitmap_count(src, off, cnt)));
  SEXP set = dk_raw_copy(bytes);
  SET_VECTOR_ELT(out, 2, set);
  const int *pv = LOGICAL(values);
  // Positions are applied in the order given. An NA in `values` is a nonzero int, so it is passed
  // as 1.
  for (R_xlen_t i = 0; i < np; i++) dk_bit_set(RAW(set), (uint64_t)pp[i], pv[i] != 0, m);
  // The sum cannot wrap: a nonempty range was shown to lie inside `bytes`, and an empty one adds
  // nothing to the offset.
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)dk_bitmap_nbytes(off + cnt)));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_bits(SEXP bytes, SEXP offset, SEXP count,
                                SEXP values) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
  if (TYPEOF(values) != INTSXP && TYPEOF(values) != LGLSXP)
    Rf_error("`values` must be a logical or integer vector");
  uint64_t off = dk_probe_bitpos(offset, "bad offset");
  uint64_t cnt = dk_probe_bitpos(count, "bad count");
  uint64_t nbits = (uint64_t)XLENGTH(bytes) * 8;
  uint64_t nv = (uint64_t)XLENGTH(values);
  if (!dk_bits_fit(off, cnt, nbits)) Rf_error("bit range outside `bytes`");
  // Packing starts at the same offset but runs for the length of `values`, not `count`, so it
  // needs a range check of its own.
  if (!dk_bits_fit(off, nv, nbits)) Rf_error("`values` run past the end of `bytes`");

  static const char *names[] = {"unpacked", "status", "bad", "packed", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP unpacked = dk_new_slot(out, 0, LGLSXP, (R_xlen_t)cnt);
  dk_bits_unpack(RAW(bytes), off, cnt, LOGICAL(unpacked));
  SEXP packed = dk_raw_copy(bytes);
  // Attached before the status string is allocated below, which could otherwise let the collector
  // free it.
  SET_VECTOR_ELT(out, 3, packed);
  uint64_t bad = 0;
  const int *pv = TYPEOF(values) == LGLSXP ? LOGICAL(values) : INTEGER(values);
  dk_status st = dk_bits_pack(pv, nv, RAW(packed), off, &bad);
  SET_VECTOR_ELT(out, 1, Rf_mkString(dk_status_name((uint32_t)st)));
  // `bad` has a meaning only when packing fails, so success is reported as NA rather than 0.
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(st == DK_OK ? NA_REAL : (double)bad));
  UNPROTECT(1);
  return out;
}

// The default branch relies on dk_probe_column having already refused everything but integer,
// double and raw vectors.
static void *dk_col_data(SEXP x) {
  switch (TYPEOF(x)) {
    case INTSXP: return INTEGER(x);
    case REALSXP: return REAL(x);
    default: return RAW(x);
  }
}

// The element kind, element width and byte size of a column argument.
static int dk_probe_column(SEXP values, SEXP pattern, const char *what,
                           uint64_t *width, uint64_t *nbytes) {
  uint64_t n = (uint64_t)XLENGTH(values);
  switch (TYPEOF(values)) {
    case INTSXP:
      *width = 4, *nbytes = n * 4;
      return DK_ELEM_I32;
    case REALSXP:
      *width = 8, *nbytes = n * 8;
      return DK_ELEM_F64;
    case RAWSXP:
      // an empty pattern would make every element zero bytes wide
      if (TYPEOF(pattern) != RAWSXP || XLENGTH(pattern) == 0) Rf_error("%s", what);
      *width = (uint64_t)XLENGTH(pattern), *nbytes = n;
      return DK_ELEM_RAW;
    default:
      Rf_error("`values` must be an integer, double or raw vector");
  }
  // Not reached, as Rf_error does not return.
  return 0;
}

extern "C" SEXP dokav_test_validity_apply(SEXP mask, SEXP offset, SEXP values,
                                          SEXP fill) {
  if (mask != R_NilValue && TYPEOF(mask) != RAWSXP)
    Rf_error("`mask` must be NULL or a raw vector");
  uint64_t w, nbytes;
  int kind = dk_probe_column(values, fill, "`fill` must be a non-empty raw vector", &w, &nbytes);
  uint64_t off = dk_probe_bitpos(offset, "bad offset");
  // The division rounds down: 10 raw bytes with a 4-byte fill count as 2 elements when the mask
  // length is checked.
  uint64_t n = nbytes / w;
  if (mask != R_NilValue && !dk_bits_fit(off, n, (uint64_t)XLENGTH(mask) * 8))
    Rf_error("`mask` too short for `values`");

  static const char *names[] = {"values", "nulls", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP copy = Rf_duplicate(values);
  SET_VECTOR_ELT(out, 0, copy);
  // A NULL mask reaches the kernel as a null pointer, and its offset is not checked against any
  // length.
  const uint8_t *m = mask == R_NilValue ? NULL : RAW(mask);
  const uint8_t *f = kind == DK_ELEM_RAW ? RAW(fill) : NULL;
  uint64_t nulls = dk_validity_apply(m, off, (uint8_t *)dk_col_data(copy), nbytes, kind, w, f);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)nulls));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_validity_from(SEXP values, SEXP offset, SEXP pattern) {
  uint64_t w, nbytes;
  int kind = dk_probe_column(values, pattern, "`pattern` must be a non-empty raw vector", &w, &nbytes);
  uint64_t off = dk_probe_bitpos(offset, "bad offset");
  uint64_t n = nbytes / w;
  // The first test keeps off + n from wrapping, so the second can safely compute it; the second
  // keeps the mask length within what an R vector can have.
  if (n > UINT64_MAX - off || dk_bitmap_nbytes(off + n) > (uint64_t)R_XLEN_T_MAX)
    Rf_error("`offset` too large for a mask");

  static const char *names[] = {"valid", "nulls", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP valid = dk_new_slot(out, 0, RAWSXP, (R_xlen_t)dk_bitmap_nbytes(off + n));
  const uint8_t *p = kind == DK_ELEM_RAW ? RAW(pattern) : NULL;
  uint64_t nulls = dk_validity_from((const uint8_t *)dk_col_data(values), nbytes, kind, w, p, off, RAW(valid));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)nulls));
  UNPROTECT(1);
  return out;
}
