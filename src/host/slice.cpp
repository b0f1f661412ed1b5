/*
 * Cuts byte ranges out of a raw vector, joins headers and payloads into padded frames, and walks
 * the frames lying inside given parent ranges. R's numeric vectors are first converted to whole
 * numbers in transient arrays, and ranges are checked against the byte count before any byte is
 * read. Gathered data, joined frames and the columns of nested frames are sized by an earlier
 * pass, then allocated once at their final length. Refused arguments come back as status values,
 * while a damaged nested frame is described in the result list itself.
 */
#include <cstring>

#include "core/mem.h"
#include "core/slice.h"
#include "core/types.h"
#include "host/frame.h"
#include "host/host.h"
#include "host/plan.h"
#include "host/routines.h"
#include "host/slice.h"

// R's largest vector length.
static const uint64_t DK_SLICE_MAX = 4503599627370496ull;  // 2^52

// Element i of a numeric vector as a whole number from 0 to 2^53; false
// for NA, fractions, negatives and anything larger.
static bool dk_slice_whole(SEXP v, R_xlen_t i, uint64_t *out) {
  // Whatever is not an integer vector is read with REAL() below, so the caller must have passed v
  // through dk_slice_numeric first.
  if (TYPEOF(v) == INTSXP) {
    int x = INTEGER(v)[i];
    if (x == NA_INTEGER || x < 0) return false;
    *out = (uint64_t)x;
    return true;
  }
  double d = REAL(v)[i];
  // Written as a negated range test so that NaN and NA, which fail every comparison, are refused
  // before the conversion. Up to 2^53 a double holds each whole number exactly. 3.0 gives 3; 3.5
  // differs from its floor and fails.
  if (!(d >= 0 && d <= 9007199254740992.0) || d != __builtin_floor(d))
    return false;
  *out = (uint64_t)d;
  return true;
}

// Logical vectors are refused too, so a bare NA, which is logical in R, does not pass.
static bool dk_slice_numeric(SEXP v) {
  return TYPEOF(v) == INTSXP || TYPEOF(v) == REALSXP;
}

// Converts offsets and lengths (equal lengths, checked by the caller) into
// transient arrays. Returns the index of the first bad pair, or -1.
static int64_t dk_slice_ranges(SEXP offset, SEXP length, uint64_t **off,
                               uint64_t **lens) {
  // The length of offset governs both reads, so a shorter second vector would be read past its
  // end. The R_alloc arrays are released by R when the .Call ends, also after an R error, and must
  // not be freed. After a bad pair the entries behind it are left unset.
  R_xlen_t n = XLENGTH(offset);
  *off = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  *lens = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  for (R_xlen_t i = 0; i < n; i++)
    if (!dk_slice_whole(offset, i, *off + i) ||
        !dk_slice_whole(length, i, *lens + i))
      return i;
  return -1;
}

// Status value for a failed range check: the kind, and the 0-based index.
static SEXP dk_slice_failure(dk_status st, int64_t i) {
  return dokav_int_status((uint32_t)st, i);
}

