/*
 * R entry points for growable byte buffers that live outside R's heap behind a handle. Each call
 * on an existing buffer resolves its handle first and answers a dead one with a failure value.
 * Calls that may grow memory then let the pressure check run a collection, resolve the handle
 * again because finalizers may have released it, and only then reserve room. Appended bytes count
 * only once committed, and taking them out copies them into an R vector.
 */
#include <cstring>

#include "core/mem.h"
#include "host/args.h"
#include "host/fail.h"
#include "host/buffer_handle.h"
#include "host/routines.h"

static SEXP dk_invalid(void) { return dokav_int_status(DK_ERR_INVALID, -1); }

// The lower bound is 0 for a capacity or extra room but 1 for a maximum. The upper one is 2^53, up
// to which a double holds every whole number exactly.
static SEXP dk_size_refusal(const char *name, double lo) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  f.arg = name;
  f.want = DK_WANT_WHOLE;
  f.lo = lo;
  f.hi = 9007199254740992.0;
  return dk_fail_value_plain(&f, nullptr);
}

static SEXP dk_builder_new(SEXP capacity, SEXP max, int prepare) {
  uint64_t cap, max_cap;
  if (dokav_int_size(capacity, &cap) != DK_OK) return dk_size_refusal("capacity", 0);
  if (TYPEOF(max) == REALSXP && XLENGTH(max) == 1 && REAL(max)[0] == R_PosInf) {
    // Zero stands for "no limit" inside the buffer and is reached only through Inf; a maximum
    // given as 0 is refused below.
    max_cap = 0;
  } else {
    if (dokav_int_size(max, &max_cap) != DK_OK || max_cap == 0)
      return dk_size_refusal("max", 1);
    // The handle constructor refuses this too, but with a bare status; here capacity 10 with max 5
    // reports both numbers.
    if (max_cap < cap) {
      dk_fail f = dk_fail_init(DK_ERR_LIMIT, nullptr);
      f.asked = (double)cap;
      f.max = (double)max_cap;
      return dk_fail_value_plain(&f, nullptr);
    }
  }
  dk_buf_pressure(cap);
  dk_status st;
  SEXP h = dk_buf_handle_new_prepare(cap, max_cap, prepare, &st);
  if (st != DK_OK) return dokav_int_status(st, -1);
  return h;
}

extern "C" SEXP dokav_builder_new(SEXP capacity, SEXP max) {
  return dk_builder_new(capacity, max, 0);
}

extern "C" SEXP dokav_buffer_new(SEXP capacity, SEXP max, SEXP prepare) {
  if (TYPEOF(prepare) != LGLSXP || XLENGTH(prepare) != 1 ||
      LOGICAL(prepare)[0] == NA_LOGICAL)
    return dk_invalid();
  // A classed number (integer64's bits in a double) is no size.
  if (OBJECT(capacity)) return dk_size_refusal("capacity", 0);
  if (OBJECT(max)) return dk_size_refusal("max", 1);
  return dk_builder_new(capacity, max, LOGICAL(prepare)[0]);
}

extern "C" SEXP dokav_builder_state(SEXP handle) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  double *o = REAL(out);
  // Doubles, because a length can exceed R's integer range. An internal maximum of 0 goes back out
  // as the Inf it came from.
  o[0] = (double)b->len;
  o[1] = (double)b->cap;
  o[2] = b->max_cap == 0 ? R_PosInf : (double)b->max_cap;
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_builder_put_raw(SEXP handle, SEXP bytes) {
  if (!dk_buf_from_handle(handle)) return dk_buf_dead_status(handle);
  if (TYPEOF(bytes) != RAWSXP) {
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    dk_arg_raw_fill(&f, bytes, nullptr);
    return dk_fail_value_plain(&f, nullptr);
  }
  uint64_t n = (uint64_t)XLENGTH(bytes);
  dk_buf_pressure(n);
  // Read after the collection, which runs finalizers (R code).
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return dk_buf_reserve_failure(b, n, st);
  const uint8_t *src = RAW(bytes);
  // Taken after the reserve, so later pieces are compared with the buffer as it stands with its
  // room in place.
  dk_buf_mark mark = dk_buf_mark_of(b);
  for (uint64_t done = 0; done < n;) {
    if (done != 0) {
      // Skipped before the first piece, so a copy of one chunk or less is never interrupted. The
      // check can leave this function or let other code run, so the buffer is verified before the
      // next write.
      R_CheckUserInterrupt();
      // Someone else's bytes stay: nothing of ours is counted yet.
      if (!dk_buf_unchanged(handle, b, mark, n)) return dk_buf_changed_status("dk_put_raw()");
    }
    uint64_t piece = n - done < DK_COPY_CHUNK ? n - done : DK_COPY_CHUNK;
    std::memcpy(b->data + mark.len + done, src + done, (size_t)piece);
    done += piece;
  }
  // Counted only after the last piece: an interrupt leaves len as it was.
  dk_buf_commit(b, n);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_reserve(SEXP handle, SEXP extra) {
  if (!dk_buf_from_handle(handle)) return dk_buf_dead_status(handle);
  uint64_t n;
  // Only room is added; the length stays as it is.
  if (dokav_int_size(extra, &n) != DK_OK) return dk_size_refusal("extra", 0);
  dk_buf_pressure(n);
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return dk_buf_reserve_failure(b, n, st);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_reset(SEXP handle) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  dk_buf_reset(b);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_take(SEXP handle, SEXP reset) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  // A buffer longer than any R vector cannot be handed over as one.
  if (b->len > (uint64_t)R_XLEN_T_MAX) return dokav_int_status(DK_ERR_MEMORY, -1);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)b->len));
  // Runs before the copy, which is what first writes to the new vector.
  if (b->flags & DK_BUF_PREPARE) dk_mem_prepare(RAW(out), b->len);
  if (b->len) std::memcpy(RAW(out), b->data, (size_t)b->len);
  // Emptied only after the copy; FALSE or NA keeps the contents.
  if (Rf_asLogical(reset) == TRUE) dk_buf_reset(b);
  UNPROTECT(1);
  return out;
}
