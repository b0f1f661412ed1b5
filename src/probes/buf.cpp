/*
 * Exercises the growable byte buffer and its R handle through routines callable from R, which hand
 * back the statuses, lengths and capacities they observe. Some routines replay appends chosen by
 * the caller; a set of yes-or-no self-checks is gathered into one named logical vector; the rest
 * run buffers against R errors, interrupts and failed creation. R errors leave by a long jump that
 * skips ordinary cleanup, so a plain dk_buf is released before control returns to R, while a
 * buffer behind a handle can be left to the collector.
 */
#include <cstdlib>
#include <cstring>

#include "host/buffer_handle.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_live_buffers(void) {
  return Rf_ScalarReal((double)dokav_int_live_buffers);
}

extern "C" SEXP dokav_test_buf_growth(SEXP step, SEXP total) {
  uint64_t s, t;
  // A zero step would leave the length unchanged and the loop below would not end.
  if (dokav_int_size(step, &s) != DK_OK || dokav_int_size(total, &t) != DK_OK ||
      s == 0)
    Rf_error("bad sizes");
  enum { MAX_CAPS = 128 };
  double caps[MAX_CAPS];
  int ncaps = 0;
  dk_buf b;
  dk_buf_init(&b, 0, 0);
  // Appends whole steps, so the length may pass the total: step 300 and total 1000 stop at 1200.
  // Only capacities that differ from the one before are recorded.
  while (b.len < t) {
    uint64_t before = b.cap;
    dk_status st = dk_buf_put_zeros(&b, s);
    if (st != DK_OK) {
      dk_buf_release(&b);
      return dokav_int_status(st, -1);
    }
    if (b.cap != before) {
      if (ncaps == MAX_CAPS) {
        dk_buf_release(&b);
        return dokav_int_status(DK_ERR_LIMIT, -1);
      }
      caps[ncaps++] = (double)b.cap;
    }
  }
  // Released before the R allocation, because an allocation error would jump past a later release
  // and lose the block.
  dk_buf_release(&b);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, ncaps));
  if (ncaps) std::memcpy(REAL(out), caps, sizeof(double) * ncaps);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_buf_cap(SEXP cap, SEXP max, SEXP puts) {
  uint64_t c, mx;
  if (dokav_int_size(cap, &c) != DK_OK || dokav_int_size(max, &mx) != DK_OK ||
      TYPEOF(puts) != REALSXP)
    Rf_error("bad arguments");
  R_xlen_t np = XLENGTH(puts);
  uint64_t m = 0;
  // All puts are validated before the handle exists, and the later cast of each put to uint64_t
  // relies on this. The largest one sizes the source block.
  for (R_xlen_t k = 0; k < np; k++) {
    uint64_t v;
    if (dokav_int_size(Rf_ScalarReal(REAL(puts)[k]), &v) != DK_OK)
      Rf_error("bad put");
    if (v > m) m = v;
  }
  const char *names[] = {"alloc", "status", "len", "cap", "hit_limit", "bytes", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP st_v = dk_new_slot(out, 1, INTSXP, np);
  SEXP len_v = dk_new_slot(out, 2, REALSXP, np);
  SEXP cap_v = dk_new_slot(out, 3, REALSXP, np);
  SEXP hit_v = dk_new_slot(out, 4, LGLSXP, np);
  // Left as NA when the handle cannot be made.
  for (R_xlen_t k = 0; k < np; k++) {
    INTEGER(st_v)[k] = NA_INTEGER;
    REAL(len_v)[k] = NA_REAL;
    REAL(cap_v)[k] = NA_REAL;
    LOGICAL(hit_v)[k] = NA_LOGICAL;
  }
  uint64_t nsrc = m ? m : 1;
  uint8_t *src = (uint8_t *)R_alloc((size_t)nsrc, 1);
  // The pattern repeats every 251 bytes, not at a power of two, so a copy misplaced by 256 bytes
  // shows: byte 256 holds 5, not 0.
  for (uint64_t i = 0; i < nsrc; i++) src[i] = (uint8_t)(i % 251);

  dk_status st;
  SEXP h = PROTECT(dk_buf_handle_new(c, mx, &st));
  SET_VECTOR_ELT(out, 0, Rf_mkString(dk_status_name(st)));
  // The caller still gets the full list: the creation status, the NA rows filled above and no
  // bytes.
  if (st != DK_OK) {
    UNPROTECT(2);
    return out;
  }
  dk_buf *b = dk_buf_from_handle(h);
  // A refused put does not end the loop. Later, smaller ones are still tried, and each row shows
  // the buffer just after its own put.
  for (R_xlen_t k = 0; k < np; k++) {
    INTEGER(st_v)[k] = dk_buf_put_raw(b, src, (uint64_t)REAL(puts)[k]);
    REAL(len_v)[k] = (double)b->len;
    REAL(cap_v)[k] = (double)b->cap;
    LOGICAL(hit_v)[k] = (b->flags & DK_BUF_LIMIT_HIT) != 0;
  }
  if (b->len > (uint64_t)R_XLEN_T_MAX) Rf_error("too long");
  SEXP bytes = dk_new_slot(out, 5, RAWSXP, (R_xlen_t)b->len);
  // The contents are copied before the handle is released, since the release takes the buffer's
  // memory with it.
  if (b->len) std::memcpy(RAW(bytes), b->data, (size_t)b->len);
  dk_buf_handle_release(h);
  UNPROTECT(2);
  return out;
}

extern "C" SEXP dokav_test_buf_borrow(SEXP bytes, SEXP puts) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(puts) != INTSXP)
    Rf_error("bad arguments");
  R_xlen_t np = XLENGTH(puts);
  const char *names[] = {"status", "len", "bytes", "released", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // The buffer writes straight into R memory, so it gets a duplicate and the caller's vector stays
  // unchanged. Storing the duplicate in the protected list keeps it alive and makes those writes
  // the "bytes" result.
  SEXP dup = Rf_duplicate(bytes);
  SET_VECTOR_ELT(out, 2, dup);
  SEXP st_v = dk_new_slot(out, 0, INTSXP, np);
  SEXP len_v = dk_new_slot(out, 1, REALSXP, np);
  uint8_t fill[64];
  std::memset(fill, 0xEE, sizeof fill);
  dk_buf b;
  R_xlen_t n = XLENGTH(dup);
  dk_buf_borrow(&b, n ? RAW(dup) : nullptr, (uint64_t)n);
  for (R_xlen_t k = 0; k < np; k++) {
    int v = INTEGER(puts)[k];
    // The fill block is 64 bytes; larger puts would read past it.
    if (v == NA_INTEGER || v < 0 || v > 64) Rf_error("bad put");
    INTEGER(st_v)[k] = dk_buf_put_raw(&b, fill, (uint64_t)v);
    REAL(len_v)[k] = (double)b.len;
  }
  dk_buf_release(&b);
  // Records that control came back from the release; the value is not read from the buffer.
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(TRUE));
  UNPROTECT(1);
  return out;
}

