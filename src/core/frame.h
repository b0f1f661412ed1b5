// Chains of framed records: each frame opens with a fixed-size header
// whose size field tells where the next frame starts.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_FRAME_H
#define DOKAV_CORE_FRAME_H

#include <cstdint>

#include "core/scalar.h"
#include "core/types.h"
#include "core/fail_status.h"

// How a frame's length follows from the value v of its size field:
//   size = v + add             when `inclusive` (v counts the header)
//   size = header + v + add    otherwise,
// and the next frame starts `size` rounded up to a multiple of `multiple`
// bytes later. A frame never has fewer bytes than its header, so every
// step moves forward and a walk always ends.
struct dk_frame_rule {
  uint64_t header;    // header bytes, at least 1
  int64_t add;        // at most 2^53 in magnitude
  uint64_t multiple;  // at least 1
  int inclusive;
};

// Where the size value sits in the header: an integer type of core/types.h
// (u8 .. i64) at a byte offset inside it.
struct dk_frame_field {
  uint32_t type;
  uint32_t offset;
  int big;
};

// Why a walk stopped. DK_FRAME_MORE: the frame budget of the call ran
// out; DK_FRAME_END: the last frame ends exactly at the end of the data.
// The rest are damaged frames.
enum {
  DK_FRAME_MORE = 0,
  DK_FRAME_END = 1,
  DK_FRAME_SHORT_HEADER = 2,  // fewer bytes left than a header
  DK_FRAME_PAST_END = 3,      // the frame's data runs past the end
  DK_FRAME_NEGATIVE = 4,      // size value, or value + add, below zero
  DK_FRAME_TOO_SMALL = 5,     // size smaller than the header (zero included)
  DK_FRAME_NA = 6             // size value missing
};

// Progress of a walk, resumable call after call. On a damaged frame `pos`
// is that frame's offset, `count` its 0-based number and `value` its size
// value (when one was read).
struct dk_frame_walk {
  uint64_t pos;
  uint64_t count;
  int64_t value;
};

// The size value of the header at p; values beyond INT64_MAX (u64 only)
// read as INT64_MAX, which no data is long enough to hold.
int64_t dk_frame_value(const uint8_t *p, const dk_frame_field *f);

// Length and step of the frame at `pos` of `len` bytes with size value v;
// `len - pos` is at least a header. Returns DK_FRAME_MORE when it fits.
// Padding cut short by the end of the data is no damage: the step then
// ends at `len`.
int dk_frame_measure(const dk_frame_rule *r, int64_t v, uint64_t pos,
                     uint64_t len, uint64_t *size, uint64_t *step);

// Walks at most `budget` frames from w->pos, writing the offset and size of
// the j-th frame of this call to offsets[j] and sizes[j] (either may be
// null: a counting walk).
// Returns why it stopped. Stops with DK_FRAME_END at the end of the data.
int dk_frame_walk_field(const uint8_t *data, uint64_t len,
                        const dk_frame_rule *r, const dk_frame_field *f,
                        uint64_t budget, dk_frame_walk *w, double *offsets,
                        double *sizes);

// ---- frames inside frames ----------------------------------------------

// Parent ranges [s[i], e[i]) of `len` bytes: DK_ERR_INVALID with *bad = i
// at the first that starts after its end, DK_ERR_EOF at the first that
// ends past the data.
dk_status dk_frame_parents_check(const uint64_t *s, const uint64_t *e,
                                 uint64_t np, uint64_t len, uint64_t *bad);

// The counting pass over parents from..to-1, each walked from s[i] to
// exactly e[i]: adds their frames to *total. Returns DK_FRAME_END, or why
// the first damaged parent stopped, with that parent in *bad and its walk
// in *w.
int dk_frame_nested_count(const uint8_t *data, const uint64_t *s,
                          const uint64_t *e, uint64_t from, uint64_t to,
                          const dk_frame_rule *r, const dk_frame_field *f,
                          uint64_t *total, uint64_t *bad, dk_frame_walk *w);

// The filling pass over parents a counting pass found whole: offsets,
// sizes and the 1-based parent of every child, in order of parent.
void dk_frame_nested_fill(const uint8_t *data, const uint64_t *s,
                          const uint64_t *e, uint64_t np,
                          const dk_frame_rule *r, const dk_frame_field *f,
                          double *offsets, double *sizes, int32_t *parent);

