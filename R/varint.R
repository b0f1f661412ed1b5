# Variable-length integers, and records and strings with a length prefix.

varint_types <- c("uleb128", "sleb128", "zigzag", "twos")

#' Read variable-length integers
#'
#' Decodes the LEB128 varint at each of `offset`: seven bits a byte, low
#' group first, the high bit set on every byte but the last (protobuf,
#' DWARF, WebAssembly, Android DEX). `type` says how the bits read as a
#' number:
#' * `"uleb128"`: unsigned;
#' * `"sleb128"`: signed LEB128, the top bit of the last group is the sign
#'   (DWARF, WebAssembly);
#' * `"zigzag"`: protobuf's `sint32`/`sint64` (0, -1, 1, -2, ... as 0, 1, 2,
#'   3, ...);
#' * `"twos"`: the unsigned value as a 64-bit two's-complement integer
#'   (protobuf's `int32`/`int64`, whose negative values take ten bytes).
#'
#' 64-bit values follow the `int64` rules of [dk_unpack()]: exact doubles
#' (a value beyond 2^53 in magnitude is an error) or `bit64::integer64`
#' (an unsigned value at or above 2^63, or -2^63, bit64's `NA`, is an
#' error). A varint whose tenth byte still has its high bit set (longer
#' than 10 bytes) or carries bits beyond the 64th, and a value that does not
#' fit, are errors of class `dokav_error_range`; one that runs past the end
#' of `x` is `dokav_error_eof`. Each names the varint's offset (also
#' `offset` and `index`, its position from 1, on the condition). An `NA`
#' offset gives an `NA` value and size.
#'
#' Varints at known offsets are read in one gather; a packed run of
#' varints one after another (protobuf's packed repeated fields, a column of
#' LEB128 values) is read with `n`: `n` varints from the single `offset`,
#' each starting where the last ended.
#'
#' @param x A raw vector.
#' @param offset Byte positions of the varints (0-based), a numeric vector.
#' @param type How to read the bits: `"uleb128"`, `"sleb128"`, `"zigzag"`
#'   or `"twos"`.
#' @param int64 How the values come back: `"double"`, exact doubles (a
#'   value beyond 2^53 in magnitude is an error), or `"integer64"`, a
#'   `bit64::integer64` column (bit64 must be installed; an unsigned value
#'   at or above 2^63, or -2^63, bit64's `NA`, is an error).
#' @param n `NULL` for one varint at each offset, or the number of varints
#'   to read one after another from the single `offset`.
#' @return A data frame with one row per offset: `value` and `size`, the
#'   varint's length in bytes (so the next field starts at `offset + size`).
#' @family format functions
#' @export
#' @examples
#' x <- as.raw(c(0x96, 0x01, 0x7f, 0x03, 0xe5, 0x8e, 0x26))
#' dk_varints(x, c(0, 2, 3, 4))
#' dk_varints(x, 2, "sleb128")   # 0x7f is -1
#' dk_varints(x, c(2, 3), "zigzag")
#' run <- dk_varints(x, 0, n = 4)    # four varints in a row
#' sum(run$size)                      # where the run ends
#' try(dk_varints(as.raw(c(0x80, 0x80)), 0))
dk_varints <- function(x, offset, type = c("uleb128", "sleb128", "zigzag", "twos"),
                       int64 = c("double", "integer64"), n = NULL) {
  fn <- "dk_varints()"
  call <- sys.call()
  type <- arg_choice(type, varint_types, "type", fn, call = call)
  want_bit64(int64, fn)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call = call)
  # `x`, `offset` and `n` are checked by the routine
  res <- .Call(dokav_varints, x, offset, match(type, varint_types) - 1L, int64 == "integer64", n,
               opt_hugepages())
  if (is_status(res)) dk_check(res, call, offset = fail_offset(res))
  if (int64 == "integer64") class(res$value) <- "integer64"
  structure(res, class = "data.frame", row.names = c(NA_integer_, -length(res$size)))
}

#' Walk records with a varint length prefix
#'
#' Follows a chain of records each made of an unsigned LEB128 length and
#' then that many bytes, from `offset` to `end`: protobuf's length-delimited
#' fields and delimited message streams, and many log formats. The bodies
#' come out with [dk_slices()] or decode with [dk_unpack()] at `body`.
#'
#' The walk must end exactly at `end`. A record whose length prefix is not
#' a valid varint, or whose body runs past `end`, is an error (class
#' `dokav_error_eof` or `dokav_error_range`) naming the record and its
#' offset, or with `damaged = "stop"` the records before it are returned
#' and the condition kept as the `"error"` attribute.
#'
#' @param x A raw vector.
#' @param offset Byte position of the first record.
#' @param end Byte position where the records end, or `NULL` for the end
#'   of `x`.
#' @param n Most records to walk, or `NULL` for all.
#' @param damaged `"error"` to raise at a damaged record, `"stop"` to
#'   return the records before it.
#' @return A data frame with one row per record: `offset` (where its
#'   length prefix starts), `size` (prefix and body), `body` (where the body
#'   starts) and `length` (the body's length). Attribute `"end"` is where
#'   the walk stopped; `"error"` the condition that stopped it, or `NULL`.
#' @family format functions
#' @export
#' @examples
#' x <- c(as.raw(3), charToRaw("abc"), as.raw(0), as.raw(2), charToRaw("de"))
#' fr <- dk_varint_frames(x)
#' fr
#' dk_slices(x, fr$body, fr$length)
dk_varint_frames <- function(x, offset = 0, end = NULL, n = NULL,
                             damaged = c("error", "stop")) {
  fn <- "dk_varint_frames()"
  call <- sys.call()
  damaged <- arg_choice(damaged, c("error", "stop"), "damaged", fn, call = call)
  # `x`, `offset`, `end` and `n` are checked by the walk
  res <- dk_check(.Call(dokav_varint_walk, x, offset, end, n), call)
  k <- length(res$offset)
  err <- NULL
  if (!is.null(res$error)) {
    err <- kept_condition(res$error, call, frame = k + 1, offset = res$end)
    if (damaged == "error") dk_raise(err)
  }
  structure(list(offset = res$offset, size = res$prefix + res$length,
                 body = res$offset + res$prefix, length = res$length),
            class = "data.frame", row.names = c(NA_integer_, -k), end = res$end, error = err)
}

