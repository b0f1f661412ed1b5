#include "core/varint.h"

dk_status dk_varint_get(const uint8_t *data, uint64_t len, uint64_t pos,
                        int kind, uint64_t *bits, unsigned *nbytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < DK_VARINT_MAX; i++) {
    if (pos + i >= len) return DK_ERR_EOF;
    uint8_t b = data[pos + i];
    v |= (uint64_t)(b & 0x7f) << (7 * i);
    if (b & 0x80) continue;
    // The tenth byte carries bit 63 in its lowest bit; the rest must be
    // empty, or for signed LEB128 all copies of that bit.
    if (i == DK_VARINT_MAX - 1) {
      uint8_t top = b & 0x7e;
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

int64_t dk_varint_value(uint64_t bits, unsigned nbytes, int kind, int *wide) {
  *wide = 0;
  switch (kind) {
    case DK_VARINT_SLEB: {
      unsigned used = 7 * nbytes;
      if (used < 64 && (bits >> (used - 1)) & 1) bits |= ~(uint64_t)0 << used;
      int64_t s;
      std::memcpy(&s, &bits, 8);
      return s;
    }
    case DK_VARINT_ZIGZAG: {
      uint64_t u = (bits >> 1) ^ (~(bits & 1) + 1);
      int64_t s;
      std::memcpy(&s, &u, 8);
      return s;
    }
    case DK_VARINT_TWOS: {
      int64_t s;
      std::memcpy(&s, &bits, 8);
      return s;
    }
    case DK_VARINT_ULEB: {
      if (bits > (uint64_t)INT64_MAX) {
        *wide = 1;
        bits &= (uint64_t)INT64_MAX;
      }
      return (int64_t)bits;
    }
  }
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
    if (st == DK_OK && v > end - pos - nb) st = DK_ERR_EOF;
    if (st != DK_OK) {
      *status = st;
      break;
    }
    if (starts) starts[k] = (double)pos;
    if (lens) lens[k] = (double)v;
    if (prefix) prefix[k] = (int)nb;
    pos += nb + v;
  }
  *w_pos = pos;
  return k;
}
