// Variable-length integers (LEB128: seven bits a byte, low group first,
// the high bit set on every byte but the last) and records prefixed by one.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_VARINT_H
#define DOKAV_CORE_VARINT_H

#include <cstdint>

#include "core/types.h"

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

// Reads the varint at data[pos], pos <= len, as its low 64 bits and its
// byte count. DK_ERR_EOF when the data ends before its last byte,
// DK_ERR_LIMIT when no byte among the first ten ends it, DK_ERR_RANGE when
// the tenth byte holds bits beyond the 64th (for DK_VARINT_SLEB, bits that
// are not copies of the sign). Never reads at or past `len`.
dk_status dk_varint_get(const uint8_t *data, uint64_t len, uint64_t pos,
                        int kind, uint64_t *bits, unsigned *nbytes);

// The value of `bits` (nbytes long) as `kind` reads it. Unsigned values
// at or above 2^63 set *wide and come back as their low 63 bits' int64.
int64_t dk_varint_value(uint64_t bits, unsigned nbytes, int kind, int *wide);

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
