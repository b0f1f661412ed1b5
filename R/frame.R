#' Walk a chain of framed records
#'
#' Many binary formats are a chain of frames: each frame opens with a
#' fixed-size header holding the length of what follows (pcap records,
#' RIFF/WAV chunks, PNG chunks, tar entries, ISO media boxes). `dk_frames()`
#' follows the chain in one native pass and returns where every frame starts
#' and how long it is, ready to decode all headers at once with
#' `dk_unpack(x, header, n = nrow(fr), offset = fr$offset)`.
#'
#' The length of a frame follows from the value `v` of its size field:
#' `header + v + add` bytes, or `v + add` when `inclusive` (the value counts
#' the header too). The next frame starts that many bytes later, rounded up
#' to a multiple of `multiple` (2 for RIFF chunks, 512 for tar). The walk
#' starts at `offset` and ends cleanly when a frame (with its padding) ends
#' exactly at the end of `x`, or after `n` frames.
#'
#' The padding of the last frame may be cut short by the end of `x`: many
#' writers leave out the final pad byte (Python's `wave` module writes
#' odd-length audio without it). A frame whose data is complete but whose
#' padding would run past the end is accepted as the last frame, and the
#' walk ends at the end of `x`.
#'
#' A damaged frame is one that does not fit: fewer bytes left than a
#' header, a frame whose data runs past the end of `x`, a size value (or
#' value + `add`) that is negative or `NA`, or a frame shorter than its own
#' header (a zero-size frame would never advance). With `damaged =
#' "error"` it raises an error of class `dokav_error_eof`,
#' `dokav_error_range` or `dokav_error_na` naming the frame's number and
#' offset (also on the condition as `frame` and `index`, both counted from
#' 1, `offset`, and the size value as `value`). With `damaged =
#' "stop"` the walk returns the frames before it, and the condition is kept
#' as the result's `"error"` attribute: what a damaged file still holds, and
#' where it breaks.
#'
#' When the size is not a plain integer field (tar stores it as octal text),
#' give `size` as a function of the header: it is called with the header
#' decoded by `dk_unpack(x, header, n = 1, offset = <frame offset>)` (a
#' list of length-1 columns) and returns the size value, or `NULL` to end the walk
#' there (an end-of-archive marker). This walk calls R once per frame, so it
#' is much slower than a field walk.
#'
#' @param x A raw vector.
#' @param header The layout of a frame header (a layout string or a
#'   [dk_layout()] object).
#' @param size The name of the header field holding the size value (an
#'   integer field of type u8 to i64, either byte order; an unnamed field
#'   goes by `V1`, `V2`, ... after its position, as [dk_unpack()] names
#'   its column), or a function of the decoded header returning the size
#'   value.
#' @param add A whole number added to every size value (may be negative).
#' @param inclusive Does the size value count the header?
#' @param multiple Frames start at multiples of this many bytes from the
#'   first: the padding after each frame.
#' @param offset Byte position of the first frame.
#' @param n Most frames to walk, or `NULL` for all.
#' @param damaged `"error"` to raise at a damaged frame, `"stop"` to return
#'   the frames before it.
#' @param align Natural alignment of header fields (when `header` is a
#'   string).
#' @return A data frame with one row per frame: `offset`, its 0-based byte
#'   position, and `size`, its length in bytes (header included, padding
#'   excluded). Attribute `"end"` is the byte position where the walk
#'   stopped (the length of `x` after a complete walk) and `"error"` the
#'   condition that stopped it, or `NULL`.
#' @family format functions
#' @export
#' @examples
#' # Three chunks: a 4-byte tag, a u32 length, then that many bytes; each
#' # chunk padded to an even length, as in RIFF files.
#' chunk <- function(tag, body) c(charToRaw(tag), dk_pack(list(length(body)), "u32"),
#'                                body, if (length(body) %% 2) as.raw(0))
#' x <- c(chunk("fmt ", as.raw(1:16)), chunk("note", charToRaw("odd")),
#'        chunk("data", as.raw(1:8)))
#' hdr <- "id:s4 len:u32"
#' fr <- dk_frames(x, hdr, "len", multiple = 2)
#' fr
#' # The headers of every frame, one at a time (n = 1: otherwise every
#' # record that fits from there is read) or all at once with the gather
#' # form of dk_unpack().
#' dk_unpack(x, hdr, n = 1, offset = fr$offset[2])
#' dk_unpack(x, hdr, n = nrow(fr), offset = fr$offset)
#'
#' # A damaged file: the last chunk claims more bytes than remain.
#' bad <- c(x, charToRaw("LIST"), dk_pack(list(100), "u32"), as.raw(1:10))
#' try(dk_frames(bad, hdr, "len", multiple = 2))
#' fr <- dk_frames(bad, hdr, "len", multiple = 2, damaged = "stop")
#' nrow(fr)
#' attr(fr, "end")
#' conditionMessage(attr(fr, "error"))
#'
#' # Sizes written as text: a size function reads the header.
#' y <- c(charToRaw("0003"), charToRaw("abc"), charToRaw("0001"), charToRaw("z"))
#' dk_frames(y, "len:s4", function(h) as.numeric(h$len))
#'
#' # A tar archive: 512-byte headers holding the size as octal text, each
#' # entry padded to 512 bytes, and an all-zero header at the end.
#' dir <- tempfile()
#' dir.create(dir)
#' writeLines("hello", file.path(dir, "a.txt"))
#' writeBin(as.raw(1:100), file.path(dir, "b.bin"))
#' tf <- tempfile(fileext = ".tar")
#' local({
#'   old <- setwd(dir)
#'   on.exit(setwd(old))
#'   utils::tar(tf, c("a.txt", "b.bin"), tar = "internal")
#' })
#' ar <- readBin(tf, "raw", file.size(tf))
#' tar_hdr <- paste("name:s100 mode:s8 uid:s8 gid:s8 size:s12 mtime:s12 chksum:s8",
#'                  "type:s1 link:s100 x255")
#' octal <- function(h) if (h$name == "") NULL else strtoi(trimws(h$size), 8L)
#' fr <- dk_frames(ar, tar_hdr, octal, multiple = 512)
#' fr  # sizes are 512 + the file's size
#' vapply(fr$offset, function(o) dk_unpack(ar, tar_hdr, n = 1, offset = o)$name, "")
#' rawToChar(ar[fr$offset[1] + 512 + 1:5])
dk_frames <- function(x, header, size, add = 0, inclusive = FALSE, multiple = 1,
                      offset = 0, n = NULL, damaged = c("error", "stop"),
                      align = FALSE) {
  fn <- "dk_frames()"
  call <- sys.call()
  # `x`, `add`, `inclusive`, `multiple`, `offset` and `n` are checked by the
  # walk, which reads them anyway
  damaged <- arg_choice(damaged, c("error", "stop"), "damaged", fn)
  p <- layout_fields(header, align, fn, call)
  field <- NA_integer_
  size_fn <- NULL
  if (is.function(size)) {
    size_fn <- frame_size_fn(x, header, size, align, call)
  } else {
    field <- frame_size_field(p, size, call)
  }
  res <- dk_check(.Call(dokav_frame_walk, x, p$ptr, p$align, field, size_fn,
                        add, inclusive, multiple, offset, n, damaged == "stop"),
                  call)
  err <- NULL
  if (res$reason > 1L) {
    err <- frame_condition(res, call)
    if (damaged == "error") dk_raise(err)
  }
  structure(list(offset = res$offset, size = res$size), class = "data.frame",
            row.names = c(NA_integer_, -length(res$offset)), end = res$end,
            error = err)
}

