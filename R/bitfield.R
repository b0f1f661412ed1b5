#' Bit fields of integer values
#'
#' `dk_bitfield()` takes a range of bits out of every value of an integer
#' column: the IPv4 version and header length in one byte, TCP flags, the
#' binding and type halves of an ELF `st_info`. `dk_bitfield_make()` is the
#' inverse: it assembles values from their parts, ready for [dk_pack()].
#'
#' Values live in a container `bits` wide (8 for a u8 field, 32 for u32 and
#' so on). Bits are numbered from 0 at the least significant end (`order =
#' "lsb"`) or at the most significant end (`order = "msb"`, as network
#' protocol diagrams count them; the container width then decides where
#' bit 0 is, so `bits` must be given). A value fits its container when it
#' lies in `0 .. 2^bits - 1`, or is negative down to `-2^(bits - 1)` (read
#' as two's complement, as signed fields unpack). Double values must be
#' whole numbers up to 2^53 in magnitude, which covers every u32 field and
#' the exact u64 values [dk_unpack()] returns; `bit64::integer64` columns
#' cover all 64 bits. A value that does not fit is an error of class
#' `dokav_error_range` naming it; `NA` stays `NA`.
#'
#' @param x An integer, double or `bit64::integer64` vector.
#' @param start The first bit of the range (0-based, in `order`).
#' @param width Bits in the range: 1 to 31, so that every field is an R
#'   integer (and every part of `dk_bitfield_make()` fits one).
#' @param bits The container width, 1 to 64. By default 32 for integer and
#'   64 for double and integer64 values, with `order = "lsb"` only.
#' @param order `"lsb"` to count bits from the least significant, `"msb"`
#'   from the most significant.
#' @return `dk_bitfield()`: an integer vector as long as `x`, each value in
#'   `0 .. 2^width - 1`.
#' @family format functions
#' @export
#' @examples
#' # First byte of an IPv4 header: version 4, header length 5 words.
#' b <- 0x45L
#' dk_bitfield(b, 0, 4, bits = 8, order = "msb")   # version
#' dk_bitfield(b, 4, 4, bits = 8, order = "msb")   # header length
#' # ELF st_info: binding in the high nibble, type in the low one.
#' info <- c(0x12L, 0x03L, 0x21L)
#' data.frame(bind = dk_bitfield(info, 4, 4), type = dk_bitfield(info, 0, 4))
#' # A u32 column comes back from dk_unpack() as doubles: no bitwAnd() needed.
#' dk_bitfield(c(4294967295, 2^31), 28, 4)
#' # Back again: parts to values.
#' dk_bitfield_make(list(version = 4L, ihl = c(5L, 6L)), start = c(0, 4),
#'                  width = 4, bits = 8, order = "msb")
dk_bitfield <- function(x, start, width, bits = NULL, order = c("lsb", "msb")) {
  fn <- "dk_bitfield()"
  call <- sys.call()
  order <- arg_choice(order, c("lsb", "msb"), "order", fn)
  is64 <- inherits(x, "integer64")
  if (!(is64 && is.double(x)) && !((is.integer(x) || is.double(x)) && is.null(attr(x, "class"))))
    dk_abort("DK_ERR_INVALID", "`x` must be an integer, double or integer64 vector",
             call = call)
  if (is.null(bits) && order == "msb")
    dk_abort("DK_ERR_INVALID", "`bits` (the container width) is needed with order = \"msb\"",
             call = call)
  bits <- arg_whole(bits, "bits", fn, min = 1, max = 64, null = if (is.integer(x)) 32 else 64)
  start <- arg_whole(start, "start", fn, max = 63)
  width <- arg_whole(width, "width", fn, min = 1, max = 31)
  shift <- bitfield_shift(start, width, bits, order, call)
  res <- .Call(dokav_bitfield_get, if (is64) unclass(x) else x, is64, as.integer(bits),
               as.integer(shift), as.integer(width))
  dk_check(res, call)
}

# Shift from the least significant bit of a range given in `order`, after
# checking the range lies inside the container.
bitfield_shift <- function(start, width, bits, order, call) {
  bad <- start + width > bits
  if (any(bad)) {
    j <- which(bad)[1]
    dk_abort("DK_ERR_INVALID", sprintf("bits %s to %s lie outside a %s-bit value", start[j],
                                       start[j] + width[j] - 1, bits), call = call)
  }
  if (order == "lsb") start else bits - start - width
}

