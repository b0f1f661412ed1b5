// Record kernels: unpacking fields of fixed-size records into column arrays
// (core/codec_unpack.cpp) and packing column arrays into records (core/codec_pack.cpp).
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_CODEC_H
#define DOKAV_CORE_CODEC_H

#include <cstdint>

#include "core/layout.h"
#include "core/scalar.h"
#include "core/fail_status.h"
#include "core/types.h"

// Every kernel sees the record array as (records, n, stride, field):
// element j of record i starts at records + i*stride + offset + j*width,
// and its value sits at slot j*n + i of the column-major array (the
// storage order of an R matrix with one row per record). The caller
// guarantees that n records lie inside the memory. A kernel checks the
// field type first and leaves its output untouched on DK_ERR_INVALID;
// `bad` is written only with DK_ERR_RANGE (and DK_ERR_NA for packing).

// Types with an integer or logical R column (u8 i8 u16 i16 i32 bool) ->
// int32. Without na_ok an i32 element equal to INT32_MIN (R's NA) is a
// collision: the field is still converted, then
// DK_ERR_RANGE reports the smallest such record.
dk_status dk_unpack_i32(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, int32_t *out, int na_ok,
                        uint64_t *bad);
// u32 f16 bf16 f32 f64 -> double, exact; never fails for these types.
dk_status dk_unpack_f64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, double *out);
// Types with a wide R column (u64 i64 u128 i128) -> 64-bit two's
// complement. A value outside the signed
// 64-bit range ends its column; the smallest failing record is reported.
dk_status dk_unpack_i64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, int64_t *out, uint64_t *bad);
// u64 i64 u128 i128 -> double, only for magnitudes up to 2^53.
dk_status dk_unpack_f64x(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *field, double *out, uint64_t *bad);
// The same, except that an i64 element holding the 64-bit NA pattern
// (INT64_MIN) becomes R's NA_real_ (na_ok): other types are as above.
dk_status dk_unpack_f64x_na(const uint8_t *records, uint64_t n,
                            uint64_t stride, const dk_field *field,
                            double *out, uint64_t *bad);
// b s -> the field's `size` bytes per record, records back to back.
dk_status dk_unpack_bytes(const uint8_t *records, uint64_t n, uint64_t stride,
                          const dk_field *field, uint8_t *out);
// c64 c128 -> (real, imaginary) double pairs, the layout of R complex.
dk_status dk_unpack_cplx(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *field, double *out);
// Every type but x -> element bytes in host order, packed column-major.
dk_status dk_unpack_native(const uint8_t *records, uint64_t n,
                           uint64_t stride, const dk_field *field,
                           uint8_t *out);

// The pack kernels stop at the first failing value in column order and
// report its record index; values before it are already written.
dk_status dk_pack_i32(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *field, const int32_t *values,
                      int na_ok, uint64_t *bad);
dk_status dk_pack_f64(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *field, const double *values, int na_ok,
                      uint64_t *bad);
dk_status dk_pack_i64(uint8_t *records, uint64_t n, uint64_t stride,
                      const dk_field *field, const int64_t *values,
                      int na_ok, uint64_t *bad);
dk_status dk_pack_bytes(uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, const uint8_t *src);
dk_status dk_pack_cplx(uint8_t *records, uint64_t n, uint64_t stride,
                       const dk_field *field, const double *values);
dk_status dk_pack_native(uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *field, const uint8_t *src);

#endif
