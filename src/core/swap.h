// Byte-swapping copy.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_SWAP_H
#define DOKAV_CORE_SWAP_H

#include <cstdint>

// Copies count elements of `width` bytes, reversing the bytes of each.
// Width 1 is an overlap-safe move; for wider elements dst and src are
// either the same range or disjoint.
void dk_swap_copy(uint8_t *dst, const uint8_t *src, uint64_t count,
                  uint64_t width);

#endif
