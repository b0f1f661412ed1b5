// CRC-32 (the polynomial of zlib, gzip, zip and PNG) over byte ranges,
// computed by the system zlib.
// Core code: standard headers and zlib only, no R.
#ifndef DOKAV_CORE_CHECKSUM_H
#define DOKAV_CORE_CHECKSUM_H

#include <cstdint>

// CRC-32 of n bytes at p continuing from `crc` (0 to start).
uint32_t dk_crc_update(uint32_t crc, const uint8_t *p, uint64_t n);

#endif
