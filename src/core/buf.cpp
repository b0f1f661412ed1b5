#include "core/buf.h"

#include <cstdlib>
#include <cstring>

#include "core/mem.h"
uint64_t dk_buf_held_bytes = 0;
uint64_t dk_buf_held_low = 0;

extern "C" void dk_buf_held_mark(void) { dk_buf_held_low = dk_buf_held_bytes; }

static void dk_buf_held_add(uint64_t n) { dk_buf_held_bytes += n; }

static void dk_buf_held_sub(uint64_t n) {
  dk_buf_held_bytes = n < dk_buf_held_bytes ? dk_buf_held_bytes - n : 0;
  if (dk_buf_held_low > dk_buf_held_bytes) dk_buf_held_low = dk_buf_held_bytes;
}

// Capacity an owned record counts in dk_buf_held_bytes.
static uint64_t dk_buf_held_by(const dk_buf *b) {
  return (b->flags & DK_BUF_OWNED) ? b->cap : 0;
}

static void dk_buf_clear(dk_buf *b) { std::memset(b, 0, sizeof *b); }

// Empties a record in use; its change counter keeps counting, so a record
// that was emptied never looks like the one it was.
static void dk_buf_empty(dk_buf *b) {
  uint64_t changes = b->changes;
  dk_buf_clear(b);
  b->changes = changes + 1;
}

extern "C" void dk_buf_free_default(dk_buf *b) { std::free(b->base); }

extern "C" dk_status dk_buf_init(dk_buf *b, uint64_t cap, uint64_t max_cap) {
  return dk_buf_init_prepare(b, cap, max_cap, 0);
}

extern "C" dk_status dk_buf_init_prepare(dk_buf *b, uint64_t cap,
                                         uint64_t max_cap, int prepare) {
  dk_buf_clear(b);
  if (max_cap != 0 && cap > max_cap) return DK_ERR_LIMIT;
  if (cap > DK_BUF_CAP_LIMIT) return DK_ERR_MEMORY;
  uint8_t *mem = nullptr;
  if (cap != 0) {
    // Also refuses sizes the platform's size_t cannot express.
    if (cap > (uint64_t)SIZE_MAX) return DK_ERR_MEMORY;
    mem = (uint8_t *)std::malloc((size_t)cap);
    if (!mem) return DK_ERR_MEMORY;
    if (prepare) dk_mem_prepare(mem, cap);
  }
  b->data = mem;
  b->base = mem;
  b->cap = cap;
  b->max_cap = max_cap;
  b->flags = DK_BUF_OWNED | DK_BUF_GROWABLE | (prepare ? DK_BUF_PREPARE : 0);
  b->free_fn = dk_buf_free_default;
  dk_buf_held_add(cap);
  return DK_OK;
}

extern "C" void dk_buf_borrow(dk_buf *b, void *mem, uint64_t size) {
  dk_buf_clear(b);
  b->data = (uint8_t *)mem;
  b->cap = size;
}

extern "C" dk_status dk_buf_adopt(dk_buf *b, void *mem, uint64_t len,
                                  uint64_t cap) {
  if (len > cap || (mem == nullptr && cap > 0) || cap > DK_BUF_CAP_LIMIT)
    return DK_ERR_INVALID;
  // Adopting over owned memory would leak it.
  if ((b->flags & DK_BUF_OWNED) && b->base != nullptr) return DK_ERR_INVALID;
  dk_buf_held_sub(dk_buf_held_by(b));
  b->data = (uint8_t *)mem;
  b->base = mem;
  b->len = len;
  b->cap = cap;
  b->max_cap = 0;
  b->flags = DK_BUF_OWNED | DK_BUF_GROWABLE | (b->flags & DK_BUF_PREPARE);
  b->free_fn = dk_buf_free_default;
  b->changes++;
  dk_buf_held_add(cap);
  return DK_OK;
}

