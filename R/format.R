# Nested, tagged and variable formats: byte ranges out, frames inside
# frames, bodies decoded by type, and framed records written back.

#' Copy byte ranges out of a raw vector
#'
#' Returns the bytes at each of `offset` (0-based) for `length` bytes, all
#' in one native pass: the payloads of framed records without an R loop
#' over `x[...]`. As `"arrow"`, the ranges become one Arrow binary array
#' (its bytes one after another, with offsets), or a large binary array when
#' they hold 2^31 bytes or more; nanoarrow must be installed.
#'
#' A range that runs past the end of `x` is an error of class
#' `dokav_error_eof`, and an offset or length that is not a whole number
#' from 0 (`NA` included) is `dokav_error_invalid`; both name the range (the
#' condition's `index` is its position, from 1).
#'
#' @param x A raw vector.
#' @param offset Byte positions where the ranges start (0-based).
#' @param length Their lengths in bytes. `offset` and `length` are recycled
#'   to a common length when one of them has length 1.
#' @param as `"list"` for a list of raw vectors, `"arrow"` for a nanoarrow
#'   binary array.
#' @return A list of raw vectors, or a `nanoarrow_array`.
#' @family format functions
#' @export
#' @examples
#' # Two records: a u16 length, then that many bytes.
#' x <- c(dk_pack(list(3), "u16"), charToRaw("abc"), dk_pack(list(2), "u16"), charToRaw("de"))
#' fr <- dk_frames(x, "len:u16", "len")
#' len <- dk_unpack(x, "len:u16", offset = fr$offset)$len
#' dk_slices(x, fr$offset + 2, len)
#' if (requireNamespace("nanoarrow", quietly = TRUE))
#'   as.vector(dk_slices(x, fr$offset + 2, len, as = "arrow"))
dk_slices <- function(x, offset, length, as = c("list", "arrow")) {
  fn <- "dk_slices()"
  call <- sys.call()
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x), call = call)
  as <- arg_choice(as, c("list", "arrow"), "as", fn, call = call)
  r <- range_args(offset, length, call)
  if (as == "arrow") need_nanoarrow(fn, call)
  res <- .Call(dokav_slices, x, r$offset, r$length, as == "arrow", opt_hugepages())
  if (is_status(res)) dk_check(res, call, offset = fail_offset(res))
  if (as == "list") return(res)
  large <- is.double(res$offsets)
  arr <- nanoarrow::nanoarrow_array_init(if (large) nanoarrow::na_large_binary()
                                         else nanoarrow::na_binary())
  nanoarrow::nanoarrow_array_modify(arr, list(
    length = length(r$offset), null_count = 0,
    buffers = list(NULL, res$offsets, res$data)))
}

# Offsets and lengths checked for type and recycled to a common length;
# each element is checked natively.
range_args <- function(offset, length, call, names = c("offset", "length")) {
  for (k in 1:2) {
    v <- list(offset, length)[[k]]
    if (!(is.double(v) || is.integer(v)) || !is.null(attr(v, "class")))
      dk_abort("DK_ERR_INVALID", sprintf("`%s` must be a numeric vector", names[k]),
               call = call)
  }
  n1 <- length(offset)
  n2 <- length(length)
  if (n1 != n2) {
    if (n1 == 1L) offset <- rep(offset, n2)
    else if (n2 == 1L) length <- rep(length, n1)
    else dk_abort("DK_ERR_INVALID", sprintf("`%s` has %s values and `%s` %s; give as many of each, or one",
                                            names[1], n1, names[2], n2), call = call)
  }
  list(offset = offset, length = length)
}

# The offset a failure at an offset was found at, as the routine has it:
# conditions of failures in ranges, strings and varints carry it.
fail_offset <- function(res) {
  v <- attr(res, "value", exact = TRUE)
  if (is.numeric(v)) v[[1]]
}

