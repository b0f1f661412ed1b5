// The Arrow C data interface, and record fields in the columnar layout
// Arrow arrays use: elements record after record in host byte order,
// booleans as bits, strings as offsets into one run of bytes.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_ARROW_H
#define DOKAV_CORE_ARROW_H

#include <cstdint>

#include "core/layout.h"
#include "core/scalar.h"
#include "core/fail_status.h"
#include "core/types.h"

// The C data interface structures every Arrow engine shares.
struct ArrowSchema {
  const char *format;
  const char *name;
  const char *metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema **children;
  struct ArrowSchema *dictionary;
  void (*release)(struct ArrowSchema *);
  void *private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void **buffers;
  struct ArrowArray **children;
  struct ArrowArray *dictionary;
  void (*release)(struct ArrowArray *);
  void *private_data;
};
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *);
  int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *);
  const char *(*get_last_error)(struct ArrowArrayStream *);
  void (*release)(struct ArrowArrayStream *);
  void *private_data;
};

// nanoarrow's buffer record and the head of its array record, as its
// public header declares them: where an array it built records its
// buffers' sizes, which the C data interface does not carry.
struct dk_na_allocator {
  void *reallocate;
  void *free;
  void *private_data;
};
struct dk_na_buffer {
  uint8_t *data;
  int64_t size_bytes;
  int64_t capacity_bytes;
  dk_na_allocator allocator;
};
struct dk_na_bitmap {
  dk_na_buffer buffer;
  int64_t size_bits;
};
struct dk_na_array_private {
  dk_na_bitmap bitmap;
  dk_na_buffer buffers[2];
  const void **buffer_data;
};

// Element j of record i goes to slot i * count + j (record-major, the order
// of a fixed-size list's child), each element in host byte order; complex
// parts are swapped one by one, 128-bit integers as a whole. bf16 elements
// widen to the f32 with the same value (the top half of its bits), 4 bytes
// per element. Every type but x, b and s; DK_ERR_INVALID for those.
dk_status dk_arrow_rows(const uint8_t *records, uint64_t n, uint64_t stride,
                        const dk_field *field, uint8_t *out);

// The inverse for every type but x, b, s and bf16: record-major host-order
// elements into the field.
dk_status dk_arrow_put_rows(uint8_t *records, uint64_t n, uint64_t stride,
                            const dk_field *field, const uint8_t *src);

// bool elements as bits, LSB-first, bit i * count + j set when the byte is
// not zero; the bits past the last element of the final byte are cleared.
dk_status dk_arrow_bool_bits(const uint8_t *records, uint64_t n,
                             uint64_t stride, const dk_field *field,
                             uint8_t *bits);

// Bits offset .. offset + count - 1 as bytes 0 or 1.
void dk_arrow_bits_bytes(const uint8_t *bits, uint64_t offset, uint64_t count,
                         uint8_t *out);

// A string field holds up to `size` bytes, ending at the first zero byte.
// Writes the n + 1 offsets of the strings laid end to end (32-bit when
// `wide` is 0, else 64-bit; the caller picks 32-bit only when the total
// fits) and returns the total length. With `check`, the first string that
// is not valid UTF-8 stops the scan: *bad is its record and the return is
// UINT64_MAX.
uint64_t dk_arrow_str_offsets(const uint8_t *records, uint64_t n,
                              uint64_t stride, const dk_field *field, int wide,
                              void *offsets, int check, uint64_t *bad);
// Copies the strings to `data` at the offsets made above.
void dk_arrow_str_copy(const uint8_t *records, uint64_t n, uint64_t stride,
                       const dk_field *field, int wide, const void *offsets,
                       uint8_t *data);

// Record-major elements of `width` bytes (n rows of `count`) to
// column-major (count columns of n), the order the pack kernels read.
void dk_arrow_transpose(const uint8_t *src, uint64_t n, uint32_t count,
                        unsigned width, uint8_t *out);

// R's missing value of a field type as the host-order bytes of the
// element Arrow holds (i32, i64, f16, f32, f64 and bf16, widened); returns
// its width, or 0 for types without one.
unsigned dk_arrow_na_pattern(uint32_t type, uint8_t *pattern);

// The validity bitmap of `total` decoded elements of a field type (host
// order, as dk_arrow_rows() gives them) into mask: bit e cleared where
// element e holds R's missing-value pattern of the type. Returns the
// number of nulls; writes nothing for a type without a pattern.
uint64_t dk_arrow_null_bits(const uint8_t *data, uint64_t total, uint32_t type,
                            uint8_t *mask);

// Integers of src_type (u8 .. i64) to host-order elements of dst_type
// (u8 .. i64, u128, i128, or bool taking 0 and 1). Element e with bit e of
// `valid` clear (a null: its value is unspecified) becomes zero; `valid`
// may be null. A value out of range stops with DK_ERR_RANGE and its
// element in *bad.
dk_status dk_arrow_int_convert(const uint8_t *src, uint32_t src_type,
                               uint64_t count, uint32_t dst_type,
                               const uint8_t *valid, uint8_t *out,
                               uint64_t *bad);

