/*
 * Turns offset and length vectors from R into checked byte ranges, then copies those ranges out of
 * a raw vector, as a list of raw vectors or as one Arrow-style pair of offsets and data. A second
 * routine goes the other way and joins headers and payloads into one raw vector. Arguments are
 * checked before a result is allocated, and a refusal travels back as a status value, with
 * R_NilValue meaning that the checks passed. Scratch arrays come from R_alloc, so early returns
 * have nothing to free.
 */
#include <cstring>

#include "core/mem.h"
#include "core/format.h"
#include "core/types.h"
#include "host/args.h"
#include "host/fail.h"
#include "host/host.h"
#include "host/layout_plan.h"
#include "host/routines.h"
#include "host/format.h"

// R's largest vector length.
static const uint64_t DK_SLICE_MAX = 4503599627370496ull;  // 2^52

bool dk_slice_numeric(SEXP v) {
  return TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP;
}

int64_t dk_slice_ranges(SEXP offset, SEXP length, uint64_t **off,
                               uint64_t **lens) {
  // The count comes from offset alone, so a shorter length vector would be read past its end.
  R_xlen_t n = XLENGTH(offset);
  *off = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  *lens = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  dk_positions o = dk_positions_of(offset), l = dk_positions_of(length);
  for (R_xlen_t i = 0; i < n; i++)
    if (dk_position_at(o, (uint64_t)i, *off + i) != 0 ||
        dk_position_at(l, (uint64_t)i, *lens + i) != 0)
      return i;
  return -1;
}

static SEXP dk_want_refusal(const char *name, const char *want) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = name;
  f.want = DK_WANT_TEXT;
  f.want_text = want;
  return dk_fail_value(&f, nullptr);
}

SEXP dk_raw_refusal(SEXP x) {
  return dk_want_refusal("x", Rf_inherits(x, "dk_buffer")
                                  ? "a raw vector, not a dokav buffer: take its bytes with dk_take(buf)"
                                  : "a raw vector");
}

SEXP dk_positions_refusal(void) {
  return dk_want_refusal("offset", "a numeric vector of byte positions");
}

SEXP dk_arg_signed(SEXP x, const char *name, int64_t *out) {
  const double lim = 9007199254740992.0;
  // Starting from NA sends a wrong type, a wrong length, a classed object and an integer NA to the
  // one refusal below.
  double d = NA_REAL;
  if (Rf_xlength(x) == 1 && !OBJECT(x)) {
    if (TYPEOF(x) == REALSXP) d = REAL(x)[0];
    else if (TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) d = INTEGER(x)[0];
  }
  // The negated range test also catches NaN, which fails both comparisons. It comes before the
  // cast, so the cast stays in range: -8 passes, while 2.5 is refused because its floor is 2.
  if (!(d >= -lim && d <= lim) || d != __builtin_floor(d))
    return dk_arg_refuse_whole(name, -lim, lim, false);
  *out = (int64_t)d;
  return R_NilValue;
}

SEXP dk_slice_fail(int32_t code, const char *reason, int64_t i, int nnum,
                   double a, double b, uint64_t len) {
  dk_fail f = dk_fail_init(code, reason);
  f.index = i;
  f.nnum = nnum;
  f.num[0] = a;
  f.num[1] = b;
  f.max = (double)len;
  return dk_fail_value(&f, nullptr);
}

// The failure of range i of those `offset` and `length` name.
static SEXP dk_slice_failure(dk_status st, int64_t i, SEXP offset,
                             SEXP length, uint64_t len) {
  // The numbers are taken from the R vectors, not the converted arrays, so the report can show the
  // NA or fraction that stopped the conversion.
  return dk_slice_fail(st, st == DK_ERR_EOF ? "slice_eof" : "slice_whole", i, 2,
                       dk_num_at(offset, (R_xlen_t)i),
                       dk_num_at(length, (R_xlen_t)i), len);
}

SEXP dk_slice_args(SEXP bytes, SEXP offset, SEXP length, dk_slice_set *r) {
  // Types and equal lengths come first, because the conversion picks its reader by type and walks
  // both vectors with one index.
  if (TYPEOF(bytes) != RAWSXP || !dk_slice_numeric(offset) ||
      !dk_slice_numeric(length) || XLENGTH(offset) != XLENGTH(length))
    return dokav_int_status(DK_ERR_INVALID, -1);
  r->n = (uint64_t)XLENGTH(offset);
  r->len = (uint64_t)XLENGTH(bytes);
  r->total = 0;
  uint64_t bad = 0;
  int64_t inv = dk_slice_ranges(offset, length, &r->off, &r->lens);
  if (inv >= 0)
    return dk_slice_failure(DK_ERR_INVALID, inv, offset, length, r->len);
  // Bounds are checked only once every pair is whole. With 10 bytes, offset 8 and length 3 would
  // end at 11 and is refused as slice_eof.
  if (dk_slice_check(r->len, r->off, r->lens, r->n, &r->total, &bad) != DK_OK)
    return dk_slice_failure(DK_ERR_EOF, (int64_t)bad, offset, length, r->len);
  // Null for an empty vector, where a range that fits has length 0; users must test the length
  // before they copy.
  r->data = r->len ? RAW(bytes) : nullptr;
  return R_NilValue;
}