// Types and lengths are checked before the conversion that relies on them. When a status value is
// returned, *r may be only partly filled and must not be used. r->data points into bytes, so bytes
// has to stay protected as long as the set is in use.
SEXP dk_slice_args(SEXP bytes, SEXP offset, SEXP length, dk_slice_set *r) {
  if (TYPEOF(bytes) != RAWSXP || !dk_slice_numeric(offset) ||
      !dk_slice_numeric(length) || XLENGTH(offset) != XLENGTH(length))
    return dokav_int_status(DK_ERR_INVALID, -1);
  r->n = (uint64_t)XLENGTH(offset);
  r->len = (uint64_t)XLENGTH(bytes);
  r->total = 0;
  uint64_t bad = 0;
  int64_t inv = dk_slice_ranges(offset, length, &r->off, &r->lens);
  if (inv >= 0) return dk_slice_failure(DK_ERR_INVALID, inv);
  // Here the numbers are whole but a range leaves the data: with 10 bytes, offset 8 and length 3
  // would end at 11. The different code lets the caller tell this from a malformed number.
  if (dk_slice_check(r->len, r->off, r->lens, r->n, &r->total, &bad) != DK_OK)
    return dk_slice_failure(DK_ERR_EOF, (int64_t)bad);
  // In an empty vector only zero-length ranges can pass, so the null pointer is never read as long
  // as users skip empty copies.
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

  // An NA flag counts as not TRUE and gives the list form.
  if (Rf_asLogical(arrow) != TRUE) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)n));
    for (uint64_t i = 0; i < n; i++) {
      // The new vector sits in a slot of the protected list, so el needs no PROTECT of its own
      // while later elements are allocated.
      SEXP el = dk_new_slot(out, (R_xlen_t)i, RAWSXP, (R_xlen_t)lens[i]);
      // memcpy must not be given a null pointer even for 0 bytes, and data is null when bytes is
      // empty.
      if (lens[i]) std::memcpy(RAW(el), data + off[i], lens[i]);
    }
    UNPROTECT(1);
    return out;
  }

  // An Arrow binary array: n + 1 offsets (32-bit while the bytes fit,
  // else 64-bit, as the bits of doubles) and the bytes one after another.
  if (total > DK_SLICE_MAX) return dokav_int_status(DK_ERR_MEMORY, -1);
  // 2147483647 is the largest 32-bit signed offset: a total of exactly that still uses integers,
  // one byte more switches the whole column to 64 bits.
  bool large = total > 2147483647u;
  static const char *names[] = {"offsets", "data", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP offs = dk_new_slot(out, 0, large ? REALSXP : INTSXP, (R_xlen_t)n + 1);
  SEXP dat = dk_new_slot(out, 1, RAWSXP, (R_xlen_t)total);
  uint64_t at = 0;
  // Runs once past the last range to write the closing offset, without reading lens[n]. Lengths 3,
  // 0, 2 give offsets 0, 3, 3, 5; no ranges at all give the single offset 0.
  for (uint64_t i = 0; i <= n; i++) {
    if (large) {
      // Copies the integer's bits into the double's storage. A plain assignment would convert the
      // number and store a different bit pattern.
      int64_t v = (int64_t)at;
      std::memcpy(REAL(offs) + i, &v, 8);
    } else {
      INTEGER(offs)[i] = (int)at;
    }
    if (i < n) at += lens[i];
  }
  if (Rf_asLogical(prepare) == TRUE) dk_mem_prepare(RAW(dat), total);
  if (total) dk_slice_gather(data, off, lens, n, RAW(dat));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_frame_join(SEXP headers, SEXP hsize, SEXP payloads,
                                 SEXP multiple, SEXP pad) {
  uint64_t hs = 0, mult = 0, padv = 0;
  // Each size is converted before it is compared, so the order within the || chain matters.
  // Refusing hs == 0 also protects the division below.
  if (TYPEOF(headers) != RAWSXP || TYPEOF(payloads) != VECSXP ||
      dokav_int_size(hsize, &hs) != DK_OK || hs == 0 ||
      dokav_int_size(multiple, &mult) != DK_OK || mult == 0 ||
      dokav_int_size(pad, &padv) != DK_OK || padv > 255)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(payloads);
  // Quotient and remainder are compared instead of n * hs, which could overflow. 25 header bytes
  // with hs 8 give quotient 3 but remainder 1, and are refused even for 3 payloads.
  if ((uint64_t)XLENGTH(headers) / hs != n ||
      (uint64_t)XLENGTH(headers) % hs != 0)
    return dokav_int_status(DK_ERR_INVALID, -1);
  // The pointers lead into the payload vectors themselves; payloads, an argument of the .Call,
  // keeps them alive until the join.
  const uint8_t **ptrs =
      (const uint8_t **)R_alloc(n ? n : 1, sizeof(const uint8_t *));
  uint64_t *lens = (uint64_t *)R_alloc(n ? n : 1, sizeof(uint64_t));
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; i++) {
    SEXP el = VECTOR_ELT(payloads, (R_xlen_t)i);
    if (TYPEOF(el) != RAWSXP) return dokav_int_status(DK_ERR_INVALID, i);
    lens[i] = (uint64_t)XLENGTH(el);
    ptrs[i] = lens[i] ? RAW(el) : nullptr;
    // A real frame has at least hs bytes, so a step of 0 can only be a refusal. Comparing with the
    // room left, not with total + step, cannot wrap, and keeps total within DK_SLICE_MAX on every
    // turn.
    uint64_t step = dk_slice_padded(hs + lens[i], mult);
    if (step == 0 || step > DK_SLICE_MAX - total)
      return dokav_int_status(DK_ERR_MEMORY, -1);
    total += step;
  }
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  if (n)
    dk_slice_join(RAW(headers), hs, ptrs, lens, n, mult, (uint8_t)padv,
                  RAW(out));
  UNPROTECT(1);
  return out;
}

