#include <cstdio>
#include <cstring>

#include "core/mem.h"
#include "core/string_pstr.h"
#include "core/varint.h"
#include "host/args.h"
#include "host/fail.h"
#include "host/host.h"
#include "host/routines.h"
#include "host/format.h"

// A reason beyond those of core/varint.h: the offset given is no byte
// position.
enum { DK_VARINT_BAD_OFFSET = 1 };

// The failure of varint i at `offset` (the one given; in a run, where the
// run reached) in `len` bytes, for a reason of core/varint.h.
static SEXP dk_varint_failure(int64_t i, int why, double offset, uint64_t len) {
  static const char *const reasons[] = {"varint_offset", "varint_eof", "varint_long",
                                        "varint_64", "varint_exact", "varint_int64"};
  int32_t code = why == DK_VARINT_BAD_OFFSET ? DK_ERR_INVALID
                 : why == DK_VARINT_PAST_END ? DK_ERR_EOF
                                             : DK_ERR_RANGE;
  const char *reason = why >= 1 && why <= 6 ? reasons[why - 1] : nullptr;
  return dk_slice_fail(code, reason, i, 1, offset, 0, len);
}

// Varints decoded between interrupt checks, and offsets converted at a
// time (into 64 KiB that stay in cache).
static const uint64_t DK_VARINT_CHECK = (uint64_t)1 << 20;
static const uint64_t DK_VARINT_CHUNK = (uint64_t)1 << 13;

// 64-bit values follow dk_unpack(): exact doubles up to 2^53 in magnitude,
// or integer64 bits where the value is neither beyond the signed range nor
// bit64's NA (INT64_MIN). With `count` not NA, reads `count` varints one
// after another from the single position in `offset` (a packed run);
// otherwise one at each offset, NA giving NA.
extern "C" SEXP dokav_varints(SEXP bytes, SEXP offset, SEXP kind,
                              SEXP int64, SEXP count, SEXP prepare) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  if (!dk_slice_numeric(offset) || OBJECT(offset)) return dk_positions_refusal();
  int k = Rf_asInteger(kind);
  if (k < DK_VARINT_ULEB || k > DK_VARINT_TWOS)
    return dokav_int_status(DK_ERR_INVALID, -1);
  bool single = false;
  uint64_t n = 0, start = 0, *pos = nullptr;
  // a run is at most as long as R's longest vector
  if (!dk_arg_whole(count, 0, 4503599627370496.0, true, &single, &n))
    return dk_arg_refuse_whole("n", 0, 4503599627370496.0, true);
  bool run = !single;
  dk_positions offs = dk_positions_of(offset);
  bool any_na = false;
  if (run) {
    if (XLENGTH(offset) != 1) {
      dk_fail f = dk_fail_init(DK_ERR_INVALID, "varint_run_offset");
      return dk_fail_value(&f, nullptr);
    }
    if (dk_position_at(offs, 0, &start) != 0)
      return dk_varint_failure(0, DK_VARINT_BAD_OFFSET, dk_num_at(offset, 0),
                               (uint64_t)XLENGTH(bytes));
  } else {
    n = (uint64_t)XLENGTH(offset);
    int64_t bad = dk_positions_check(offs, n, &any_na);
    if (bad >= 0)
      return dk_varint_failure(bad, DK_VARINT_BAD_OFFSET,
                               dk_num_at(offset, (R_xlen_t)bad),
                               (uint64_t)XLENGTH(bytes));
    // Offsets are converted a chunk at a time into one reused block: a
    // block for all of them would be fresh memory, which costs more to
    // fault in than the decode itself.
    uint64_t room = n < DK_VARINT_CHUNK ? n : DK_VARINT_CHUNK;
    pos = (uint64_t *)R_alloc(room ? room : 1, sizeof(uint64_t));
  }
  int i64 = Rf_asLogical(int64) == TRUE;
  const uint8_t *data = XLENGTH(bytes) ? RAW(bytes) : nullptr;
  uint64_t len = (uint64_t)XLENGTH(bytes);
  // Every varint takes a byte: a run longer than the bytes left fails at
  // the end of the data, which is found without allocating for all of it.
  uint64_t want = n;
  if (run) {
    uint64_t left = start < len ? len - start : 0;
    if (n > left) n = left;
  }
  static const char *names[] = {"value", "size", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  double *val = REAL(dk_new_slot(res, 0, REALSXP, (R_xlen_t)n));
  int *size = INTEGER(dk_new_slot(res, 1, INTSXP, (R_xlen_t)n));
  if (Rf_asLogical(prepare) == TRUE) {
    dk_mem_prepare(val, n * sizeof(double));
    dk_mem_prepare(size, n * sizeof(int));
  }
  for (uint64_t done = 0; done < n;) {
    uint64_t m = n - done < DK_VARINT_CHUNK ? n - done : DK_VARINT_CHUNK;
    int why = 0;
    uint64_t at = 0;
    uint64_t got = run ? dk_varint_run(data, len, &start, m, k, i64, val + done,
                                       size + done, &why, &at)
                       : dk_varint_gather(data, len, offs, done, m, k, i64,
                                          val + done, size + done, pos, &why,
                                          &at);
    if (got < m) {
      UNPROTECT(1);
      uint64_t i = done + got;
      return dk_varint_failure((int64_t)i, why,
                               run ? (double)at : dk_num_at(offset, (R_xlen_t)i),
                               len);
    }
    done += m;
    if (done < n && done % DK_VARINT_CHECK == 0) R_CheckUserInterrupt();
  }
  if (n < want) {
    UNPROTECT(1);
    return dk_varint_failure((int64_t)n, DK_VARINT_PAST_END, (double)start, len);
  }
  if (any_na) dk_varint_fill_na(offs, n, i64, NA_REAL, NA_INTEGER, val, size);
  UNPROTECT(1);
  return res;
}

