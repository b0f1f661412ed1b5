// The flat columns a record layout becomes in a Parquet file, on plain
// memory. Engines filter and aggregate flat columns best, so every element
// of a field is a column of its own, read straight from its bytes in the
// record: no layout is made for the decode, the columns are fields of the
// record as it is.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_ENGINE_H
#define DOKAV_CORE_ENGINE_H

#include <cstdint>

#include "core/layout.h"

// What a Parquet column is, beyond its decode: the checks a chunk of it
// needs and the Parquet type it gets.
enum {
  DK_PQ_VALUE = 0,  // an element written as decoded
  DK_PQ_U64,        // u64 decoded as i64: the unsigned bits in an integer64
  DK_PQ_WIDE,       // 128-bit integer as its 16 bytes, little-endian
  DK_PQ_RUN         // a string or byte run, whole
};

// One Parquet column. `dec` is the field it is decoded as: one element
// (or one run) at its own offset in the record, with the record's byte
// order; `type` is the element type the Parquet type is chosen by (that
// of the layout field, or of one part of a complex number).
struct dk_pq_col {
  dk_field dec;
  uint32_t field;    // the layout field it comes from, 0-based
  uint32_t element;  // element of that field, from 1; 0 for a field of one
  uint32_t part;     // 0, or 1 / 2 for the real / imaginary part
  uint32_t type;
  uint32_t kind;     // DK_PQ_*
};

// The number of Parquet columns of a layout (padding has none).
uint64_t dk_pq_count(const dk_layout *lay);

// Fills cols (room for dk_pq_count(lay)) in layout order.
void dk_pq_plan(const dk_layout *lay, dk_pq_col *cols);

// Reverses each of n runs of `width` bytes at p, `step` bytes apart: a
// big-endian 128-bit field is written little-endian, as Arrow gives it.
void dk_pq_reverse(uint8_t *p, uint64_t n, uint64_t step, uint32_t width);

#endif
