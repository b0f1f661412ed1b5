#' Serialize R objects into a buffer and back
#'
#' `dk_serialize()` appends R's serialization of `x` to a buffer, exactly
#' the bytes `serialize(x, NULL, version = , xdr = )` would return, without
#' building an intermediate raw vector. If it fails (the buffer's maximum
#' capacity is reached, or an error or interrupt stops the serializer) the
#' buffer is restored to its earlier length. `dk_unserialize()` reads one
#' object from a raw vector starting at `offset`. Bytes after a complete
#' stream are ignored.
#'
#' A reference hook, or a handler that resumes after an interrupt, may run
#' code that changes the buffer being written. `dk_serialize()` notices,
#' stops writing and fails with a `dokav_error_changed` error ("the buffer
#' was changed while dk_serialize() was running"); it then leaves the
#' buffer as that code left it, since restoring the length would undo the
#' other write. The bytes of the interrupted stream written before the
#' change stay in the buffer.
#'
#' Every failure to read a damaged stream is an error of class
#' `dokav_error_corrupt`: a stream that ends early (also of class
#' `dokav_error_eof`), and every error R's reader raises on the stream's
#' content, whose message is kept in the text. Errors raised by `refhook`
#' pass through unchanged.
#'
#' As with [unserialize()], bytes from an untrusted source must not be
#' unserialized: the stream is read by R's own reader, which can crash or
#' hang R on crafted input, and the objects it builds (closures, calls,
#' environments) can run code when used.
#'
#' @inheritParams dk_buffer
#' @param x For `dk_serialize()`, any R object; for `dk_unserialize()`, a
#'   raw vector.
#' @param version Serialization format version, 2 or 3.
#' @param xdr Big-endian XDR format (`TRUE`, R's default) or the native
#'   little-endian format (`FALSE`, faster). Read as base R reads a flag:
#'   `1` is `TRUE`, `0` is `FALSE`.
#' @param refhook A function called for reference objects, as in
#'   [serialize()] and [unserialize()], or `NULL`.
#' @param offset Byte position of the stream in `x`.
#' @return `dk_serialize()` returns the buffer invisibly; `dk_unserialize()`
#'   the object.
#' @family buffer functions
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_serialize(b, mtcars, xdr = FALSE)
#' bytes <- dk_take(b)
#' identical(dk_unserialize(bytes), mtcars)
#' # a damaged stream is one class of error
#' tryCatch(dk_unserialize(bytes[1:20]), dokav_error_corrupt = conditionMessage)
dk_serialize <- function(buf, x, version = 3L, xdr = TRUE, refhook = NULL) {
  check_buffer(buf)
  fn <- "dk_serialize()"
  version <- arg_whole(version, "version", fn, min = 2, max = 3)
  xdr <- arg_flag(xdr, "xdr", fn)
  check_refhook(refhook)
  dk_check(.Call(dokav_serialize, buf, x, as.integer(version), xdr, refhook), sys.call())
  invisible(buf)
}

check_refhook <- function(refhook) {
  if (!is.null(refhook) && !is.function(refhook))
    dk_abort("DK_ERR_INVALID", "`refhook` must be a function or NULL",
             call = sys.call(-1))
}

#' @rdname dk_serialize
#' @export
dk_unserialize <- function(x, offset = 0, refhook = NULL) {
  # every argument is checked by the routine
  dk_check(.Call(dokav_unserialize_status, x, offset, refhook), sys.call())[[1]]
}

