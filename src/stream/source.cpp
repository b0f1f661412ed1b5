#include <cstring>

#include "host/host.h"
#include "host/routines.h"
#include "stream/stream.h"

static const char *const dk_eof_class = "dk_int_stream_eof";

// Raises the end-of-stream condition; does not return. The flag is set
// first so the catcher can tell this source's condition from one that R
// code (a reference hook) signalled with the same class.
static void dk_signal_stream_eof(dk_raw_source *src) {
  src->eof_raised = 1;
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(cond, 0, Rf_mkString("dokav: the serialization stream ends early"));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(cls, 0, Rf_mkChar(dk_eof_class));
  SET_STRING_ELT(cls, 1, Rf_mkChar("error"));
  SET_STRING_ELT(cls, 2, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, cls);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(4);
}

static void dk_raw_in_bytes(R_inpstream_t stream, void *dst, int n) {
  dk_raw_source *src = (dk_raw_source *)stream->data;
  uint64_t want = n > 0 ? (uint64_t)n : 0;
  const uint8_t *p;
  // The signal jumps away; the returns only keep the reads in bounds.
  if (dk_cursor_bytes(&src->cur, want, &p) != DK_OK) {
    dk_signal_stream_eof(src);
    return;
  }
  if (want) memcpy(dst, p, want);
}

static int dk_raw_in_char(R_inpstream_t stream) {
  dk_raw_source *src = (dk_raw_source *)stream->data;
  uint8_t b;
  if (dk_cursor_read_u8(&src->cur, 0, &b) != DK_OK) {
    dk_signal_stream_eof(src);
    return -1;
  }
  return b;
}

static SEXP dk_unserialize_body(void *data) {
  dk_raw_source *src = (dk_raw_source *)data;
  int has_hook = src->hook != R_NilValue;
  R_inpstream_st stream;
  R_InitInPStream(&stream, (R_pstream_data_t)src, R_pstream_any_format,
                  dk_raw_in_char, dk_raw_in_bytes,
                  has_hook ? dk_call_refhook : NULL,
                  has_hook ? src->hook : R_NilValue);
  return R_Unserialize(&stream);
}

static SEXP dk_unserialize_handler(SEXP cond, void *data) {
  ((dk_raw_source *)data)->caught = 1;
  return cond;
}

SEXP dk_unserialize_from(const uint8_t *data, uint64_t len, SEXP hook,
                         dk_status *status, uint64_t *consumed) {
  dk_raw_source src;
  dk_cursor_init(&src.cur, data, len);
  src.eof_raised = 0;
  src.caught = 0;
  src.hook = hook;
  SEXP classes = PROTECT(Rf_mkString(dk_eof_class));
  SEXP res = PROTECT(R_tryCatch(dk_unserialize_body, &src, classes,
                                dk_unserialize_handler, &src, NULL, NULL));
  if (src.eof_raised) {
    UNPROTECT(2);
    *status = DK_ERR_EOF;
    *consumed = 0;
    return R_NilValue;
  }
  if (src.caught) {
    // Not ours: pass it on to whoever is waiting for it.
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), res));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  *status = DK_OK;
  *consumed = src.cur.pos;
  return res;
}

// The stream's bytes from offset on; null for an empty vector.
static const uint8_t *dk_raw_from(SEXP bytes, uint64_t offset) {
  return XLENGTH(bytes) > 0 ? RAW(bytes) + offset : NULL;
}

extern "C" SEXP dokav_unserialize(SEXP bytes, SEXP offset, SEXP refhook) {
  uint64_t off;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(bytes);
  if (off > n) return dokav_int_status(DK_ERR_EOF, -1);
  dk_status st;
  uint64_t used;
  SEXP obj = PROTECT(dk_unserialize_from(dk_raw_from(bytes, off), n - off,
                                         refhook, &st, &used));
  if (st != DK_OK) {
    UNPROTECT(1);
    return dokav_int_status(st, -1);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, obj);
  UNPROTECT(2);
  return out;
}