extern "C" uint64_t dk_buf_grow_cap(uint64_t cap, uint64_t need,
                                    uint64_t max_cap) {
  uint64_t grown;
  if (cap < DK_BUF_DOUBLING_LIMIT) {
    grown = 2 * cap;
  } else {
    // Past 64 MiB grow by half, so large buffers over-allocate less.
    uint64_t half = cap / 2;
    grown = (cap > DK_BUF_CAP_LIMIT - half) ? DK_BUF_CAP_LIMIT : cap + half;
  }
  uint64_t new_cap = grown;
  if (need > new_cap) new_cap = need;
  if (DK_BUF_MIN_CAP > new_cap) new_cap = DK_BUF_MIN_CAP;
  if (max_cap != 0 && max_cap < new_cap) new_cap = max_cap;
  return new_cap;
}

extern "C" dk_status dk_buf_reserve(dk_buf *b, uint64_t n) {
  uint64_t need;
  if (!dk_size_add(b->len, n, &need)) {
    b->flags &= ~(uint32_t)DK_BUF_LIMIT_HIT;
    return DK_ERR_MEMORY;
  }
  if (b->cap >= need) return DK_OK;
  if (!(b->flags & DK_BUF_GROWABLE)) return DK_ERR_INVALID;
  if (b->max_cap != 0 && b->max_cap < need) {
    b->flags |= DK_BUF_LIMIT_HIT;
    return DK_ERR_LIMIT;
  }
  if (need > DK_BUF_CAP_LIMIT) {
    b->flags &= ~(uint32_t)DK_BUF_LIMIT_HIT;
    return DK_ERR_MEMORY;
  }
  uint64_t new_cap = dk_buf_grow_cap(b->cap, need, b->max_cap);
  void *mem = nullptr;
  if (new_cap <= (uint64_t)SIZE_MAX) mem = std::realloc(b->data, (size_t)new_cap);
  if (!mem) {
    // realloc left the old block valid; nothing about the buffer moved.
    b->flags &= ~(uint32_t)DK_BUF_LIMIT_HIT;
    return DK_ERR_MEMORY;
  }
  // The whole block, not only the unwritten tail: advice on part of a
  // block would split its mapping and stop the next realloc from moving
  // it without a copy. Pages already written are not changed by it.
  if (b->flags & DK_BUF_PREPARE) dk_mem_prepare(mem, new_cap);
  if (b->flags & DK_BUF_OWNED) dk_buf_held_add(new_cap - b->cap);
  b->data = (uint8_t *)mem;
  b->base = mem;
  b->cap = new_cap;
  return DK_OK;
}

extern "C" dk_status dk_buf_put_raw(dk_buf *b, const void *src, uint64_t n) {
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return st;
  if (n != 0) {
    std::memcpy(b->data + b->len, src, (size_t)n);
    dk_buf_commit(b, n);
  }
  return DK_OK;
}

extern "C" dk_status dk_buf_put_zeros(dk_buf *b, uint64_t n) {
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return st;
  if (n != 0) {
    std::memset(b->data + b->len, 0, (size_t)n);
    dk_buf_commit(b, n);
  }
  return DK_OK;
}

extern "C" void dk_buf_truncate(dk_buf *b, uint64_t mark) {
  if (b->len >= mark) {
    b->len = mark;
    b->changes++;
  }
}

extern "C" void dk_buf_reset(dk_buf *b) {
  b->len = 0;
  b->changes++;
}

extern "C" uint8_t *dk_buf_detach(dk_buf *b) {
  if (!(b->flags & DK_BUF_OWNED)) return nullptr;
  uint8_t *mem = b->data;
  dk_buf_held_sub(b->cap);
  dk_buf_empty(b);
  return mem;
}

extern "C" void dk_buf_release(dk_buf *b) {
  dk_buf_held_sub(dk_buf_held_by(b));
  if ((b->flags & DK_BUF_OWNED) && b->free_fn) b->free_fn(b);
  dk_buf_empty(b);
}
