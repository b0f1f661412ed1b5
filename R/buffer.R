#' Growable byte buffers
#'
#' A `dk_buffer` collects bytes in native memory: raw vectors, strings,
#' typed values ([dk_put()]) and serialized objects ([dk_serialize()]) are
#' appended to it, and [dk_take()] copies the bytes out as a raw vector.
#' Capacity grows automatically (doubling while small) up to the optional
#' maximum `max`; an append that would pass the maximum fails with a
#' `dokav_error_limit` error and leaves the buffer as it was. The memory is
#' released when the buffer object is garbage collected.
#'
#' A failed append never changes the buffer: either all bytes of a call are
#' appended or none are.
#'
#' @param capacity Initial capacity in bytes (a whole number, at least 0).
#' @param max Maximum capacity in bytes, or `Inf` for no limit. Must be at
#'   least `capacity`.
#' @param buf A buffer created by `dk_buffer()`.
#' @param x A raw vector (`dk_put_raw()`) or character vector
#'   (`dk_put_str()`).
#' @param width `NULL` to write every string followed by one zero byte, or a
#'   whole number to write every string in a slot of exactly `width` bytes,
#'   padded with zero bytes (a longer string is an error).
#' @param encoding How strings are written, as for [dk_pack()]: `"UTF-8"`
#'   (validated), `"latin1"` (converted), `"bytes"` (as they are) or
#'   `"unchecked"` (UTF-8 without validation). Native strings that are not
#'   valid UTF-8 are refused unless they are marked as bytes.
#' @param extra Number of bytes to make room for.
#' @param reset Empty the buffer after copying its bytes out?
#' @return `dk_buffer()` returns the buffer; `dk_take()` a raw vector;
#'   `dk_state()` a named double vector (`length`, `capacity`, `max`); the
#'   appending functions return the buffer invisibly, so calls can be piped.
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_put_raw(b, as.raw(1:4))
#' dk_put_str(b, c("ab", "c"))
#' dk_put_str(b, "id", width = 4)
#' dk_state(b)
#' dk_take(b)
dk_buffer <- function(capacity = 0, max = Inf) {
  h <- dk_check(.Call(dokav_builder_new, capacity, max), "dk_buffer()")
  class(h) <- "dk_buffer"
  h
}

check_buffer <- function(buf) {
  if (!inherits(buf, "dk_buffer"))
    dk_abort("DK_ERR_INVALID", "`buf` must be a buffer created by dk_buffer()",
             call = sys.call(-1))
  buf
}

#' @rdname dk_buffer
#' @export
dk_put_raw <- function(buf, x) {
  check_buffer(buf)
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", "`x` must be a raw vector", call = sys.call())
  dk_check(.Call(dokav_builder_put_raw, buf, x), "dk_put_raw()")
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_put_str <- function(buf, x, width = NULL,
                       encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  res <- .Call(dokav_put_strings, buf, x, width, if (!missing(encoding)) encoding)
  if (is.null(res)) return(invisible(buf))
  kind <- status_kind(res)
  reason <- attr(res, "reason")
  i <- format(attr(res, "index") + 1, scientific = FALSE)
  msg <- switch(reason,
    value = sprintf("string %s is NA", i),
    utf8 = sprintf("string %s is not valid UTF-8", i),
    latin1 = sprintf("string %s cannot be written in latin1", i),
    too_long = sprintf("string %s is longer than width %s", i, format(width, scientific = FALSE)),
    NULL)
  if (is.null(msg)) record_failure(res, "dk_put_str()", sys.call(), environment())
  dk_abort(res, paste0("dk_put_str(): ", msg), call = sys.call())
}

#' @rdname dk_buffer
#' @export
dk_reserve <- function(buf, extra) {
  check_buffer(buf)
  dk_check(.Call(dokav_builder_reserve, buf, extra), "dk_reserve()")
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_reset <- function(buf) {
  check_buffer(buf)
  dk_check(.Call(dokav_builder_reset, buf), "dk_reset()")
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_take <- function(buf, reset = FALSE) {
  check_buffer(buf)
  dk_check(.Call(dokav_builder_take, buf, isTRUE(reset)), "dk_take()")
}

#' @rdname dk_buffer
#' @export
dk_state <- function(buf) {
  check_buffer(buf)
  s <- dk_check(.Call(dokav_builder_state, buf), "dk_state()")
  stats::setNames(s, c("length", "capacity", "max"))
}

#' @export
print.dk_buffer <- function(x, ...) {
  s <- .Call(dokav_builder_state, x)
  if (is_status(s)) {
    cat("<dk_buffer: released>\n")
  } else {
    cat(sprintf("<dk_buffer: %s bytes, capacity %s, max %s>\n",
                format(s[1], big.mark = ","), format(s[2], big.mark = ","),
                if (is.infinite(s[3])) "none" else format(s[3], big.mark = ",")))
  }
  invisible(x)
}
