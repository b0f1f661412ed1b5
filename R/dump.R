#' Hex dump of a raw vector
#'
#' Renders bytes as lines of an address, the bytes in hexadecimal in groups
#' of two, and the printable characters, in the format of `xxd -g2`.
#'
#' @param x A raw vector.
#' @param offset First byte to show (0-based).
#' @param length Number of bytes to show, or `NULL` (or `-1`) for all up
#'   to the end. A length past the end shows up to the end.
#' @param width Bytes per line, 1 to 256.
#' @return A character vector of class `dk_hexdump`, one element per line;
#'   it prints as text, at most `n` lines (100 unless the option
#'   `dokav.print_lines` says otherwise), then a line saying how many lines
#'   and bytes were not shown. The vector itself always holds every line.
#' @family inspection functions
#' @export
#' @examples
#' dk_hexdump(charToRaw("Hello, World!\n"))
#' dk_hexdump(as.raw(0:255), offset = 16, length = 40, width = 8)
#' print(dk_hexdump(as.raw(0:255)), n = 4)
dk_hexdump <- function(x, offset = 0, length = NULL, width = 16) {
  fn <- "dk_hexdump()"
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x),
                           call = sys.call())
  offset <- arg_whole(offset, "offset", fn)
  length <- arg_whole(length, "length", fn, min = -1, null = -1)
  width <- arg_whole(width, "width", fn, min = 1, max = 256)
  res <- .Call(dokav_hexdump, x, offset, length, width)
  if (is_status(res)) {
    msg <- switch(status_kind(res),
      eof = "`offset` is beyond the end of `x`",
      "`x` must be a raw vector, `offset` and `length` whole numbers and `width` from 1 to 256")
    dk_abort(res, msg, call = sys.call())
  }
  structure(res, class = "dk_hexdump")
}

#' @param n The most lines to print, or `Inf` for all.
#' @param ... Unused.
#' @rdname dk_hexdump
#' @export
print.dk_hexdump <- function(x, n = getOption("dokav.print_lines", 100), ...) {
  n <- arg_lines(n, "n", "print.dk_hexdump()")
  lines <- unclass(x)
  if (!length(lines)) {
    cat("<empty hex dump>\n")
  } else if (length(lines) <= n) {
    cat(lines, sep = "\n")
  } else {
    cat(lines[seq_len(n)], sprintf(
      "... %s more lines (%s bytes) not shown; print(n = Inf) shows them all",
      fmt_whole(length(lines) - n), fmt_whole(dump_end(lines[length(lines)]) - dump_start(lines[n + 1]))),
      sep = "\n")
  }
  invisible(x)
}

# A count of lines to print: a whole number from 1, or Inf.
arg_lines <- function(n, name, fn) {
  if (is.numeric(n) && length(n) == 1L && identical(as.numeric(n), Inf)) return(Inf)
  arg_whole(n, name, fn, min = 1, call = sys.call(-1))
}

# A dump line's address, and the position after its last byte: the hex
# groups end at the first double space.
dump_start <- function(line) {
  d <- match(strsplit(sub(":.*", "", line), "")[[1]], c(0:9, letters[1:6])) - 1
  sum(d * 16^(rev(seq_along(d)) - 1))
}
dump_end <- function(line) {
  hex <- sub("  .*", "", sub("^[0-9a-f]+: ", "", line))
  dump_start(line) + nchar(gsub(" ", "", hex)) / 2
}

#' @export
format.dk_hexdump <- function(x, ...) unclass(x)

#' Byte positions where two raw vectors differ
#'
#' Compares the common part of two raw vectors (bytes beyond the shorter
#' length are not compared) and lists the positions that differ.
#'
#' @param a,b Raw vectors.
#' @param max The largest number of differences to report, or `NULL` for
#'   all.
#' @return A data frame with columns `offset` (0-based byte position,
#'   double), `a` and `b` (the differing bytes).
#' @family inspection functions
#' @export
#' @examples
#' a <- as.raw(1:10); b <- a; b[c(3, 7)] <- as.raw(0)
#' dk_diff(a, b)
dk_diff <- function(a, b, max = NULL) {
  if (!is.raw(a) || !is.raw(b))
    dk_abort("DK_ERR_INVALID", "`a` and `b` must be raw vectors", call = sys.call())
  max <- arg_whole(max, "max", "dk_diff()", null = min(base::length(a), base::length(b)))
  res <- .Call(dokav_diff, a, b, max)
  if (is_status(res))
    dk_abort(res, "`max` must be a whole number from 0 to 2^53", call = sys.call())
  as.data.frame(res)
}
