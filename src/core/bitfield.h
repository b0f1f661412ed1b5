// Bit fields of integer values: ranges of bits taken out of, or put into,
// integers held as R stores them (int32, whole doubles, int64).
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_BITFIELD_H
#define DOKAV_CORE_BITFIELD_H

#include <cstdint>

#include "core/scalar.h"
#include "core/fail_status.h"

// Bits shift .. shift + width - 1 (counted from the least significant) of
// a `bits`-wide container; 1 <= width, shift + width <= bits <= 64.
struct dk_bitrange {
  unsigned bits;
  unsigned shift;
  unsigned width;
};

// A value fits a `bits`-wide container when -2^(bits-1) <= v < 2^bits:
// unsigned values, or signed ones as two's complement. Doubles must also be
// whole and at most 2^53 in magnitude. Missing values (NA_integer_, NaN,
// the integer64 NA) give NA (INT32_MIN) in the output.

// out[i] = the range of x[i]; width at most 31. Stops at the first value
// that does not fit with DK_ERR_RANGE and its index in *bad.
dk_status dk_bitfield_get_i32(const int32_t *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad);
dk_status dk_bitfield_get_f64(const double *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad);
dk_status dk_bitfield_get_i64(const int64_t *x, uint64_t n,
                              const dk_bitrange *r, int32_t *out,
                              uint64_t *bad);

// ORs part[i] into bits shift .. of acc[i]; a part must lie in 0 ..
// 2^width - 1 (else DK_ERR_RANGE, index in *bad); a missing part sets
// na[i]. Parts come as int32, whole doubles or int64.
dk_status dk_bitfield_put_i32(const int32_t *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad);
dk_status dk_bitfield_put_f64(const double *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad);
dk_status dk_bitfield_put_i64(const int64_t *part, uint64_t n,
                              const dk_bitrange *r, uint64_t *acc,
                              uint8_t *na, uint64_t *bad);

// The assembled `bits`-wide patterns as values, read as two's complement
// when `is_signed`. int32 output refuses INT32_MIN (R's NA), doubles
// anything beyond 2^53 in magnitude, int64 the integer64 NA pattern and
// unsigned values from 2^63 up; all
// with DK_ERR_RANGE and the index in *bad. na[i] gives the missing value.
dk_status dk_bitfield_out_i32(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              int32_t *out, uint64_t *bad);
dk_status dk_bitfield_out_f64(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              double *out, uint64_t *bad);
dk_status dk_bitfield_out_i64(const uint64_t *acc, const uint8_t *na,
                              uint64_t n, unsigned bits, int is_signed,
                              int64_t *out, uint64_t *bad);

#endif
