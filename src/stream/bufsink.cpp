#include "host/handle.h"
#include "host/routines.h"
#include "stream/stream.h"

// False once the owning handle no longer holds this record: after a
// release the record may be freed, so nothing may touch it.
static bool dk_buf_sink_attached(const dk_buf_sink *s) {
  return s->owner == R_NilValue ||
         (dk_buf *)R_ExternalPtrAddr(s->owner) == s->buffer;
}

static void dk_buf_sink_write(void *ctx, const uint8_t *p, uint64_t n) {
  dk_buf_sink *s = (dk_buf_sink *)ctx;
  s->requested += n;
  if (s->status != DK_OK) return;
  // Code run by a reference hook may have changed or released the buffer.
  if (!dk_buf_sink_attached(s) || s->buffer->len != s->start + s->written) {
    s->status = DK_ERR_INVALID;
    return;
  }
  dk_status st = dk_buf_put_raw(s->buffer, p, n);
  if (st != DK_OK) {
    s->status = st;
    return;
  }
  s->written += n;
}

static SEXP dk_buf_sink_body(void *data) {
  dk_buf_sink *s = (dk_buf_sink *)data;
  dk_out_filter filter;
  dk_out_filter_init(&filter, dk_buf_sink_write, s, 0, s->xdr, s->version);
  R_outpstream_st stream;
  dk_out_stream_init(&stream, &filter, s->xdr, s->version, s->hook);
  R_Serialize(s->object, &stream);
  return R_NilValue;
}

static void dk_buf_sink_cleanup(void *data, Rboolean jump) {
  dk_buf_sink *s = (dk_buf_sink *)data;
  // Capacity gained stays; only the length goes back.
  if (jump && dk_buf_sink_attached(s)) dk_buf_truncate(s->buffer, s->start);
}

dk_status dk_serialize_to_buf(dk_buf *buffer, SEXP owner, SEXP object,
                              int version, int xdr, SEXP hook,
                              uint64_t *requested) {
  dk_buf_sink s;
  s.buffer = buffer;
  s.start = buffer->len;
  s.written = 0;
  s.requested = 0;
  s.status = DK_OK;
  s.object = object;
  s.hook = hook;
  s.version = version;
  s.xdr = xdr ? 1 : 0;
  s.owner = owner;
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(dk_buf_sink_body, &s, dk_buf_sink_cleanup, &s, cont);
  UNPROTECT(1);
  bool attached = dk_buf_sink_attached(&s);
  if (!attached || (s.status == DK_OK && buffer->len != s.start + s.written))
    s.status = DK_ERR_INVALID;
  if (s.status != DK_OK && attached) dk_buf_truncate(buffer, s.start);
  *requested = s.requested;
  return s.status;
}

extern "C" SEXP dokav_serialize(SEXP handle, SEXP object, SEXP version,
                                SEXP xdr, SEXP refhook) {
  int ver = Rf_asInteger(version);
  int use_xdr = Rf_asLogical(xdr) == TRUE;
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b || (ver != 2 && ver != 3)) return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t requested;
  dk_status st = dk_serialize_to_buf(b, handle, object, ver, use_xdr, refhook,
                                     &requested);
  if (st == DK_OK) return R_NilValue;
  SEXP out = PROTECT(dokav_int_status(st, -1));
  if (st == DK_ERR_MEMORY || st == DK_ERR_LIMIT) {
    // The length the buffer would have needed for the whole stream. The
    // record is still the handle's: a released one gives DK_ERR_INVALID.
    SEXP size = PROTECT(Rf_ScalarReal((double)(b->len + requested)));
    Rf_setAttrib(out, Rf_install("size"), size);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}
