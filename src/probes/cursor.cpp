/*
 * Runs a character plan of steps against one cursor over a raw vector and logs status, position,
 * value and output state after each step. Seek, skip and bytes steps turn their number into a
 * 64-bit request; other steps name a type, which dk_probe_typed maps to a reader that
 * dk_probe_read calls. The cursor carries its position from step to step, so the order of the plan
 * matters, and a failed step is logged without ending the run.
 */
#include <cstdlib>
#include <cstring>

#include "core/cursor.h"
#include "host/host.h"
#include "host/routines.h"
#include "probes/probes.h"

// The request a step's number stands for: truncated toward zero; -1 and
// below wrap like a signed 64-bit value (saturated at -2^63), so they ask
// for 2^63 or more, as does NaN; 2^64 and beyond saturate at 2^64 - 1.
// All of these requests fail, and no conversion here leaves its range.
static uint64_t dk_probe_request(const char *text) {
  double x = std::strtod(text, NULL);
  // NaN fails the comparisons below and would reach the final cast, which is undefined for it.
  if (x != x) return 1ull << 63;
  if (x >= 0x1p64) return UINT64_MAX;
  if (x > -1.0) return x < 1.0 ? 0 : (uint64_t)x;
  if (x < -0x1p63) return 1ull << 63;
  // Goes through the signed type because casting a negative double straight to unsigned is
  // undefined: -1 becomes UINT64_MAX.
  return (uint64_t)(int64_t)x;
}

template <typename T>
static dk_status dk_probe_read(dk_cursor *c, dk_status (*read)(dk_cursor *, int, T *),
                               int big, double *value, int *untouched) {
  T v, before;
  // Both copies get the same byte pattern. After a failure they are compared as bytes, which also
  // works for floating types, where a NaN would not equal itself.
  std::memset(&v, 0xA5, sizeof v);
  std::memset(&before, 0xA5, sizeof before);
  dk_status st = read(c, big, &v);
  // Only one of the two outputs is set; the other keeps the NA the caller put there. Integers
  // beyond 2^53 may be rounded in the double.
  if (st == DK_OK)
    *value = (double)v;
  else
    *untouched = std::memcmp(&v, &before, sizeof v) == 0;
  return st;
}

static dk_status dk_probe_typed(dk_cursor *c, dk_type t, int big, double *value,
                                int *untouched) {
  switch (t) {
    case DK_U8: return dk_probe_read(c, dk_cursor_read_u8, big, value, untouched);
    case DK_I8: return dk_probe_read(c, dk_cursor_read_i8, big, value, untouched);
    case DK_U16: return dk_probe_read(c, dk_cursor_read_u16, big, value, untouched);
    case DK_I16: return dk_probe_read(c, dk_cursor_read_i16, big, value, untouched);
    case DK_U32: return dk_probe_read(c, dk_cursor_read_u32, big, value, untouched);
    case DK_I32: return dk_probe_read(c, dk_cursor_read_i32, big, value, untouched);
    case DK_U64: return dk_probe_read(c, dk_cursor_read_u64, big, value, untouched);
    case DK_I64: return dk_probe_read(c, dk_cursor_read_i64, big, value, untouched);
    case DK_F16: return dk_probe_read(c, dk_cursor_read_f16, big, value, untouched);
    case DK_BF16: return dk_probe_read(c, dk_cursor_read_bf16, big, value, untouched);
    case DK_F32: return dk_probe_read(c, dk_cursor_read_f32, big, value, untouched);
    // A code without a case is read as f64, so a new type needs its own line here.
    default: return dk_probe_read(c, dk_cursor_read_f64, big, value, untouched);
  }
}

extern "C" SEXP dokav_test_cursor(SEXP bytes, SEXP plan) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be raw");
  if (!Rf_isString(plan)) Rf_error("`plan` must be character");
  R_xlen_t n = XLENGTH(plan);
  static const char *names[] = {"status", "pos", "value", "untouched", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP status = dk_new_slot(out, 0, INTSXP, n);
  SEXP pos = dk_new_slot(out, 1, REALSXP, n);
  SEXP value = dk_new_slot(out, 2, REALSXP, n);
  SEXP untouched = dk_new_slot(out, 3, LGLSXP, n);

  dk_cursor c;
  dk_cursor_init(&c, XLENGTH(bytes) ? RAW(bytes) : NULL, (uint64_t)XLENGTH(bytes));
  for (R_xlen_t i = 0; i < n; i++) {
    const char *step = CHAR(STRING_ELT(plan, i));
    double v = NA_REAL;
    int u = NA_LOGICAL;
    dk_status st;
    if (std::strncmp(step, "seek:", 5) == 0) {
      st = dk_cursor_seek(&c, dk_probe_request(step + 5));
    } else if (std::strncmp(step, "skip:", 5) == 0) {
      st = dk_cursor_skip(&c, dk_probe_request(step + 5));
    } else if (std::strncmp(step, "bytes:", 6) == 0) {
      // Taken before the call moves the cursor: a successful bytes step reports where its run
      // began.
      uint64_t start = c.pos;
      static const uint8_t sentinel = 0;
      // A recognisable address, so a failed call that changed the run pointer can be detected.
      const uint8_t *run = &sentinel;
      st = dk_cursor_bytes(&c, dk_probe_request(step + 6), &run);
      if (st == DK_OK)
        v = (double)start;
      else
        u = run == &sentinel;
    } else {
      size_t len = std::strlen(step);
      int big = 0;
      // The length test keeps a bare "be" from being read as a suffix with no type. "u16be" gives
      // big = 1 and the name "u16"; without a suffix the read is little-endian.
      if (len > 2 && (std::strcmp(step + len - 2, "be") == 0 ||
                      std::strcmp(step + len - 2, "le") == 0)) {
        big = step[len - 2] == 'b';
        len -= 2;
      }
      // An overlong name skips the lookup and ends as an unknown step.
      dk_type t = len <= 7 ? dk_probe_type_code(step, len) : 0;
      if (t == 0) Rf_error("unknown step");
      st = dk_probe_typed(&c, t, big, &v, &u);
    }
    INTEGER(status)[i] = st;
    REAL(pos)[i] = (double)c.pos;
    REAL(value)[i] = v;
    LOGICAL(untouched)[i] = u;
  }
  UNPROTECT(1);
  return out;
}