# 0-based position of the size field, which must be a single integer;
# unnamed fields go by V<k>.
frame_size_field <- function(p, size, call) {
  if (!is.character(size) || length(size) != 1L || is.na(size))
    dk_abort("DK_ERR_INVALID", "`size` must be the name of a header field or a function of the header",
             call = call)
  k <- field_index(p, size)
  if (is.na(k))
    dk_abort("DK_ERR_INVALID", sprintf("the header has no field named `%s`", size), call = call)
  bits <- type_fact(p$type[k], "bits")
  if (!(bits >= 8L && bits <= 64L) || p$count[k] != 1L)
    dk_abort("DK_ERR_INVALID", sprintf("size field `%s` must be one integer of type u8 to i64, not %s",
                                       size, field_type_label(p, k)), call = call)
  k - 1L
}

# The size function of a walk: called with the frame's offset, it gives
# the user's function the decoded header and checks what comes back.
frame_size_fn <- function(x, header, size, align, call) {
  if (!length(formals(args(size))))
    dk_abort("DK_ERR_INVALID", "the size function takes no argument; it must take one, the decoded header (a list of length-1 columns)",
             call = call)
  force(x)
  function(pos) frame_size_value(size(dk_unpack(x, header, n = 1, offset = pos, align = align)), call)
}

# What a size function returned, checked: NULL ends the walk, NA is a
# damaged frame, anything but one whole number is the function's fault.
frame_size_value <- function(v, call) {
  if (is.null(v)) return(v)
  if (is.logical(v) && length(v) == 1L && is.na(v)) return(NA_real_)
  if ((is.double(v) || is.integer(v)) && length(v) == 1L && is.null(attr(v, "class")) &&
      (is.na(v) || (is.finite(v) && v == trunc(v))))
    return(v)
  dk_abort("DK_ERR_INVALID", "the size function must return one whole number, NA or NULL",
           call = call)
}

# The condition of a damaged frame, worded by the walk, kept or raised by
# the caller: the frame (from 1, also as `frame`), its `offset` and its
# size `value` ride on it.
frame_condition <- function(res, call, ...) {
  value <- switch(attr(res$error, "reason"), frame_short = NULL, frame_na = NA_real_, res$value)
  kept_condition(res$error, call, frame = res$frame + 1, offset = res$end, value = value, ...)
}

# The condition a failure raises, for a walk that returns it with what it
# read before the damage.
kept_condition <- function(res, call, ...)
  tryCatch(fail_raise(res, call, ...), dokav_error = function(e) e)

