/*
 * Converts between raw bytes and R vectors one scalar at a time, so that the load, store and
 * conversion helpers can be checked from R. The readers at the top turn the type and endian
 * arguments into codes or raise an R error, and the entry points call them before they allocate.
 * Small integers travel as R integers and u32 and floats as doubles, while u64 and i64 travel as
 * the bit pattern of a double. The u128 and variable-width entry points also store each loaded
 * value again, so that a round trip can be compared.
 */
#include <cstring>

#include "host/host.h"
#include "host/routines.h"
#include "probes/probes.h"

// The order is part of the contract: the index plus one is the type code, so "u8" gives 1 and
// "f64" gives 12.
static const char *const dk_probe_type_names[12] = {
    "u8", "i8", "u16", "i16", "u32", "i32",
    "u64", "i64", "f16", "bf16", "f32", "f64"};

dk_type dk_probe_type_code(const char *name, size_t len) {
  for (int i = 0; i < 12; i++) {
    const char *t = dk_probe_type_names[i];
    // Comparing lengths first keeps memcmp inside both strings and stops "i1" from matching "i16";
    // name needs no terminator.
    if (std::strlen(t) == len && std::memcmp(t, name, len) == 0) return i + 1;
  }
  return 0;
}

dk_type dk_probe_type(SEXP type) {
  if (!Rf_isString(type) || XLENGTH(type) != 1)
    Rf_error("`type` must be a string");
  const char *s = CHAR(STRING_ELT(type, 0));
  dk_type code = dk_probe_type_code(s, std::strlen(s));
  if (code == 0) Rf_error("unknown type");
  return code;
}

int dk_probe_endian(SEXP endian) {
  if (!Rf_isString(endian) || XLENGTH(endian) != 1)
    Rf_error("`endian` must be a string");
  const char *s = CHAR(STRING_ELT(endian, 0));
  if (std::strcmp(s, "le") == 0) return 0;
  if (std::strcmp(s, "be") == 0) return 1;
  Rf_error("`endian` must be \"le\" or \"be\"");
  // Not reached, since Rf_error does not return.
  return 0;
}

void dk_probe_check_values(dk_type type, SEXP values) {
  // u32 is left out because an R integer cannot hold values above 2^31 - 1. This set must agree
  // with the cases that use INTEGER() in dokav_test_rw_write.
  bool want_int = type == DK_U8 || type == DK_I8 || type == DK_U16 ||
                  type == DK_I16 || type == DK_I32;
  if (TYPEOF(values) != (want_int ? INTSXP : REALSXP))
    Rf_error("`values` has the wrong type");
}

uint32_t dk_probe_u32_from_double(double x) {
  // Every double in [-2^63, 2^63) truncates to a signed 64-bit value; the
  // comparisons are false for NaN.
  if (!(x >= -0x1p63 && x < 0x1p63)) return 0;
  // Going through the unsigned type wraps modulo 2^32: -1.5 truncates to -1 and gives 4294967295,
  // and 4294967297 gives 1.
  return (uint32_t)(uint64_t)(int64_t)x;
}

