#' Unpack binary records into columns
#'
#' Decodes fixed-size records held in a raw vector into one R column per
#' field of a layout (see [dk_layout()]): 8- to 32-bit integers become
#' integer vectors (u32 a double vector), floats and half floats exact
#' doubles, `bool` logical, complex types complex, `sN` strings character
#' and `bN` fields lists of raw vectors. An `sN` string ends at the field's
#' first zero byte (a C string): bytes after it are dropped, so packing the
#' string again gives different bytes when a non-zero byte followed. `bN`
#' fields give every byte exactly. A field with `count` elements
#' becomes an `n` x `count` matrix. Padding (`xN`) produces no column.
#' Columns are named after the fields; an unnamed field is called `V<k>`
#' after its position `k` in the layout.
#'
#' Integer values come back exactly or not at all: a value R cannot hold is
#' an error naming the field and record. Floats are widened to doubles,
#' which is always exact; signalling NaNs come back quiet (the quiet bit is
#' set, sign and payload are kept).
#'
#' Records are read either as an array (`n` records from `offset`, `stride`
#' bytes apart) or, when `offset` holds several positions, as one record at
#' each of them, in the order given (unsorted, repeats allowed): the gather
#' that variable-length formats need. For one record at each position with
#' any number of positions, give `n = length(offset)`.
#'
#' @param x A raw vector.
#' @param layout A layout string or a [dk_layout()] object.
#' @param n Number of records, or `NULL` for as many as fit (one per
#'   element when `offset` has several).
#' @param offset Byte position of the first record, or a vector of record
#'   start positions.
#' @param stride Bytes from one record start to the next, or `NULL` for the
#'   record size. Not used with several offsets.
#' @param int64 How to return 64- and 128-bit integer fields: `"double"`
#'   gives exact doubles (a value beyond 2^53 in magnitude is an error);
#'   `"integer64"` gives `bit64::integer64` vectors (bit64 must be
#'   installed). A value outside the signed 64-bit range is an error in
#'   both modes: a u64 value at or above 2^63 cannot be read as an R value
#'   (the top bit would become the sign, and 2^63 itself is bit64's `NA`);
#'   reading the field as `i64` gives its two's-complement bits.
#' @param na_ok Accept values whose bits are R's NA (an i32 of -2147483648,
#'   or an i64 of -2^63, the 64-bit NA pattern that bit64 uses and numpy
#'   writes for NaT) and return them as `NA`, in both `int64` modes? When
#'   `FALSE` they are an error, so that no value is silently turned into a
#'   missing one.
#' @param encoding For `sN` fields: `"UTF-8"` validates and marks strings
#'   as UTF-8, `"latin1"` marks them latin1, `"bytes"` marks them as bytes,
#'   `"unchecked"` marks them UTF-8 without validation.
#' @param align Natural alignment of fields (when `layout` is a string).
#' @param as `"list"` for a named list of columns, `"data.frame"` for a data
#'   frame with one row per record (matrix columns for `count > 1` fields,
#'   list columns of raw vectors for `bN` fields).
#' @return A named list of columns, or a data frame.
#' @family record functions
#' @export
#' @examples
#' lay <- dk_layout("ts:i64 price:f64 qty:i32 side:u8")
#' bytes <- dk_pack(list(ts = c(1, 2), price = c(9.5, 10.25), qty = c(100L, 200L),
#'                       side = c(0L, 1L)), lay)
#' dk_unpack(bytes, lay)
#' dk_unpack(bytes, lay, as = "data.frame")
#' # the second record, then the first
#' dk_unpack(bytes, lay, offset = c(21, 0))
dk_unpack <- function(x, layout, n = NULL, offset = 0, stride = NULL,
                      int64 = c("double", "integer64"), na_ok = FALSE,
                      encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                      align = FALSE, as = c("list", "data.frame")) {
  if (identical(int64, "integer64")) need_bit64()
  # Results below 4 MiB are never prepared; skip reading the option for
  # calls that cannot give one (a column takes at most 16 bytes a record,
  # records at least one byte).
  big <- (length(x) >= 262144L || length(offset) >= 262144L) &&
    (is.null(n) || is.numeric(n) && !is.na(n[1L]) && n[1L] >= 262144)
  res <- .Call(dokav_record_unpack, x, layout, align, offset, n, stride,
               if (!missing(int64)) int64, na_ok,
               if (!missing(encoding)) encoding, if (!missing(as)) as,
               big && opt_hugepages(), FALSE)
  if (is.character(res)) fail_raise(res)
  res
}

