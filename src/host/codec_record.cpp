/*
 * Gives record routines their failure values and moves raw-list columns into fixed-stride records.
 * The copy has no checks of its own, so dk_rawlist_check must first pass on the same elements.
 */
#include <cstring>

#include "host/fail.h"
#include "host/codec_record.h"

SEXP dk_layout_failure(dk_status code, uint64_t pos) {
  dk_fail f = dk_fail_make(dk_status_name((uint32_t)code), nullptr);
  f.position = (int64_t)pos;
  return dk_fail_value(&f, nullptr);
}

const char *dk_kernel_failure_name(dk_status code) {
  return (code >= 2 && code <= 7) ? dk_status_name((uint32_t)code)
                                  : "DK_ERR_INVALID";
}

const char *dk_rawlist_check(SEXP col, uint64_t n, const dk_field *f,
                             uint64_t *idx) {
  for (uint64_t i = 0; i < n; i++) {
    SEXP el = VECTOR_ELT(col, (R_xlen_t)i);
    if (TYPEOF(el) != RAWSXP) {
      *idx = i;
      return "DK_ERR_INVALID";
    }
    // On failure *idx is zero-based; on success it is left untouched.
    if ((uint64_t)XLENGTH(el) != f->size) {
      *idx = i;
      return "DK_ERR_RANGE";
    }
  }
  return nullptr;
}

void dk_rawlist_copy(SEXP col, uint64_t first, uint64_t n, uint8_t *records,
                     uint64_t stride, const dk_field *f) {
  // With offset 4 and stride 16, the third element lands at byte 36.
  uint64_t pos = f->offset;
  for (uint64_t i = 0; i < n; i++, pos += stride)
    std::memcpy(records + pos, RAW(VECTOR_ELT(col, (R_xlen_t)(first + i))),
                f->size);
}
