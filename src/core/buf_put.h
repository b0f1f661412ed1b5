// Typed puts into a buffer.
// Core code: standard headers only, no R.
// One element or an array of the twelve scalar types, encoded as the scalar
// stores do, appended in byte order `big`. A single put writes its element
// or nothing; an array put reserves all n elements first and advances len
// once, so it too is all or nothing. Statuses are those of dk_buf_reserve,
// plus DK_ERR_MEMORY when n times the width overflows.
#ifndef DOKAV_CORE_BUF_PUT_H
#define DOKAV_CORE_BUF_PUT_H

#include <cstdint>

#include "core/buf.h"
#include "core/scalar.h"
#include "core/fail_status.h"

extern "C" {
dk_status dk_buf_put_u8(dk_buf *b, uint8_t v);
dk_status dk_buf_put_i8(dk_buf *b, int8_t v);
dk_status dk_buf_put_u16(dk_buf *b, uint16_t v, int big);
dk_status dk_buf_put_i16(dk_buf *b, int16_t v, int big);
dk_status dk_buf_put_u32(dk_buf *b, uint32_t v, int big);
dk_status dk_buf_put_i32(dk_buf *b, int32_t v, int big);
dk_status dk_buf_put_u64(dk_buf *b, uint64_t v, int big);
dk_status dk_buf_put_i64(dk_buf *b, int64_t v, int big);
dk_status dk_buf_put_f16(dk_buf *b, double x, int big);
dk_status dk_buf_put_bf16(dk_buf *b, double x, int big);
dk_status dk_buf_put_f32(dk_buf *b, double x, int big);
dk_status dk_buf_put_f64(dk_buf *b, double x, int big);

dk_status dk_buf_put_u8_array(dk_buf *b, const uint8_t *src, uint64_t n);
dk_status dk_buf_put_i8_array(dk_buf *b, const int8_t *src, uint64_t n);
dk_status dk_buf_put_u16_array(dk_buf *b, const uint16_t *src, uint64_t n, int big);
dk_status dk_buf_put_i16_array(dk_buf *b, const int16_t *src, uint64_t n, int big);
dk_status dk_buf_put_u32_array(dk_buf *b, const uint32_t *src, uint64_t n, int big);
dk_status dk_buf_put_i32_array(dk_buf *b, const int32_t *src, uint64_t n, int big);
dk_status dk_buf_put_u64_array(dk_buf *b, const uint64_t *src, uint64_t n, int big);
dk_status dk_buf_put_i64_array(dk_buf *b, const int64_t *src, uint64_t n, int big);
// f16 and bf16 convert each double; f32 writes each float's bit pattern
// unchanged (NaN payloads included).
dk_status dk_buf_put_f16_array(dk_buf *b, const double *src, uint64_t n, int big);
dk_status dk_buf_put_bf16_array(dk_buf *b, const double *src, uint64_t n, int big);
dk_status dk_buf_put_f32_array(dk_buf *b, const float *src, uint64_t n, int big);
dk_status dk_buf_put_f64_array(dk_buf *b, const double *src, uint64_t n, int big);
}

#endif
