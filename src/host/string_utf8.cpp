#include <langinfo.h>

#include <cstring>

#include "core/string_utf8.h"
#include "host/host.h"

// A string without an encoding mark is in the session's encoding. In a
// UTF-8 session its bytes are checked as they are: R's translation would
// turn invalid bytes into "<e9>" escapes, which are valid UTF-8 and would
// pass unnoticed.
static bool dk_native_is_utf8() {
  const char *cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// The UTF-8 bytes of x (not NA, not bytes-marked); *valid says whether
// they are well formed.
static const char *dk_utf8_bytes(SEXP x, uint64_t *len, bool check,
                                 bool *valid) {
  cetype_t ce = Rf_getCharCE(x);
  const char *s;
  if (ce == CE_UTF8 || (ce == CE_NATIVE && dk_native_is_utf8())) {
    s = R_CHAR(x);
    *len = (uint64_t)LENGTH(x);
  } else {
    s = Rf_translateCharUTF8(x);
    *len = (uint64_t)std::strlen(s);
  }
  *valid = !check || dk_utf8_valid((const uint8_t *)s, *len);
  return s;
}

const char *dk_str_utf8(SEXP x, uint64_t *len_out, int32_t *invalid_out) {
  if (Rf_getCharCE(x) == CE_BYTES) {
    *len_out = (uint64_t)LENGTH(x);
    *invalid_out = 0;
    return R_CHAR(x);
  }
  bool valid;
  const char *s = dk_utf8_bytes(x, len_out, true, &valid);
  *invalid_out = valid ? 0 : 1;
  return s;
}

const char *dk_str_bytes(SEXP x, int enc, uint64_t *len, int *fail) {
  *fail = DK_STR_OK;
  const char *s = R_CHAR(x);
  *len = (uint64_t)LENGTH(x);
  if (enc == DK_ENC_BYTES || Rf_getCharCE(x) == CE_BYTES) return s;
  bool ascii = true;
  for (uint64_t i = 0; i < *len && ascii; i++) ascii = (unsigned char)s[i] < 0x80;
  if (ascii) return s;
  if (enc == DK_ENC_LATIN1 && Rf_getCharCE(x) == CE_LATIN1) return s;
  bool valid;
  s = dk_utf8_bytes(x, len, enc != DK_ENC_UNCHECKED, &valid);
  if (!valid) {
    *fail = DK_STR_INVALID;
    return s;
  }
  if (enc != DK_ENC_LATIN1) return s;
  // UTF-8 to latin1: code points up to U+00FF are one byte each.
  uint8_t *out = (uint8_t *)R_alloc((size_t)*len + 1, 1);
  const uint8_t *p = (const uint8_t *)s;
  uint64_t n = 0;
  for (uint64_t i = 0; i < *len;) {
    if (p[i] < 0x80) {
      out[n++] = p[i++];
    } else if ((p[i] == 0xC2 || p[i] == 0xC3) && i + 1 < *len) {
      out[n++] = (uint8_t)(((p[i] & 0x03) << 6) | (p[i + 1] & 0x3F));
      i += 2;
    } else {
      *fail = DK_STR_NOT_LATIN1;
      return s;
    }
  }
  *len = n;
  return (const char *)out;
}
