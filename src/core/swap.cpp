#include <cstring>

#include "core/swap.h"

static inline uint64_t dk_swap_pairs(uint64_t v) {
  const uint64_t m = UINT64_C(0x00FF00FF00FF00FF);
  return ((v & m) << 8) | ((v >> 8) & m);
}
static inline uint64_t dk_swap_quads(uint64_t v) {
  v = __builtin_bswap64(v);
  return (v << 32) | (v >> 32);
}
static inline uint64_t dk_swap_word(uint64_t v) { return __builtin_bswap64(v); }

// Narrow elements go through whole 64-bit words, four per step, so the loop
// runs at copy speed. Every word is loaded before any store of its step,
// which keeps the in-place case correct.
template <uint64_t (*SWAP)(uint64_t)>
static uint64_t dk_swap_words(uint8_t *dst, const uint8_t *src, uint64_t nbytes) {
  uint64_t i = 0;
  for (; i + 32 <= nbytes; i += 32) {
    // four scalars, not an array: an array would round-trip through the stack
    uint64_t v0, v1, v2, v3;
    memcpy(&v0, src + i, 8);
    memcpy(&v1, src + i + 8, 8);
    memcpy(&v2, src + i + 16, 8);
    memcpy(&v3, src + i + 24, 8);
    v0 = SWAP(v0), v1 = SWAP(v1), v2 = SWAP(v2), v3 = SWAP(v3);
    memcpy(dst + i, &v0, 8);
    memcpy(dst + i + 8, &v1, 8);
    memcpy(dst + i + 16, &v2, 8);
    memcpy(dst + i + 24, &v3, 8);
  }
  for (; i + 8 <= nbytes; i += 8) {
    uint64_t v;
    memcpy(&v, src + i, 8);
    v = SWAP(v);
    memcpy(dst + i, &v, 8);
  }
  return i;
}

void dk_swap_copy(uint8_t *dst, const uint8_t *src, uint64_t count,
                  uint64_t width) {
  if (width == 0 || count == 0) return;
  uint64_t done = 0;
  switch (width) {
    case 1:
      if (dst != src) memmove(dst, src, count);
      return;
    case 2: done = dk_swap_words<dk_swap_pairs>(dst, src, count * 2) / 2; break;
    case 4: done = dk_swap_words<dk_swap_quads>(dst, src, count * 4) / 4; break;
    case 8: done = dk_swap_words<dk_swap_word>(dst, src, count * 8) / 8; break;
    case 16:
      for (; done < count; done++) {
        uint64_t lo, hi;
        memcpy(&lo, src + done * 16, 8);
        memcpy(&hi, src + done * 16 + 8, 8);
        lo = __builtin_bswap64(lo), hi = __builtin_bswap64(hi);
        memcpy(dst + done * 16, &hi, 8);
        memcpy(dst + done * 16 + 8, &lo, 8);
      }
      return;
    default: break;
  }
  // elements left over from the word loop, and every other width
  for (uint64_t i = done; i < count; i++) {
    const uint8_t *s = src + i * width;
    uint8_t *d = dst + i * width;
    // both bytes of a pair are read before either is written (in place)
    for (uint64_t j = 0; j < width / 2; j++) {
      uint8_t lo = s[j], hi = s[width - 1 - j];
      d[width - 1 - j] = lo;
      d[j] = hi;
    }
    if (width & 1) d[width / 2] = s[width / 2];
  }
}