#' Walk the frames inside many frames at once
#'
#' Formats such as ISO media files (MP4, HEIF), RIFF `LIST` chunks and
#' EBML nest frames inside frames. `dk_frames_within()` walks the chain of
#' frames inside each parent range `[start, end)` in one native pass over
#' all parents, and says which parent each child belongs to. A tree of any
#' depth is then a loop over its levels, not over its frames: the children
#' of one level are the parents of the next.
#'
#' The size rule is that of [dk_frames()] (`add`, `inclusive`, `multiple`),
#' with `size` the name of an integer header field or a function of the
#' decoded header. Each parent's chain must end exactly at its `end` (or
#' where a size function returns `NULL`); a damaged frame is an error as in
#' [dk_frames()] (class `dokav_error_eof`, `dokav_error_range` or
#' `dokav_error_na`) that also names the parent (`parent` on the
#' condition, 1-based), and a frame running past its parent's end names
#' that end.
#'
#' @inheritParams dk_frames
#' @param start,end Byte ranges of the parents' contents (0-based; `end`
#'   excluded), one element per parent.
#' @return A data frame with one row per child frame, in order of parent
#'   then position: `parent` (1-based index into `start`), `offset` and
#'   `size` as in [dk_frames()].
#' @family format functions
#' @export
#' @examples
#' # ISO media boxes: a u32 big-endian size counting the 8-byte header, then
#' # a four-letter type. A "moov" box holding "trak" boxes holding leaves.
#' box <- function(type, ...) {
#'   body <- c(raw(0), ...)
#'   c(dk_pack(list(length(body) + 8), "u32.be"), charToRaw(type), body)
#' }
#' x <- c(box("ftyp", charToRaw("isom")),
#'        box("moov", box("mvhd", raw(4)),
#'                    box("trak", box("tkhd", raw(8)), box("mdia", raw(2))),
#'                    box("trak", box("tkhd", raw(8)))))
#' hdr <- dk_layout(">size:u32 type:s4")
#' level <- dk_frames(x, hdr, "size", inclusive = TRUE)
#' level$parent <- NA
#' tree <- list(level)
#' repeat {
#'   # Only container boxes are walked into.
#'   types <- dk_unpack(x, hdr, n = nrow(level), offset = level$offset)$type
#'   open <- level[types %in% c("moov", "trak"), ]
#'   if (nrow(open) == 0) break
#'   level <- dk_frames_within(x, hdr, "size", start = open$offset + 8,
#'                             end = open$offset + open$size, inclusive = TRUE)
#'   level$parent <- open$offset[level$parent]
#'   tree[[length(tree) + 1]] <- level
#' }
#' lapply(tree, function(l) cbind(l, type = dk_unpack(x, hdr, n = nrow(l), offset = l$offset)$type))
dk_frames_within <- function(x, header, size, start, end, add = 0, inclusive = FALSE,
                             multiple = 1, align = FALSE) {
  fn <- "dk_frames_within()"
  call <- sys.call()
  # `x`, `add`, `inclusive` and `multiple` are checked by the walk
  p <- layout_fields(header, align, fn, call)
  field <- if (is.function(size)) frame_size_fn(x, header, size, align, call)
           else frame_size_field(p, size, call)
  r <- range_args(start, end, call, names = c("start", "end"))
  res <- .Call(dokav_frame_nested, x, p$ptr, p$align, field, add, inclusive,
               multiple, r$offset, r$length)
  if (is_status(res)) {
    i <- attr(res, "index")
    if (is.null(i)) dk_check(res, call) else dk_check(res, call, parent = i + 1)
  }
  if (res$reason > 1L) dk_raise(frame_condition(res, call, parent = res$at + 1))
  structure(list(parent = res$parent, offset = res$offset, size = res$size),
            class = "data.frame", row.names = c(NA_integer_, -length(res$offset)))
}

