#' Serialize R objects into a buffer and back
#'
#' `dk_serialize()` appends R's serialization of `x` to a buffer, exactly
#' the bytes `serialize(x, NULL, version = , xdr = )` would return, without
#' building an intermediate raw vector. If it fails (the buffer's maximum
#' capacity is reached, or an error or interrupt stops the serializer) the
#' buffer is restored to its earlier length. `dk_unserialize()` reads one
#' object from a raw vector starting at `offset`; a stream that ends early
#' is a `dokav_error_eof` error. Bytes after a complete stream are ignored.
#'
#' @inheritParams dk_buffer
#' @param x For `dk_serialize()`, any R object; for `dk_unserialize()`, a
#'   raw vector.
#' @param version Serialization format version, 2 or 3.
#' @param xdr Big-endian XDR format (`TRUE`, R's default) or the native
#'   little-endian format (`FALSE`, faster).
#' @param refhook A function called for reference objects, as in
#'   [serialize()] and [unserialize()], or `NULL`.
#' @param offset Byte position of the stream in `x`.
#' @return `dk_serialize()` returns the buffer invisibly; `dk_unserialize()`
#'   the object.
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_serialize(b, mtcars, xdr = FALSE)
#' bytes <- dk_take(b)
#' identical(dk_unserialize(bytes), mtcars)
dk_serialize <- function(buf, x, version = 3L, xdr = TRUE, refhook = NULL) {
  check_buffer(buf)
  res <- .Call(dokav_serialize, buf, x, version, isTRUE(xdr), refhook)
  if (is_status(res)) {
    if (status_kind(res) == "invalid")
      dk_abort(res, "dk_serialize(): `version` must be 2 or 3", call = sys.call())
    dk_check(res, "dk_serialize()")
  }
  invisible(buf)
}

#' @rdname dk_serialize
#' @export
dk_unserialize <- function(x, offset = 0, refhook = NULL) {
  res <- .Call(dokav_unserialize, x, offset, refhook)
  if (is_status(res)) {
    msg <- switch(status_kind(res),
      eof = "dk_unserialize(): the serialization stream ends early",
      invalid = "dk_unserialize(): `x` must be a raw vector and `offset` a whole number of bytes",
      paste("dk_unserialize():", status_text[[status_kind(res)]]))
    dk_abort(res, msg, call = sys.call())
  }
  res[[1]]
}

#' Hash an R object
#'
#' Computes the XXH3 hash of an object's serialization (XDR format, the
#' given format version) with the stream header left out, so the hash
#' depends only on the object's content, not on the R version or native
#' encoding that wrote it. Nothing is serialized into memory: the stream is
#' hashed as R produces it.
#'
#' The seed is converted to an unsigned 64-bit integer: fractions are
#' truncated toward zero, seeds from 2^63 up to 2^64 are taken as unsigned
#' values, and seeds that are negative, `NA`, `NaN`, or 2^64 and above are
#' refused with an error.
#'
#' @param x Any R object.
#' @param bits 64 or 128.
#' @param seed A number from 0 to 2^64 - 1; 0 gives the unseeded hash.
#' @param version Serialization format version, 2 or 3.
#' @return A string of 16 or 32 lower-case hexadecimal digits.
#' @export
#' @examples
#' dk_hash(mtcars)
#' dk_hash(mtcars, bits = 128)
#' dk_hash(1:10) == dk_hash(c(1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L))
dk_hash <- function(x, bits = 64L, seed = 0, version = 3L) {
  if (!isTRUE(bits %in% c(64, 128)))
    dk_abort("DK_ERR_INVALID", "dk_hash(): `bits` must be 64 or 128", call = sys.call())
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed < 0 || seed >= 2^64)
    dk_abort("DK_ERR_INVALID", "dk_hash(): `seed` must be a number from 0 to 2^64 - 1", call = sys.call())
  if (!isTRUE(version %in% c(2, 3)))
    dk_abort("DK_ERR_INVALID", "dk_hash(): `version` must be 2 or 3", call = sys.call())
  .Call(dokav_hash_object, x, as.integer(bits), as.integer(version), as.double(seed))
}