// ---- kernel self-checks ----------------------------------------------

static bool dk_is_empty(const dk_buf *b) {
  // The state the checks below expect after a release, a detach or a refused set-up: every listed
  // member zero, limit and flags included.
  return !b->data && !b->len && !b->cap && !b->max_cap && !b->flags &&
         !b->free_fn && !b->base;
}

static bool dk_check_add_overflow(void) {
  uint64_t r;
  // The first two sums pass 2^64 - 1, the second by wrapping to exactly 0. The third is the
  // largest that fits, so a test that refuses too early fails here.
  return !dk_size_add(UINT64_MAX, 1, &r) &&
         !dk_size_add(1ull << 63, 1ull << 63, &r) &&
         dk_size_add(UINT64_MAX - 1, 1, &r) && r == UINT64_MAX;
}

static bool dk_check_mul_overflow(void) {
  uint64_t r;
  // 2^32 * 2^32 is 2^64, one more than fits, while 2^31 * 2^32 = 2^63 must still be accepted.
  return !dk_size_mul(1ull << 32, 1ull << 32, &r) &&
         !dk_size_mul(UINT64_MAX, 2, &r) &&
         dk_size_mul(1ull << 31, 1ull << 32, &r) && r == (1ull << 63);
}

static bool dk_check_mul_zero(void) {
  // Both results start at 1, so a multiplication that reports success without writing its result
  // is caught.
  uint64_t r = 1, s = 1;
  return dk_size_mul(0, UINT64_MAX, &r) && r == 0 &&
         dk_size_mul(UINT64_MAX, 0, &s) && s == 0;
}

static bool dk_check_alloc_over_max(void) {
  dk_buf b;
  // The record is uninitialised going in, so a refused init must clear it as well as return the
  // status.
  return dk_buf_init(&b, 100, 50) == DK_ERR_LIMIT && dk_is_empty(&b);
}

