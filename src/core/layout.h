// Parsed record layouts and the layout-string scanner.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_LAYOUT_H
#define DOKAV_CORE_LAYOUT_H

#include <cstdint>

#include "core/fail_status.h"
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

// Why a layout failed to scan: one code per fault of the grammar.
enum {
  DK_LAYOUT_OK = 0,
  DK_LAYOUT_EMPTY,            // no field at all
  DK_LAYOUT_EMPTY_FIELD,      // a comma with no field before or after it
  DK_LAYOUT_BAD_NAME,
  DK_LAYOUT_NO_TYPE,          // `name:` and nothing after it
  DK_LAYOUT_UNKNOWN_TYPE,
  DK_LAYOUT_BAD_LENGTH,       // bN, sN, xN without a usable N
  DK_LAYOUT_COUNT_ON_BYTES,   // `[n]` after bN, sN or xN
  DK_LAYOUT_BAD_COUNT,        // `[` without digits
  DK_LAYOUT_ZERO_COUNT,
  DK_LAYOUT_BIG_COUNT,
  DK_LAYOUT_NO_BRACKET,
  DK_LAYOUT_ORDER_ONE_BYTE,
  DK_LAYOUT_BAD_ORDER,
  DK_LAYOUT_TRAILING,         // a byte that cannot follow a field
  DK_LAYOUT_NAMED_PAD,
  DK_LAYOUT_REPEATED_NAME,
  DK_LAYOUT_TOO_LARGE,        // a field or the record reaches 2^31 bytes
  DK_LAYOUT_TOO_MANY          // the table is full (DK_ERR_LIMIT)
};

// dk_layout_scan that also tells why it failed (*why, one of the codes
// above; written only on failure).
dk_status dk_layout_scan_why(const char *s, uint64_t n, int big, int align,
                             dk_field *table, uint32_t cap, int unique_names,
                             dk_layout *out, uint64_t *err_pos, uint32_t *why);

// Scans made since the library was loaded, for the probe that checks each
// call parses its layout at most once. Not synchronized: layouts are
// scanned on R's thread.
extern uint64_t dk_layout_scans;

// A sentence for a fault code; "" for DK_LAYOUT_OK.
const char *dk_layout_why_text(uint32_t why);
// A short key for a fault code ("unknown_type"); "" for DK_LAYOUT_OK.
const char *dk_layout_why_key(uint32_t why);

#endif
