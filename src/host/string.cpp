/*
 * Copies NUL-terminated text out of a raw vector, giving one element of a character vector per
 * offset. Arguments are checked first; then each offset is resolved, measured up to its NUL and
 * copied with the requested encoding mark. The first offset that fails ends the call with a
 * failure naming it, so no partial result is returned.
 */
#include "core/string_utf8.h"
#include "core/string_cstr.h"
#include "host/args.h"
#include "host/fail.h"
#include "host/host.h"
#include "host/routines.h"
#include "host/format.h"

// Bytes scanned between interrupt checks.
static const uint64_t DK_CSTR_CHECK_BYTES = (uint64_t)64 << 20;

extern "C" SEXP dokav_cstrings(SEXP bytes, SEXP offset, SEXP max,
                               SEXP encoding) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  if (!dk_slice_numeric(offset) || OBJECT(offset)) return dk_positions_refusal();
  uint64_t lim = 0;
  bool unlimited = false;
  if (!dk_arg_whole(max, 0, 9007199254740992.0, true, &unlimited, &lim))
    return dk_arg_refuse_whole("max", 0, 9007199254740992.0, true);
  if (unlimited) lim = 2147483647u;
  // Kept from before the clamp for the failure below: with max = 3000000000 the scan stops at
  // 2147483647, yet the failure carries 3000000001.
  uint64_t asked = lim;
  // R strings hold at most 2^31 - 1 bytes.
  if (lim > 2147483647u) lim = 2147483647u;
  int enc = Rf_asInteger(encoding);
  if (enc < 0 || enc > 3) return dokav_int_status(DK_ERR_INVALID, -1);
  cetype_t mark = enc == 1 ? CE_LATIN1 : enc == 2 ? CE_BYTES : CE_UTF8;

  const uint8_t *data = XLENGTH(bytes) ? RAW(bytes) : nullptr;
  uint64_t len = (uint64_t)XLENGTH(bytes);
  R_xlen_t n = XLENGTH(offset);
  dk_positions offs = dk_positions_of(offset);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  uint64_t scanned = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    uint64_t pos = 0;
    int kind = dk_position_at(offs, (uint64_t)i, &pos);
    if (kind == 1) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    // An unusable offset is tested first because pos means nothing then. In 5 bytes, offset 5
    // fails too: even an empty string needs a byte for its NUL.
    const char *why = kind < 0 ? "text_offset" : pos >= len ? "cstring_at_end" : nullptr;
    int32_t code = kind < 0 ? DK_ERR_INVALID : DK_ERR_EOF;
    uint64_t slen = 0;
    if (!why) {
      dk_status st = dk_cstr_len(data, len, pos, lim, &slen);
      if (st != DK_OK) {
        code = st;
        why = st == DK_ERR_EOF ? "cstring_no_nul" : "cstring_max";
      } else if (enc == 0 && !dk_utf8_valid(data + pos, slen)) {
        code = DOKAV_ERR_ENCODING;
        why = "text_utf8";
      }
    }
    if (why) {
      UNPROTECT(1);
      // `max` as given: the limit looked at is max + 1 bytes
      return dk_slice_fail(code, why, i, 2, dk_num_at(offset, i),
                           (double)asked + 1, len);
    }
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE((const char *)data + pos, (int)slen, mark));
    // The NUL counts as scanned. Empty strings add one byte each, so the element mask also forces
    // a check every 65536 elements.
    scanned += slen + 1;
    if (scanned >= DK_CSTR_CHECK_BYTES || (i & 0xFFFF) == 0xFFFF) {
      scanned = 0;
      R_CheckUserInterrupt();
    }
  }
  UNPROTECT(1);
  return out;
}
