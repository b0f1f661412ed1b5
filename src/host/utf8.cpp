/*
 * Gives an R string's UTF-8 bytes, length and validity; bytes-marked strings pass through
 * unchecked, others are translated first.
 */
#include <cstring>

#include "host/host.h"

const char *dk_str_utf8(SEXP x, uint64_t *len_out, int32_t *invalid_out) {
  if (Rf_getCharCE(x) == CE_BYTES) {
    *len_out = (uint64_t)LENGTH(x);
    *invalid_out = 0;
    return R_CHAR(x);
  }
  const char *s = Rf_translateCharUTF8(x);
  uint64_t n = (uint64_t)std::strlen(s);
  *len_out = n;
  *invalid_out = dk_utf8_valid((const uint8_t *)s, n) ? 0 : 1;
  return s;
}
