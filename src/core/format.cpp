/*
 * Handles byte ranges in two directions: ranges of one buffer are checked, summed, copied out back
 * to back and given running offsets, and separate payloads are framed with headers and padding.
 * The copying functions do no bounds checks, so dk_slice_check must pass before dk_slice_gather,
 * and dk_slice_join_size must size the buffer before dk_slice_join; both joining functions share
 * dk_slice_padded and so agree on each step.
 */
#include <cstring>

#include "core/format.h"

int64_t dk_positions_check(const dk_positions &v, uint64_t n, bool *any_na) {
  bool na = false;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t p;
    int o = dk_position_at(v, i, &p);
    // An early return leaves *any_na unwritten.
    if (o < 0) return (int64_t)i;
    na |= o == 1;
  }
  *any_na = na;
  return -1;
}

dk_status dk_slice_check(uint64_t len, const uint64_t *off,
                         const uint64_t *lens, uint64_t n, uint64_t *total,
                         uint64_t *bad) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i++) {
    // Testing the offset first keeps len - off[i] from wrapping: with len 10, offset 8 and length
    // 3, 3 > 2 fails.
    if (off[i] > len || lens[i] > len - off[i]) {
      *bad = i;
      return DK_ERR_EOF;
    }
    sum += lens[i];
  }
  *total = sum;
  return DK_OK;
}

void dk_slice_gather(const uint8_t *data, const uint64_t *off,
                     const uint64_t *lens, uint64_t n, uint8_t *out) {
  for (uint64_t i = 0; i < n; i++) {
    if (lens[i]) std::memcpy(out, data + off[i], lens[i]);
    out += lens[i];
  }
}

void dk_slice_offsets(const uint64_t *lens, uint64_t n, int wide, void *out) {
  uint64_t at = 0;
  // Runs to n inclusive so the last entry is the total; lens[n] is never read.
  for (uint64_t i = 0; i <= n; i++) {
    if (wide) {
      int64_t v = (int64_t)at;
      std::memcpy((uint8_t *)out + 8 * i, &v, 8);
    } else {
      ((int32_t *)out)[i] = (int32_t)at;
    }
    if (i < n) at += lens[i];
  }
}

bool dk_slice_join_size(uint64_t hsize, const uint64_t *plens, uint64_t n,
                        uint64_t multiple, uint64_t max, uint64_t *total) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t step = dk_slice_padded(hsize + plens[i], multiple);
    // sum never exceeds max, so the subtraction cannot wrap; a zero step means an empty frame or
    // one too large to pad.
    if (step == 0 || step > max - sum) return false;
    sum += step;
  }
  *total = sum;
  return true;
}

uint64_t dk_slice_padded(uint64_t size, uint64_t multiple) {
  const uint64_t lim = (uint64_t)1 << 62;
  if (size > lim || multiple > lim) return 0;
  uint64_t r = size % multiple;
  // Size 10 with multiple 4 leaves remainder 2 and gives 12.
  return r ? size + (multiple - r) : size;
}

void dk_slice_join(const uint8_t *headers, uint64_t hsize,
                   const uint8_t *const *payloads, const uint64_t *plens,
                   uint64_t n, uint64_t multiple, uint8_t pad, uint8_t *out) {
  for (uint64_t i = 0; i < n; i++) {
    std::memcpy(out, headers + i * hsize, hsize);
    if (plens[i]) std::memcpy(out + hsize, payloads[i], plens[i]);
    uint64_t size = hsize + plens[i];
    uint64_t step = dk_slice_padded(size, multiple);
    if (step > size) std::memset(out + size, pad, step - size);
    out += step;
  }
}
