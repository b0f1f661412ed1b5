#include <cstring>

#include "host/args.h"
#include "host/fail.h"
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

// R reads a string as its header word (type 9 in the low byte), then its
// length, each as one 4-byte read, and sizes a stack array by that length
// before it reads the bytes: a damaged negative length other than -1 (NA)
// would move R's stack pointer into the frames of its callers. Such a
// length is the end of the stream, refused while the stack is still whole.
// Binary formats only; in a valid stream no other 4-byte word below -1
// follows a word whose low byte is 9.
static bool dk_raw_bad_string_length(dk_raw_source *src, const uint8_t *p) {
  if (src->format != 'X' && src->format != 'B') return false;
  uint32_t w;
  if (src->format == 'X')
    w = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  else
    memcpy(&w, p, 4);
  bool bad = src->have_word && (src->word & 0xff) == 9 && (int32_t)w < -1;
  src->word = w;
  src->have_word = 1;
  return bad;
}

static void dk_raw_in_bytes(R_inpstream_t stream, void *dst, int n) {
  dk_raw_source *src = (dk_raw_source *)stream->data;
  const uint8_t *p;
  // A negative count comes from a length field of a damaged stream; R
  // would go on to index its own buffer with it. No stream holds that
  // many bytes, so it ends here as a short one does. The signal jumps
  // away; the returns only keep the reads in bounds.
  if (n < 0 || dk_cursor_bytes(&src->cur, (uint64_t)n, &p) != DK_OK) {
    dk_signal_stream_eof(src);
    return;
  }
  if (n > 0) memcpy(dst, p, (size_t)n);
  if (src->cur.pos == (uint64_t)n && n == 2) src->format = p[0];
  if (n == 4) {
    if (dk_raw_bad_string_length(src, p)) {
      dk_signal_stream_eof(src);
      return;
    }
  } else {
    src->have_word = 0;
  }
  src->since_check += (uint64_t)n;
  if (src->since_check >= DK_COPY_CHUNK) {
    src->since_check = 0;
    R_CheckUserInterrupt();
  }
}

static int dk_raw_in_char(R_inpstream_t stream) {
  dk_raw_source *src = (dk_raw_source *)stream->data;
  src->have_word = 0;
  uint8_t b;
  if (dk_cursor_read_u8(&src->cur, 0, &b) != DK_OK) {
    dk_signal_stream_eof(src);
    return -1;
  }
  return b;
}

// R's reader calls this for each reference object; `data` is an external
// pointer to the source. The depth stays raised when the hook jumps out.
static SEXP dk_raw_in_refhook(SEXP object, SEXP data) {
  dk_raw_source *src = (dk_raw_source *)R_ExternalPtrAddr(data);
  src->hook_depth++;
  SEXP out = dk_call_refhook(object, src->hook);
  src->hook_depth--;
  return out;
}

// Stack the reader may run over before our frames. R's reader sizes a
// stack array by the length of a short string as the stream gives it; a
// damaged negative length moves the stack pointer back up by that many
// bytes, into the frames of its callers, before it asks us for the bytes
// (and we end the stream). The pad takes that write instead of the frames
// R needs to unwind, for lengths down to about minus its size.
static const size_t DK_READ_PAD = (size_t)512 << 10;

static SEXP __attribute__((noinline)) dk_unserialize_padded(R_inpstream_t stream) {
  volatile uint8_t pad[DK_READ_PAD];
  pad[0] = 0;
  pad[DK_READ_PAD - 1] = 0;
  return R_Unserialize(stream);
}

static SEXP dk_unserialize_body(void *data) {
  dk_raw_source *src = (dk_raw_source *)data;
  int has_hook = src->hook != R_NilValue;
  SEXP self = PROTECT(R_MakeExternalPtr(src, R_NilValue, R_NilValue));
  // In transient memory, not on the stack the pad guards.
  R_inpstream_t stream = (R_inpstream_t)R_alloc(1, sizeof(R_inpstream_st));
  R_InitInPStream(stream, (R_pstream_data_t)src, R_pstream_any_format,
                  dk_raw_in_char, dk_raw_in_bytes,
                  has_hook ? dk_raw_in_refhook : NULL,
                  has_hook ? self : R_NilValue);
  R_CheckStack2(DK_READ_PAD + 65536);
  SEXP out = dk_unserialize_padded(stream);
  UNPROTECT(1);
  return out;
}

static SEXP dk_unserialize_handler(SEXP cond, void *data) {
  dk_raw_source *src = (dk_raw_source *)data;
  src->caught = 1;
  src->caught_in_hook = src->hook_depth > 0;
  return cond;
}

static void dk_raise(SEXP cond) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
}

