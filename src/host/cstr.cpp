/*
 * Reads one terminated string from a raw vector at each given offset and returns them as a
 * character vector. Arguments are checked first, then each offset is resolved, measured, validated
 * if asked, and copied. The first bad offset ends the call with a failure naming its zero-based
 * index, so no partial result is returned.
 */
#include "core/utf8.h"
#include "core/cstr.h"
#include "host/host.h"
#include "host/routines.h"
#include "host/slice.h"

// Bytes scanned between interrupt checks.
static const uint64_t DK_CSTR_CHECK_BYTES = (uint64_t)64 << 20;

extern "C" SEXP dokav_cstrings(SEXP bytes, SEXP offset, SEXP max,
                               SEXP encoding) {
  if (TYPEOF(bytes) != RAWSXP ||
      (TYPEOF(offset) != INTSXP && TYPEOF(offset) != REALSXP))
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t lim;
  if (dokav_int_size(max, &lim) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  // R strings hold at most 2^31 - 1 bytes.
  if (lim > 2147483647u) lim = 2147483647u;
  int enc = Rf_asInteger(encoding);
  if (enc < 0 || enc > 3) return dokav_int_status(DK_ERR_INVALID, -1);
  // Encodings 0 and 3 both mark strings as UTF-8, but only 0 has its bytes validated below.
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
    // With empty input, where data is null, every position stops here, so data is never read.
    dk_status st = kind < 0 ? DK_ERR_INVALID : pos >= len ? DK_ERR_EOF : DK_OK;
    uint64_t slen = 0;
    if (st == DK_OK) st = dk_cstr_len(data, len, pos, lim, &slen);
    if (st == DK_OK && enc == 0 && !dk_utf8_valid(data + pos, slen))
      st = -1;
    if (st != DK_OK) {
      UNPROTECT(1);
      if (st < 0) return dokav_int_failure("DOKAV_ERR_ENCODING", i, 0);
      return dokav_int_status((uint32_t)st, i);
    }
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE((const char *)data + pos, (int)slen, mark));
    scanned += slen + 1;
    // 65536 empty strings add only 65536 bytes, so the index test triggers checks the byte count
    // would not.
    if (scanned >= DK_CSTR_CHECK_BYTES || (i & 0xFFFF) == 0xFFFF) {
      scanned = 0;
      R_CheckUserInterrupt();
    }
  }
  UNPROTECT(1);
  return out;
}
