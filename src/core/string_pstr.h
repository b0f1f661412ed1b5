// Strings preceded by their length in bytes (Pascal strings, DNS labels,
// Java's DataOutput, many message fields).
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_STRING_PSTR_H
#define DOKAV_CORE_STRING_PSTR_H

#include <cstdint>

#include "core/fail_status.h"

// Length and start of the string at data[pos] whose length prefix is
// `width` bytes (1, 2 or 4) in byte order `big`. DK_ERR_EOF when the prefix
// or the string runs past `len`; never reads at or past it.
dk_status dk_pstr_get(const uint8_t *data, uint64_t len, uint64_t pos,
                      unsigned width, int big, uint64_t *slen);

// Reasons the bytes of a string cannot be an R string.
enum { DK_PSTR_TEXT_OK = -1, DK_PSTR_NOT_UTF8 = 0, DK_PSTR_HAS_NUL = 1 };

// dk_pstr_get(), then the checks an R string needs: DK_ERR_RANGE for more
// than 2^31 - 1 bytes, and *text set to DK_PSTR_HAS_NUL for a NUL byte or,
// with `utf8`, DK_PSTR_NOT_UTF8 for bytes that are not valid UTF-8.
dk_status dk_pstr_text(const uint8_t *data, uint64_t len, uint64_t pos,
                       unsigned width, int big, int utf8, uint64_t *slen,
                       int *text);

#endif