// Writes `pattern` (host order, dk_arrow_na_pattern) over element e of the
// field, e = i * count + j, wherever bit e of `valid` is clear.
void dk_arrow_fill_nulls(uint8_t *records, uint64_t n, uint64_t stride,
                         const dk_field *field, const uint8_t *valid,
                         const uint8_t *pattern);

// Strings at offsets[0 .. n] (32- or 64-bit, as made above) into a b or s
// field: zero padded, or with `exact` exactly `size` bytes each; `check`
// validates UTF-8. `data_len` bounds every offset. On failure returns
// DK_ERR_RANGE (too long or the wrong length), DK_ERR_SPEC (not UTF-8) or
// DK_ERR_INVALID (offsets out of order or past the data) with the record in
// *bad; earlier records are written.
dk_status dk_arrow_str_put(uint8_t *records, uint64_t n, uint64_t stride,
                           const dk_field *field, const void *offsets,
                           int wide, const uint8_t *data, uint64_t data_len,
                           int exact, int check, uint64_t *bad);

// Checks n + 1 string offsets (32- or 64-bit, any alignment): the first
// not negative, none below the one before. DK_ERR_RANGE for a negative
// first offset, DK_ERR_INVALID for a decrease at offset *bad; on success
// *last is the final offset.
dk_status dk_arrow_offsets_check(const uint8_t *offsets, uint64_t n, int wide,
                                 uint64_t *bad, uint64_t *last);

// Source element kinds beyond the field type codes: strings and binaries
// with offsets.
enum {
  DK_SRC_STR = 100,  // utf8 or large utf8: offsets, UTF-8 checked
  DK_SRC_BIN = 101   // binary or large binary: offsets, unchecked
};

// One level of validity over a column's elements: bit k of `bits`
// (counted from `off`) covers elements k * per .. k * per + per - 1.
struct dk_level {
  const uint8_t *bits;
  uint64_t off, per;
};

// What the pack routine reads for one field: the leaf's element kind, its
// data (dlen bytes from `data`), the leaf index of record 0, the string
// offsets (olen bytes, `width` 4 or 8; for fixed-size binary `width` is
// the element size) and the validity levels from the record down.
struct dk_arrow_src {
  uint32_t type;
  const uint8_t *data;
  uint64_t dlen;
  uint64_t off;
  const uint8_t *offsets;
  uint64_t olen;
  uint64_t width;
  const dk_level *lv;
  int nlv;
};

// Why an incoming column cannot be read: `what` the fault ("type" when
// the column's type does not fit the field), `depth` the nesting level
// below the column (0 the column itself), `at` an element index or -1.
struct dk_arrow_fault {
  const char *what;
  int depth;
  int64_t at;
};

// What the checks know of the bytes a buffer holds from its pointer on:
// their number, nothing (its lengths are taken as given, as for any
// producer outside nanoarrow), or that they may be gone: the borrowed
// buffer's owner went with an array that was released or moved away.
enum dk_extent { DK_EXTENT_KNOWN, DK_EXTENT_UNKNOWN, DK_EXTENT_GONE };

// The extent of buffer i of an array, as its caller can tell it.
typedef dk_extent (*dk_arrow_sizer)(const ArrowArray *a, int64_t i, uint64_t *size);

// Checks the struct array `a` (schema `s`) and its column `col` for field
// `f` over records 0 .. a->length - 1 against the buffers' real sizes
// where `sizer` knows them, and fills *src. Reads nothing outside the
// checked ranges. Returns false with *fault set.
bool dk_arrow_column_src(const ArrowArray *a, const ArrowSchema *s,
                         int64_t col, const dk_field *f, dk_arrow_src *src,
                         dk_level *levels, int max_levels, dk_arrow_sizer sizer,
                         dk_arrow_fault *fault);

// The struct array itself: format, buffer and child counts, length and
// offset, validity.
bool dk_arrow_batch_check(const ArrowArray *a, const ArrowSchema *s,
                          dk_arrow_fault *fault);

// Scratch memory a kernel asks for and never frees: the caller owns it
// (in the host, R_alloc memory that goes when the call ends).
struct dk_scratch {
  void *(*get)(void *ctx, uint64_t bytes);
  void *ctx;
};

// Packs field f of n records (rs bytes apart) from its Arrow source, whose
// levels the caller has checked against their bitmaps: a source of the
// field's own Arrow type bit for bit, other integers and floats converted
// with range checks, nulls as R's missing-value pattern with na_ok (the
// field must have one), else DK_ERR_NA. Returns DK_OK or the failure
// (DK_ERR_SPEC: a string that is not UTF-8) with the record in *idx.
dk_status dk_arrow_put_field(uint8_t *records, uint64_t n, uint64_t rs,
                             const dk_field *f, const dk_arrow_src *src,
                             int na_ok, const dk_scratch *scratch,
                             uint64_t *idx);

// nanoarrow's name of the Arrow type with C data interface format `fmt`
// ("i" -> "int32", "+w:3" -> "fixed_size_list"); the format itself for one
// it does not know.
const char *dk_arrow_type_name(const char *fmt);

#endif
