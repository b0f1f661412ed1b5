#include <cstring>

#include "core/buf_put.h"
#include "host/buffer_handle.h"
#include "host/host.h"
#include "host/routines.h"
#include "probes/probes.h"

// One single put per value, each converted as dokav_test_rw_write does.
static dk_status dk_probe_put_each(dk_buf *b, dk_type t, int big, SEXP values,
                                   R_xlen_t n) {
  dk_status st = DK_OK;
  for (R_xlen_t i = 0; i < n && st == DK_OK; i++) {
    switch (t) {
      case DK_U8: st = dk_buf_put_u8(b, (uint8_t)INTEGER(values)[i]); break;
      case DK_I8: st = dk_buf_put_i8(b, (int8_t)(uint8_t)INTEGER(values)[i]); break;
      case DK_U16: st = dk_buf_put_u16(b, (uint16_t)INTEGER(values)[i], big); break;
      case DK_I16:
        st = dk_buf_put_i16(b, (int16_t)(uint16_t)INTEGER(values)[i], big);
        break;
      case DK_I32: st = dk_buf_put_i32(b, INTEGER(values)[i], big); break;
      case DK_U32:
        st = dk_buf_put_u32(b, dk_probe_u32_from_double(REAL(values)[i]), big);
        break;
      case DK_U64: st = dk_buf_put_u64(b, dk_double_bits(REAL(values)[i]), big); break;
      case DK_I64:
        st = dk_buf_put_i64(b, (int64_t)dk_double_bits(REAL(values)[i]), big);
        break;
      case DK_F16: st = dk_buf_put_f16(b, REAL(values)[i], big); break;
      case DK_BF16: st = dk_buf_put_bf16(b, REAL(values)[i], big); break;
      case DK_F32: st = dk_buf_put_f32(b, REAL(values)[i], big); break;
      default: st = dk_buf_put_f64(b, REAL(values)[i], big); break;
    }
  }
  return st;
}

// Converts the values into a transient array of the element type, then
// appends them with one array put. Where that conversion is the identity
// (i32 from integers; u64, i64, f64 and the doubles that f16 and bf16
// convert themselves) the put reads the R vector in place: the bytes are
// the same and one full copy is saved. The puts read their source through
// memcpy, so the 64-bit integer view of a double vector is sound.
static dk_status dk_probe_put_bulk(dk_buf *b, dk_type t, int big, SEXP values,
                                   R_xlen_t n) {
  uint64_t un = (uint64_t)n;
  if (n == 0) return DK_OK;  // nothing to convert or append
  if (t == DK_I32) return dk_buf_put_i32_array(b, INTEGER(values), un, big);
  if (t == DK_U8 || t == DK_I8 || t == DK_U16 || t == DK_I16) {
    const int *iv = INTEGER(values);
    if (t == DK_U8 || t == DK_I8) {
      uint8_t *tmp = (uint8_t *)R_alloc((size_t)n, 1);
      for (R_xlen_t i = 0; i < n; i++) tmp[i] = (uint8_t)iv[i];
      return t == DK_U8 ? dk_buf_put_u8_array(b, tmp, un)
                        : dk_buf_put_i8_array(b, (const int8_t *)tmp, un);
    }
    uint16_t *tmp = (uint16_t *)R_alloc((size_t)n, 2);
    for (R_xlen_t i = 0; i < n; i++) tmp[i] = (uint16_t)iv[i];
    return t == DK_U16 ? dk_buf_put_u16_array(b, tmp, un, big)
                       : dk_buf_put_i16_array(b, (const int16_t *)tmp, un, big);
  }
  const double *dv = REAL(values);
  switch (t) {
    case DK_U32: {
      uint32_t *tmp = (uint32_t *)R_alloc((size_t)n, 4);
      for (R_xlen_t i = 0; i < n; i++) tmp[i] = dk_probe_u32_from_double(dv[i]);
      return dk_buf_put_u32_array(b, tmp, un, big);
    }
    case DK_F32: {
      // Patterns, not float values: a float copy could alter NaN payloads.
      uint32_t *tmp = (uint32_t *)R_alloc((size_t)n, 4);
      for (R_xlen_t i = 0; i < n; i++) tmp[i] = dk_double_to_f32(dv[i]);
      return dk_buf_put_f32_array(b, (const float *)(const void *)tmp, un, big);
    }
    case DK_U64: return dk_buf_put_u64_array(b, (const uint64_t *)(const void *)dv, un, big);
    case DK_I64: return dk_buf_put_i64_array(b, (const int64_t *)(const void *)dv, un, big);
    case DK_F16: return dk_buf_put_f16_array(b, dv, un, big);
    case DK_BF16: return dk_buf_put_bf16_array(b, dv, un, big);
    default: return dk_buf_put_f64_array(b, dv, un, big);
  }
}

extern "C" SEXP dokav_test_buf_put(SEXP type, SEXP endian, SEXP values, SEXP bulk) {
  dk_type t = dk_probe_type(type);
  int big = dk_probe_endian(endian);
  bool as_array = Rf_asLogical(bulk) == TRUE;
  dk_probe_check_values(t, values);
  dk_status st;
  SEXP handle = PROTECT(dk_buf_handle_new(0, 0, &st));
  if (st != DK_OK) Rf_error("allocation failed");
  dk_buf *b = dk_buf_from_handle(handle);
  R_xlen_t n = XLENGTH(values);
  st = as_array ? dk_probe_put_bulk(b, t, big, values, n)
                : dk_probe_put_each(b, t, big, values, n);
  if (st != DK_OK) {
    // The handle's finalizer frees the buffer.
    UNPROTECT(1);
    return dokav_int_status((uint32_t)st, -1);
  }
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)b->len));
  if (b->len) std::memcpy(RAW(out), b->data, b->len);
  dk_buf_handle_release(handle);
  UNPROTECT(2);
  return out;
}
