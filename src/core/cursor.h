// A bounded reader over borrowed bytes.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_CURSOR_H
#define DOKAV_CORE_CURSOR_H

#include <cstdint>

#include "core/scalar.h"
#include "core/fail_status.h"

// A bounded reader over bytes it borrows. Every operation either succeeds
// whole or returns DK_ERR_EOF with the cursor and its outputs untouched.
// Bounds are tested as n > len - pos, which cannot wrap (pos <= len).

struct dk_cursor {
  const uint8_t *data;  // null when the run is empty
  uint64_t len;
  uint64_t pos;
};

inline void dk_cursor_init(dk_cursor *c, const uint8_t *data, uint64_t len) {
  c->data = data;
  c->len = len;
  c->pos = 0;
}
inline uint64_t dk_cursor_remaining(const dk_cursor *c) { return c->len - c->pos; }
inline dk_status dk_cursor_seek(dk_cursor *c, uint64_t target) {
  if (target > c->len) return DK_ERR_EOF;
  c->pos = target;
  return DK_OK;
}
inline dk_status dk_cursor_skip(dk_cursor *c, uint64_t n) {
  if (n > c->len - c->pos) return DK_ERR_EOF;
  c->pos += n;
  return DK_OK;
}
inline dk_status dk_cursor_bytes(dk_cursor *c, uint64_t n, const uint8_t **out) {
  if (n > c->len - c->pos) return DK_ERR_EOF;
  // An empty run may have a null base; no pointer arithmetic on it then.
  *out = c->data ? c->data + c->pos : c->data;
  c->pos += n;
  return DK_OK;
}

#define DK_CURSOR_READ(name, T, W, EXPR)                              \
  inline dk_status dk_cursor_read_##name(dk_cursor *c, int big, T *out) { \
    if (c->len - c->pos < (W)) return DK_ERR_EOF;                     \
    const uint8_t *p = c->data + c->pos;                              \
    (void)big;                                                        \
    *out = (EXPR);                                                    \
    c->pos += (W);                                                    \
    return DK_OK;                                                     \
  }
DK_CURSOR_READ(u8, uint8_t, 1, p[0])
DK_CURSOR_READ(i8, int8_t, 1, (int8_t)p[0])
DK_CURSOR_READ(u16, uint16_t, 2, dk_load_u16(p, big))
DK_CURSOR_READ(i16, int16_t, 2, (int16_t)dk_load_u16(p, big))
DK_CURSOR_READ(u32, uint32_t, 4, dk_load_u32(p, big))
DK_CURSOR_READ(i32, int32_t, 4, (int32_t)dk_load_u32(p, big))
DK_CURSOR_READ(u64, uint64_t, 8, dk_load_u64(p, big))
DK_CURSOR_READ(i64, int64_t, 8, (int64_t)dk_load_u64(p, big))
DK_CURSOR_READ(f16, double, 2, dk_f16_to_double(dk_load_u16(p, big)))
DK_CURSOR_READ(bf16, double, 2, dk_bf16_to_double(dk_load_u16(p, big)))
DK_CURSOR_READ(f32, float, 4, dk_bits_float(dk_load_u32(p, big)))
DK_CURSOR_READ(f64, double, 8, dk_bits_double(dk_load_u64(p, big)))
#undef DK_CURSOR_READ

#endif
