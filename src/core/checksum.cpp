#include <zlib.h>

#include "core/checksum.h"

uint32_t dk_crc_update(uint32_t crc, const uint8_t *p, uint64_t n) {
  // zlib's length is an unsigned int: longer ranges go in 1 GiB pieces.
  const uint64_t piece = (uint64_t)1 << 30;
  uLong c = crc;
  while (n) {
    uint64_t m = n < piece ? n : piece;
    c = crc32(c, p, (uInt)m);
    p += m;
    n -= m;
  }
  return (uint32_t)c;
}
