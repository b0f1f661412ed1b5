/*
 * Cuts runs of any length into full chunks, leaving a shorter tail for the caller.
 */
#include <cstring>

#include "stream/stream.h"

void dk_chunk_sink_write(void *ctx, const uint8_t *p, uint64_t n) {
  dk_chunk_sink *s = (dk_chunk_sink *)ctx;
  while (n > 0) {
    // At least 1, since a full chunk is emptied below.
    uint64_t room = s->chunk_size - s->fill;
    uint64_t t = room < n ? room : n;
    memcpy(s->chunk + s->fill, p, t);
    s->fill += t;
    p += t;
    n -= t;
    if (s->fill == s->chunk_size) {
      if (s->status == DK_OK) s->status = dk_buf_put_raw(s->buffer, s->chunk, s->fill);
      s->flushes++;
      s->fill = 0;
    }
  }
}
