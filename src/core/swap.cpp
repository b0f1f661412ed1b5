#include <cstring>

#include "core/codec.h"

// Whole-element load, swap, store: safe in place because each element is
// read completely before it is written.
template <typename T, T (*SWAP)(T)>
static void dk_swap_fixed(uint8_t *dst, const uint8_t *src, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    T v;
    memcpy(&v, src + i * sizeof(T), sizeof(T));
    v = SWAP(v);
    memcpy(dst + i * sizeof(T), &v, sizeof(T));
  }
}

void dk_swap_copy(uint8_t *dst, const uint8_t *src, uint64_t count,
                  uint64_t width) {
  if (width == 0 || count == 0) return;
  switch (width) {
    case 1:
      if (dst != src) memmove(dst, src, count);
      return;
    case 2: dk_swap_fixed<uint16_t, dk_bswap16>(dst, src, count); return;
    case 4: dk_swap_fixed<uint32_t, dk_bswap32>(dst, src, count); return;
    case 8: dk_swap_fixed<uint64_t, dk_bswap64>(dst, src, count); return;
    default: break;
  }
  for (uint64_t i = 0; i < count; i++) {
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
