// The element types of record fields: one row per type, and every fact
// about a type (its code, name, width, alignment, byte-order unit, the R
// column it becomes, its integer range, R's NA pattern in it, its Arrow
// format) read from that row. Adding a type is adding a row, plus a
// load/store kernel (core/scalar.h) when its width has none yet.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_TYPES_H
#define DOKAV_CORE_TYPES_H

#include <cstdint>

// The R column a field becomes.
enum {
  DK_COL_NONE = 0,  // padding: no column
  DK_COL_INTEGER,
  DK_COL_LOGICAL,
  DK_COL_DOUBLE,
  DK_COL_WIDE,      // 64/128-bit integers: exact doubles or integer64
  DK_COL_COMPLEX,
  DK_COL_CHARACTER,
  DK_COL_RAWLIST
};

// The bits R reads as a missing value in an element: none, the smallest
// value of the signed type (R's NA_integer_, bit64's NA), or NA_real_
// converted as the pack kernels convert every double.
enum { DK_NA_NONE = 0, DK_NA_INT_MIN, DK_NA_REAL };

// X(ID, code, name, width, align, unit, run, column, bits, is_signed, na, arrow)
//   width   bytes per element (byte runs: per byte)
//   align   natural alignment (complex: that of one part)
//   unit    bytes reversed together for big-endian (complex: per part)
//   run     1 for the byte runs b, s, x, whose count is their length
//   bits    value bits of an integer type, 0 for the others; with
//           is_signed they give its range
//   arrow   Arrow C data interface format of one element; "w" is a fixed
//           size binary of the field's length, "+w:2" a pair of the float
//           of the unit's width, "" no Arrow column. bf16 travels widened
//           to the f32 of the same value.
#define DK_TYPE_ROWS(X)                                                   \
  X(U8, 1, "u8", 1, 1, 1, 0, DK_COL_INTEGER, 8, 0, DK_NA_NONE, "C")       \
  X(I8, 2, "i8", 1, 1, 1, 0, DK_COL_INTEGER, 8, 1, DK_NA_NONE, "c")       \
  X(U16, 3, "u16", 2, 2, 2, 0, DK_COL_INTEGER, 16, 0, DK_NA_NONE, "S")    \
  X(I16, 4, "i16", 2, 2, 2, 0, DK_COL_INTEGER, 16, 1, DK_NA_NONE, "s")    \
  X(U32, 5, "u32", 4, 4, 4, 0, DK_COL_DOUBLE, 32, 0, DK_NA_NONE, "I")     \
  X(I32, 6, "i32", 4, 4, 4, 0, DK_COL_INTEGER, 32, 1, DK_NA_INT_MIN, "i") \
  X(U64, 7, "u64", 8, 8, 8, 0, DK_COL_WIDE, 64, 0, DK_NA_NONE, "L")       \
  X(I64, 8, "i64", 8, 8, 8, 0, DK_COL_WIDE, 64, 1, DK_NA_INT_MIN, "l")    \
  X(F16, 9, "f16", 2, 2, 2, 0, DK_COL_DOUBLE, 0, 1, DK_NA_REAL, "e")      \
  X(BF16, 10, "bf16", 2, 2, 2, 0, DK_COL_DOUBLE, 0, 1, DK_NA_REAL, "f")   \
  X(F32, 11, "f32", 4, 4, 4, 0, DK_COL_DOUBLE, 0, 1, DK_NA_REAL, "f")     \
  X(F64, 12, "f64", 8, 8, 8, 0, DK_COL_DOUBLE, 0, 1, DK_NA_REAL, "g")     \
  X(BOOL, 13, "bool", 1, 1, 1, 0, DK_COL_LOGICAL, 1, 0, DK_NA_NONE, "b")  \
  X(BYTES, 14, "b", 1, 1, 1, 1, DK_COL_RAWLIST, 0, 0, DK_NA_NONE, "w")    \
  X(STR, 15, "s", 1, 1, 1, 1, DK_COL_CHARACTER, 0, 0, DK_NA_NONE, "u")    \
  X(PAD, 16, "x", 1, 1, 1, 1, DK_COL_NONE, 0, 0, DK_NA_NONE, "")          \
  X(U128, 32, "u128", 16, 16, 16, 0, DK_COL_WIDE, 128, 0, DK_NA_NONE, "w:16") \
  X(I128, 33, "i128", 16, 16, 16, 0, DK_COL_WIDE, 128, 1, DK_NA_NONE, "w:16") \
  X(C64, 34, "c64", 8, 4, 4, 0, DK_COL_COMPLEX, 0, 1, DK_NA_NONE, "+w:2") \
  X(C128, 35, "c128", 16, 8, 8, 0, DK_COL_COMPLEX, 0, 1, DK_NA_NONE, "+w:2")

