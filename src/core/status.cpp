/*
 * Turns status codes into names by table index, so the table follows the enum's order.
 */
#include "core/status.h"

const char *dk_status_name(uint32_t code) {
  static const char *const names[] = {
      "DK_OK",        "DK_ERR_INVALID", "DK_ERR_EOF",  "DK_ERR_RANGE",
      "DK_ERR_MEMORY", "DK_ERR_LIMIT",  "DK_ERR_SPEC", "DK_ERR_NA"};
  return code < 8 ? names[code] : "DK_ERR_UNKNOWN";
}
