// Variable-length integers (LEB128: seven bits a byte, low group first,
// the high bit set on every byte but the last) and records prefixed by one.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_VARINT_H
#define DOKAV_CORE_VARINT_H

#include <cstdint>

#include "core/scalar.h"
#include "core/format.h"
#include "core/fail_status.h"

// The longest encoding of a 64-bit value.
static const unsigned DK_VARINT_MAX = 10;

// How the 64 bits of a group read as a number: unsigned, signed LEB128
// (sign-extended from the last group's top bit), zigzag (protobuf's sint:
// 0, -1, 1, -2, ...), or the unsigned bits as two's complement (protobuf's
// int32 and int64, negative values taking ten bytes).
enum {
  DK_VARINT_ULEB = 0,
  DK_VARINT_SLEB = 1,
  DK_VARINT_ZIGZAG = 2,
  DK_VARINT_TWOS = 3
};

// Byte by byte, for varints near the end of the data or longer than 8
// bytes: the checks of dk_varint_get().
dk_status dk_varint_get_slow(const uint8_t *data, uint64_t len, uint64_t pos,
                             int kind, uint64_t *bits, unsigned *nbytes);

// The value of a varint of nb <= 8 bytes, given the 8 bytes at its start
// as a little-endian word: the bytes past it are masked off, then the
// 7-bit groups packed together in three steps.
inline uint64_t dk_varint_pack(uint64_t w, unsigned nb) {
  uint64_t keep = nb >= 8 ? ~UINT64_C(0) : (UINT64_C(1) << (8 * nb)) - 1;
  uint64_t x = w & keep & UINT64_C(0x7f7f7f7f7f7f7f7f);
  x = (x & UINT64_C(0x007f007f007f007f)) | ((x & UINT64_C(0x7f007f007f007f00)) >> 1);
  x = (x & UINT64_C(0x00003fff00003fff)) | ((x & UINT64_C(0x3fff00003fff0000)) >> 2);
  x = (x & UINT64_C(0x000000000fffffff)) | ((x & UINT64_C(0x0fffffff00000000)) >> 4);
  return x;
}

// Varints of up to 8 bytes with 8 bytes to read decode without a branch
// on their length: the first byte with its high bit clear ends the varint.
// Random lengths then cost no mispredicted branch per varint.
inline bool dk_varint_fast(const uint8_t *p, uint64_t *bits,
                           unsigned *nbytes) {
  uint64_t w = dk_load_u64(p, 0);
  uint64_t ends = ~w & UINT64_C(0x8080808080808080);
  if (!ends) return false;
  unsigned nb = ((unsigned)__builtin_ctzll(ends) >> 3) + 1;
  *bits = dk_varint_pack(w, nb);
  *nbytes = nb;
  return true;
}

// Reads the varint at data[pos], pos <= len, as its low 64 bits and its
// byte count. DK_ERR_EOF when the data ends before its last byte,
// DK_ERR_LIMIT when no byte among the first ten ends it, DK_ERR_RANGE when
// the tenth byte holds bits beyond the 64th (for DK_VARINT_SLEB, bits that
// are not copies of the sign). Never reads at or past `len`.
inline dk_status dk_varint_get(const uint8_t *data, uint64_t len, uint64_t pos,
                               int kind, uint64_t *bits, unsigned *nbytes) {
  if (pos < len && len - pos >= 8 && dk_varint_fast(data + pos, bits, nbytes))
    return DK_OK;
  return dk_varint_get_slow(data, len, pos, kind, bits, nbytes);
}

// The value of `bits` (nbytes long) as `kind` reads it. Unsigned values
// at or above 2^63 set *wide and come back as their low 63 bits' int64.
inline int64_t dk_varint_value(uint64_t bits, unsigned nbytes, int kind, int *wide) {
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

// Why a varint could not be decoded (0: it was).
enum {
  DK_VARINT_PAST_END = 2,
  DK_VARINT_TOO_LONG = 3,
  DK_VARINT_OVER_64 = 4,
  DK_VARINT_NOT_EXACT = 5,  // beyond 2^53 in magnitude, as a double
  DK_VARINT_NO_INT64 = 6,   // beyond the signed range, or -2^63 (bit64's NA)
  DK_VARINT_BAD_KIND = 7    // `kind` is not one of the four
};

// A position no varint starts at: the gather skips it.
static const uint64_t DK_VARINT_SKIP = UINT64_MAX;

// Decodes n varints read as `kind`: one at each pos[i] (positions equal
// to DK_VARINT_SKIP are passed over, their slots left as they are) or,
// with pos null, one after another from `start`. Values go to out[i] as
// doubles exact up to 2^53 in magnitude or, with i64, as the 8 bytes of an
// int64; byte counts to size[i]. Returns n, or the index of the first
// varint that fails with its reason in *why and its position in *at.
uint64_t dk_varint_decode(const uint8_t *data, uint64_t len,
                          const uint64_t *pos, uint64_t start, uint64_t n,
                          int kind, int i64, double *out, int32_t *size,
                          int *why, uint64_t *at);

// dk_varint_decode() for the varints at positions from .. from + m - 1 of
// v into out[0 .. m) and size[0 .. m), the positions converted into
// scratch[m]; NA positions are passed over. Positions must have passed
// dk_positions_check(). Returns m, or the index (from `from`) of the
// first varint that fails.
uint64_t dk_varint_gather(const uint8_t *data, uint64_t len,
                          const dk_positions &v, uint64_t from, uint64_t m,
                          int kind, int i64, double *out, int32_t *size,
                          uint64_t *scratch, int *why, uint64_t *at);

// dk_varint_decode() for m varints one after another from *start, which
// moves past the last one decoded.
uint64_t dk_varint_run(const uint8_t *data, uint64_t len, uint64_t *start,
                       uint64_t m, int kind, int i64, double *out,
                       int32_t *size, int *why, uint64_t *at);

// The value and size slots of the NA positions among the first n of v:
// `na_value` (or, with i64, the bits of INT64_MIN, bit64's NA) and
// `na_size`.
void dk_varint_fill_na(const dk_positions &v, uint64_t n, int i64,
                       double na_value, int32_t na_size, double *out,
                       int32_t *size);

// Walks records each made of a varint length then that many bytes, from
// w_pos to `end`, at most `budget` of them. Writes the start of record j
// (its length prefix) and its body length to starts[j] and lens[j] (either
// may be null), its prefix length to prefix[j]. Returns the number walked;
// *status is DK_OK when the walk reached `end` exactly or used its budget,
// else the failure of the record at *w_pos (a bad varint, or a body
// running past `end`: DK_ERR_EOF).
uint64_t dk_varint_walk(const uint8_t *data, uint64_t end, uint64_t *w_pos,
                        uint64_t budget, double *starts, double *lens,
                        int *prefix, dk_status *status);

#endif
