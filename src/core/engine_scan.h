// Searches of plain memory for a value.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_ENGINE_SCAN_H
#define DOKAV_CORE_ENGINE_SCAN_H

#include <cstddef>
#include <cstdint>

// Position of the first of `n` 8-byte words at `p` (any alignment, host
// byte order) equal to `pattern`, or n when none is.
extern "C" size_t dk_scan_find64(const void *p, size_t n, uint64_t pattern);

#endif
