// NUL-terminated strings inside a run of bytes.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_STRING_CSTR_H
#define DOKAV_CORE_STRING_CSTR_H

#include <cstdint>

#include "core/scalar.h"
#include "core/fail_status.h"

// Length of the string at data[pos], pos < len, before its NUL. At most
// max + 1 bytes are examined and never any at or past `len`: DK_ERR_EOF
// when the data ends before a NUL, DK_ERR_RANGE when the first max + 1
// bytes hold none (a string longer than max).
dk_status dk_cstr_len(const uint8_t *data, uint64_t len, uint64_t pos,
                      uint64_t max, uint64_t *n);

#endif