// ---- frames inside frames ----------------------------------------------

// The failure of a nested walk in parent i, into slots 3 to 8 of res.
static void dk_frame_nested_failure(SEXP res, int why, uint64_t i,
                                    const dk_frame_walk &w, double value,
                                    const char *text) {
  // The slots follow the names reason, at, end, frame, value, value_text, while 0 to 2 stay NULL.
  // Each scalar is stored as soon as it is made, so only res must be protected, by the caller. The
  // parent index is 0-based here, unlike the parent column of a success.
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(why));
  SET_VECTOR_ELT(res, 4, Rf_ScalarReal((double)i));
  SET_VECTOR_ELT(res, 5, Rf_ScalarReal((double)w.pos));
  SET_VECTOR_ELT(res, 6, Rf_ScalarReal((double)w.count));
  SET_VECTOR_ELT(res, 7, Rf_ScalarReal(value));
  SET_VECTOR_ELT(res, 8, text[0] ? Rf_mkString(text) : Rf_ScalarString(NA_STRING));
}

// With a size function, each parent is walked once (the function may
// have effects, and costs an R call per frame) into vectors of its own,
// joined at the end.
static SEXP dk_frame_nested_fn(SEXP res, SEXP fn, const dk_frame_rule *r,
                               const uint64_t *s, const uint64_t *e,
                               uint64_t np) {
  // Parent i keeps its offsets in slot 2i and its sizes in slot 2i + 1, so the second parent uses
  // slots 2 and 3.
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)(2 * np)));
  uint64_t total = 0;
  for (uint64_t i = 0; i < np; i++) {
    dk_frame_walk w = {s[i], 0, 0};
    SEXP offs, sizes;
    double seen = 0;
    // UINT64_MAX leaves the number of frames unlimited; the parent's end e[i] bounds the walk.
    int why = dk_frame_walk_fn(fn, e[i], r, UINT64_MAX, &w, &offs, &sizes, &seen);
    // A negative result is no frame reason and has no place in the reason slot, so the whole call
    // becomes a status value.
    if (why < 0) {
      UNPROTECT(1);
      return dokav_int_status(DK_ERR_INVALID, -1);
    }
    if (why != DK_FRAME_END) {
      dk_frame_nested_failure(res, why, i, w, seen, "");
      UNPROTECT(1);
      return res;
    }
    // offs and sizes are not protected here, so nothing may allocate between the walk's return and
    // these two stores.
    SET_VECTOR_ELT(parts, (R_xlen_t)(2 * i), offs);
    SET_VECTOR_ELT(parts, (R_xlen_t)(2 * i + 1), sizes);
    total += w.count;
  }
  SEXP par = dk_new_slot(res, 0, INTSXP, (R_xlen_t)total);
  SEXP offs = dk_new_slot(res, 1, REALSXP, (R_xlen_t)total);
  SEXP sizes = dk_new_slot(res, 2, REALSXP, (R_xlen_t)total);
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(DK_FRAME_END));
  uint64_t done = 0;
  for (uint64_t i = 0; i < np; i++) {
    SEXP o = VECTOR_ELT(parts, (R_xlen_t)(2 * i));
    uint64_t m = (uint64_t)XLENGTH(o);
    if (m) {
      std::memcpy(REAL(offs) + done, REAL(o), m * sizeof(double));
      std::memcpy(REAL(sizes) + done, REAL(VECTOR_ELT(parts, (R_xlen_t)(2 * i + 1))),
                  m * sizeof(double));
    }
    // Parents are numbered from 1, and one without frames leaves a gap: frame counts 2, 0, 1 give
    // 1, 1, 3. The cast fits because dk_frame_nested_plan has limited np.
    for (uint64_t j = 0; j < m; j++) INTEGER(par)[done + j] = (int)(i + 1);
    done += m;
  }
  UNPROTECT(1);
  return res;
}

