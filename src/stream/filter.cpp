/*
 * Passes the output of R's serializer to a sink function, optionally dropping the stream header
 * first. The filter must be initialized before its stream, because dk_out_stream_init corrects the
 * version and header length in it. R then calls the byte and char callbacks, which share the
 * filter's skipping state.
 */
#include <cstring>

#include "stream/stream.h"

void dk_out_filter_init(dk_out_filter *f, dk_sink_fn sink, void *ctx,
                        int skipping, int big, int version) {
  f->sink = sink;
  f->sink_ctx = ctx;
  f->skipping = skipping ? 1 : 0;
  f->big = big ? 1 : 0;
  f->version = version;
  memset(f->header, 0, sizeof f->header);
  f->seen = 0;
  // Two format bytes and three 4-byte integers make 14; version 3 adds a 4-byte name length.
  f->skip_total = version < 3 ? 14 : 18;
}

// Consumes header bytes one at a time; returns how many of the n bytes at p
// were taken before skipping turned off.
static uint64_t dk_out_filter_skip(dk_out_filter *f, const uint8_t *p,
                                   uint64_t n) {
  uint64_t i = 0;
  while (i < n && f->skipping) {
    // header has room for the fixed 18 bytes only; the encoding name is counted, not kept.
    if (f->seen <= 17) f->header[f->seen] = p[i];
    f->seen++;
    i++;
    if (f->version > 2 && f->seen == 18) {
      // Version 3 headers end with the writer's native encoding name,
      // preceded by its length at bytes 14..17.
      const uint8_t *h = f->header + 14;
      uint32_t len;
      if (f->big)
        len = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 |
              (uint32_t)h[2] << 8 | (uint32_t)h[3];
      else
        memcpy(&len, h, 4);
      // For "UTF-8" the total is 18 + 5 = 23.
      f->skip_total = 18 + (uint64_t)len;
    }
    if (f->seen == f->skip_total) f->skipping = 0;
  }
  return i;
}

void dk_out_filter_bytes(R_outpstream_t stream, void *p, int n) {
  if (n <= 0) return;
  dk_out_filter *f = (dk_out_filter *)stream->data;
  const uint8_t *b = (const uint8_t *)p;
  uint64_t len = (uint64_t)n;
  uint64_t used = f->skipping ? dk_out_filter_skip(f, b, len) : 0;
  // A run that crosses the header's end is split, and the sink never gets an empty one.
  if (used < len) f->sink(f->sink_ctx, b + used, len - used);
}

void dk_out_filter_char(R_outpstream_t stream, int c) {
  dk_out_filter *f = (dk_out_filter *)stream->data;
  uint8_t b = (uint8_t)c;
  if (f->skipping && dk_out_filter_skip(f, &b, 1) == 1) return;
  f->sink(f->sink_ctx, &b, 1);
}

SEXP dk_call_refhook(SEXP object, SEXP hook) {
  SEXP call = PROTECT(Rf_lang2(hook, object));
  SEXP out = Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return out;
}

void dk_out_stream_init(R_outpstream_st *stream, dk_out_filter *f, int xdr,
                        int version, SEXP hook) {
  int has_hook = hook != R_NilValue;
  R_InitOutPStream(stream, (R_pstream_data_t)f,
                   xdr ? R_pstream_xdr_format : R_pstream_binary_format,
                   version, dk_out_filter_char, dk_out_filter_bytes,
                   has_hook ? dk_call_refhook : NULL,
                   has_hook ? hook : R_NilValue);
  // R replaces version 0 with its default, so the header length is worked out again from the
  // version really used.
  f->version = stream->version;
  f->skip_total = f->version < 3 ? 14 : 18;
}
