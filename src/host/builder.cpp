#include <cstring>

#include "core/mem.h"
#include "host/handle.h"
#include "host/routines.h"

static SEXP dk_invalid(void) { return dokav_int_status(DK_ERR_INVALID, -1); }

// The bytes dk_str_utf8 gives, without validating them again: for strings
// already checked once in this call. A CHARSXP holds no NUL, so its own
// length stands in for strlen when R hands back its storage unchanged.
static const char *dk_str_utf8_checked(SEXP x, uint64_t *len_out) {
  if (Rf_getCharCE(x) == CE_BYTES) {
    *len_out = (uint64_t)LENGTH(x);
    return R_CHAR(x);
  }
  const char *s = Rf_translateCharUTF8(x);
  *len_out = s == R_CHAR(x) ? (uint64_t)LENGTH(x) : (uint64_t)std::strlen(s);
  return s;
}

// One string's slot: its bytes, then zeros up to the slot size.
static inline void dk_put_slot(uint8_t *dst, const char *p, uint64_t len,
                               uint64_t slot) {
  // An empty slot may sit at the null data of a buffer without memory.
  if (slot == 0) return;
  std::memcpy(dst, p, (size_t)len);
  if (slot == len + 1)
    dst[len] = 0;
  else
    std::memset(dst + len, 0, (size_t)(slot - len));
}

static SEXP dk_builder_new(SEXP capacity, SEXP max, int prepare) {
  uint64_t cap, max_cap;
  if (dokav_int_size(capacity, &cap) != DK_OK) return dk_invalid();
  if (TYPEOF(max) == REALSXP && XLENGTH(max) == 1 && REAL(max)[0] == R_PosInf) {
    max_cap = 0;
  } else {
    if (dokav_int_size(max, &max_cap) != DK_OK || max_cap == 0)
      return dk_invalid();
    if (max_cap < cap) return dokav_int_status(DK_ERR_LIMIT, -1);
  }
  dk_buf_pressure(cap);
  dk_status st;
  SEXP h = dk_buf_handle_new_prepare(cap, max_cap, prepare, &st);
  if (st != DK_OK) return dokav_int_status(st, -1);
  return h;
}

extern "C" SEXP dokav_builder_new(SEXP capacity, SEXP max) {
  return dk_builder_new(capacity, max, 0);
}

extern "C" SEXP dokav_buffer_new(SEXP capacity, SEXP max, SEXP prepare) {
  if (TYPEOF(prepare) != LGLSXP || XLENGTH(prepare) != 1 ||
      LOGICAL(prepare)[0] == NA_LOGICAL)
    return dk_invalid();
  return dk_builder_new(capacity, max, LOGICAL(prepare)[0]);
}

