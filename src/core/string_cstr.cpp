/*
 * Measures a string with one bounded memchr; whichever bound was tighter decides the error for a
 * miss.
 */
#include "core/string_cstr.h"

#include <cstring>

dk_status dk_cstr_len(const uint8_t *data, uint64_t len, uint64_t pos,
                      uint64_t max, uint64_t *n) {
  uint64_t room = len - pos;
  bool clipped = max < room;  // max + 1 <= room: the limit ends the search
  // max + 1 cannot wrap, as max < room; max 3 scans 4 bytes.
  uint64_t scan = clipped ? max + 1 : room;
  const void *z = std::memchr(data + pos, 0, scan);
  if (!z) return clipped ? DK_ERR_RANGE : DK_ERR_EOF;
  *n = (uint64_t)((const uint8_t *)z - (data + pos));
  return DK_OK;
}