#' Decode each frame's body by its type
#'
#' Many formats tag each frame with a type that decides the layout of its
#' body: pcapng blocks, PNG chunks, RIFF chunks, TLV records. Given the
#' frames (from [dk_frames()] or [dk_frames_within()]), `dk_tagged()` reads
#' the type field of every header, then decodes the bodies of each type
#' named in `bodies` with that type's layout, all frames of a type in one
#' gather. Frames whose type has no layout are kept aside in the result's
#' `.unknown` table, never dropped unseen.
#'
#' A body layout describes the fixed part of a body, from `skip` bytes
#' into its frame; a body longer than its layout (a packet, an option list)
#' is taken out with [dk_slices()]. A frame too short for its type's layout
#' is an error of class `dokav_error_range` naming the frame, and a frame
#' whose offset or size is `NA` (or not a whole number from 0) is an error
#' of class `dokav_error_invalid`.
#'
#' Bodies follow the byte order of their header: a body layout without a
#' byte-order prefix of its own (`>`, `<` or `=`) reads big-endian under a
#' header whose layout starts with `>` (or was made with `dk_layout(big =
#' TRUE)`), little-endian otherwise. A prefix on the body's layout, or a
#' `.le`/`.be` suffix on one of its fields, says otherwise for the body or
#' that field.
#'
#' Numeric types are matched exactly, as 64-bit integers: the names of
#' `bodies` are read as whole numbers, decimal or `0x` hex, so
#' `"9007199254740993"` and `"0x20000000000001"` name the same type and
#' `"9007199254740992"` another. Two names of one type (`"1"` and
#' `"0x01"`, or a name given twice) are an error of class
#' `dokav_error_invalid` naming them. A type value that is the `NA`
#' pattern of its field (an i32 of -2^31 or an i64 of -2^63) reads as `NA`
#' with `na_ok = TRUE`, and its frame goes to `.unknown`.
#'
#' @inheritParams dk_unpack
#' @param frames A data frame (or list) with the `offset` and `size` of
#'   every frame, as [dk_frames()] returns.
#' @param header The layout of a frame header.
#' @param type The name of the header field holding the type: a number
#'   (integer field of up to 64 bits) or a string (`sN` field). An unnamed
#'   field goes by `V1`, `V2`, ... after its position.
#' @param bodies A named list of body layouts (strings or [dk_layout()]
#'   objects), named by type value: `list("1" = "...", "6" = "...")` for a
#'   numeric type field (names are whole numbers, decimal or hex, so
#'   `"0x0A0D0D0A"` works too), `list(IHDR = "...")` for a string one.
#' @param skip Bytes from the start of a frame to its body; by default the
#'   header's size.
#' @param align Natural alignment of header and body fields given as
#'   strings.
#' @return A named list with one data frame per element of `bodies`: the
#'   column `frame` (the 1-based row of `frames` each body came from), then
#'   the body's fields (as [dk_unpack()] decodes them); and `.unknown`, a
#'   data frame with the `frame` and `type` of every frame whose type has no
#'   layout.
#' @family format functions
#' @export
#' @examples
#' # Type-length-value records: u8 type, u8 length of the body.
#' rec <- function(type, body) c(as.raw(type), as.raw(length(body)), body)
#' x <- c(rec(1, dk_pack(list(7, 2.5), "id:u16 v:f32")),
#'        rec(2, charToRaw("hello")),
#'        rec(1, dk_pack(list(8, -1), "id:u16 v:f32")),
#'        rec(9, as.raw(0)))
#' hdr <- "type:u8 len:u8"
#' fr <- dk_frames(x, hdr, "len")
#' dk_tagged(x, fr, hdr, "type", list("1" = "id:u16 v:f32", "2" = "text:s5"))
dk_tagged <- function(x, frames, header, type, bodies, skip = NULL,
                      int64 = c("double", "integer64"), na_ok = FALSE,
                      encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                      align = FALSE) {
  fn <- "dk_tagged()"
  call <- sys.call()
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x), call = call)
  if (!is.list(frames) || !is.numeric(frames$offset) || !is.numeric(frames$size) ||
      length(frames$offset) != length(frames$size))
    dk_abort("DK_ERR_INVALID", "`frames` must be a data frame with columns `offset` and `size`, as dk_frames() returns",
             call = call)
  if (!is.list(bodies) || inherits(bodies, "dk_layout") || is.null(names(bodies)) ||
      anyNA(names(bodies)) || any(names(bodies) == ""))
    dk_abort("DK_ERR_INVALID", "`bodies` must be a list of layouts named by type value",
             call = call)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call = call)
  na_ok <- arg_flag(na_ok, "na_ok", fn, call = call)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call = call)
  p <- layout_fields(header, align, fn, call)
  k <- field_index(p, type)
  if (is.na(k) || p$count[k] != 1L ||
      !(type_is_int(p$type[k], 64) || type_fact(p$type[k], "column") %in% "character"))
    dk_abort("DK_ERR_INVALID", "`type` must name one integer or sN field of the header",
             call = call)
  skip <- arg_whole(skip, "skip", fn, null = p$record_size, call = call)
  nf <- length(frames$offset)
  strs <- type_fact(p$type[k], "column") %in% "character"
  keys <- names(bodies)
  if (strs) {
    d <- anyDuplicated(keys)
    if (d)
      dk_abort("DK_ERR_INVALID", sprintf("`bodies` names the type \"%s\" twice; each type takes one layout",
                                         keys[d]), call = call)
    res <- .Call(dokav_tag_frames, x, p$record_size, frames$offset, frames$size)
    if (is_status(res)) dk_check(res, call, frame = as.integer(attr(res, "index") + 1))
  } else {
    # matched on the bits of the field, exactly: as doubles, 2^53 and
    # 2^53 + 1 would be one type; every frame's place checked on the way
    key <- .Call(dokav_tag_match, x, p$ptr, p$align, k - 1L, frames$offset, frames$size, keys, na_ok)
    if (is_status(key)) {
      i <- attr(key, "index")
      if (is.null(i)) dk_check(key, call) else dk_check(key, call, frame = as.integer(i + 1))
    }
  }
  # The type field alone is read: the rest of the header is no business of
  # the match, and a field there that does not decode must not stop it.
  tv <- dk_unpack(x, tag_field_layout(p, k), n = nf, offset = frames$offset + p$offset[k],
                  int64 = int64, na_ok = na_ok, encoding = encoding)[[1L]]
  if (strs) key <- match(tv, keys)
  big <- layout_big(p)
  res <- vector("list", length(bodies))
  names(res) <- names(bodies)
  for (j in seq_along(bodies)) {
    sel <- which(key == j)
    bp <- body_layout(bodies[[j]], big, align, fn, call)
    short <- which(frames$size[sel] < skip + bp$record_size)
    if (length(short)) {
      f <- sel[short[1]]
      dk_abort(structure("DK_ERR_RANGE", index = f - 1),
               sprintf("frame %s (type %s, at offset %s) is %s bytes, too short for its %s-byte body after %s bytes",
                       f, names(bodies)[j], format(frames$offset[f], scientific = FALSE),
                       format(frames$size[f], scientific = FALSE), bp$record_size, skip),
               call = call, frame = f)
    }
    cols <- dk_unpack(x, bp$spec, n = length(sel), offset = frames$offset[sel] + skip,
                      int64 = int64, na_ok = na_ok, encoding = encoding, align = bp$align)
    res[[j]] <- structure(c(list(frame = sel), cols), class = "data.frame",
                          row.names = c(NA_integer_, -length(sel)))
  }
  other <- which(is.na(key))
  res$.unknown <- structure(list(frame = other, type = tv[other]), class = "data.frame",
                            row.names = c(NA_integer_, -length(other)))
  res
}

