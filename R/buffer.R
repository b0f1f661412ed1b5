#' Growable byte buffers
#'
#' A `dk_buffer` collects bytes in native memory: raw vectors, strings,
#' typed values ([dk_put()]) and serialized objects ([dk_serialize()]) are
#' appended to it, and [dk_take()] copies the bytes out as a raw vector.
#' Capacity grows automatically (doubling while small) up to the optional
#' maximum `max`; an append that would pass the maximum fails with a
#' `dokav_error_limit` error and leaves the buffer as it was. The memory is
#' released when the buffer object is garbage collected. `print()`,
#' `format()` and `str()` show a buffer's length, capacity and maximum in
#' bytes, written out in full (`1,000,000`).
#'
#' A failed append never changes the buffer: either all bytes of a call are
#' appended or none are. If code run in the middle of an append (a handler
#' that resumes after an interrupt) changes the buffer, the append stops
#' with a `dokav_error_changed` error, counts none of its bytes and leaves
#' the other code's write in place.
#'
#' Buffer memory is outside R's heap, so R does not see it when deciding
#' to collect garbage. To keep buffers that were dropped without
#' [dk_take()] from piling up, dokav runs a collection ([gc()]) before a
#' buffer is created or grown once buffer memory has grown by more than
#' 256 MiB, or by more than was alive after the last collection, whichever
#' is larger.
#'
#' A buffer lives only in the R session that created it: saving it with
#' [saveRDS()] or [save()] keeps no bytes, and a buffer read back is
#' refused with an error that says so.
#'
#' On Linux, blocks of 4 MiB and more that a buffer allocates, and the raw
#' vector [dk_take()] returns from it, are offered to the kernel's
#' transparent huge pages before their first write, which makes filling
#' fresh memory many times faster. This changes speed only, never bytes.
#' `options(dokav.hugepages = FALSE)`, in effect when the buffer is
#' created, turns it off for that buffer.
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
#' @param reset Empty the buffer after copying its bytes out? Read as base
#'   R reads a flag: `1` is `TRUE`, `0` is `FALSE`.
#' @return `dk_buffer()` returns the buffer; `dk_take()` a raw vector;
#'   `dk_state()` a named double vector (`length`, `capacity`, `max`); the
#'   appending functions return the buffer invisibly, so calls can be piped.
#' @family buffer functions
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_put_raw(b, as.raw(1:4))
#' dk_put_str(b, c("ab", "c"))
#' dk_put_str(b, "id", width = 4)
#' dk_state(b)
#' dk_take(b)
dk_buffer <- function(capacity = 0, max = Inf) {
  h <- dk_check(.Call(dokav_buffer_new, capacity, max, opt_hugepages()))
  class(h) <- "dk_buffer"
  h
}

# For R code that takes a buffer without a routine that checks it.
check_buffer <- function(buf) {
  if (!inherits(buf, "dk_buffer"))
    fail_raise(.Call(dokav_fail_arg, "buf", "buffer", buf), call = sys.call(-1))
  buf
}

# TRUE for a buffer object whose native buffer is gone: released, or read
# back from a file into another session (the bytes are never saved).
buffer_dead <- function(buf) is_status(.Call(dokav_builder_state, buf))

#' @rdname dk_buffer
#' @export
dk_put_raw <- function(buf, x) {
  res <- .Call(dokav_builder_put_raw, buf, x)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_put_str <- function(buf, x, width = NULL,
                       encoding = c("UTF-8", "latin1", "bytes", "unchecked")) {
  res <- .Call(dokav_put_strings, buf, x, width, if (!missing(encoding)) encoding)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_reserve <- function(buf, extra) {
  # the routine reads any number's value, a classed one (integer64's
  # bits) too
  extra <- arg_whole(extra, "extra", "dk_reserve()")
  res <- .Call(dokav_builder_reserve, buf, extra)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_reset <- function(buf) {
  res <- .Call(dokav_builder_reset, buf)
  if (is.character(res)) fail_raise(res)
  invisible(buf)
}

#' @rdname dk_buffer
#' @export
dk_take <- function(buf, reset = FALSE) {
  reset <- arg_flag(reset, "reset", "dk_take()")
  res <- .Call(dokav_builder_take, buf, reset)
  if (is.character(res)) fail_raise(res)
  res
}

#' @rdname dk_buffer
#' @export
dk_state <- function(buf) {
  s <- dk_check(.Call(dokav_builder_state, buf))
  stats::setNames(s, c("length", "capacity", "max"))
}

#' @export
format.dk_buffer <- function(x, ...) {
  s <- .Call(dokav_builder_state, x)
  if (is_status(s))
    return("<dk_buffer: released, or read back from a file (not usable in this session)>")
  n <- function(v) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)
  sprintf("<dk_buffer: %s bytes, capacity %s, max %s>", n(s[1]), n(s[2]),
          if (is.infinite(s[3])) "none" else n(s[3]))
}

#' @export
print.dk_buffer <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @exportS3Method utils::str
str.dk_buffer <- function(object, ...) {
  cat(" ", format(object), "\n", sep = "")
  invisible()
}
