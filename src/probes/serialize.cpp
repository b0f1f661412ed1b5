/*
 * Runs R's serializer into a handle-owned buffer by two routes, staged through a fixed-size chunk
 * or straight through dk_serialize_to_buf, and reads an object back from an offset. Both writers
 * copy the bytes into a raw vector before releasing the handle.
 */
#include <cstring>

#include "host/buffer_handle.h"
#include "host/routines.h"
#include "stream/stream.h"

// A copy of the buffer's bytes as a new raw vector.
static SEXP dk_buf_bytes(const dk_buf *b) {
  SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)b->len);
  if (b->len) memcpy(RAW(out), b->data, b->len);
  return out;
}

extern "C" SEXP dokav_test_unserialize_cursor(SEXP bytes, SEXP offset) {
  uint64_t off;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK)
    Rf_error("bad arguments");
  uint64_t n = (uint64_t)XLENGTH(bytes);
  if (off > n) Rf_error("offset past the end");
  dk_status st;
  uint64_t used;
  SEXP obj = PROTECT(dk_unserialize_from(n ? RAW(bytes) + off : NULL, n - off,
                                         R_NilValue, &st, &used));
  const char *names[] = {"value", "status", "pos", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, obj);
  SET_VECTOR_ELT(out, 1, Rf_mkString(dk_status_name((uint32_t)st)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal((double)(off + used)));
  UNPROTECT(2);
  return out;
}

extern "C" SEXP dokav_test_sink(SEXP object, SEXP version, SEXP xdr,
                                SEXP skip, SEXP chunk) {
  uint64_t chunk_size;
  // A chunk of 0 would leave the sink no room, and its loop would never use up the input.
  if (dokav_int_size(chunk, &chunk_size) != DK_OK || chunk_size == 0)
    Rf_error("bad chunk");
  dk_status st;
  SEXP h = PROTECT(dk_buf_handle_new(0, 0, &st));
  if (st != DK_OK) Rf_error("allocation failed");
  dk_chunk_sink cs;
  cs.buffer = dk_buf_from_handle(h);
  cs.chunk = (uint8_t *)R_alloc((size_t)chunk_size, 1);
  cs.chunk_size = chunk_size;
  cs.fill = 0;
  cs.flushes = 0;
  cs.status = DK_OK;
  int skipping = Rf_asLogical(skip) == TRUE;
  int big = Rf_asLogical(xdr) == TRUE;
  int ver = Rf_asInteger(version);

  dk_out_filter filter;
  dk_out_filter_init(&filter, dk_chunk_sink_write, &cs, skipping, big, ver);
  R_outpstream_st stream;
  dk_out_stream_init(&stream, &filter, big, ver, R_NilValue);
  R_Serialize(object, &stream);

  // The sink appends only full chunks, so the tail is left to this step: 10 bytes with a chunk of
  // 4 make two appends there and one of 2 bytes here.
  if (cs.fill > 0) {
    if (cs.status == DK_OK) cs.status = dk_buf_put_raw(cs.buffer, cs.chunk, cs.fill);
    cs.flushes++;
    cs.fill = 0;
  }
  // The sink returns nothing to the serializer, so a failed append shows only here, after the
  // whole stream has been produced.
  if (cs.status != DK_OK) Rf_error("put failed");
  SEXP out = PROTECT(dk_buf_bytes(cs.buffer));
  dk_buf_handle_release(h);
  UNPROTECT(2);
  return out;
}

extern "C" SEXP dokav_test_serialize_owned(SEXP object, SEXP refhook) {
  dk_status st;
  SEXP h = PROTECT(dk_buf_handle_new(0, 0, &st));
  if (st != DK_OK) Rf_error("allocation failed");
  dk_buf *b = dk_buf_from_handle(h);
  uint64_t requested;
  // Passing h as owner lets the sink notice a refhook that releases the buffer, which ends as
  // DK_ERR_INVALID.
  st = dk_serialize_to_buf(b, h, object, 3, 1, refhook, &requested);
  if (st != DK_OK) Rf_error("serialize failed: %s", dk_status_name((uint32_t)st));
  SEXP out = PROTECT(dk_buf_bytes(b));
  dk_buf_handle_release(h);
  UNPROTECT(2);
  return out;
}