# The header's field k alone, with its name, type and byte order: read at
# the field's own offset.
tag_field_layout <- function(p, k) {
  order <- if (isTRUE(p$big[k]) && type_fact(p$type[k], "width") > 1L) ".be" else ""
  paste0(field_names(p)[k], ":", field_type_label(p, k), order)
}

# Is the header's default byte order big-endian (a leading `>`)?
layout_big <- function(p) grepl("^[[:space:]]*>", p$spec)

# A body layout under its header's default byte order: a body whose
# layout names no default of its own (no `<`, `>` or `=` prefix) takes the
# header's; its fields' own `.le`/`.be` suffixes win over either.
body_layout <- function(body, big, align, fn, call) {
  bp <- layout_fields(body, align, fn, call)
  if (big && !grepl("^[[:space:]]*[<>=]", bp$spec))
    bp <- layout_fields(paste0(">", bp$spec), bp$align, fn, call)
  bp
}

#' Write framed records
#'
#' The inverse of [dk_frames()]: packs one header per frame from the
#' columns `x` (as [dk_pack()] does), writes each header followed by its
#' payload and pads every frame to a multiple of `multiple` bytes. With
#' `size` naming the header's size field, that field is filled in from the
#' payload's length under the same rule as [dk_frames()] reads it: the
#' value is `length(payload) - add`, plus the header size when `inclusive`.
#' A size that does not fit its field is an error, as in [dk_pack()].
#'
#' Reading frames with [dk_frames()], [dk_unpack()] and [dk_slices()] and
#' writing them back with the same rule gives the same bytes (a pcap
#' capture, the chunks of a WAV file, the members of a tar archive).
#'
#' @inheritParams dk_pack
#' @param x A list or data frame of header columns, one row per frame.
#' @param header The layout of a frame header.
#' @param payload A list of raw vectors, one per frame: what follows each
#'   header (a trailing checksum included).
#' @param size The name of the header field to fill with the size (an
#'   unnamed field goes by `V1`, `V2`, ... after its position), or `NULL`
#'   to write the header columns as they are.
#' @param add,inclusive How the size value relates to the payload's
#'   length, as in [dk_frames()].
#' @param multiple Pad every frame with `pad` bytes to a multiple of this
#'   many bytes (2 for RIFF chunks, 512 for tar).
#' @param pad The padding byte, a whole number from 0 to 255.
#' @param align Natural alignment of header fields (when `header` is a
#'   string).
#' @return A raw vector.
#' @family format functions
#' @export
#' @examples
#' # RIFF-style chunks padded to even lengths, read back.
#' x <- dk_frames_write(list(id = c("fmt ", "note")), "id:s4 len:u32",
#'                      list(as.raw(1:16), charToRaw("odd")), size = "len", multiple = 2)
#' x
#' dk_frames(x, "id:s4 len:u32", "len", multiple = 2)
dk_frames_write <- function(x, header, payload, size = NULL, add = 0, inclusive = FALSE,
                            multiple = 1, pad = 0, na_ok = FALSE,
                            encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                            align = FALSE) {
  fn <- "dk_frames_write()"
  call <- sys.call()
  add <- arg_whole(add, "add", fn, min = -2^53, call = call)
  inclusive <- arg_flag(inclusive, "inclusive", fn, call = call)
  # `multiple` and `pad` are checked by the routine that writes the frames
  if (!is.list(x)) dk_abort("DK_ERR_INVALID", "`x` must be a list or data frame of header columns", call = call)
  if (!is.list(payload) || !all(vapply(payload, is.raw, NA)))
    dk_abort("DK_ERR_INVALID", "`payload` must be a list of raw vectors", call = call)
  p <- layout_fields(header, align, fn, call)
  n <- length(payload)
  if (!is.null(size)) {
    field <- frame_size_field(p, size, call)
    v <- as.double(lengths(payload)) - add + if (inclusive) p$record_size else 0
    if (any(v < 0)) {
      f <- which(v < 0)[1]
      dk_abort(structure("DK_ERR_RANGE", index = f - 1),
               sprintf("frame %s has a %s-byte payload, which gives a negative size with add = %s",
                       f, lengths(payload)[f], fmt_num(add)), call = call)
    }
    x <- as.list(x)
    x[[size]] <- v
  }
  headers <- if (missing(encoding)) dk_pack(x, header, n = n, na_ok = na_ok, align = align)
             else dk_pack(x, header, n = n, na_ok = na_ok, align = align, encoding = encoding)
  dk_check(.Call(dokav_frame_join, headers, p$record_size, payload, multiple, pad), call)
}
