# Strings inside binary data: NUL-terminated and length-prefixed, read at
# given byte positions.

#' Read NUL-terminated strings
#'
#' Decodes the C strings (bytes up to a NUL) that start at each of `offset`,
#' as found in string tables (ELF section and symbol names), directory
#' entries and message fields. No byte at or past the end of `x` is read,
#' and no more than `max + 1` bytes per string.
#'
#' A string whose NUL is missing is an error naming it: of class
#' `dokav_error_eof` when the data ends first (or the offset is at or past
#' the end of `x`), `dokav_error_range` when the first `max + 1` bytes hold
#' no NUL. An offset that is not a whole number from 0 is
#' `dokav_error_invalid`. The condition's `index` is the string's position
#' in `offset`, counted from 1.
#'
#' @param x A raw vector.
#' @param offset Byte positions of the strings (0-based), a numeric
#'   vector; `NA` gives `NA`.
#' @param max The longest string accepted, in bytes before the NUL, or
#'   `NULL` for no limit (other than R's 2^31 - 1).
#' @param encoding How the strings' bytes become R strings: `"UTF-8"`
#'   validates them and marks them UTF-8, `"latin1"` marks them latin1,
#'   `"bytes"` marks them as bytes, `"unchecked"` marks them UTF-8 without
#'   validation.
#' @return A character vector as long as `offset`.
#' @family format functions
#' @export
#' @examples
#' tab <- c(as.raw(0), charToRaw(".text"), as.raw(0), charToRaw(".data"), as.raw(0))
#' dk_cstrings(tab, c(1, 7, 3, 0, NA))
#' try(dk_cstrings(tab, 1, max = 3))
#' try(dk_cstrings(charToRaw("no end"), 0))
dk_cstrings <- function(x, offset, max = NULL,
                        encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  fn <- "dk_cstrings()"
  call <- sys.call()
  # `x`, `offset` and `max` are checked by the routine
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn)
  enc <- match(encoding, string_encodings) - 1L
  res <- .Call(dokav_cstrings, x, offset, max, enc)
  dk_check(res, call, offset = fail_offset(res))
}

#' Read strings with a length prefix
#'
#' Decodes the string at each of `offset` whose length in bytes comes
#' first, as an unsigned integer of 1, 2 or 4 bytes (`prefix`, either byte
#' order): Pascal strings, DNS labels, Java's `writeUTF`, many message
#' formats. Strings are read with the encodings of `sN` fields in
#' [dk_unpack()].
#'
#' A prefix or string running past the end of `x` is an error of class
#' `dokav_error_eof`; a string that is not valid UTF-8 (with `encoding =
#' "UTF-8"`) or holds a NUL byte (no R string can) is
#' `dokav_error_encoding`. Each names the string and its offset.
#'
#' @param x A raw vector.
#' @param offset Byte positions of the length prefixes (0-based); `NA`
#'   gives `NA`.
#' @param prefix The type of the length: `"u8"`, `"u16"` or `"u32"`, with
#'   `.le` or `.be` for the byte order (little-endian by default).
#' @param encoding How the strings' bytes become R strings: `"UTF-8"`
#'   validates them and marks them UTF-8, `"latin1"` marks them latin1,
#'   `"bytes"` marks them as bytes, `"unchecked"` marks them UTF-8 without
#'   validation.
#' @return A character vector as long as `offset`, with attribute `"end"`:
#'   the byte position just past each string, where the next field starts.
#' @family format functions
#' @export
#' @examples
#' x <- c(as.raw(5), charToRaw("hello"), as.raw(c(0, 2)), charToRaw("hi"))
#' s <- dk_pstrings(x, 0)
#' s
#' dk_pstrings(x, attr(s, "end"), "u16.be")
dk_pstrings <- function(x, offset, prefix = "u8",
                        encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  fn <- "dk_pstrings()"
  call <- sys.call()
  # `x` and `offset` are checked by the routine
  types <- c("u8", "u16", "u16.le", "u16.be", "u32", "u32.le", "u32.be")
  if (!is.character(prefix) || length(prefix) != 1L || !prefix %in% types)
    dk_abort("DK_ERR_INVALID", sprintf("`prefix` must be one of %s",
                                       paste0("\"", types, "\"", collapse = ", ")), call = call)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call = call)
  width <- type_fact(sub("\\..*$", "", prefix), "width")
  res <- .Call(dokav_pstrings, x, offset, width, endsWith(prefix, ".be"),
               match(encoding, string_encodings) - 1L)
  if (is_status(res)) dk_check(res, call, offset = fail_offset(res))
  structure(res$value, end = res$end)
}
