// Helpers shared by the record routines (unpack, pack, typed append).
#ifndef DOKAV_HOST_CODEC_RECORD_H
#define DOKAV_HOST_CODEC_RECORD_H

#include "core/buf.h"
#include "core/codec.h"
#include "host/host.h"

// R's largest vector length; also the most records one call handles.
static const uint64_t DK_MAX_RECORDS = 4503599627370496ull;  // 2^52

// The status value for a layout that does not parse, with the parser's
// byte position as "position".
SEXP dk_layout_failure(dk_status code, uint64_t pos);

// Status name of a failed kernel: codes 2..7 by name, anything else
// "DK_ERR_INVALID".
const char *dk_kernel_failure_name(dk_status code);

// Raw-list column: checks every element of `col` (a list) against the
// field's size before anything is written. Returns null when all pass,
// else the status name with *idx = the offending element.
const char *dk_rawlist_check(SEXP col, uint64_t n, const dk_field *f,
                             uint64_t *idx);
// Copies list elements first .. first + n - 1 into n records.
void dk_rawlist_copy(SEXP col, uint64_t first, uint64_t n, uint8_t *records,
                     uint64_t stride, const dk_field *f);

#endif
