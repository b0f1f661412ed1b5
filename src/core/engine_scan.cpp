/*
 * Copies each word out with memcpy, since p may not be aligned for a uint64_t read.
 */
#include "core/engine_scan.h"

#include <cstring>

extern "C" size_t dk_scan_find64(const void *p, size_t n, uint64_t pattern) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    uint64_t w;
    std::memcpy(&w, b + 8 * i, 8);
    if (w == pattern) return i;
  }
  return n;
}
