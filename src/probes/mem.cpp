// Probe for prepared buffer memory.
#include <cstdlib>

#include "host/buffer_handle.h"
#include "host/routines.h"

// Checks of the DK_BUF_PREPARE bit on plain records: set only on request,
// kept through adopt, gone after detach and release.
static SEXP dk_probe_prepare_records(void) {
  const char *names[] = {"init_sets", "init_plain", "init_fail_clears",
                         "adopt_keeps", "detach_clears", "release_clears", ""};
  SEXP out = PROTECT(Rf_mkNamed(LGLSXP, names));
  int *o = LOGICAL(out);
  dk_buf b;
  o[0] = dk_buf_init_prepare(&b, 16, 0, 1) == DK_OK && (b.flags & DK_BUF_PREPARE);
  dk_buf_release(&b);
  o[1] = dk_buf_init_prepare(&b, 16, 0, 0) == DK_OK && !(b.flags & DK_BUF_PREPARE);
  dk_buf_release(&b);
  o[2] = dk_buf_init_prepare(&b, 32, 16, 1) == DK_ERR_LIMIT && b.flags == 0;
  o[3] = o[4] = 0;
  if (dk_buf_init_prepare(&b, 0, 0, 1) == DK_OK) {
    void *mem = std::malloc(64);
    if (mem && dk_buf_adopt(&b, mem, 8, 64) == DK_OK) {
      o[3] = (b.flags & DK_BUF_PREPARE) && (b.flags & DK_BUF_OWNED) &&
             dk_buf_reserve(&b, 1000) == DK_OK && b.cap >= 1008;
      uint8_t *d = dk_buf_detach(&b);
      o[4] = d != nullptr && b.flags == 0;
      std::free(d);
    } else {
      std::free(mem);
    }
  }
  dk_buf_init_prepare(&b, 16, 0, 1);
  dk_buf_release(&b);
  o[5] = b.flags == 0 && b.data == nullptr;
  UNPROTECT(1);
  return out;
}

// NULL: the record checks above. A buffer handle: whether its memory is
// prepared. Anything else: NA.
extern "C" SEXP dokav_test_buf_prepared(SEXP handle) {
  if (handle == R_NilValue) return dk_probe_prepare_records();
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return Rf_ScalarLogical(NA_LOGICAL);
  return Rf_ScalarLogical((b->flags & DK_BUF_PREPARE) != 0);
}
