#include "core/types.h"

#include <cstring>

const char *dk_status_name(uint32_t code) {
  static const char *const names[] = {
      "DK_OK",        "DK_ERR_INVALID", "DK_ERR_EOF",  "DK_ERR_RANGE",
      "DK_ERR_MEMORY", "DK_ERR_LIMIT",  "DK_ERR_SPEC", "DK_ERR_NA"};
  return code < 8 ? names[code] : "DK_ERR_UNKNOWN";
}

const uint8_t dk_type_widths[35] = {1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8,
                                    1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 16, 16, 8, 16};

unsigned dk_type_width(uint32_t code) {
  return (code >= 1 && code <= 35) ? dk_type_widths[code - 1] : 0u;
}

const char *dk_type_name(uint32_t code) {
  static const char *const low[] = {"u8",  "i8",  "u16",  "i16", "u32", "i32",
                                    "u64", "i64", "f16",  "bf16", "f32", "f64",
                                    "bool", "b",  "s",    "x"};
  static const char *const high[] = {"u128", "i128", "c64", "c128"};
  if (code >= 1 && code <= 16) return low[code - 1];
  if (code >= 32 && code <= 35) return high[code - 32];
  return "?";
}

unsigned dk_type_align(uint32_t code) {
  // A complex number aligns like its component, not its full width.
  if (code == DK_C64) return 4;
  if (code == DK_C128) return 8;
  return dk_type_width(code);
}

bool dk_type_has_order(uint32_t code) { return dk_type_width(code) > 1; }

// Hoehrmann's UTF-8 automaton (states are multiples of 12; 0 accepts,
// 12 rejects): 256 byte classes followed by 108 transitions.
static const uint8_t dk_utf8_table[364] = {
    // 00..7f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    // 80..bf
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    // c0..ff
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3,
    11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    // transitions
    0, 12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 0, 12, 12, 12, 12, 12, 0, 12, 0, 12, 12,
    12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 24, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12,
    12, 36, 12, 36, 12, 12, 12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12};

bool dk_utf8_valid(const uint8_t *p, uint64_t len) {
  uint32_t state = 0;
  uint64_t i = 0;
  while (i < len) {
    // ASCII words skip the automaton; it only runs from a high byte on.
    while (state == 0 && len - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == len) break;
    state = dk_utf8_table[256 + state + dk_utf8_table[p[i]]];
    if (state == 12) return false;
    ++i;
  }
  return state == 0;
}