extern "C" SEXP dokav_test_rw(SEXP type, SEXP endian, SEXP bytes) {
  dk_type t = dk_probe_type(type);
  int big = dk_probe_endian(endian);
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be raw");
  unsigned w = dk_type_width((uint32_t)t);
  // Bytes after the last whole element are ignored: 7 bytes read as u16 give 3 values.
  R_xlen_t n = XLENGTH(bytes) / w;
  bool as_int = t == DK_U8 || t == DK_I8 || t == DK_U16 || t == DK_I16 ||
                t == DK_I32;
  SEXP out = PROTECT(Rf_allocVector(as_int ? INTSXP : REALSXP, n));
  const uint8_t *p = RAW(bytes);
  for (R_xlen_t i = 0; i < n; i++, p += w) {
    switch (t) {
      case DK_U8: INTEGER(out)[i] = p[0]; break;
      // The cast brings the sign back: byte 0xFF becomes -1, where u8 gives 255.
      case DK_I8: INTEGER(out)[i] = (int8_t)p[0]; break;
      case DK_U16: INTEGER(out)[i] = dk_load_u16(p, big); break;
      case DK_I16: INTEGER(out)[i] = (int16_t)dk_load_u16(p, big); break;
      // 0x80000000 is R's missing integer, as it should be.
      case DK_I32: INTEGER(out)[i] = (int32_t)dk_load_u32(p, big); break;
      case DK_U32: REAL(out)[i] = dk_load_u32(p, big); break;
      case DK_U64:
      // R has no 64-bit integer, so the double carries the bits and its numeric value means
      // nothing.
      case DK_I64: REAL(out)[i] = dk_bits_double(dk_load_u64(p, big)); break;
      case DK_F16: REAL(out)[i] = dk_f16_to_double(dk_load_u16(p, big)); break;
      case DK_BF16: REAL(out)[i] = dk_bf16_to_double(dk_load_u16(p, big)); break;
      case DK_F32: REAL(out)[i] = dk_f32_to_double(dk_load_u32(p, big)); break;
      default: REAL(out)[i] = dk_bits_double(dk_load_u64(p, big)); break;
    }
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_rw_write(SEXP type, SEXP endian, SEXP values) {
  dk_type t = dk_probe_type(type);
  int big = dk_probe_endian(endian);
  // Must come before the loop, which picks INTEGER() or REAL() from the type alone.
  dk_probe_check_values(t, values);
  unsigned w = dk_type_width((uint32_t)t);
  R_xlen_t n = XLENGTH(values);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, n * (R_xlen_t)w));
  uint8_t *p = RAW(out);
  for (R_xlen_t i = 0; i < n; i++, p += w) {
    switch (t) {
      case DK_U8:
      // Only the low bits are kept, with no range check: 300 is written as 44.
      case DK_I8: p[0] = (uint8_t)INTEGER(values)[i]; break;
      case DK_U16:
      case DK_I16: dk_store_u16(p, (uint16_t)INTEGER(values)[i], big); break;
      case DK_I32: dk_store_u32(p, (uint32_t)INTEGER(values)[i], big); break;
      case DK_U32:
        dk_store_u32(p, dk_probe_u32_from_double(REAL(values)[i]), big);
        break;
      case DK_F16: dk_store_u16(p, dk_double_to_f16(REAL(values)[i]), big); break;
      case DK_BF16: dk_store_u16(p, dk_double_to_bf16(REAL(values)[i]), big); break;
      case DK_F32: dk_store_u32(p, dk_double_to_f32(REAL(values)[i]), big); break;
      default:  // u64, i64, f64: the double's 8 bytes
        dk_store_u64(p, dk_double_bits(REAL(values)[i]), big);
        break;
    }
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_rw_u128(SEXP endian, SEXP bytes) {
  int big = dk_probe_endian(endian);
  // Not type-checked by design; R's accessor refuses a vector that is not
  // raw, before anything is allocated.
  const uint8_t *p = RAW(bytes);
  // Counts whole 16-byte values: 40 bytes give 2 values, so 4 halves and 32 bytes in back.
  R_xlen_t n = XLENGTH(bytes) / 16;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP halves = dk_new_slot(out, 0, REALSXP, 2 * n);
  SEXP back = dk_new_slot(out, 1, RAWSXP, 16 * n);
  for (R_xlen_t i = 0; i < n; i++) {
    dk_u128 v = dk_load_u128(p + 16 * i, big);
    // The low half comes first whatever the byte order of the input.
    REAL(halves)[2 * i] = dk_bits_double(v.lo);
    REAL(halves)[2 * i + 1] = dk_bits_double(v.hi);
    dk_store_u128(RAW(back) + 16 * i, v, big);
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_rw_uint(SEXP endian, SEXP nbytes, SEXP bytes) {
  int big = dk_probe_endian(endian);
  int w = Rf_asInteger(nbytes);
  const uint8_t *p = RAW(bytes);  // unchecked, as for dokav_test_rw_u128
  // A negative width turns into a huge one, -1 into 4294967295, so shorter input has no elements.
  // Width 0 is caught below before it can divide.
  uint64_t uw = (uint32_t)w;
  uint64_t n = uw == 0 ? 0 : (uint64_t)XLENGTH(bytes) / uw;
  static const char *names[] = {"u", "i", "back", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP u = dk_new_slot(out, 0, REALSXP, (R_xlen_t)n);
  SEXP s = dk_new_slot(out, 1, REALSXP, (R_xlen_t)n);
  // n * uw never exceeds the input length.
  SEXP back = dk_new_slot(out, 2, RAWSXP, (R_xlen_t)(n * uw));
  // R does not clear a new raw vector, and widths above 8 store nothing in the loop, so their
  // result would otherwise be leftover memory.
  if (n * uw) std::memset(RAW(back), 0, n * uw);
  for (uint64_t i = 0; i < n; i++) {
    uint64_t v = 0;
    int64_t sv = 0;
    if (uw <= 8) {
      v = dk_load_uint(p + i * uw, (unsigned)uw, big);
      sv = dk_sign_extend(v, (unsigned)uw);
      // Written from v rather than the sign-extended value, so back mirrors the unsigned load.
      dk_store_uint(RAW(back) + i * uw, v, (unsigned)uw, big);
    }
    REAL(u)[i] = dk_bits_double(v);
    REAL(s)[i] = dk_bits_double((uint64_t)sv);
  }
  UNPROTECT(1);
  return out;
}
