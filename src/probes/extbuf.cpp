/*
 * Exercises external buffer handles with heap memory whose release can be observed. A new handle
 * adopts a malloc block together with a callback that frees it and bumps a shared counter, which R
 * code can read before and after a release. A last probe checks refused adoptions and repeated
 * release on stack memory.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/buffer_handle.h"
#include "host/routines.h"

// Its address doubles as the callback context. Nothing resets it, so compare two readings instead
// of expecting an absolute count.
static int32_t dk_probe_released = 0;

// Counts a release only when the context is our counter, so a callback
// reached through a foreign context is told apart.
static void dk_probe_release(void *ctx, void *data, uint64_t len) {
  (void)len;
  if (ctx == &dk_probe_released) dk_probe_released++;
  std::free(data);
}

extern "C" SEXP dokav_test_extbuf_new(SEXP n) {
  // Truncation comes first, so -0.5 becomes -0 and passes as length 0.
  double d = std::trunc(Rf_asReal(n));
  // NaN, negative and >= 2^64 counts are sizes no heap can provide.
  bool fits = d >= 0.0 && d < 18446744073709551616.0;
  uint64_t len = fits ? (uint64_t)d : 0;
  SEXP h = dk_extbuf_new();
  if (h == R_NilValue) Rf_error("extbuf_new: %s", dk_status_name(DK_ERR_MEMORY));
  PROTECT(h);
  void *mem = nullptr;
  // Length 0 still asks for one byte, so a null mem means failure; sizes that do not fit take the
  // same error path.
  if (fits && len <= (uint64_t)SIZE_MAX) mem = std::malloc(len ? (size_t)len : 1);
  if (!mem) Rf_error("malloc");
  std::memset(mem, 0xAB, (size_t)len);
  if (dk_extbuf_adopt(h, mem, len, dk_probe_release, &dk_probe_released) != DK_OK) {
    // A failed adopt leaves the block with this function, and Rf_error does not return, so free it
    // first.
    std::free(mem);
    Rf_error("adopt");
  }
  UNPROTECT(1);
  return h;
}

extern "C" SEXP dokav_test_extbuf_bytes(SEXP x) {
  const void *p = dk_extbuf_ptr(x);
  // No pointer gives NULL, while a non-null pointer of length 0 gives an empty raw vector.
  if (!p) return R_NilValue;
  uint64_t len = dk_extbuf_len(x);
  if (len > (uint64_t)R_XLEN_T_MAX) Rf_error("too long");
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)len));
  if (len) std::memcpy(RAW(out), p, (size_t)len);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_extbuf_release(SEXP x) {
  dk_extbuf_release(x);
  return R_NilValue;
}

extern "C" SEXP dokav_test_extbuf_released(void) {
  return Rf_ScalarInteger(dk_probe_released);
}

extern "C" SEXP dokav_test_extbuf_misc(void) {
  SEXP h = PROTECT(dk_extbuf_new());
  SEXP r = PROTECT(Rf_allocVector(RAWSXP, 4));
  std::memset(RAW(r), 0, 4);
  const char *names[] = {"twice", "not_handle", "ptr_of_raw", "empty_ptr", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  // Must run before the first adopt, while the handle is still empty.
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(dk_extbuf_ptr(h) == nullptr &&
                                          dk_extbuf_len(h) == 0));
  // Stack integers stand in for adopted memory; no callback ever frees them.
  int32_t first = 7, second = 8;
  if (dk_extbuf_adopt(h, &first, 4, nullptr, nullptr) != DK_OK)
    Rf_error("first adopt");
  // The handle is occupied now: a second adopt should be refused and leave the first pointer in
  // place.
  dk_status again = dk_extbuf_adopt(h, &second, 4, nullptr, nullptr);
  bool kept = dk_extbuf_ptr(h) == (void *)&first;
  SET_VECTOR_ELT(out, 0, Rf_mkString(again == DK_ERR_INVALID && kept
                                          ? dk_status_name(again) : "wrong"));
  SET_VECTOR_ELT(out, 1, Rf_mkString(dk_status_name(
                             dk_extbuf_adopt(r, &second, 4, nullptr, nullptr))));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(dk_extbuf_ptr(r) == nullptr));
  // The handle must drop its pointer to the stack before returning; the second call tries a handle
  // already released.
  dk_extbuf_release(h);
  dk_extbuf_release(h);
  UNPROTECT(3);
  return out;
}