// Records each preceded by a varint length, from `offset` to `end`: a
// counting walk, then a filling walk into vectors of the exact size.
extern "C" SEXP dokav_varint_walk(SEXP bytes, SEXP offset, SEXP end,
                                  SEXP max) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  uint64_t start = 0, stop = 0, lim = UINT64_MAX;
  bool to_end = false, all = false;
  const double top = 9007199254740992.0;
  if (!dk_arg_whole(offset, 0, top, false, nullptr, &start))
    return dk_arg_refuse_whole("offset", 0, top, false);
  if (!dk_arg_whole(end, 0, top, true, &to_end, &stop))
    return dk_arg_refuse_whole("end", 0, top, true);
  if (!dk_arg_whole(max, 0, top, true, &all, &lim))
    return dk_arg_refuse_whole("n", 0, top, true);
  uint64_t len = (uint64_t)XLENGTH(bytes);
  if (to_end) stop = len;
  if (all) lim = UINT64_MAX;
  if (stop > len || start > stop) {
    dk_fail f = dk_fail_init(DK_ERR_EOF, "record_walk_range");
    f.nnum = 2;
    f.num[0] = (double)start;
    f.num[1] = (double)stop;
    f.max = (double)len;
    return dk_fail_value(&f, nullptr);
  }
  const uint8_t *data = len ? RAW(bytes) : nullptr;
  uint64_t pos = start;
  dk_status st;
  uint64_t n = dk_varint_walk(data, stop, &pos, lim, nullptr, nullptr,
                              nullptr, &st);
  static const char *names[] = {"offset", "prefix", "length", "end", "error", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP offs = dk_new_slot(res, 0, REALSXP, (R_xlen_t)n);
  SEXP pre = dk_new_slot(res, 1, INTSXP, (R_xlen_t)n);
  SEXP lens = dk_new_slot(res, 2, REALSXP, (R_xlen_t)n);
  pos = start;
  dk_status st2;
  dk_varint_walk(data, stop, &pos, n, REAL(offs), REAL(lens), INTEGER(pre),
                 &st2);
  // Both walks end at the same place: the end, the budget, or the start
  // of the damaged record.
  SET_VECTOR_ELT(res, 3, Rf_ScalarReal((double)pos));
  if (st != DK_OK) {
    // A record cut short may have a whole prefix and a body past the end:
    // its length in exact digits (a double would round one beyond 2^53).
    uint64_t v = 0;
    unsigned nb = 0;
    bool whole = st == DK_ERR_EOF &&
                 dk_varint_get(data, stop, pos, DK_VARINT_ULEB, &v, &nb) == DK_OK;
    char text[24] = "";
    if (whole) std::snprintf(text, sizeof text, "%llu", (unsigned long long)v);
    // record n at pos, which had to end by `stop`: a prefix cut short, too
    // long or too wide, or (text) the body's length after an nb-byte prefix
    const char *why = st == DK_ERR_EOF ? (whole ? "record_body" : "record_prefix_eof")
                      : st == DK_ERR_LIMIT ? "record_prefix_long"
                                           : "record_prefix_64";
    dk_fail f = dk_fail_init(st == DK_ERR_EOF ? DK_ERR_EOF : DK_ERR_RANGE, why);
    f.index = (int64_t)n;
    f.max = (double)stop;
    f.nnum = 2;
    f.num[0] = (double)nb;
    f.num[1] = (double)pos;
    f.text = whole ? text : nullptr;
    SET_VECTOR_ELT(res, 4, dk_fail_value(&f, nullptr));
  }
  UNPROTECT(1);
  return res;
}