// On a 256-byte buffer holding one byte, a reservation of n more must fail
// with DK_ERR_MEMORY and leave the buffer exactly as it was.
static bool dk_check_refused(uint64_t n, bool via_put) {
  dk_buf b;
  if (dk_buf_init(&b, 256, 0) != DK_OK) return false;
  uint8_t one = 1;
  dk_buf_put_raw(&b, &one, 1);
  // Set by hand so that the test below proves the failed reservation clears the flag, not merely
  // that it was unset.
  b.flags |= DK_BUF_LIMIT_HIT;
  uint8_t *data = b.data;
  // The source is a single byte, so the put must be refused before any copying. With one byte
  // held, UINT64_MAX more wraps the 64-bit sum, whereas DK_BUF_CAP_LIMIT more gives 2^63, which
  // fits the type but exceeds the limit.
  dk_status st = via_put ? dk_buf_put_raw(&b, &one, n) : dk_buf_reserve(&b, n);
  bool ok = st == DK_ERR_MEMORY && b.len == 1 && b.cap == 256 &&
            b.data == data && data[0] == 1 && !(b.flags & DK_BUF_LIMIT_HIT);
  dk_buf_release(&b);
  return ok;
}

static bool dk_check_grow_rule(void) {
  // Expected growth: at least 256, doubling below 0x4000000 and half as much again from there on.
  // A larger need wins (4 to 1004), the maximum clips the result (1024 to 1000), and growth next
  // to the capacity limit stops at the limit.
  struct { uint64_t cap, need, max, want; } rows[] = {
      {0, 1, 0, 256},
      {256, 257, 0, 512},
      {4, 1004, 0, 1004},
      {512, 513, 1000, 1000},
      {0x3ffffff, 0x4000000, 0, 0x7fffffe},
      {0x4000000, 0x4000001, 0, 0x6000000},
      {0, 0, 0, 256},
      {DK_BUF_CAP_LIMIT - 1, DK_BUF_CAP_LIMIT, 0, DK_BUF_CAP_LIMIT},
  };
  for (const auto &r : rows)
    if (dk_buf_grow_cap(r.cap, r.need, r.max) != r.want) return false;
  return true;
}

static bool dk_check_put_raw_empty(void) {
  dk_buf b;
  dk_buf_init(&b, 0, 0);
  // An empty append takes a null source and must not allocate.
  bool ok = dk_buf_put_raw(&b, nullptr, 0) == DK_OK && !b.data && b.cap == 0 &&
            b.len == 0;
  dk_buf_release(&b);
  // An all-zero record cannot grow, yet an empty append still fits.
  dk_buf z;
  std::memset(&z, 0, sizeof z);
  return ok && dk_buf_put_raw(&z, nullptr, 0) == DK_OK && dk_is_empty(&z);
}

static bool dk_check_detach(void) {
  dk_buf b;
  if (dk_buf_init(&b, 256, 0) != DK_OK) return false;
  const uint8_t four[4] = {1, 2, 3, 4};
  dk_buf_put_raw(&b, four, 4);
  // Read before the detach, which empties the record.
  uint64_t len = b.len;
  uint8_t *p = dk_buf_detach(&b);
  bool ok = p && len == 4 && std::memcmp(p, four, 4) == 0 && dk_is_empty(&b);
  // Detaching hands the block to the caller, who frees it with free.
  std::free(p);
  return ok;
}

static bool dk_check_detach_borrowed(void) {
  uint8_t mem[8] = {0};
  dk_buf b;
  dk_buf_borrow(&b, mem, sizeof mem);
  dk_buf_put_raw(&b, "ab", 2);
  // Borrowed memory is not the buffer's to give away, so detach returns null and leaves the buffer
  // as it was.
  bool ok = dk_buf_detach(&b) == nullptr && b.data == mem && b.len == 2;
  dk_buf_release(&b);
  // After the release the array still holds what was written: the buffer lets go of borrowed
  // memory without clearing it.
  return ok && dk_is_empty(&b) && mem[0] == 'a';
}

// File-level because the free hook receives only the buffer; it is reset before each use.
static int dk_free_calls;
static void dk_counting_free(dk_buf *b) {
  dk_free_calls++;
  std::free(b->base);
}

static bool dk_check_release_twice(void) {
  void *mem = std::malloc(16);
  if (!mem) return false;
  dk_buf b;
  std::memset(&b, 0, sizeof b);
  if (dk_buf_adopt(&b, mem, 0, 16) != DK_OK) {
    std::free(mem);
    return false;
  }
  // This hook replaces the one set by the adoption, so it has to free the block itself as well as
  // count. The second release must find an emptied record and not call it again.
  b.free_fn = dk_counting_free;
  dk_free_calls = 0;
  dk_buf_release(&b);
  dk_buf_release(&b);
  return dk_free_calls == 1 && dk_is_empty(&b);
}

