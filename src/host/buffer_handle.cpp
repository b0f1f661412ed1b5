#include "host/buffer_handle.h"

#include "host/fail.h"

#include <cstdlib>
#include <cstring>

extern "C" {
int32_t dokav_int_live_buffers = 0;
// Low enough that a loop making and dropping 100 MB buffers stays within a
// few hundred MB; a process that keeps more alive raises it (below).
uint64_t dokav_int_gc_threshold = (uint64_t)256 << 20;
uint64_t dokav_int_gc_runs = 0;
}

extern "C" void dk_buf_pressure(uint64_t more) {
  uint64_t grown = dk_buf_held_bytes - dk_buf_held_low;
  // Past the threshold, or past what was alive after the last collection:
  // a process holding much in live buffers collects in proportion to it,
  // so the collections cost a bounded share of the work.
  uint64_t limit = dokav_int_gc_threshold;
  if (dk_buf_held_low > limit) limit = dk_buf_held_low;
  if (grown < limit && more < limit - grown) return;
  R_gc();
  dokav_int_gc_runs++;
  dk_buf_held_mark();
}

SEXP dk_buf_changed_status(const char *fn) {
  dk_fail f = dk_fail_init(DOKAV_ERR_CHANGED, "changed");
  f.text = fn;
  SEXP out = PROTECT(dk_fail_value_plain(&f, nullptr));
  SEXP flag = PROTECT(Rf_ScalarLogical(TRUE));
  Rf_setAttrib(out, Rf_install("changed"), flag);
  UNPROTECT(2);
  return out;
}

extern "C" void dk_buf_finalizer(SEXP x) {
  dk_buf *b = (dk_buf *)R_ExternalPtrAddr(x);
  if (!b) return;
  // Cleared first so the record is freed, and counted, exactly once.
  R_ClearExternalPtr(x);
  dk_buf_release(b);
  std::free(b);
  dokav_int_live_buffers--;
}

extern "C" SEXP dk_buf_handle_new(uint64_t cap, uint64_t max_cap,
                                  dk_status *status_out) {
  return dk_buf_handle_new_prepare(cap, max_cap, 0, status_out);
}

extern "C" SEXP dk_buf_handle_new_prepare(uint64_t cap, uint64_t max_cap,
                                          int prepare, dk_status *status_out) {
  if (max_cap != 0 && max_cap < cap) {
    *status_out = DK_ERR_LIMIT;
    return R_NilValue;
  }
  SEXP h = PROTECT(R_MakeExternalPtr(NULL, Rf_install("dokav_buf"), R_NilValue));
  R_RegisterCFinalizerEx(h, dk_buf_finalizer, TRUE);
  dk_buf *b = (dk_buf *)std::malloc(sizeof(dk_buf));
  if (!b) {
    UNPROTECT(1);
    *status_out = DK_ERR_MEMORY;
    return R_NilValue;
  }
  std::memset(b, 0, sizeof *b);
  R_SetExternalPtrAddr(h, b);
  dokav_int_live_buffers++;
  dk_status st = dk_buf_init_prepare(b, cap, max_cap, prepare);
  if (st != DK_OK) {
    dk_buf_finalizer(h);
    UNPROTECT(1);
    *status_out = st;
    return R_NilValue;
  }
  UNPROTECT(1);
  *status_out = DK_OK;
  return h;
}

static bool dk_handle_tagged(SEXP x, const char *tag) {
  if (TYPEOF(x) != EXTPTRSXP) return false;
  SEXP t = R_ExternalPtrTag(x);
  if (TYPEOF(t) != SYMSXP) return false;
  return std::strcmp(CHAR(PRINTNAME(t)), tag) == 0;
}

extern "C" dk_buf *dk_buf_from_handle(SEXP x) {
  if (!dk_handle_tagged(x, "dokav_buf")) return nullptr;
  return (dk_buf *)R_ExternalPtrAddr(x);
}

extern "C" void dk_buf_handle_release(SEXP x) {
  if (dk_buf_from_handle(x)) dk_buf_finalizer(x);
}

