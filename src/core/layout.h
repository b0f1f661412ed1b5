// Parsed record layouts and the layout-string scanner.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_LAYOUT_H
#define DOKAV_CORE_LAYOUT_H

#include <cstdint>

#include "core/types.h"

// One field of a record. For b, s and x fields `count` is the byte length.
struct dk_field {
  uint32_t type;
  uint32_t count;
  uint32_t size;
  uint32_t offset;
  uint8_t big;       // always 0 for one-byte types
  const char *name;  // into the layout string, not terminated; null if unnamed
  uint32_t name_len;
};

// A parsed layout; valid only while the layout string and the table live.
struct dk_layout {
  dk_field *fields;
  uint32_t nfields;
  uint32_t record_size;
  uint32_t align;  // largest field alignment; 1 when alignment is off
};

// 1 + the number of maximal runs of separator bytes (whitespace or comma)
// in s[0..n), saturating at UINT32_MAX; 1 for an empty string. No layout
// of s can hold more fields than this.
uint32_t dk_layout_capacity(const char *s, uint64_t n);

// Scans the layout s[0..n) into table, which must have room for `cap`
// fields; a layout with more fields fails with DK_ERR_LIMIT. `big` is the
// default byte order, `align` turns natural alignment on, `unique_names`
// rejects a repeated field name. On success fills *out (fields = table)
// and returns DK_OK; on failure writes the 0-based byte position to
// *err_pos, returns DK_ERR_SPEC or DK_ERR_LIMIT and leaves *out untouched.
dk_status dk_layout_scan(const char *s, uint64_t n, int big, int align,
                         dk_field *table, uint32_t cap, int unique_names,
                         dk_layout *out, uint64_t *err_pos);

#endif