extern "C" SEXP dokav_pstrings(SEXP bytes, SEXP offset, SEXP width,
                               SEXP big, SEXP encoding) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  if (!dk_slice_numeric(offset) || OBJECT(offset)) return dk_positions_refusal();
  int w = Rf_asInteger(width);
  int enc = Rf_asInteger(encoding);
  if ((w != 1 && w != 2 && w != 4) || enc < 0 || enc > 3)
    return dokav_int_status(DK_ERR_INVALID, -1);
  int be = Rf_asLogical(big) == TRUE;
  cetype_t mark = enc == 1 ? CE_LATIN1 : enc == 2 ? CE_BYTES : CE_UTF8;
  const uint8_t *data = XLENGTH(bytes) ? RAW(bytes) : nullptr;
  uint64_t len = (uint64_t)XLENGTH(bytes);
  R_xlen_t n = XLENGTH(offset);
  dk_positions offs = dk_positions_of(offset);
  static const char *names[] = {"value", "end", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP out = dk_new_slot(res, 0, STRSXP, n);
  double *end = REAL(dk_new_slot(res, 1, REALSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    uint64_t pos = 0, slen = 0;
    int o = dk_position_at(offs, (uint64_t)i, &pos);
    if (o == 1) {
      SET_STRING_ELT(out, i, NA_STRING);
      end[i] = NA_REAL;
      continue;
    }
    // The failure's field says which check of the text refused it.
    int text = DK_PSTR_TEXT_OK;
    dk_status st = o < 0 ? DK_ERR_INVALID
                         : dk_pstr_text(data, len, pos, (unsigned)w, be,
                                        enc == 0, &slen, &text);
    if (st != DK_OK || text != DK_PSTR_TEXT_OK) {
      UNPROTECT(1);
      const char *why = st == DK_ERR_INVALID ? "text_offset"
                        : st == DK_ERR_EOF   ? "text_eof"
                        : st != DK_OK        ? "text_long"
                        : text == DK_PSTR_HAS_NUL ? "text_nul"
                                                  : "text_utf8";
      return dk_slice_fail(st != DK_OK ? (int32_t)st : DOKAV_ERR_ENCODING, why, i,
                           1, dk_num_at(offset, i), 0, len);
    }
    SET_STRING_ELT(out, i, Rf_mkCharLenCE((const char *)data + pos + w,
                                          (int)slen, mark));
    end[i] = (double)(pos + w + slen);
    if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return res;
}
