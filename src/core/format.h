// Byte ranges of a run of bytes: checked, copied out, and joined back
// into framed records.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_FORMAT_H
#define DOKAV_CORE_FORMAT_H

#include <cstdint>

#include "core/fail_status.h"

// Byte positions as R stores numbers: int32 with INT32_MIN for NA, or
// doubles with a NaN for NA; one of the two is set.
struct dk_positions {
  const int32_t *ints;
  const double *reals;
};

// Element i of v: 0 with a whole number from 0 to 2^53 in *out, 1 for NA,
// -1 for anything else (a negative, a fraction, an infinity, 2^53 + 2).
inline int dk_position_at(const dk_positions &v, uint64_t i, uint64_t *out) {
  if (v.ints) {
    int32_t x = v.ints[i];
    if (x == INT32_MIN) return 1;
    if (x < 0) return -1;
    *out = (uint64_t)x;
    return 0;
  }
  double d = v.reals[i];
  if (d != d) return 1;
  if (!(d >= 0 && d <= 9007199254740992.0)) return -1;
  // In range the cast truncates exactly, so a fraction does not come back.
  uint64_t u = (uint64_t)d;
  if ((double)u != d) return -1;
  *out = u;
  return 0;
}

// The first of n positions that is neither NA nor a whole number from 0,
// or -1; *any_na says whether one is NA.
int64_t dk_positions_check(const dk_positions &v, uint64_t n, bool *any_na);

// Checks that every range [off[i], off[i] + lens[i]) lies inside `len`
// bytes and sums the lengths. Offsets and lengths are whole numbers from 0
// to 2^53 already (the host converts them), so the sum cannot wrap.
// DK_ERR_EOF with *bad = i at the first range past the end.
dk_status dk_slice_check(uint64_t len, const uint64_t *off,
                         const uint64_t *lens, uint64_t n, uint64_t *total,
                         uint64_t *bad);

// Copies the ranges one after another into out (total bytes).
void dk_slice_gather(const uint8_t *data, const uint64_t *off,
                     const uint64_t *lens, uint64_t n, uint8_t *out);

// The n + 1 offsets of ranges of lens[] laid one after another, as an
// Arrow binary array keeps them: int32 values, or with `wide` the int64
// values of a large binary array (out holds n + 1 of them).
void dk_slice_offsets(const uint64_t *lens, uint64_t n, int wide, void *out);

// Bytes n frames take, each a header of hsize bytes and its payload
// (plens[i] bytes) padded to a multiple of `multiple`, into *total; false
// when the sum would pass `max`.
bool dk_slice_join_size(uint64_t hsize, const uint64_t *plens, uint64_t n,
                        uint64_t multiple, uint64_t max, uint64_t *total);

// Bytes a frame of `size` takes once padded to a multiple of `multiple`
// (at least 1); 0 when that would pass 2^62.
uint64_t dk_slice_padded(uint64_t size, uint64_t multiple);

// Writes n frames: header i (hsize bytes from headers + i * hsize), then
// payload i (plens[i] bytes), then `pad` bytes up to a multiple of
// `multiple`. `out` holds the sum of the padded frame sizes.
void dk_slice_join(const uint8_t *headers, uint64_t hsize,
                   const uint8_t *const *payloads, const uint64_t *plens,
                   uint64_t n, uint64_t multiple, uint8_t pad, uint8_t *out);

#endif
