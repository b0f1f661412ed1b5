/*
 * Decodes LEB128 integers into R's numeric slots, either back to back or at listed positions.
 * dk_varint_decode turns the kind and the output form into template arguments, and the chosen loop
 * fetches each varint through dk_varint_get, then range-checks and stores it through
 * dk_varint_put. The gather and run entry points wrap that dispatcher, while the record walk calls
 * dk_varint_get directly. Slots of NA positions stay unwritten by a gather until dk_varint_fill_na
 * fills them.
 */
#include "core/varint.h"

#include <cstring>

dk_status dk_varint_get_slow(const uint8_t *data, uint64_t len, uint64_t pos,
                             int kind, uint64_t *bits, unsigned *nbytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < DK_VARINT_MAX; i++) {
    // Tested for each byte, so truncated data gives DK_ERR_EOF even when every byte present has
    // its high bit set.
    if (pos + i >= len) return DK_ERR_EOF;
    uint8_t b = data[pos + i];
    // Bytes 0xAC 0x02 give 44 | 2 << 7 = 300. At the tenth byte the shift is 63, so its upper bits
    // drop out of v and must be checked separately.
    v |= (uint64_t)(b & 0x7f) << (7 * i);
    if (b & 0x80) continue;
    // The tenth byte carries bit 63 in its lowest bit; the rest must be
    // empty, or for signed LEB128 all copies of that bit.
    if (i == DK_VARINT_MAX - 1) {
      uint8_t top = b & 0x7e;
      // Signed input thus accepts only 0x00 or 0x7f as its tenth byte, the other kinds only 0x00
      // or 0x01.
      bool ok = kind == DK_VARINT_SLEB ? (top == 0 ? !(b & 1) : top == 0x7e && (b & 1))
                                       : top == 0;
      if (!ok) return DK_ERR_RANGE;
    }
    *bits = v;
    *nbytes = i + 1;
    return DK_OK;
  }
  return DK_ERR_LIMIT;
}

// Stores varint i; false (with *why) when its value does not fit.
template <int KIND, bool I64>
static inline bool dk_varint_put(uint64_t bits, unsigned nb, uint64_t i,
                                 double *out, int32_t *size, int *why) {
  const uint64_t exact = UINT64_C(1) << 53;
  int wide;
  int64_t v = dk_varint_value(bits, nb, KIND, &wide);
  if (I64) {
    // INT64_MIN is refused although it fits, since it would read back as a missing value.
    if (wide | (v == INT64_MIN)) {
      *why = DK_VARINT_NO_INT64;
      return false;
    }
    // Copies the integer's bits into the double slot; an assignment would convert the value
    // instead.
    std::memcpy(out + i, &v, 8);
  } else {
    // One unsigned comparison covers both bounds: -2^53 maps to 0 and 2^53 to 2^54, which pass,
    // while -2^53 - 1 wraps to a huge number. `wide` is needed as well, because 2^63 comes back
    // masked to 0 and would look exact.
    if (wide | ((uint64_t)v + exact > 2 * exact)) {
      *why = DK_VARINT_NOT_EXACT;
      return false;
    }
    out[i] = (double)v;
  }
  size[i] = (int32_t)nb;
  return true;
}

static inline int dk_varint_reason(dk_status st) {
  return st == DK_ERR_EOF ? DK_VARINT_PAST_END
         : st == DK_ERR_LIMIT ? DK_VARINT_TOO_LONG
                              : DK_VARINT_OVER_64;
}

// A packed run: each start waits for the previous varint's length, a load
// and a bit scan, which the branch-free decode keeps short. (Scanning
// whole words for end bytes first, to free the starts from the loads,
// measured three times slower: the count of end bytes per word varies, and
// its loop mispredicts.)
template <int KIND, bool I64>
static uint64_t dk_varint_decode_run(const uint8_t *data, uint64_t len,
                                     uint64_t start, uint64_t n,
                                     double *out, int32_t *size, int *why,
                                     uint64_t *at) {
  uint64_t s = start;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t bits;
    unsigned nb;
    dk_status st = dk_varint_get(data, len, s, KIND, &bits, &nb);
    if (st != DK_OK) *why = dk_varint_reason(st);
    // The short circuit keeps dk_varint_put from reading bits and nb that a failed read never set.
    // When the put itself fails, it has already written *why.
    if (st != DK_OK || !dk_varint_put<KIND, I64>(bits, nb, i, out, size, why)) {
      *at = s;
      return i;
    }
    // A successful read ended at or before len, so s meets dk_varint_get's pos <= len on the next
    // turn.
    s += nb;
  }
  return n;
}

// Varints at given positions: each decode stands alone.
template <int KIND, bool I64>
static uint64_t dk_varint_decode_at(const uint8_t *data, uint64_t len,
                                    const uint64_t *pos, uint64_t n,
                                    double *out, int32_t *size, int *why,
                                    uint64_t *at) {
  for (uint64_t i = 0; i < n; i++) {
    uint64_t p = pos[i], bits;
    // Leaves out[i] and size[i] untouched, yet i still counts, so results stay aligned with pos.
    if (p == DK_VARINT_SKIP) continue;
    unsigned nb;
    dk_status st = dk_varint_get(data, len, p, KIND, &bits, &nb);
    if (st != DK_OK) *why = dk_varint_reason(st);
    if (st != DK_OK || !dk_varint_put<KIND, I64>(bits, nb, i, out, size, why)) {
      *at = p;
      return i;
    }
  }
  return n;
}