extern "C" void dk_extbuf_finalizer(SEXP x) {
  dk_extbuf *e = (dk_extbuf *)R_ExternalPtrAddr(x);
  if (!e) return;
  // Cleared first: the callback runs, and the counter moves, exactly once.
  R_ClearExternalPtr(x);
  if (e->release) e->release(e->ctx, e->data, e->len);
  std::free(e);
  dokav_int_live_buffers--;
}

extern "C" SEXP dk_extbuf_new(void) {
  SEXP h = PROTECT(R_MakeExternalPtr(NULL, Rf_install("dokav_extbuf"), R_NilValue));
  R_RegisterCFinalizerEx(h, dk_extbuf_finalizer, TRUE);
  dk_extbuf *e = (dk_extbuf *)std::calloc(1, sizeof(dk_extbuf));
  if (!e) {
    UNPROTECT(1);
    return R_NilValue;
  }
  R_SetExternalPtrAddr(h, e);
  dokav_int_live_buffers++;
  UNPROTECT(1);
  return h;
}

static dk_extbuf *dk_extbuf_from_handle(SEXP x) {
  if (!dk_handle_tagged(x, "dokav_extbuf")) return nullptr;
  return (dk_extbuf *)R_ExternalPtrAddr(x);
}

extern "C" dk_status dk_extbuf_adopt(SEXP x, void *data, uint64_t len,
                                     dk_release_fn release, void *ctx) {
  dk_extbuf *e = dk_extbuf_from_handle(x);
  if (!e || e->data || e->release) return DK_ERR_INVALID;
  e->data = (uint8_t *)data;
  e->len = len;
  e->release = release;
  e->ctx = ctx;
  return DK_OK;
}

extern "C" void *dk_extbuf_ptr(SEXP x) {
  dk_extbuf *e = dk_extbuf_from_handle(x);
  return e ? e->data : nullptr;
}

extern "C" uint64_t dk_extbuf_len(SEXP x) {
  dk_extbuf *e = dk_extbuf_from_handle(x);
  return e ? e->len : 0;
}

extern "C" void dk_extbuf_release(SEXP x) {
  if (dk_extbuf_from_handle(x)) dk_extbuf_finalizer(x);
}

void dk_buf_limit_fill(dk_fail *f, const dk_buf *b, uint64_t n, dk_status st) {
  if (st != DK_ERR_LIMIT || !b) return;
  // len + n did not overflow: an overflow is DK_ERR_MEMORY, not a limit.
  f->asked = (double)(b->len + n);
  f->max = (double)b->max_cap;
}

SEXP dk_buf_reserve_failure(const dk_buf *b, uint64_t n, dk_status st) {
  dk_fail f = dk_fail_init(st, nullptr);
  dk_buf_limit_fill(&f, b, n, st);
  SEXP res = PROTECT(dk_fail_value_plain(&f, nullptr));
  if (f.asked >= 0) {
    SEXP asked = PROTECT(Rf_ScalarReal(f.asked));
    Rf_setAttrib(res, Rf_install("asked"), asked);
    SEXP max = PROTECT(Rf_ScalarReal(f.max));
    Rf_setAttrib(res, Rf_install("max"), max);
    UNPROTECT(2);
  }
  UNPROTECT(1);
  return res;
}

bool dk_buf_refusal_fill(dk_fail *f, SEXP handle) {
  // A buffer's handle whose memory is gone: released, or read back from a
  // file or another session.
  bool dead = TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == Rf_install("dokav_buf") &&
              !R_ExternalPtrAddr(handle);
  f->arg = "buf";
  if (dead) {
    f->detail = "was released or comes from another R session (a buffer read back with readRDS() or "
                "load() is not usable)";
  } else {
    f->want = DK_WANT_TEXT;
    f->want_text = "a buffer created by dk_buffer()";
  }
  return dead;
}

SEXP dk_buf_dead_status(SEXP handle) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
  dk_buf_refusal_fill(&f, handle);
  return dk_fail_value_plain(&f, nullptr);
}
