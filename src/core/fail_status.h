// Status codes every core kernel returns.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_FAIL_STATUS_H
#define DOKAV_CORE_FAIL_STATUS_H

#include <cstdint>

typedef int32_t dk_status;
enum {
  DK_OK = 0,
  DK_ERR_INVALID = 1,
  DK_ERR_EOF = 2,
  DK_ERR_RANGE = 3,
  DK_ERR_MEMORY = 4,
  DK_ERR_LIMIT = 5,
  DK_ERR_SPEC = 6,
  DK_ERR_NA = 7
};

// Name of a status code; any code outside 0..7 (compared unsigned) is
// "DK_ERR_UNKNOWN". Never fails.
const char *dk_status_name(uint32_t code);

#endif