#' @rdname dk_bitfield
#' @param parts A list of integer, double or integer64 vectors, one per
#'   field, each as long as the result or of length 1 (recycled). Every
#'   part must lie in `0 .. 2^width - 1`.
#' @param signed Read the assembled `bits`-wide value as two's complement
#'   (for a signed field)?
#' @param int64 The result type when it may not fit an R integer: `"double"`
#'   (exact, refusing values beyond 2^53 in magnitude) or `"integer64"`
#'   (refusing -2^63, its `NA`, and, with `signed = FALSE`, 64-bit values
#'   from 2^63 up, which it cannot hold). A refused value is an error of
#'   class `dokav_error_range` naming its element.
#' @return `dk_bitfield_make()`: the assembled values, as an integer vector
#'   when they always fit one (`bits` up to 31, or 32 when `signed`),
#'   otherwise as doubles or `bit64::integer64`. Fields may not overlap.
#' @export
dk_bitfield_make <- function(parts, start, width, bits, order = c("lsb", "msb"),
                             signed = FALSE, int64 = c("double", "integer64")) {
  fn <- "dk_bitfield_make()"
  call <- sys.call()
  order <- arg_choice(order, c("lsb", "msb"), "order", fn)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn)
  signed <- arg_flag(signed, "signed", fn)
  bits <- arg_whole(bits, "bits", fn, min = 1, max = 64)
  if (!is.list(parts) || is.object(parts) && !is.data.frame(parts))
    dk_abort("DK_ERR_INVALID", "`parts` must be a list of integer vectors", call = call)
  parts <- unclass(parts)
  np <- length(parts)
  whole <- function(v, lo, hi) is.numeric(v) && length(v) %in% c(1L, np) &&
    !anyNA(v) && all(v >= lo & v <= hi & v == trunc(v))
  if (!whole(start, 0, 63))
    dk_abort("DK_ERR_INVALID", "`start` must be whole numbers from 0 to 63, one per part (or one for all)",
             call = call)
  if (!whole(width, 1, 31))
    dk_abort("DK_ERR_INVALID", "`width` must be whole numbers from 1 to 31, one per part (or one for all)",
             call = call)
  start <- rep_len(as.double(start), np)
  width <- rep_len(as.double(width), np)
  shift <- bitfield_shift(start, width, bits, order, call)
  # Overlapping ranges would OR one part into another.
  o <- base::order(shift)
  if (np > 1 && any((shift[o] + width[o])[-np] > shift[o][-1]))
    dk_abort("DK_ERR_INVALID", "the fields overlap", call = call)
  is64 <- vapply(parts, inherits, TRUE, "integer64")
  ok <- vapply(parts, function(p) (is.integer(p) || is.double(p)) &&
                 (is.null(attr(p, "class")) || inherits(p, "integer64")), TRUE)
  if (!all(ok))
    dk_abort("DK_ERR_INVALID", sprintf("part %d must be an integer, double or integer64 vector",
                                       which(!ok)[1]), call = call)
  lens <- lengths(parts)
  n <- if (np) max(lens) else 0
  if (any(lens == 0)) n <- 0
  if (any(lens != n & lens != 1L))
    dk_abort("DK_ERR_INVALID", sprintf("part %d has %s values, not %s or 1",
                                       which(lens != n & lens != 1L)[1], lens[which(lens != n & lens != 1L)[1]], n),
             call = call)
  plain <- lapply(seq_len(np), function(j) {
    p <- parts[[j]]
    if (is64[j]) p <- unclass(p)
    if (length(p) != n) p <- rep_len(p, n)
    attributes(p) <- NULL
    p
  })
  # the parts' names let a refusal name the part
  names(plain) <- names(parts)
  kind <- if (bits <= 31 || (signed && bits == 32)) 0L else if (int64 == "double") 1L else 2L
  res <- .Call(dokav_bitfield_make, plain, is64, as.integer(bits), as.integer(shift),
               as.integer(width), signed, kind, n)
  res <- dk_check(res, call)
  if (kind == 2L) class(res) <- "integer64"
  res
}