// Walks the frames inside [start[i], end[i]) for every parent i: a
// counting pass, then a filling pass into vectors of the exact size. A
// damaged frame stops both and is reported with its parent. `field` is
// the size field's position, or a function of the frame's offset giving
// the size value.
static SEXP dk_frame_nested_plan(SEXP bytes, const dk_layout &lay,
                                 SEXP field, SEXP add, SEXP inclusive,
                                 SEXP multiple, SEXP start, SEXP end) {
  if (TYPEOF(bytes) != RAWSXP || !dk_slice_numeric(start) ||
      !dk_slice_numeric(end) || XLENGTH(start) != XLENGTH(end))
    return dokav_int_status(DK_ERR_INVALID, -1);
  if (lay.record_size == 0) return dokav_int_status(DK_ERR_INVALID, -1);
  // Only closures count as functions. A primitive such as sum goes on to Rf_asInteger, which gives
  // NA, and is refused there.
  bool use_fn = TYPEOF(field) == CLOSXP;
  dk_frame_field f = {0, 0, 0};
  if (!use_fn) {
    int k = Rf_asInteger(field);
    if (k == NA_INTEGER || k < 0 || (uint32_t)k >= lay.nfields)
      return dokav_int_status(DK_ERR_INVALID, -1);
    const dk_field *fd = &lay.fields[k];
    // An array field has no single value to serve as the size, hence the count test.
    if (!dk_type_is_int(fd->type, 64) || fd->count != 1)
      return dokav_int_status(DK_ERR_INVALID, -1);
    f = {fd->type, fd->offset, fd->big};
  }
  // add may be negative, so it cannot go through dokav_int_size; the same 2^53 limit on both sides
  // keeps its conversion to int64_t exact.
  double a = Rf_asReal(add);
  if (!(a >= -9007199254740992.0 && a <= 9007199254740992.0) ||
      a != __builtin_floor(a))
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t mult = 0;
  if (dokav_int_size(multiple, &mult) != DK_OK || mult == 0)
    return dokav_int_status(DK_ERR_INVALID, -1);
  dk_frame_rule r = {lay.record_size, (int64_t)a, mult,
                     Rf_asLogical(inclusive) == TRUE};

  uint64_t np = (uint64_t)XLENGTH(start), len = (uint64_t)XLENGTH(bytes);
  uint64_t *s, *e;
  // The converter written for offsets and lengths is reused, so the second array holds ends here,
  // not lengths.
  int64_t inv = dk_slice_ranges(start, end, &s, &e);
  if (inv >= 0) return dk_slice_failure(DK_ERR_INVALID, inv);
  // All parents are checked before any is walked. With 10 bytes, [4, 4) is accepted as an empty
  // parent, [6, 4) is invalid and [8, 12) is past the end.
  for (uint64_t i = 0; i < np; i++) {
    if (s[i] > e[i]) return dk_slice_failure(DK_ERR_INVALID, (int64_t)i);
    if (e[i] > len) return dk_slice_failure(DK_ERR_EOF, (int64_t)i);
  }
  // Parents are numbered in an integer column.
  if (np > 2147483647u) return dokav_int_status(DK_ERR_MEMORY, -1);
  const uint8_t *data = len ? RAW(bytes) : nullptr;

  // Success fills slots 0 to 3 and leaves the rest NULL. The empty string ends the list for
  // Rf_mkNamed.
  static const char *names[] = {"parent", "offset", "size", "reason", "at",
                                "end", "frame", "value", "value_text", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  if (use_fn) {
    SEXP out = dk_frame_nested_fn(res, field, &r, s, e, np);
    UNPROTECT(1);
    return out;
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < np; i++) {
    dk_frame_walk w = {s[i], 0, 0};
    // With null output pointers the walk only counts frames and finds damage.
    int why = dk_frame_walk_field(data, e[i], &r, &f, UINT64_MAX, &w,
                                  nullptr, nullptr);
    if (why != DK_FRAME_END) {
      char text[24] = "";
      double value = (double)w.value;
      // The range test relies on the numeric order of the reason constants. A double cannot hold
      // every 64-bit size (9007199254740993 would become 9007199254740992), so a text form can go
      // with the value.
      if (why >= DK_FRAME_PAST_END && why <= DK_FRAME_TOO_SMALL)
        dk_frame_value_text(data, w.pos, &f, w.value, text, &value);
      dk_frame_nested_failure(res, why, i, w, value, text);
      UNPROTECT(1);
      return res;
    }
    total += w.count;
    // Runs after every 4096 parents. An interrupt leaves by a jump, which is harmless as only R's
    // own memory is held here.
    if ((i & 0xFFF) == 0xFFF) R_CheckUserInterrupt();
  }
  if (total > DK_SLICE_MAX) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  SEXP par = dk_new_slot(res, 0, INTSXP, (R_xlen_t)total);
  SEXP offs = dk_new_slot(res, 1, REALSXP, (R_xlen_t)total);
  SEXP sizes = dk_new_slot(res, 2, REALSXP, (R_xlen_t)total);
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(DK_FRAME_END));
  uint64_t done = 0;
  for (uint64_t i = 0; i < np; i++) {
    dk_frame_walk w = {s[i], 0, 0};
    // The result needs no test, since the counting pass ended normally for every parent. Both
    // passes must use the same bytes, rule and limits, because the columns have room for exactly
    // the frames counted.
    dk_frame_walk_field(data, e[i], &r, &f, UINT64_MAX, &w,
                        REAL(offs) + done, REAL(sizes) + done);
    int num = (int)(i + 1);
    for (uint64_t j = 0; j < w.count; j++) INTEGER(par)[done + j] = num;
    done += w.count;
  }
  UNPROTECT(1);
  return res;
}

// The header layout through the one cache: a handle, a dk_layout object
// or a string, parsed at most once.
extern "C" SEXP dokav_frame_nested(SEXP bytes, SEXP layout, SEXP align,
                                   SEXP field, SEXP add, SEXP inclusive,
                                   SEXP multiple, SEXP start, SEXP end) {
  dk_plan *plan = nullptr;
  // The handle owns the plan's memory and stays protected through the walk, which may run R code
  // when field is a function. plan is usable only once dk_is_failure has said no.
  SEXP handle = PROTECT(dk_plan_get(layout, Rf_asLogical(align) == TRUE, &plan));
  SEXP res = dk_is_failure(handle)
                 ? handle
                 : dk_frame_nested_plan(bytes, plan->lay, field, add, inclusive,
                                        multiple, start, end);
  UNPROTECT(1);
  return res;
}
