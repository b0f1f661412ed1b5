// Strings preceded by their length in bytes (Pascal strings, DNS labels,
// Java's DataOutput, many message fields).
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_PSTR_H
#define DOKAV_CORE_PSTR_H

#include <cstdint>

#include "core/types.h"

// Length and start of the string at data[pos] whose length prefix is
// `width` bytes (1, 2 or 4) in byte order `big`. DK_ERR_EOF when the prefix
// or the string runs past `len`; never reads at or past it.
dk_status dk_pstr_get(const uint8_t *data, uint64_t len, uint64_t pos,
                      unsigned width, int big, uint64_t *slen);

#endif
