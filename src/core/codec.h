// Record codec kernels (unpack, pack) and byte utilities (bits, validity
// masks, byte swapping, hex dump and diff). Core code: no R.
#ifndef DOKAV_CORE_CODEC_H
#define DOKAV_CORE_CODEC_H

#include <cstddef>
#include <cstdint>

#include "core/layout.h"
#include "core/types.h"

// ---- record kernels --------------------------------------------------
//
// Every kernel sees the record array as (records, n, stride, field):
// element j of record i starts at records + i*stride + offset + j*width,
// and its value sits at slot j*n + i of the column-major array (the
// storage order of an R matrix with one row per record). The caller
// guarantees that n records lie inside the memory. A kernel checks the
// field type first and leaves its output untouched on DK_ERR_INVALID;
// `bad` is written only with DK_ERR_RANGE (and DK_ERR_NA for packing).

// u8 i8 u16 i16 i32 bool -> int32. Without na_ok an i32 element equal to
// INT32_MIN (R's NA) is a collision: the field is still converted, then
// DK_ERR_RANGE reports the smallest such record.
dk_status dk_unpack_i32(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, int32_t *out, int na_ok,
                        uint64_t *bad);
// u32 f16 bf16 f32 f64 -> double, exact; never fails for these types.
dk_status dk_unpack_f64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, double *out);
// u64 i64 u128 i128 -> 64-bit two's complement. A value outside the signed
// 64-bit range ends its column; the smallest failing record is reported.
dk_status dk_unpack_i64(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, int64_t *out, uint64_t *bad);
// u64 i64 u128 i128 -> double, only for magnitudes up to 2^53.
dk_status dk_unpack_f64x(const uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *field, double *out, uint64_t *bad);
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

// ---- bits, validity masks, byte swapping, dump and diff -------------

// Bit k lives in byte k / 8. LSB-first: bit k & 7 counted from the least
// significant bit; MSB-first (get and set only): bit 7 - (k & 7).
int dk_bit_get(const uint8_t *bytes, uint64_t bit, int msb);
void dk_bit_set(uint8_t *bytes, uint64_t bit, int value, int msb);

// Set bits among bits offset .. offset + count - 1 (LSB-first); 0 when
// offset + count overflows.
uint64_t dk_bitmap_count(const uint8_t *bytes, uint64_t offset,
                         uint64_t count);

// Bytes that hold `bits` bits, rounded up.
uint64_t dk_bitmap_nbytes(uint64_t bits);

// out[i] = bit offset + i, as 0 or 1.
void dk_bits_unpack(const uint8_t *bytes, uint64_t offset, uint64_t count,
                    int32_t *out);

// Writes values[i] != 0 to bit offset + i. Stops at the first NA
// (DK_NA_I32) with DK_ERR_NA and its index in *bad; earlier bits stay.
dk_status dk_bits_pack(const int32_t *values, uint64_t count, uint8_t *bytes,
                       uint64_t offset, uint64_t *bad);

// Missing values as R stores them.
#define DK_NA_I32 INT32_MIN
#define DK_NA_F64_BITS UINT64_C(0x7FF00000000007A2)

// Element kinds of a column under a validity mask.
enum { DK_ELEM_I32 = 1, DK_ELEM_F64 = 2, DK_ELEM_RAW = 3 };

// A column is `nbytes` bytes of elements of its kind: 4-byte integers,
// 8-byte doubles, or raw elements of `width` bytes (a trailing partial
// element is not an element; width 0 means no elements). Element i has
// mask bit offset + i, 1 = valid.

// Overwrites each element whose mask bit is 0 with the kind's missing value
// (for raw, the `width` bytes of fill); returns how many. A null mask
// changes nothing.
uint64_t dk_validity_apply(const uint8_t *mask, uint64_t offset,
                           uint8_t *column, uint64_t nbytes, int kind,
                           uint64_t width, const uint8_t *fill);

// Writes the mask of the column into dk_bitmap_nbytes(offset + n) bytes at
// `mask` (bits outside the elements read as valid); returns the number of
// missing elements (for raw, those equal to the `width` bytes of pattern).
uint64_t dk_validity_from(const uint8_t *column, uint64_t nbytes, int kind,
                          uint64_t width, const uint8_t *pattern,
                          uint64_t offset, uint8_t *mask);

// Copies count elements of `width` bytes, reversing the bytes of each.
// Width 1 is an overlap-safe move; for wider elements dst and src are
// either the same range or disjoint.
void dk_swap_copy(uint8_t *dst, const uint8_t *src, uint64_t count,
                  uint64_t width);

// One hex dump line: address in `digits` hex digits, ": ", `width` columns
// of two hex digits (spaces past `n` bytes) in pairs, two spaces, then the
// `n` bytes as printable ASCII or '.'. Needs 4 * width + digits + 5 bytes
// at `out`; writes a terminating NUL and returns the length without it.
size_t dk_dump_line(char *out, uint64_t address, unsigned digits,
                    const uint8_t *bytes, unsigned n, unsigned width);

// Differences between a[0 .. len) and b[0 .. len), at most `max` of them:
// returns how many, and sets *stop to the position after the last byte
// compared. With pos non-null it also stores position base + i and both
// bytes of each into pos, va, vb (a null pos only counts).
uint64_t dk_diff_scan(const uint8_t *a, const uint8_t *b, uint64_t len,
                      uint64_t max, uint64_t base, double *pos, uint8_t *va,
                      uint8_t *vb, uint64_t *stop);

#endif
