// Failure records: the facts of a failure, filled where it is found, and
// the one place native failures are put into words. Core code: standard
// headers only, no R.
#ifndef DOKAV_CORE_FAIL_H
#define DOKAV_CORE_FAIL_H

#include <cstddef>
#include <cstdint>

#include "core/fail_status.h"

// Kinds beyond the eight status codes. A kind decides the condition's
// class (dokav_error_<kind>) and the words a failure starts from.
enum {
  DOKAV_ERR_ENCODING = 8,
  DOKAV_ERR_FILE = 9,
  DOKAV_ERR_PACKAGE = 10,
  DOKAV_ERR_CORRUPT = 11,
  DOKAV_ERR_CHANGED = 12,
  DK_FAIL_NKINDS = 13
};

struct dk_fail_kind {
  int32_t code;
  const char *name;   // status name, "DK_ERR_RANGE", "DOKAV_ERR_ENCODING"
  const char *kind;   // condition kind, "range"
  const char *also;   // a second kind the condition also belongs to, or null
  const char *words;  // what the kind says when nothing more is known
};

// The row of a kind; codes outside the table give the "unknown" row
// (name "DK_ERR_UNKNOWN").
const dk_fail_kind *dk_fail_kind_of(int32_t code);
// The code of a status name, or -1 for a name of no kind.
int32_t dk_fail_code(const char *name);

// What a refused argument must be.
enum {
  DK_WANT_NONE = 0,
  DK_WANT_WHOLE,    // a whole number from lo to hi (NULL too with DK_FAIL_NULL_OK)
  DK_WANT_FLAG,     // TRUE or FALSE
  DK_WANT_CHOICE,   // one of choices[0..nchoices)
  DK_WANT_TEXT      // want_text, already worded ("a raw vector")
};

// Wording hints.
enum {
  DK_FAIL_RECORD = 1u << 0,   // the index counts records, not elements
  DK_FAIL_NULL_OK = 1u << 1,  // a refused whole number could also be NULL
  DK_FAIL_INT64 = 1u << 2,    // integer64 results were asked for
  DK_FAIL_NA_OK = 1u << 3,    // NA patterns were accepted
  DK_FAIL_FIXED = 1u << 4,    // the caller's types are fixed (no advice to retype)
  DK_FAIL_ELEMENT = 1u << 5,  // the layout is one element type, not a record
  DK_FAIL_POS_COUNT = 1u << 6, // position is shown counted from 1 (an element of a vector)
  DK_FAIL_DECODE = 1u << 7     // the value failed to decode from bytes (unpack), not to encode
};

// Unset numbers are negative (or NaN for value_num: has_num says).
struct dk_fail {
  int32_t code;        // kind: a status code, or DOKAV_ERR_*
  int32_t also;        // a second kind the condition belongs to, or -1
  const char *reason;  // reason key of the routine, or null
  // the refused argument
  const char *arg;
  int32_t want;        // DK_WANT_*
  double lo, hi;
  const char *const *choices;
  int32_t nchoices;
  const char *want_text;
  // the field, counted from 0 in the record (padding included)
  int64_t field;
  const char *field_name;  // not terminated: field_name_len bytes
  size_t field_name_len;
  const char *field_type;  // "u8", "s12", "f32[3]"
  int64_t index;           // record or element, from 0, from the start of the data given
  int64_t position;        // byte or element position, from 0 (a malformed
                           // layout's, and with DK_FAIL_POS_COUNT, shown from 1)
  // the offending value
  int32_t nnum;            // numbers in num (0..2)
  double num[2];
  const char *text;        // or as text
  // limits
  double size, asked, max;
  const char *detail;      // the core's own words
  const char *subject;     // the layout or other text a failure points into
  size_t subject_len;
  uint32_t flags;          // DK_FAIL_*
};

dk_fail dk_fail_init(int32_t code, const char *reason);

inline void dk_fail_num(dk_fail *f, double v) {
  f->nnum = 1;
  f->num[0] = v;
}

// Writes the failure's words into out (always terminated, cut at cap).
// Returns the length the full text has.
size_t dk_fail_words(const dk_fail *f, char *out, size_t cap);

// Numbers as messages write them: a whole number in full (1e5 as 100000,
// 2^63 as 9223372036854775808), any other with the fewest of 15 or 17
// significant digits that read back as the same double; Inf, -Inf, NaN and
// NA (R's NA bit pattern) by name.
void dk_fmt_num(double v, char *out, size_t cap);
// A bound as argument refusals write it: powers of two and one less
// (2^53, 2^31 - 1) by name, others as dk_fmt_num().
void dk_fmt_bound(double v, char *out, size_t cap);

#endif
