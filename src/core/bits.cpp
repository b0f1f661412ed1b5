/*
 * Reads, writes and counts bits in byte arrays, and converts between validity bitmaps and columns
 * that mark missing elements by value. The single-bit functions take either bit order, while the
 * bulk functions are LSB-first. dk_validity_apply goes from mask to column and dk_validity_from
 * goes back, both deriving the element count from nbytes and the element width. No function checks
 * the length of a bitmap, so the caller must supply one that covers the offset plus all elements
 * handled.
 */
#include <cstring>

#include "core/bits.h"

int dk_bit_get(const uint8_t *bytes, uint64_t bit, int msb) {
  // Bit 10 lies in byte 1; the shift is 2 for LSB-first and 5 for MSB-first.
  unsigned shift = msb ? 7u - (unsigned)(bit & 7) : (unsigned)(bit & 7);
  return (bytes[bit >> 3] >> shift) & 1;
}

void dk_bit_set(uint8_t *bytes, uint64_t bit, int value, int msb) {
  uint8_t mask = msb ? (uint8_t)(0x80u >> (bit & 7)) : (uint8_t)(1u << (bit & 7));
  if (value)
    bytes[bit >> 3] |= mask;
  else
    bytes[bit >> 3] &= (uint8_t)~mask;
}

uint64_t dk_bitmap_nbytes(uint64_t bits) {
  // no overflow for bits near 2^64, unlike (bits + 7) / 8
  return bits / 8 + ((bits & 7) != 0);
}

// Portable popcount: the build has no -mpopcnt, and the builtin would fall
// back to a library call per word.
static inline uint64_t dk_popcount64(uint64_t x) {
  // Counts in place in ever wider fields: pairs (11 becomes 3 - 1 = 2), then nibbles, then bytes.
  // The multiplication adds all eight bytes into the top one, which has room for the maximum of
  // 64.
  x = x - ((x >> 1) & UINT64_C(0x5555555555555555));
  x = (x & UINT64_C(0x3333333333333333)) + ((x >> 2) & UINT64_C(0x3333333333333333));
  x = (x + (x >> 4)) & UINT64_C(0x0f0f0f0f0f0f0f0f);
  return (x * UINT64_C(0x0101010101010101)) >> 56;
}

uint64_t dk_bitmap_count(const uint8_t *bytes, uint64_t offset,
                         uint64_t count) {
  if (count > UINT64_MAX - offset) return 0;
  uint64_t pos = offset, end = offset + count, n = 0;
  // Single bits up to a byte boundary, then whole bytes, then the rest. Offset 3 and count 20
  // split into 5 bits, 1 byte and 7 bits.
  while (pos < end && (pos & 7)) {
    n += (bytes[pos >> 3] >> (pos & 7)) & 1;
    pos++;
  }
  uint64_t whole = (end - pos) / 8;
  const uint8_t *p = bytes + (pos >> 3);
  uint64_t i = 0;
  for (; i + 8 <= whole; i += 8) {
    uint64_t w;
    // memcpy allows any alignment of p, and byte order does not affect a bit count.
    memcpy(&w, p + i, 8);
    n += dk_popcount64(w);
  }
  for (; i < whole; i++) n += dk_popcount64(p[i]);
  pos += whole * 8;
  while (pos < end) {
    n += (bytes[pos >> 3] >> (pos & 7)) & 1;
    pos++;
  }
  return n;
}

void dk_bits_unpack(const uint8_t *bytes, uint64_t offset, uint64_t count,
                    int32_t *out) {
  for (uint64_t i = 0; i < count; i++) {
    uint64_t k = offset + i;
    out[i] = (bytes[k >> 3] >> (k & 7)) & 1;
  }
}

dk_status dk_bits_pack(const int32_t *values, uint64_t count, uint8_t *bytes,
                       uint64_t offset, uint64_t *bad) {
  for (uint64_t i = 0; i < count; i++) {
    // Tested before the write because the NA is nonzero and would otherwise be stored as a set
    // bit.
    if (values[i] == DK_NA_I32) {
      *bad = i;
      return DK_ERR_NA;
    }
    dk_bit_set(bytes, offset + i, values[i] != 0, 0);
  }
  return DK_OK;
}

static uint64_t dk_elem_width(int kind, uint64_t width) {
  switch (kind) {
    case DK_ELEM_I32: return 4;
    case DK_ELEM_F64: return 8;
    case DK_ELEM_RAW: return width;
    default: return 0;
  }
}

static inline int dk_mask_bit(const uint8_t *mask, uint64_t k) {
  return (mask[k >> 3] >> (k & 7)) & 1;
}

uint64_t dk_validity_apply(const uint8_t *mask, uint64_t offset,
                           uint8_t *column, uint64_t nbytes, int kind,
                           uint64_t width, const uint8_t *fill) {
  uint64_t w = dk_elem_width(kind, width);
  // A zero width also stands for an unknown kind; leaving here keeps it out of the division below.
  if (mask == NULL || w == 0) return 0;
  uint64_t n = nbytes / w, nulls = 0;
  int32_t na_i32 = DK_NA_I32;
  uint64_t na_f64 = DK_NA_F64_BITS;
  // fill is used for raw elements only, so the other kinds never read it.
  const uint8_t *missing = kind == DK_ELEM_I32   ? (const uint8_t *)&na_i32
                           : kind == DK_ELEM_F64 ? (const uint8_t *)&na_f64
                                                 : fill;
  for (uint64_t i = 0; i < n; i++) {
    if (!dk_mask_bit(mask, offset + i)) {
      memcpy(column + i * w, missing, w);
      nulls++;
    }
  }
  return nulls;
}

static inline bool dk_is_na(const uint8_t *elem, int kind, uint64_t w,
                            const uint8_t *pattern) {
  if (kind == DK_ELEM_I32) {
    int32_t v;
    memcpy(&v, elem, 4);
    return v == DK_NA_I32;
  }
  if (kind == DK_ELEM_F64) {
    // R's NA is the NaN whose low word is 1954, whatever its sign and
    // high payload bits; other NaNs are values.
    uint64_t v;
    memcpy(&v, elem, 8);
    // Infinities share the all-ones exponent, but their low word is 0, so they fail the second
    // test.
    return (v & UINT64_C(0x7FF0000000000000)) == UINT64_C(0x7FF0000000000000) &&
           (uint32_t)v == 1954u;
  }
  return memcmp(elem, pattern, w) == 0;
}

uint64_t dk_validity_from(const uint8_t *column, uint64_t nbytes, int kind,
                          uint64_t width, const uint8_t *pattern,
                          uint64_t offset, uint8_t *mask) {
  uint64_t w = dk_elem_width(kind, width);
  uint64_t n = w ? nbytes / w : 0, nulls = 0;
  // This also resets the bits before offset, so a mask cannot be built up piecewise by several
  // calls.
  memset(mask, 0xFF, dk_bitmap_nbytes(offset + n));
  for (uint64_t i = 0; i < n; i++) {
    bool na = dk_is_na(column + i * w, kind, w, pattern);
    dk_bit_set(mask, offset + i, !na, 0);
    nulls += na;
  }
  return nulls;
}
