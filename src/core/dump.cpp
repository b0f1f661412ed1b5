/*
 * Formats hex dump lines, finds differing bytes in two buffers and prints doubles as short text
 * that reads back. The public functions don't call each other and keep no state between calls.
 * They write straight into the caller's buffers without checking room, so callers must size these
 * first.
 */
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dump.h"

static const char dk_hex_digits[] = "0123456789abcdef";

size_t dk_dump_line(char *out, uint64_t address, unsigned digits,
                    const uint8_t *bytes, unsigned n, unsigned width) {
  char *p = out;
  for (unsigned d = digits; d-- > 0;) *p++ = dk_hex_digits[(address >> (4 * d)) & 15];
  *p++ = ':';
  *p++ = ' ';
  for (unsigned j = 0; j < width; j++) {
    if (j < n) {
      *p++ = dk_hex_digits[bytes[j] >> 4];
      *p++ = dk_hex_digits[bytes[j] & 15];
    } else {
      *p++ = ' ';
      *p++ = ' ';
    }
    // Spaces follow odd columns except the last: width 4 gives "0011 2233".
    if ((j & 1) && j + 1 < width) *p++ = ' ';
  }
  *p++ = ' ';
  *p++ = ' ';
  for (unsigned j = 0; j < n; j++)
    *p++ = (bytes[j] >= 32 && bytes[j] <= 126) ? (char)bytes[j] : '.';
  *p = '\0';
  return (size_t)(p - out);
}

// Equal 32-byte blocks are skipped with four word compares and one branch;
// only a block holding a difference is walked byte by byte.
static inline bool dk_block_equal(const uint8_t *a, const uint8_t *b) {
  uint64_t a0, a1, a2, a3, b0, b1, b2, b3;
  // memcpy allows these word loads at unaligned addresses.
  memcpy(&a0, a, 8), memcpy(&a1, a + 8, 8), memcpy(&a2, a + 16, 8), memcpy(&a3, a + 24, 8);
  memcpy(&b0, b, 8), memcpy(&b1, b + 8, 8), memcpy(&b2, b + 16, 8), memcpy(&b3, b + 24, 8);
  return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2) | (a3 ^ b3)) == 0;
}

uint64_t dk_diff_scan(const uint8_t *a, const uint8_t *b, uint64_t len,
                      uint64_t max, uint64_t base, double *pos, uint8_t *va,
                      uint8_t *vb, uint64_t *stop) {
  uint64_t i = 0, k = 0;
  *stop = 0;
  if (max == 0) return 0;
  while (i < len) {
    if (len - i >= 32 && dk_block_equal(a + i, b + i)) {
      i += 32;
      continue;
    }
    // Walks one block at most, so the fast compare resumes after a difference; a tail under 32
    // bytes runs to len.
    uint64_t end = len - i >= 32 ? i + 32 : len;
    for (; i < end; i++) {
      if (a[i] == b[i]) continue;
      if (pos) {
        pos[k] = (double)(base + i);
        va[k] = a[i];
        vb[k] = b[i];
      }
      // With max 2 and differences at 3, 10 and 40, this stops at 11, where a later scan can
      // resume.
      if (++k == max) {
        *stop = i + 1;
        return k;
      }
    }
  }
  *stop = len;
  return k;
}

size_t dk_shortest_double(char *out, double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15)
    return (size_t)std::snprintf(out, 32, "%.0f", v);
  // A normal double's shortest form, when it has 15 digits or fewer, is
  // what 15 digits give with trailing zeros dropped.
  int d = std::fabs(v) < DBL_MIN ? 1 : 15;
  int len = 0;
  for (; d <= 17; d++) {
    len = std::snprintf(out, 32, "%.*g", d, v);
    // 0.1 + 0.2 gives "0.3" at 15 and 16 digits, which reads back differently, so 17 are used; 17
    // always suffice, hence no check.
    if (d == 17 || std::strtod(out, nullptr) == v) break;
  }
  return (size_t)len;
}
