/*
 * Bounds-checks a length prefix and the bytes it counts, then optionally screens those bytes for
 * what an R string cannot hold.
 */
#include "core/string_pstr.h"

#include <cstring>

#include "core/scalar.h"
#include "core/string_utf8.h"

dk_status dk_pstr_get(const uint8_t *data, uint64_t len, uint64_t pos,
                      unsigned width, int big, uint64_t *slen) {
  // Testing pos first keeps the subtraction from wrapping.
  if (pos > len || len - pos < width) return DK_ERR_EOF;
  const uint8_t *p = data + pos;
  uint64_t n;
  switch (width) {
    case 1: n = p[0]; break;
    case 2: n = dk_load_u16(p, big); break;
    case 4: n = dk_load_u32(p, big); break;
    default: return DK_ERR_INVALID;
  }
  // With len 10, pos 2 and width 2, a prefix of 7 fails because only 6 bytes remain.
  if (n > len - pos - width) return DK_ERR_EOF;
  *slen = n;
  return DK_OK;
}

dk_status dk_pstr_text(const uint8_t *data, uint64_t len, uint64_t pos,
                       unsigned width, int big, int utf8, uint64_t *slen,
                       int *text) {
  *text = DK_PSTR_TEXT_OK;
  dk_status st = dk_pstr_get(data, len, pos, width, big, slen);
  if (st != DK_OK) return st;
  if (*slen > 2147483647u) return DK_ERR_RANGE;
  const uint8_t *p = data + pos + width;
  // A NUL takes precedence over bad UTF-8; both still return DK_OK.
  if (*slen && std::memchr(p, 0, *slen)) *text = DK_PSTR_HAS_NUL;
  else if (utf8 && !dk_utf8_valid(p, *slen)) *text = DK_PSTR_NOT_UTF8;
  return DK_OK;
}
