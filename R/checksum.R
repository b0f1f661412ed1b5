# Checksums over byte ranges of raw vectors.

#' CRC-32 of byte ranges
#'
#' Computes the CRC-32 of zlib, gzip, zip and PNG over each range of `x`,
#' with the system zlib: the chunks of a PNG file (over type and data), the
#' members of a zip archive or a gzip stream's contents are checked in one
#' call. Ranges as in [dk_slices()].
#'
#' @inheritParams dk_slices
#' @param length Lengths of the ranges, or `NULL` for each range to run to
#'   the end of `x`.
#' @return A double vector of CRC values (0 to 2^32 - 1), one per range.
#' @family format functions
#' @export
#' @examples
#' x <- charToRaw("123456789")
#' dk_crc32(x) == 0xCBF43926  # the check value of CRC-32
#' dk_crc32(x, c(0, 3), c(3, 6))
dk_crc32 <- function(x, offset = 0, length = NULL) {
  fn <- "dk_crc32()"
  call <- sys.call()
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x), call = call)
  if (is.null(length) && (is.double(offset) || is.integer(offset)))
    length <- pmax(base::length(x) - offset, 0)
  r <- range_args(offset, length, call)
  res <- .Call(dokav_crc32, x, r$offset, r$length)
  if (is_status(res)) dk_check(res, call, offset = fail_offset(res))
  res
}