typedef int32_t dk_type;
enum {
#define DK_TYPE_ENUM(ID, CODE, ...) DK_##ID = CODE,
  DK_TYPE_ROWS(DK_TYPE_ENUM)
#undef DK_TYPE_ENUM
};

struct dk_type_row {
  uint32_t code;
  const char *name;
  uint8_t width, align, unit, run, column, bits, is_signed, na;
  const char *arrow;
};

// The rows in table order, and how many there are.
inline constexpr dk_type_row dk_type_rows[] = {
#define DK_TYPE_ROW(ID, CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW) \
  {CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW},
    DK_TYPE_ROWS(DK_TYPE_ROW)
#undef DK_TYPE_ROW
};
inline constexpr unsigned dk_type_count = sizeof dk_type_rows / sizeof dk_type_rows[0];

// The largest code; codes between the rows are not types.
constexpr uint32_t dk_type_max_code() {
  uint32_t m = 0;
#define DK_TYPE_MAX(ID, CODE, ...) m = (CODE) > m ? (CODE) : m;
  DK_TYPE_ROWS(DK_TYPE_MAX)
#undef DK_TYPE_MAX
  return m;
}

// Row index + 1 of every code from 0 to the largest, 0 for codes that are
// not types: a look-up is one load, inlined into the kernels and the
// layout scanner that ask per field.
struct dk_type_index {
  uint8_t at[dk_type_max_code() + 1];
  constexpr dk_type_index() : at() {
    unsigned k = 0;
#define DK_TYPE_AT(ID, CODE, ...) at[CODE] = (uint8_t)++k;
    DK_TYPE_ROWS(DK_TYPE_AT)
#undef DK_TYPE_AT
  }
};
inline constexpr dk_type_index dk_type_at{};

// The row of a code, or null. Codes are compared unsigned, so negative
// codes and NA are "not a type".
inline const dk_type_row *dk_type_find(uint32_t code) {
  if (code > dk_type_max_code()) return nullptr;
  unsigned k = dk_type_at.at[code];
  return k ? &dk_type_rows[k - 1] : nullptr;
}

// The row named by the n bytes at s ("u8", "bf16", "s"), or null.
const dk_type_row *dk_type_named(const char *s, uint64_t n);

// Facts of a code: 0, "?" and false for codes that are not types.
inline unsigned dk_type_width(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->width : 0u;
}
inline const char *dk_type_name(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->name : "?";
}
inline unsigned dk_type_align(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->align : 0u;
}
inline bool dk_type_has_order(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->unit > 1;
}
inline unsigned dk_type_column(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->column : (unsigned)DK_COL_NONE;
}
inline bool dk_type_is_run(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->run;
}
// An integer type (not bool) of at most max_bits bits.
inline bool dk_type_is_int(uint32_t code, unsigned max_bits) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->bits > 0 && r->bits <= max_bits && r->column != DK_COL_LOGICAL;
}
// A type that holds one number: the integers but bool, and the floats.
inline bool dk_type_is_number(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && ((r->bits > 0 && r->column != DK_COL_LOGICAL) ||
               r->column == DK_COL_DOUBLE);
}

// The same facts at compile time, for kernels templated on a type. Only
// integer types up to 64 bits have `lo` and `hi`; they give the range
// every value written must lie in.
constexpr uint64_t dk_low_bits(unsigned bits) {
  return bits >= 64 ? UINT64_MAX : (UINT64_C(1) << bits) - 1;
}
template <uint32_t T> struct dk_type_traits;
#define DK_TYPE_TRAITS(ID, CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW) \
  template <> struct dk_type_traits<CODE> {                                       \
    static constexpr unsigned width = W, unit = U, run = RUN, column = COL,       \
                              bits = BITS, na = NA;                               \
    static constexpr bool is_signed = SIGNED;                                     \
    static constexpr bool fits_64 = BITS > 0 && BITS <= 64;                       \
    static constexpr int64_t lo =                                                 \
        SIGNED && fits_64 ? -(int64_t)dk_low_bits(BITS - 1) - 1 : 0;              \
    static constexpr uint64_t hi =                                                \
        !fits_64 ? 0 : SIGNED ? dk_low_bits(BITS - 1) : dk_low_bits(BITS);        \
  };
DK_TYPE_ROWS(DK_TYPE_TRAITS)
#undef DK_TYPE_TRAITS

#endif