static bool dk_check_fill_to_max(void) {
  dk_buf b;
  if (dk_buf_init(&b, 0, 1000) != DK_OK) return false;
  const uint8_t seven = 7;
  dk_status st = DK_OK;
  // The bound of 2000 only stops a runaway loop. Put 1001 should meet the limit, with length and
  // capacity both exactly 1000 although doubling from 256 would pass from 512 to 1024.
  for (int i = 0; i < 2000 && st == DK_OK; i++) st = dk_buf_put_raw(&b, &seven, 1);
  bool ok = st == DK_ERR_LIMIT && b.len == 1000 && b.cap == 1000 &&
            (b.flags & DK_BUF_LIMIT_HIT);
  for (uint64_t i = 0; ok && i < b.len; i++) ok = b.data[i] == 7;
  // A later append that fits succeeds and keeps the flag.
  dk_buf_reset(&b);
  ok = ok && dk_buf_put_raw(&b, &seven, 1) == DK_OK && b.len == 1 &&
       (b.flags & DK_BUF_LIMIT_HIT);
  dk_buf_release(&b);
  return ok;
}

// Sizes are 64-bit in every public field, and any size R can pass
// (at most 2^53) sums with another without reaching the capacity limit.
static bool dk_check_size_public(void) {
  dk_buf b;
  uint64_t r;
  return sizeof(b.len) == 8 && sizeof(b.cap) == 8 && sizeof(b.max_cap) == 8 &&
         DK_BUF_CAP_LIMIT == (uint64_t)INT64_MAX &&
         dk_size_add(1ull << 53, 1ull << 53, &r) && r <= DK_BUF_CAP_LIMIT;
}

static bool dk_check_adopt_detach(void) {
  void *mem = std::malloc(64);
  if (!mem) return false;
  dk_buf b;
  std::memset(&b, 0, sizeof b);
  if (dk_buf_adopt(&b, mem, 10, 64) != DK_OK) {
    std::free(mem);
    return false;
  }
  bool ok = b.len == 10 && b.cap == 64 && b.data == mem;
  uint8_t *p = dk_buf_detach(&b);
  // The same pointer must come back, which shows that neither adopting nor detaching copies the
  // block.
  ok = ok && p == mem && dk_is_empty(&b);
  std::free(p);
  return ok;
}

static bool dk_check_adopt_invalid(void) {
  uint8_t *mem = (uint8_t *)std::malloc(8);
  if (!mem) return false;
  dk_buf b;
  std::memset(&b, 0, sizeof b);
  // Refused are a length of 9 in a block of 8, and a null block. A refused adoption takes no
  // ownership, so mem is reused below and freed here at the end.
  bool ok = dk_buf_adopt(&b, mem, 9, 8) == DK_ERR_INVALID && dk_is_empty(&b) &&
            dk_buf_adopt(&b, nullptr, 0, 8) == DK_ERR_INVALID && dk_is_empty(&b);
  // A buffer that owns memory refuses a second block rather than leak it.
  dk_buf o;
  if (dk_buf_init(&o, 16, 0) == DK_OK) {
    uint8_t *data = o.data;
    ok = ok && dk_buf_adopt(&o, mem, 0, 8) == DK_ERR_INVALID && o.data == data &&
         o.cap == 16;
    dk_buf_release(&o);
  } else {
    ok = false;
  }
  std::free(mem);
  return ok;
}

static bool dk_check_adopt_grow(void) {
  uint8_t *mem = (uint8_t *)std::malloc(4);
  if (!mem) return false;
  std::memcpy(mem, "abcd", 4);
  dk_buf b;
  std::memset(&b, 0, sizeof b);
  if (dk_buf_adopt(&b, mem, 4, 4) != DK_OK) {
    std::free(mem);
    return false;
  }
  // The 1004 bytes needed exceed both the doubled capacity of 8 and the floor of 256, so the
  // capacity is exactly 1004. Growth must carry the old bytes over, and mem now belongs to the
  // buffer and must not be freed here.
  bool ok = dk_buf_put_zeros(&b, 1000) == DK_OK && b.cap == 1004 &&
            b.len == 1004 && std::memcmp(b.data, "abcd", 4) == 0;
  for (uint64_t i = 4; ok && i < b.len; i++) ok = b.data[i] == 0;
  dk_buf_release(&b);
  return ok;
}

