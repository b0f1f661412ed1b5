// UTF-8 validation.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_STRING_UTF8_H
#define DOKAV_CORE_STRING_UTF8_H

#include <cstdint>

// True when the len bytes at p are well-formed UTF-8.
bool dk_utf8_valid(const uint8_t *p, uint64_t len);

#endif
