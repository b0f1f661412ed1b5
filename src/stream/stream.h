// Adapters between R's serializer and the library's byte sinks and sources.
// This is the only code that drives R's serializer.
#ifndef DOKAV_STREAM_STREAM_H
#define DOKAV_STREAM_STREAM_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "core/buf.h"
#include "core/cursor.h"
#include "core/fail_status.h"

// Receives a run of stream bytes; keeps its own failure state.
typedef void (*dk_sink_fn)(void *ctx, const uint8_t *p, uint64_t n);

// Sits between R's output stream (as its data) and a sink; can drop the
// stream header.
struct dk_out_filter {
  dk_sink_fn sink;
  void *sink_ctx;
  int32_t skipping;
  int32_t big;
  int32_t version;
  uint8_t header[18];
  uint64_t seen;
  uint64_t skip_total;
};

void dk_out_filter_init(dk_out_filter *f, dk_sink_fn sink, void *ctx,
                        int skipping, int big, int version);
void dk_out_filter_bytes(R_outpstream_t stream, void *p, int n);
void dk_out_filter_char(R_outpstream_t stream, int c);

// Initialises R's output stream over the filter (XDR or native binary).
// R substitutes its default for version 0, so the filter is then fitted to
// the version the stream will really carry, not the one asked for.
void dk_out_stream_init(R_outpstream_st *stream, dk_out_filter *f, int xdr,
                        int version, SEXP hook);

// One unserialization from a byte range. R's input stream carries a
// pointer to it; running out of bytes raises the dk_int_stream_eof
// condition, which the caller catches.
struct dk_raw_source {
  dk_cursor cur;  // over the stream's bytes
  int32_t eof_raised;
  int32_t caught;
  SEXP hook;
  // Calls of the reference hook under way: an error raised while it is
  // above zero is the hook's, not a fault of the stream.
  int32_t hook_depth;
  int32_t caught_in_hook;
  uint64_t since_check;  // bytes read since the last interrupt check
  // The stream's format byte ('X', 'B', ...; 0 before it is read) and the
  // last 4-byte word R read, when the read before this one was one.
  int32_t format;
  int32_t have_word;
  uint32_t word;
};

// Reads one object from the len bytes at data. DK_OK: returns the object
// (unprotected) and the bytes consumed; DK_ERR_EOF when the stream ends
// early. When `damage` is null, errors of R's reader and of the hook
// propagate. Otherwise an error R's reader raises on the stream's content
// is caught and stored there (unprotected) with status DK_ERR_INVALID;
// the hook's own errors still propagate.
SEXP dk_unserialize_from(const uint8_t *data, uint64_t len, SEXP hook,
                         dk_status *status, uint64_t *consumed,
                         SEXP *damage = nullptr);

// One serialization into a buffer; the sink context. While status is
// DK_OK the buffer's len is start + written.
struct dk_buf_sink {
  dk_buf *buffer;
  uint64_t start;
  uint64_t written;
  uint64_t requested;
  dk_status status;
  SEXP object;
  SEXP hook;
  int32_t version;
  int32_t xdr;
  // The handle holding the buffer, or R_NilValue: its address is checked
  // before every touch, so a buffer released during the call is never used.
  SEXP owner;
  // The buffer's change counter after this sink's last append.
  uint64_t changes;
  // Set once other code (a hook, an interrupt handler) was found to have
  // changed the buffer: from then on the buffer is theirs, not restored.
  int32_t changed;
  // Bytes appended since the last interrupt check.
  uint64_t since_check;
};

// Appends the serialization of object to buffer (version 2 or 3). Returns
// DK_OK, or the first failure with buffer's len restored; requested is the
// full stream length either way. An R error or interrupt restores len and
// continues unwinding. When other code changed the buffer during the call
// the result is DK_ERR_INVALID with *changed set, and the buffer is left as
// that code left it: restoring the length would undo its write.
dk_status dk_serialize_to_buf(dk_buf *buffer, SEXP owner, SEXP object,
                              int version, int xdr, SEXP hook,
                              uint64_t *requested, int *changed = nullptr);

// Stages bytes and appends them to buffer a whole chunk at a time.
struct dk_chunk_sink {
  dk_buf *buffer;
  uint8_t *chunk;
  uint64_t chunk_size;  // at least 1
  uint64_t fill;
  uint64_t flushes;
  dk_status status;  // first failed append; later chunks are discarded
};

void dk_chunk_sink_write(void *ctx, const uint8_t *p, uint64_t n);

// Applies an R reference-hook function to one object (in R_GlobalEnv).
SEXP dk_call_refhook(SEXP object, SEXP hook);

#endif
