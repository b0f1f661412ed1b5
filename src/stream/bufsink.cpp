#include "host/fail.h"
#include "host/buffer_handle.h"
#include "host/routines.h"
#include "stream/stream.h"

// False once the owning handle no longer holds this record: after a
// release the record may be freed, so nothing may touch it.
static bool dk_buf_sink_attached(const dk_buf_sink *s) {
  return s->owner == R_NilValue ||
         (dk_buf *)R_ExternalPtrAddr(s->owner) == s->buffer;
}

// Whether code run in the middle of the call changed the buffer: any
// append, truncate, reset, take or release of it moves the counter (and
// writers that advance len directly move len).
static bool dk_buf_sink_changed(const dk_buf_sink *s) {
  return !dk_buf_sink_attached(s) || s->buffer->changes != s->changes ||
         s->buffer->len != s->start + s->written;
}

static void dk_buf_sink_write(void *ctx, const uint8_t *p, uint64_t n) {
  dk_buf_sink *s = (dk_buf_sink *)ctx;
  s->requested += n;
  if (s->status != DK_OK) return;
  // Code run by a reference hook or an interrupt handler may have changed
  // or released the buffer.
  if (dk_buf_sink_changed(s)) {
    s->status = DK_ERR_INVALID;
    s->changed = 1;
    return;
  }
  // The room for the whole run first, so a failure appends nothing.
  dk_status st = dk_buf_reserve(s->buffer, n);
  if (st != DK_OK) {
    s->status = st;
    return;
  }
  while (n > 0) {
    uint64_t piece = n < DK_COPY_CHUNK - s->since_check ? n : DK_COPY_CHUNK - s->since_check;
    dk_buf_put_raw(s->buffer, p, piece);
    s->written += piece;
    s->changes = s->buffer->changes;
    s->since_check += piece;
    p += piece;
    n -= piece;
    if (s->since_check == DK_COPY_CHUNK) {
      s->since_check = 0;
      // An interrupt unwinds through the clean-up, which restores the
      // length; a handler that resumes may have changed the buffer.
      R_CheckUserInterrupt();
      if (n > 0 && dk_buf_sink_changed(s)) {
        s->status = DK_ERR_INVALID;
        s->changed = 1;
        return;
      }
    }
  }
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
  // Capacity gained stays; only the length goes back, and only while the
  // bytes past start are all this call's.
  if (jump && !s->changed && !dk_buf_sink_changed(s))
    dk_buf_truncate(s->buffer, s->start);
}

dk_status dk_serialize_to_buf(dk_buf *buffer, SEXP owner, SEXP object,
                              int version, int xdr, SEXP hook,
                              uint64_t *requested, int *changed) {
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
  s.changes = buffer->changes;
  s.changed = 0;
  s.since_check = 0;
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(dk_buf_sink_body, &s, dk_buf_sink_cleanup, &s, cont);
  UNPROTECT(1);
  if (s.changed || (s.status == DK_OK && dk_buf_sink_changed(&s))) {
    s.status = DK_ERR_INVALID;
    s.changed = 1;
  } else if (s.status != DK_OK) {
    dk_buf_truncate(buffer, s.start);
  }
  if (changed) *changed = s.changed;
  *requested = s.requested;
  return s.status;
}

extern "C" SEXP dokav_serialize(SEXP handle, SEXP object, SEXP version,
                                SEXP xdr, SEXP refhook) {
  int ver = Rf_asInteger(version);
  int use_xdr = Rf_asLogical(xdr) == TRUE;
  if (!dk_buf_from_handle(handle)) return dk_buf_dead_status(handle);
  if (ver != 2 && ver != 3) {
    dk_fail f = dk_fail_init(DK_ERR_INVALID, "arg");
    f.arg = "version";
    f.want = DK_WANT_WHOLE;
    f.lo = 2;
    f.hi = 3;
    return dk_fail_value_plain(&f, nullptr);
  }
  dk_buf_pressure(0);
  // Read after the collection, which runs finalizers (R code).
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  uint64_t requested;
  int changed;
  dk_status st = dk_serialize_to_buf(b, handle, object, ver, use_xdr, refhook,
                                     &requested, &changed);
  if (st == DK_OK) return R_NilValue;
  if (changed) return dk_buf_changed_status("dk_serialize()");
  // Code run by the serializer (a hook, a resumed interrupt) may have
  // released the buffer without writing to it.
  b = dk_buf_from_handle(handle);
  if (!b) return dk_buf_dead_status(handle);
  dk_fail f = dk_fail_init(st, nullptr);
  if (st == DK_ERR_MEMORY || st == DK_ERR_LIMIT) {
    // The length the buffer would have needed for the whole stream.
    f.size = (double)(b->len + requested);
    if (st == DK_ERR_LIMIT && b->max_cap) f.max = (double)b->max_cap;
  }
  SEXP out = PROTECT(dk_fail_value_plain(&f, nullptr));
  if (f.size >= 0) {
    // the routine's value has always carried the size needed
    SEXP size = PROTECT(Rf_ScalarReal(f.size));
    Rf_setAttrib(out, Rf_install("size"), size);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}
