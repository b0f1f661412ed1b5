// Status codes, the element type catalogue and the UTF-8 validator.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_TYPES_H
#define DOKAV_CORE_TYPES_H

#include <cstddef>
#include <cstdint>

typedef int32_t dk_status;
enum {
  DK_OK = 0,
  DK_ERR_INVALID = 1,
  DK_ERR_EOF = 2,
  DK_ERR_RANGE = 3,
  DK_ERR_MEMORY = 4,
  DK_ERR_LIMIT = 5,
  DK_ERR_SPEC = 6,
  DK_ERR_NA = 7
};

// Name of a status code; any code outside 0..7 (compared unsigned) is
// "DK_ERR_UNKNOWN". Never fails.
const char *dk_status_name(uint32_t code);

typedef int32_t dk_type;
enum {
  DK_U8 = 1, DK_I8 = 2, DK_U16 = 3, DK_I16 = 4, DK_U32 = 5, DK_I32 = 6,
  DK_U64 = 7, DK_I64 = 8, DK_F16 = 9, DK_BF16 = 10, DK_F32 = 11, DK_F64 = 12,
  DK_BOOL = 13, DK_BYTES = 14, DK_STR = 15, DK_PAD = 16,
  DK_U128 = 32, DK_I128 = 33, DK_C64 = 34, DK_C128 = 35
};

// The one width table: index code - 1, codes 17..31 are not types.
extern const uint8_t dk_type_widths[35];

// Codes are compared unsigned, so negative codes and NA are "not a type".
unsigned dk_type_width(uint32_t code);
const char *dk_type_name(uint32_t code);
unsigned dk_type_align(uint32_t code);
bool dk_type_has_order(uint32_t code);

// True when the len bytes at p are well-formed UTF-8.
bool dk_utf8_valid(const uint8_t *p, uint64_t len);

#endif
