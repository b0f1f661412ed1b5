/*
 * Decodes a length prefix and hands back the string's length once prefix and string are both known
 * to fit.
 */
#include "core/pstr.h"

dk_status dk_pstr_get(const uint8_t *data, uint64_t len, uint64_t pos,
                      unsigned width, int big, uint64_t *slen) {
  // Subtracting avoids the wrap that pos + width could have.
  if (pos > len || len - pos < width) return DK_ERR_EOF;
  const uint8_t *p = data + pos;
  uint64_t n;
  switch (width) {
    case 1: n = p[0]; break;
    case 2: n = dk_load_u16(p, big); break;
    case 4: n = dk_load_u32(p, big); break;
    default: return DK_ERR_INVALID;
  }
  if (n > len - pos - width) return DK_ERR_EOF;
  *slen = n;
  return DK_OK;
}