extern "C" SEXP dokav_slices(SEXP bytes, SEXP offset, SEXP length,
                             SEXP arrow, SEXP prepare) {
  dk_slice_set r;
  SEXP bad_arg = dk_slice_args(bytes, offset, length, &r);
  if (bad_arg != R_NilValue) return bad_arg;
  uint64_t n = r.n, len = r.len, total = r.total, *off = r.off, *lens = r.lens;
  const uint8_t *data = r.data;

  if (Rf_asLogical(arrow) != TRUE) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
    for (uint64_t i = 0; i < n; i++) {
      SEXP el = dk_new_slot(out, (R_xlen_t)i, RAWSXP, (R_xlen_t)lens[i]);
      // An empty range is skipped because data may be null, which memcpy must not be given even
      // for 0 bytes.
      if (lens[i]) std::memcpy(RAW(el), data + off[i], lens[i]);
    }
    UNPROTECT(1);
    return out;
  }

  // An Arrow binary array: n + 1 offsets (32-bit while the bytes fit,
  // else 64-bit, as the bits of doubles) and the bytes one after another.
  if (total > DK_SLICE_MAX) return dokav_int_status(DK_ERR_MEMORY, -1);
  // The last offset equals total, so 2147483647 bytes still fit integer offsets and one byte more
  // needs the wide form.
  bool large = total > 2147483647u;
  static const char *names[] = {"offsets", "data", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Lengths 3, 0, 2 give the offsets 0, 3, 3, 5: element i lies between offsets i and i + 1.
  SEXP offs = dk_new_slot(out, 0, large ? REALSXP : INTSXP, (R_xlen_t)n + 1);
  SEXP dat = dk_new_slot(out, 1, RAWSXP, (R_xlen_t)total);
  dk_slice_offsets(lens, n, large, large ? (void *)REAL(offs) : (void *)INTEGER(offs));
  if (Rf_asLogical(prepare) == TRUE) dk_mem_prepare(RAW(dat), total);
  if (total) dk_slice_gather(data, off, lens, n, RAW(dat));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_frame_join(SEXP headers, SEXP hsize, SEXP payloads,
                                 SEXP multiple, SEXP pad) {
  uint64_t hs = 0, mult = 0, padv = 0;
  if (!dk_arg_whole(multiple, 1, 9007199254740992.0, false, nullptr, &mult))
    return dk_arg_refuse_whole("multiple", 1, 9007199254740992.0, false);
  if (!dk_arg_whole(pad, 0, 255, false, nullptr, &padv))
    return dk_arg_refuse_whole("pad", 0, 255, false);
  // A header size of 0 is refused here because the next check divides by it.
  if (TYPEOF(headers) != RAWSXP || TYPEOF(payloads) != VECSXP ||
      dokav_int_size(hsize, &hs) != DK_OK || hs == 0)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(payloads);
  // Both quotient and remainder are needed: for 3 payloads and 8-byte headers, 24 bytes pass,
  // while 26 also give quotient 3 but leave 2. Dividing avoids the overflow that n * hs could
  // have.
  if ((uint64_t)XLENGTH(headers) / hs != n ||
      (uint64_t)XLENGTH(headers) % hs != 0)
    return dokav_int_status(DK_ERR_INVALID, -1);
  const uint8_t **ptrs =
      (const uint8_t **)R_alloc(n ? n : 1, sizeof(const uint8_t *));
  uint64_t *lens = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; i++) {
    SEXP el = VECTOR_ELT(payloads, (R_xlen_t)i);
    if (TYPEOF(el) != RAWSXP) return dokav_int_status(DK_ERR_INVALID, i);
    lens[i] = (uint64_t)XLENGTH(el);
    // These pointers outlive the allocation below: the payloads stay reachable from the call's
    // argument, and R's collector does not move vectors.
    ptrs[i] = lens[i] ? RAW(el) : nullptr;
  }
  // The joined size is worked out under R's vector limit first, so the result is allocated once
  // and the cast to R_xlen_t holds.
  if (!dk_slice_join_size(hs, lens, n, mult, DK_SLICE_MAX, &total))
    return dokav_int_status(DK_ERR_MEMORY, -1);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  // Without payloads the headers had to be empty too, so there is nothing to join.
  if (n)
    dk_slice_join(RAW(headers), hs, ptrs, lens, n, mult, (uint8_t)padv,
                  RAW(out));
  UNPROTECT(1);
  return out;
}
