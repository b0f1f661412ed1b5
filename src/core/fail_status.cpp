#include "core/fail.h"
#include "core/fail_status.h"

// The names live in the kind table; the status codes are its first eight
// rows.
const char *dk_status_name(uint32_t code) {
  return code < 8 ? dk_fail_kind_of((int32_t)code)->name : "DK_ERR_UNKNOWN";
}