static bool dk_check_put_raw(void) {
  dk_buf b;
  if (dk_buf_init(&b, 256, 0) != DK_OK) return false;
  // The last three bytes are "xyz" in ASCII, so the comparison fails if the second put does not
  // land right after the first.
  const uint8_t nine = 9, want[4] = {0x09, 0x78, 0x79, 0x7A};
  bool ok = dk_buf_put_raw(&b, &nine, 1) == DK_OK &&
            dk_buf_put_raw(&b, "xyz", 3) == DK_OK && b.len == 4 &&
            std::memcmp(b.data, want, 4) == 0;
  dk_buf_release(&b);
  return ok;
}

extern "C" SEXP dokav_test_buf_misc(void) {
  const char *names[] = {
      "add_overflow",    "mul_overflow", "mul_zero",     "alloc_over_max",
      "reserve_overflow", "grow_rule",   "put_raw_empty", "detach",
      "detach_borrowed", "release_twice", "n_overflow",  "fill_to_max",
      "max_cap",         "size_public",  "adopt_detach", "adopt_invalid",
      "adopt_grow",      "put_raw"};
  // Names and results are matched by position only, so a new check needs a name, a larger n and an
  // assignment at the same index. R does not clear a new logical vector, so an index left out
  // would hold garbage.
  const int n = 18;
  SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  int *o = LOGICAL(out);
  o[0] = dk_check_add_overflow();
  o[1] = dk_check_mul_overflow();
  o[2] = dk_check_mul_zero();
  o[3] = dk_check_alloc_over_max();
  o[4] = dk_check_refused(UINT64_MAX, false);
  o[5] = dk_check_grow_rule();
  o[6] = dk_check_put_raw_empty();
  o[7] = dk_check_detach();
  o[8] = dk_check_detach_borrowed();
  o[9] = dk_check_release_twice();
  o[10] = dk_check_refused(UINT64_MAX, true);
  o[11] = dk_check_fill_to_max();
  o[12] = dk_check_refused(DK_BUF_CAP_LIMIT, false);
  o[13] = dk_check_size_public();
  o[14] = dk_check_adopt_detach();
  o[15] = dk_check_adopt_invalid();
  o[16] = dk_check_adopt_grow();
  o[17] = dk_check_put_raw();
  UNPROTECT(2);
  return out;
}

// ---- buffers against R errors and interrupts --------------------------

extern "C" SEXP dokav_test_put_then_error(SEXP fun) {
  dk_status st;
  SEXP h = PROTECT(dk_buf_handle_new(1024, 0, &st));
  dk_buf *b = dk_buf_from_handle(h);
  if (b) dk_buf_put_zeros(b, 1000);
  // The function is called without arguments. Even when it returns normally the handle is not
  // released here but left to the collector.
  SEXP call = PROTECT(Rf_lang1(fun));
  // An error in fun unwinds past here; the collector frees the handle.
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

extern "C" SEXP dokav_test_buf_new_fail(void) {
  // Taken before the attempt, so that a failed creation that does not restore the shared count
  // shows up as a difference.
  int32_t live = dokav_int_live_buffers;
  dk_status st;
  // Passes the handle's own limit check, then fails in init before malloc.
  SEXP h = dk_buf_handle_new(DK_BUF_CAP_LIMIT + 1, 0, &st);
  bool restored = h == R_NilValue && dokav_int_live_buffers == live;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_mkString(dk_status_name(st)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(restored));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_put_loop(SEXP chunk, SEXP iterations) {
  uint64_t c, n;
  if (dokav_int_size(chunk, &c) != DK_OK || dokav_int_size(iterations, &n) != DK_OK)
    Rf_error("bad sizes");
  dk_status st;
  SEXP h = dk_buf_handle_new(0, 0, &st);
  // The handle is not protected yet, which matters only once the loop runs, as nothing allocates
  // from R between its creation and the PROTECT on success.
  if (st != DK_OK) Rf_error("allocation failed");
  PROTECT(h);
  dk_buf *b = dk_buf_from_handle(h);
  for (uint64_t i = 0; i < n; i++) {
    if (dk_buf_put_zeros(b, c) != DK_OK) Rf_error("put failed");
    // Keeps memory bounded: capacity stays, the length starts over.
    if (b->len > 0x4000000) b->len = 0;
    // An interrupt jumps out of the loop without reaching the release below; the handle then
    // becomes unreachable and the collector frees its buffer.
    R_CheckUserInterrupt();
  }
  dk_buf_handle_release(h);
  UNPROTECT(1);
  return Rf_ScalarReal((double)n);
}