extern "C" SEXP dokav_builder_state(SEXP handle) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  double *o = REAL(out);
  o[0] = (double)b->len;
  o[1] = (double)b->cap;
  o[2] = b->max_cap == 0 ? R_PosInf : (double)b->max_cap;
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_builder_put_raw(SEXP handle, SEXP bytes) {
  if (!dk_buf_from_handle(handle)) return dk_invalid();
  if (TYPEOF(bytes) != RAWSXP) return dk_invalid();
  uint64_t n = (uint64_t)XLENGTH(bytes);
  dk_buf_pressure(n);
  // Read after the collection, which runs finalizers (R code).
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return dk_buf_reserve_failure(b, n, st);
  const uint8_t *src = RAW(bytes);
  dk_buf_mark mark = dk_buf_mark_of(b);
  for (uint64_t done = 0; done < n;) {
    if (done != 0) {
      R_CheckUserInterrupt();
      // Someone else's bytes stay: nothing of ours is counted yet.
      if (!dk_buf_unchanged(handle, b, mark, n)) return dk_buf_changed_status();
    }
    uint64_t piece = n - done < DK_COPY_CHUNK ? n - done : DK_COPY_CHUNK;
    std::memcpy(b->data + mark.len + done, src + done, (size_t)piece);
    done += piece;
  }
  // Counted only after the last piece: an interrupt leaves len as it was.
  dk_buf_commit(b, n);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_put_str(SEXP handle, SEXP strings, SEXP width) {
  if (!dk_buf_from_handle(handle)) return dk_invalid();
  if (TYPEOF(strings) != STRSXP) return dk_invalid();
  if (TYPEOF(width) != INTSXP || XLENGTH(width) != 1) return dk_invalid();
  dk_buf_pressure(0);
  // Read after the collection, which runs finalizers (R code).
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  int w = INTEGER(width)[0];
  // NA is the smallest int, so it selects terminated mode too.
  bool fixed = w >= 0;
  R_xlen_t n = XLENGTH(strings);
  const void *vmax = vmaxget();

  // Every check happens before len moves or the buffer grows: all strings
  // or none. Strings that fit the spare capacity are copied past len during
  // the checks, which saves a second walk over them; until len advances
  // those bytes are not content, so a failure leaves the buffer as it was.
  dk_buf_mark mark = dk_buf_mark_of(b);
  uint64_t len0 = mark.len;
  uint8_t *dst = b->data + len0;
  uint64_t spare = b->cap - len0, total = 0, written = 0, since_check = 0;
  R_xlen_t copied = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP s = STRING_ELT(strings, i);
    if (s == NA_STRING) return dokav_int_status(DK_ERR_NA, (int64_t)i);
    uint64_t len;
    int32_t invalid;
    const char *p = dk_str_utf8(s, &len, &invalid);
    if (invalid) return dokav_int_failure("DOKAV_ERR_ENCODING", (int64_t)i, 0);
    if (fixed) {
      if (len > (uint64_t)w) return dokav_int_status(DK_ERR_RANGE, (int64_t)i);
    } else {
      uint64_t t;
      if (!dk_size_add(total, len, &t) || t == UINT64_MAX)
        return dokav_int_status(DK_ERR_MEMORY, -1);
      total = t + 1;
    }
    uint64_t slot = fixed ? (uint64_t)w : len + 1;
    if (copied == i && slot <= spare - written) {
      dk_put_slot(dst + written, p, len, slot);
      written += slot;
      copied = i + 1;
      since_check += slot;
    }
    vmaxset(vmax);
    if (since_check > 0x3ffffff) {
      R_CheckUserInterrupt();
      // A resumed interrupt handler may have changed the buffer under us;
      // dst must also still point into its memory.
      if (!dk_buf_unchanged(handle, b, mark, written) || b->data + len0 != dst)
        return dk_buf_changed_status();
      since_check = 0;
    }
  }
  if (fixed && !dk_size_mul((uint64_t)w, (uint64_t)n, &total))
    return dokav_int_status(DK_ERR_MEMORY, -1);

  // realloc keeps the bytes already copied past len.
  dk_status st = dk_buf_reserve(b, total);
  if (st != DK_OK) return dk_buf_reserve_failure(b, total, st);

  dst = b->data + len0;
  for (R_xlen_t i = copied; i < n; i++) {
    uint64_t len;
    const char *p = dk_str_utf8_checked(STRING_ELT(strings, i), &len);
    uint64_t slot = fixed ? (uint64_t)w : len + 1;
    dk_put_slot(dst + written, p, len, slot);
    vmaxset(vmax);
    written += slot;
    since_check += slot;
    if (since_check > 0x3ffffff) {
      R_CheckUserInterrupt();
      if (!dk_buf_unchanged(handle, b, mark, total) || b->data + len0 != dst)
        return dk_buf_changed_status();
      since_check = 0;
    }
  }
  // Counted only now, so an interrupt above leaves len as it was.
  dk_buf_commit(b, total);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_reserve(SEXP handle, SEXP extra) {
  if (!dk_buf_from_handle(handle)) return dk_invalid();
  uint64_t n;
  if (dokav_int_size(extra, &n) != DK_OK) return dk_invalid();
  dk_buf_pressure(n);
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  dk_status st = dk_buf_reserve(b, n);
  if (st != DK_OK) return dk_buf_reserve_failure(b, n, st);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_reset(SEXP handle) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  dk_buf_reset(b);
  return R_NilValue;
}

extern "C" SEXP dokav_builder_take(SEXP handle, SEXP reset) {
  dk_buf *b = dk_buf_from_handle(handle);
  if (!b) return dk_invalid();
  // A buffer longer than any R vector cannot be handed over as one.
  if (b->len > (uint64_t)R_XLEN_T_MAX) return dokav_int_status(DK_ERR_MEMORY, -1);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)b->len));
  if (b->flags & DK_BUF_PREPARE) dk_mem_prepare(RAW(out), b->len);
  if (b->len) std::memcpy(RAW(out), b->data, (size_t)b->len);
  if (Rf_asLogical(reset) == TRUE) dk_buf_reset(b);
  UNPROTECT(1);
  return out;
}