SEXP dk_unserialize_from(const uint8_t *data, uint64_t len, SEXP hook,
                         dk_status *status, uint64_t *consumed,
                         SEXP *damage) {
  dk_raw_source src;
  dk_cursor_init(&src.cur, data, len);
  src.eof_raised = 0;
  src.caught = 0;
  src.hook = hook;
  src.hook_depth = 0;
  src.caught_in_hook = 0;
  src.since_check = 0;
  src.format = 0;
  src.have_word = 0;
  src.word = 0;
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, damage ? 2 : 1));
  SET_STRING_ELT(classes, 0, Rf_mkChar(dk_eof_class));
  if (damage) SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SEXP res = PROTECT(R_tryCatch(dk_unserialize_body, &src, classes,
                                dk_unserialize_handler, &src, NULL, NULL));
  *consumed = 0;
  if (src.eof_raised) {
    UNPROTECT(2);
    *status = DK_ERR_EOF;
    return R_NilValue;
  }
  if (src.caught) {
    // Raised by R's reader on what it read: the stream is damaged.
    if (damage && !src.caught_in_hook) {
      UNPROTECT(2);
      *damage = res;
      *status = DK_ERR_INVALID;
      return R_NilValue;
    }
    // Not ours: pass it on to whoever is waiting for it.
    dk_raise(res);
  }
  UNPROTECT(2);
  *status = DK_OK;
  *consumed = src.cur.pos;
  return res;
}

// The checks both readers make: `bytes` a raw vector and `offset` a size
// not past its end. Returns null with the stream's bytes from offset on in
// *start (null for an empty vector) and their count in *len, or the status
// value to return.
static SEXP dk_unserialize_span(SEXP bytes, SEXP offset, const uint8_t **start,
                                uint64_t *len) {
  uint64_t off;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(bytes);
  if (off > n) return dokav_int_status(DK_ERR_EOF, -1);
  *start = n > 0 ? RAW(bytes) + off : NULL;
  *len = n - off;
  return NULL;
}

// The refusals of dk_unserialize()'s arguments, in the order its
// documentation gives them, or null when all are sound.
static SEXP dk_unserialize_refusal(SEXP bytes, SEXP offset, SEXP refhook) {
  const double most = 9007199254740992.0;
  if (TYPEOF(bytes) != RAWSXP) return dk_arg_refuse_raw(bytes);
  uint64_t off;
  if ((TYPEOF(offset) != REALSXP && TYPEOF(offset) != INTSXP) ||
      !dk_arg_whole(offset, 0, most, false, nullptr, &off))
    return dk_arg_refuse_whole("offset", 0, most, false);
  if (refhook != R_NilValue && !Rf_isFunction(refhook)) {
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    f.arg = "refhook";
    f.want = DK_WANT_TEXT;
    f.want_text = "a function or NULL";
    return dk_fail_value(&f, nullptr);
  }
  // not damage: the stream was never reached
  if (off > (uint64_t)XLENGTH(bytes)) {
    dk_fail f = dk_fail_init(DK_ERR_EOF, "serialize_offset");
    return dk_fail_value(&f, nullptr);
  }
  return nullptr;
}

// What a successful read returns: the object in a list of one.
static SEXP dk_unserialize_result(SEXP obj) {
  PROTECT(obj);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, obj);
  UNPROTECT(2);
  return out;
}

// The object read from `bytes` at `offset`, in a list of one. The stream
// ending early is DK_ERR_EOF. When R's reader refuses what it read, a
// `plain` read lets R's error go on as it was raised; otherwise it is
// returned as a DOKAV_ERR_CORRUPT failure whose words keep R's own.
// Errors of the reference hook always propagate.
static SEXP dk_unserialize_call(SEXP bytes, SEXP offset, SEXP refhook, int plain) {
  const uint8_t *start;
  uint64_t len;
  SEXP bad = plain ? nullptr : dk_unserialize_refusal(bytes, offset, refhook);
  if (bad) return bad;
  bad = dk_unserialize_span(bytes, offset, &start, &len);
  if (bad) return bad;
  dk_status st;
  uint64_t used;
  SEXP damage = R_NilValue;
  SEXP obj = PROTECT(dk_unserialize_from(start, len, refhook, &st, &used,
                                         plain ? NULL : &damage));
  PROTECT(damage);
  if (st == DK_ERR_INVALID && !plain) {
    dk_fail f = dk_fail_init(DOKAV_ERR_CORRUPT, "serialize_damaged");
    // R's reader errors are plain conditions: a list with a message.
    if (TYPEOF(damage) == VECSXP && XLENGTH(damage) > 0 &&
        TYPEOF(VECTOR_ELT(damage, 0)) == STRSXP && XLENGTH(VECTOR_ELT(damage, 0)) > 0 &&
        STRING_ELT(VECTOR_ELT(damage, 0), 0) != NA_STRING)
      f.text = Rf_translateCharUTF8(STRING_ELT(VECTOR_ELT(damage, 0), 0));
    SEXP out = dk_fail_value(&f, nullptr);
    UNPROTECT(2);
    return out;
  }
  if (st == DK_ERR_EOF) {
    // a stream cut short is damaged too
    dk_fail f = dk_fail_init(DK_ERR_EOF, "serialize_eof");
    f.also = DOKAV_ERR_CORRUPT;
    SEXP out = plain ? dk_fail_value_plain(&f, nullptr) : dk_fail_value(&f, nullptr);
    UNPROTECT(2);
    return out;
  }
  UNPROTECT(2);
  if (st != DK_OK) return dokav_int_status(st, -1);
  return dk_unserialize_result(obj);
}

extern "C" SEXP dokav_unserialize(SEXP bytes, SEXP offset, SEXP refhook) {
  return dk_unserialize_call(bytes, offset, refhook, 1);
}

extern "C" SEXP dokav_unserialize_status(SEXP bytes, SEXP offset, SEXP refhook) {
  return dk_unserialize_call(bytes, offset, refhook, 0);
}