// ---- frames by type ------------------------------------------------------

// A type key as an exact integer from -2^63 to 2^64 - 1: its sign and
// magnitude, zero never negative. Keys compare exactly, never as doubles
// (2^53 and 2^53 + 1 are different types).
struct dk_tag_key {
  int neg;
  uint64_t mag;
};

// Parses s[0..n) as a whole number, decimal or 0x hex, with an optional
// sign and blanks around it. False for anything else, or a value outside
// the range of a key.
bool dk_tag_key_parse(const char *s, uint64_t n, dk_tag_key *out);

// Orders keys by value: negative before positive, then by magnitude.
int dk_tag_key_cmp(const dk_tag_key &a, const dk_tag_key &b);

// A key and its position among the keys given.
struct dk_tag_slot {
  dk_tag_key key;
  int32_t index;
};

// Sorts keys by value (then position). Returns -1, or the position in
// the sorted keys of the first key equal to the one before it.
int64_t dk_tag_sort(dk_tag_slot *slots, uint64_t n);

// Type values of one integer field as codes: unsigned 64-bit numbers
// in the order of the values (the sign bit flipped for signed types), so
// one comparison orders any two. dk_tag_code() gives the code of a key,
// or false when no value of the field's type equals it.
bool dk_tag_code(const dk_tag_key &k, uint32_t type, uint64_t *code);

// The code of the type value in the header at p, read exactly (a u64
// above 2^63 included). Inline: it runs once per frame.
inline uint64_t dk_tag_code_of(const uint8_t *p, const dk_frame_field *f) {
  const uint8_t *q = p + f->offset;
  const uint64_t sign = UINT64_C(1) << 63;
  switch (f->type) {
    case DK_U8: return q[0];
    case DK_I8: return (uint64_t)(int64_t)(int8_t)q[0] ^ sign;
    case DK_U16: return dk_load_u16(q, f->big);
    case DK_I16: return (uint64_t)(int64_t)(int16_t)dk_load_u16(q, f->big) ^ sign;
    case DK_U32: return dk_load_u32(q, f->big);
    case DK_I32: return (uint64_t)(int64_t)(int32_t)dk_load_u32(q, f->big) ^ sign;
    case DK_U64: return dk_load_u64(q, f->big);
    case DK_I64: return dk_load_u64(q, f->big) ^ sign;
    default: return 0;  // integer types up to 64 bits only
  }
}

// The code of the smallest value of a signed type of `bits` bits (the
// NA pattern of i32 and i64).
inline uint64_t dk_tag_low_signed(unsigned bits) {
  return (UINT64_C(1) << 63) - (UINT64_C(1) << (bits - 1));
}

// Sorted distinct keys of one field's type, looked up by code: through a
// table of every value for types of one or two bytes, else by a search
// with no branch on the comparison (types in a file rarely come in an
// order a predictor could learn). `hit` is the 1-based key, 0 for none.
struct dk_tag_index {
  const uint64_t *codes;
  const int32_t *hit;
  uint64_t m;
  const int32_t *table;  // null for types wider than 16 bits
  uint64_t lo;           // the code of the table's first entry
};

// Entries of the table dk_tag_index_build() needs for `type`: 0 for none.
uint64_t dk_tag_table_size(uint32_t type);

// Builds the index of the n sorted, distinct keys for `type` into caller
// storage: codes[n], hit[n], table[dk_tag_table_size(type)]. Keys no value
// of the type equals are left out.
void dk_tag_index_build(const dk_tag_slot *slots, uint64_t n, uint32_t type,
                        uint64_t *codes, int32_t *hit, int32_t *table,
                        dk_tag_index *out);

inline int32_t dk_tag_lookup(const dk_tag_index *ix, uint64_t code) {
  if (ix->table) return ix->table[code - ix->lo];
  if (!ix->m) return 0;
  const uint64_t *base = ix->codes;
  for (uint64_t h = ix->m; h > 1; h -= h / 2)
    base = base[h / 2] <= code ? base + h / 2 : base;
  return *base == code ? ix->hit[base - ix->codes] : 0;
}

#endif