#' Pack columns into binary records
#'
#' Encodes one R column per field of a layout into records, the inverse of
#' [dk_unpack()]. Every value of an integer field must fit exactly: a value
#' out of range, a fractional value, an `NA` where the field has no
#' missing-value pattern, or a string longer than its field is an error
#' naming the field and record. Float fields round to nearest, ties to
#' even; `f16` and `bf16` round in two steps, through f32 (as numpy's
#' `float16(float32(x))` does), so a double within half an f32 unit of an
#' f16 tie rounds as the tie. A finite value beyond a float type's range
#' becomes `Inf` or `-Inf`, as IEEE conversion does. Alignment gaps and padding fields are written as zero
#' bytes.
#'
#' When `x` has names, every field is matched to the column of the same
#' name (unnamed fields to `V1`, `V2`, ... as [dk_unpack()] names them), and
#' a field without a column is an error; extra columns are ignored. Only a
#' list without names is matched by position. Integer and logical columns
#' are accepted for every numeric field, doubles for `bool` fields when
#' they hold only 0, 1 and `NA`, `bit64::integer64` columns for 64- and
#' 128-bit integer fields, and factors only for `sN` fields (written as
#' their labels). A field with `count` elements takes an `n` x `count`
#' matrix (or a vector of `n * count` values, element 1 of every record
#' first).
#'
#' @param x A list or data frame of columns.
#' @inheritParams dk_unpack
#' @param n Number of records; by default taken from the first column.
#' @param na_ok Write `NA` where the field has a bit pattern for it (i32,
#'   i64 and floats): i32 gets -2147483648 and i64 -2^63 (numpy's NaT),
#'   from double, integer and integer64 columns alike; otherwise an `NA` in
#'   an integer field is an error.
#' @param encoding How `sN` strings are written: `"UTF-8"` (validated),
#'   `"latin1"` (converted; a character beyond latin1 is an error), `"bytes"`
#'   (the string's bytes as they are) or `"unchecked"` (UTF-8 without
#'   validation). Strings read by [dk_unpack()] with an encoding are written
#'   back byte for byte with the same one. Strings marked as bytes are
#'   written as they are; other strings that are not valid UTF-8 (native
#'   strings of another encoding, say) are refused.
#' @return A raw vector of `n` records.
#' @family record functions
#' @export
#' @examples
#' lay <- dk_layout("id:u16 temp:f32 ok:bool name:s6", big = TRUE)
#' bytes <- dk_pack(data.frame(id = 1:2, temp = c(20.5, -3), ok = c(TRUE, FALSE),
#'                             name = c("alpha", "beta")), lay)
#' bytes
#' dk_unpack(bytes, lay)
dk_pack <- function(x, layout, n = NULL, na_ok = FALSE, align = FALSE,
                    encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  res <- .Call(dokav_record_pack, x, layout, align, n, na_ok,
               if (!missing(encoding)) encoding,
               (!is.null(n) || is.list(x) && length(x) && length(x[[1L]]) >= 65536L) &&
                 opt_hugepages(), NULL)
  if (is.character(res)) fail_raise(res)
  res
}

#' Append typed values or records to a buffer
#'
#' `dk_put()` encodes values and appends them to a buffer; `dk_put_at()`
#' writes them over bytes already in the buffer, starting at byte `at`
#' (0-based), like Python's `struct.pack_into()`: a length or checksum
#' field can be filled in after the body is written. With a vector, `type`
#' is one element type such as `"u32"`, `"f16.be"` or `"b16"` (for a list of
#' 16-byte raw vectors) and the values are written one after the other.
#' With a list or data frame, `type` is a record layout and the columns are
#' packed as by [dk_pack()], straight into the buffer. Values of integer
#' types must fit exactly; floats round to nearest, ties to even (`f16` and
#' `bf16` through f32), a finite value beyond a float type's range becomes
#' `Inf` or `-Inf`, as in [dk_pack()]. On any failure nothing is written; a write in place never
#' passes the buffer's current length.
#'
#' @inheritParams dk_buffer
#' @param x A numeric, logical or complex vector, a `bit64::integer64`
#'   vector or a list of raw vectors for a `bN` type; or a list or data
#'   frame of columns for a record layout.
#' @param type The element type, optionally with `.le`/`.be`, or a record
#'   layout (a string or a [dk_layout()] object).
#' @param at Byte position in the buffer to write at.
#' @inheritParams dk_pack
#' @return The buffer, invisibly.
#' @family buffer functions
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_put(b, c(1, 2), "u16.be")
#' dk_put(b, 0.1, "f16")
#' dk_put(b, data.frame(id = 1:2, v = c(0.5, 1)), "id:u8 v:f32")
#' dk_put_at(b, 0, 513, "u16.be")
#' dk_take(b)
dk_put <- function(buf, x, type, na_ok = FALSE,
                   encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  res <- .Call(dokav_record_put, buf, x, type, FALSE, NULL, na_ok,
               if (!missing(encoding)) encoding)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

#' @rdname dk_put
#' @export
dk_put_at <- function(buf, at, x, type, na_ok = FALSE,
                      encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  res <- .Call(dokav_record_put, buf, x, type, FALSE, at, na_ok,
               if (!missing(encoding)) encoding)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

# Loads bit64's namespace when integer64 results are asked for, so they
# print and compare as integer64 without library(bit64). `int64` is
# checked here for callers whose routine does not check it.
want_bit64 <- function(int64, fn) {
  if (identical(arg_choice(int64, c("double", "integer64"), "int64", fn,
                           call = sys.call(-1)), "integer64")) need_bit64()
}

need_bit64 <- function() {
  if (!isNamespaceLoaded("bit64") && !requireNamespace("bit64", quietly = TRUE))
    dk_abort("DOKAV_ERR_PACKAGE",
             "int64 = \"integer64\" needs the bit64 package: install.packages(\"bit64\")",
             call = sys.call(-1), package = "bit64")
}
