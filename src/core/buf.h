// The growable byte buffer and external-buffer records.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_BUF_H
#define DOKAV_CORE_BUF_H

#include <cstddef>
#include <cstdint>

#include "core/scalar.h"
#include "core/fail_status.h"

struct dk_buf;
typedef void (*dk_buf_free_fn)(dk_buf *b);

// A record with every field zero is a valid empty buffer that may not grow.
struct dk_buf {
  uint8_t *data;      // may be null when cap is 0
  uint64_t len;       // bytes in use
  uint64_t cap;       // bytes available at data
  uint64_t max_cap;   // 0: no limit
  uint32_t flags;     // DK_BUF_*
  dk_buf_free_fn free_fn;  // called on release only when DK_BUF_OWNED
  void *base;         // the allocation handed to free_fn
  // Advanced by every change of the content: append, truncate, reset,
  // detach, release. A call that lets R code run in the middle (an
  // interrupt check, a reference hook) compares it to know whether that
  // code touched the buffer; a length can come back to the same value.
  uint64_t changes;
};

enum {
  DK_BUF_OWNED = 1,      // release calls free_fn
  DK_BUF_GROWABLE = 2,   // may reallocate
  DK_BUF_LIMIT_HIT = 4,  // the last failed growth failed on max_cap
  DK_BUF_PREPARE = 8     // blocks it allocates go through dk_mem_prepare
};

static const uint64_t DK_BUF_MIN_CAP = 256;
static const uint64_t DK_BUF_DOUBLING_LIMIT = 0x4000000;
static const uint64_t DK_BUF_CAP_LIMIT = 0x7fffffffffffffffull;
// Largest piece copied between two interrupt checks.
static const uint64_t DK_COPY_CHUNK = 0x4000000;

// Checked size arithmetic: false when the result needs more than 64 bits.
inline bool dk_size_add(uint64_t a, uint64_t b, uint64_t *out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool dk_size_mul(uint64_t a, uint64_t b, uint64_t *out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Counts `n` bytes written past len by the caller as content.
inline void dk_buf_commit(dk_buf *b, uint64_t n) {
  b->len += n;
  b->changes++;
}

extern "C" {
// Bytes of capacity held by all owned buffers of the process, and the
// lowest that figure has been since dk_buf_held_mark() last set it: their
// difference is how much buffer memory appeared since then.
extern uint64_t dk_buf_held_bytes;
extern uint64_t dk_buf_held_low;
void dk_buf_held_mark(void);

// Frees b->base with free(); the free function of every owned buffer.
void dk_buf_free_default(dk_buf *b);

// Clears b, then allocates cap bytes (none when cap is 0). On failure the
// record stays cleared: DK_ERR_LIMIT (cap above a nonzero max_cap),
// DK_ERR_MEMORY (cap above DK_BUF_CAP_LIMIT or malloc failed).
dk_status dk_buf_init(dk_buf *b, uint64_t cap, uint64_t max_cap);

// dk_buf_init, with DK_BUF_PREPARE set when prepare is nonzero: the first
// block and every block growth allocates are prepared for their first
// write (core/mem.h). The flag changes speed only, never contents.
dk_status dk_buf_init_prepare(dk_buf *b, uint64_t cap, uint64_t max_cap,
                              int prepare);

// Writes into caller memory that never grows and is never freed.
void dk_buf_borrow(dk_buf *b, void *mem, uint64_t size);

// Takes ownership of cap heap bytes at mem, len of them in use; the record
// keeps its DK_BUF_PREPARE bit for later growth. b must be a valid record; DK_ERR_INVALID (b unchanged) when len > cap, mem is null
// with cap > 0, cap exceeds DK_BUF_CAP_LIMIT, or b already owns memory.
dk_status dk_buf_adopt(dk_buf *b, void *mem, uint64_t len, uint64_t cap);

// The growth rule alone: the capacity that growing cap to need gives.
uint64_t dk_buf_grow_cap(uint64_t cap, uint64_t need, uint64_t max_cap);

// Makes n bytes writable at data + len; len is not changed. On failure
// data, len and cap are untouched (only DK_BUF_LIMIT_HIT may change).
dk_status dk_buf_reserve(dk_buf *b, uint64_t n);
dk_status dk_buf_put_raw(dk_buf *b, const void *src, uint64_t n);
dk_status dk_buf_put_zeros(dk_buf *b, uint64_t n);

void dk_buf_truncate(dk_buf *b, uint64_t mark);
void dk_buf_reset(dk_buf *b);

// Hands an owned buffer's memory to the caller (free it with free()) and
// clears b; read len first. A buffer that owns nothing gives null and is
// left unchanged.
uint8_t *dk_buf_detach(dk_buf *b);

// Frees owned memory, then clears every field; safe to call twice.
void dk_buf_release(dk_buf *b);
}

// ---- external buffers -------------------------------------------------

typedef void (*dk_release_fn)(void *ctx, void *data, uint64_t len);

// Memory the library does not manage: release(ctx, data, len) runs once.
struct dk_extbuf {
  uint8_t *data;
  uint64_t len;
  dk_release_fn release;
  void *ctx;
};

#endif