template <int KIND>
static uint64_t dk_varint_decode_k(const uint8_t *data, uint64_t len,
                                   const uint64_t *pos, uint64_t start,
                                   uint64_t n, int i64, double *out,
                                   int32_t *size, int *why, uint64_t *at) {
  // With positions given, start plays no part.
  if (pos)
    return i64 ? dk_varint_decode_at<KIND, true>(data, len, pos, n, out, size, why, at)
               : dk_varint_decode_at<KIND, false>(data, len, pos, n, out, size, why, at);
  return i64 ? dk_varint_decode_run<KIND, true>(data, len, start, n, out, size, why, at)
             : dk_varint_decode_run<KIND, false>(data, len, start, n, out, size, why, at);
}

uint64_t dk_varint_decode(const uint8_t *data, uint64_t len,
                          const uint64_t *pos, uint64_t start, uint64_t n,
                          int kind, int i64, double *out, int32_t *size,
                          int *why, uint64_t *at) {
  switch (kind) {
    case DK_VARINT_ULEB:
      return dk_varint_decode_k<DK_VARINT_ULEB>(data, len, pos, start, n, i64, out, size, why, at);
    case DK_VARINT_SLEB:
      return dk_varint_decode_k<DK_VARINT_SLEB>(data, len, pos, start, n, i64, out, size, why, at);
    case DK_VARINT_ZIGZAG:
      return dk_varint_decode_k<DK_VARINT_ZIGZAG>(data, len, pos, start, n, i64, out, size, why, at);
    case DK_VARINT_TWOS:
      return dk_varint_decode_k<DK_VARINT_TWOS>(data, len, pos, start, n, i64, out, size, why, at);
  }
  *why = DK_VARINT_BAD_KIND;
  *at = start;
  return 0;
}

uint64_t dk_varint_walk(const uint8_t *data, uint64_t end, uint64_t *w_pos,
                        uint64_t budget, double *starts, double *lens,
                        int *prefix, dk_status *status) {
  uint64_t pos = *w_pos, k = 0;
  *status = DK_OK;
  for (; k < budget && pos < end; k++) {
    uint64_t v;
    unsigned nb;
    dk_status st = dk_varint_get(data, end, pos, DK_VARINT_ULEB, &v, &nb);
    // The prefix was read inside `end`, so the subtraction cannot wrap. With end 10, pos 4 and a
    // one-byte prefix, a body of 5 passes and one of 6 fails.
    if (st == DK_OK && v > end - pos - nb) st = DK_ERR_EOF;
    if (st != DK_OK) {
      *status = st;
      break;
    }
    if (starts) starts[k] = (double)pos;
    if (lens) lens[k] = (double)v;
    if (prefix) prefix[k] = (int)nb;
    // Reached only for a whole record, so after a failure pos still names the record that failed,
    // and after a spent budget the next one to walk.
    pos += nb + v;
  }
  *w_pos = pos;
  return k;
}

uint64_t dk_varint_gather(const uint8_t *data, uint64_t len,
                          const dk_positions &v, uint64_t from, uint64_t m,
                          int kind, int i64, double *out, int32_t *size,
                          uint64_t *scratch, int *why, uint64_t *at) {
  // A return of 1 marks an NA position, whose scratch entry becomes the skip marker.
  for (uint64_t i = 0; i < m; i++)
    if (dk_position_at(v, from + i, scratch + i) == 1)
      scratch[i] = DK_VARINT_SKIP;
  return dk_varint_decode(data, len, scratch, 0, m, kind, i64, out, size, why,
                          at);
}

uint64_t dk_varint_run(const uint8_t *data, uint64_t len, uint64_t *start,
                       uint64_t m, int kind, int i64, double *out,
                       int32_t *size, int *why, uint64_t *at) {
  uint64_t got = dk_varint_decode(data, len, nullptr, *start, m, kind, i64,
                                  out, size, why, at);
  uint64_t p = *start;
  // Every slot below got has its size set, as a run skips nothing. Sizes 1, 2 and 1 from position
  // 10 give 14; after a failure the sum lands on the varint that failed.
  for (uint64_t i = 0; i < got; i++) p += (uint64_t)size[i];
  *start = p;
  return got;
}

void dk_varint_fill_na(const dk_positions &v, uint64_t n, int i64,
                       double na_value, int32_t na_size, double *out,
                       int32_t *size) {
  const int64_t na_bits = INT64_MIN;
  // Slots are counted from the first position of v, unlike dk_varint_gather, which puts position
  // `from` in slot 0.
  for (uint64_t i = 0; i < n; i++) {
    uint64_t p;
    if (dk_position_at(v, i, &p) != 1) continue;
    // The NA is a bit pattern, so it is copied rather than converted to a double.
    if (i64) std::memcpy(out + i, &na_bits, 8);
    else out[i] = na_value;
    size[i] = na_size;
  }
}
