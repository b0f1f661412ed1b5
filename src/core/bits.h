// Bits, bitmaps and validity masks.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_BITS_H
#define DOKAV_CORE_BITS_H

#include <cstdint>

#include "core/scalar.h"
#include "core/fail_status.h"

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

#endif
