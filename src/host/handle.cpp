/*
 * Ties a malloc'd dk_buf to an R external pointer, so the collector or an explicit release can
 * free it. Both routes run the same finalizer, which also lowers the live count raised at
 * creation. Lookups check the tag first and give null for a foreign or already released handle.
 */
#include "host/handle.h"

#include <cstdlib>
#include <cstring>

extern "C" {
int32_t dokav_int_live_buffers = 0;
}

extern "C" void dk_buf_finalizer(SEXP x) {
  dk_buf *b = (dk_buf *)R_ExternalPtrAddr(x);
  if (!b) return;
  // Cleared first so the record is freed, and counted, exactly once.
  R_ClearExternalPtr(x);
  if ((b->flags & DK_BUF_OWNED) && b->free_fn) b->free_fn(b);
  std::free(b);
  dokav_int_live_buffers--;
}

extern "C" SEXP dk_buf_handle_new(uint64_t cap, uint64_t max_cap,
                                  dk_status *status_out) {
  // A max_cap of 0 skips this check; cap 64 with max_cap 16 is refused before anything is
  // allocated.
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
  // Attached and counted before dk_buf_init, so a failed init can be undone by the finalizer,
  // count included.
  R_SetExternalPtrAddr(h, b);
  dokav_int_live_buffers++;
  dk_status st = dk_buf_init(b, cap, max_cap);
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
  // A second release finds a null address and does nothing.
  if (dk_buf_from_handle(x)) dk_buf_finalizer(x);
}
