#' Bytes next to their meaning: an annotated dump
#'
#' Lays a record layout over bytes and shows, for each chosen record, every
#' field's bytes marked and a legend of the field's name, byte offset, type
#' and decoded value. Bytes that belong to no field (alignment holes and
#' `xN` padding) are shown as padding. Given the frames found by
#' [dk_frames()], the layout is the frame header: each frame's header fields
#' are marked and its payload shown as one span.
#'
#' In a terminal with colours (and with the cli package installed) each
#' field's bytes are coloured; otherwise a marker line under each line of
#' bytes names the field each byte belongs to: its key at the field's first
#' byte, `--` on the bytes that follow, `..` on padding. The output is
#' bounded: at most `max_lines` lines of bytes, as many legend rows and as
#' many notes are printed, with a note of what was left out. The work is
#' bounded the same way: only the records that those lines and rows reach
#' are laid out and decoded, so asking for a million records with a small
#' `max_lines` costs little more than asking for a few.
#'
#' Values are shown exactly: floats with the fewest digits that read back
#' as the same value, 64- and 128-bit integers as exact decimals from their
#' bytes (whatever R could hold, and whatever `int64` says).
#'
#' A record (or frame) that starts past the end of the data, or is cut short
#' by it, is not an error: the bytes that exist are shown, fields that are
#' cut have no value, and a note says what is missing.
#'
#' @param x A raw vector (a mapped file from [dk_mmap()] too).
#' @param layout A record layout: a layout string or a [dk_layout()] object.
#'   With `frames`, the layout of a frame header.
#' @param records Which records (or frames) to show: numbers from 1.
#' @param offset Byte position of the first record (ignored with `frames`).
#' @param frames A data frame from [dk_frames()] (columns `offset` and
#'   `size`, whole numbers from 0), or `NULL` for records laid end to end.
#' @param width Bytes per line, 1 to 64.
#' @param max_lines The most lines of bytes, legend rows and notes to
#'   print.
#' @param int64 Accepted as in [dk_unpack()]; values are shown exactly
#'   either way.
#' @param encoding,align As in [dk_unpack()].
#' @return An object of class `dk_annotated`: a list with `spans`, a data
#'   frame with one row per marked span of the records shown (`key`,
#'   `record`, `field`, `type`, `offset`, `size`, `kind` -- `"field"`,
#'   `"padding"` or `"payload"` -- and `value`, the decoded value as text),
#'   `x` (the bytes), `width`, `max_lines`, `notes` (at most `max_lines`),
#'   and, over all the records asked for, `n_spans`, `n_lines` (lines of
#'   bytes), `n_notes` and `range` (the lowest and highest record number that
#'   has bytes in the data). It prints in the console and as an
#'   HTML table in R Markdown (through [knitr::knit_print()]).
#' @family inspection functions
#' @export
#' @examples
#' # A pcap record header followed by 4 bytes of payload, twice.
#' hdr <- "ts_sec:u32 ts_usec:u32 incl_len:u32 orig_len:u32"
#' rec <- function(t, body) c(dk_pack(list(t, 500, length(body), 60), hdr), body)
#' x <- c(rec(1700000000, as.raw(1:4)), rec(1700000001, as.raw(5:8)))
#' fr <- dk_frames(x, hdr, "incl_len")
#' dk_annotate(x, hdr, frames = fr, records = 1:2)
#'
#' # A C struct with alignment holes.
#' lay <- dk_layout("flag:u8 id:u32 kind:u16 value:f64", align = TRUE)
#' dk_annotate(dk_pack(list(flag = 1, id = 7, kind = 2, value = 0.5), lay), lay)
dk_annotate <- function(x, layout, records = 1, offset = 0, frames = NULL,
                        width = 16, max_lines = 32,
                        int64 = c("double", "integer64"),
                        encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                        align = FALSE) {
  fn <- "dk_annotate()"
  call <- sys.call()
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x),
                           call = call)
  offset <- arg_whole(offset, "offset", fn, call = call)
  width <- arg_whole(width, "width", fn, min = 1, max = 64, call = call)
  max_lines <- arg_whole(max_lines, "max_lines", fn, min = 1, call = call)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call)
  lay <- annotate_layout(layout, align, fn, call)
  records <- annotate_records(records, fn, call)
  rs <- lay$record_size
  if (is.null(frames)) {
    starts <- offset + (records - 1) * rs
    ends <- starts + rs
  } else {
    annotate_check_frames(frames, fn, call)
    keep <- records <= nrow(frames)
    starts <- ends <- rep(NA_real_, length(records))
    starts[keep] <- frames$offset[records[keep]]
    ends[keep] <- starts[keep] + frames$size[records[keep]]
  }
  view <- annotate_view(length(x), lay, records, starts, ends, width, max_lines)
  k <- view$keep
  spans <- annotate_spans(x, lay, records[k], starts[k], ends[k], view$key_base, encoding)
  notes <- annotate_notes(length(x), records, starts, ends, frames, max_lines)
  structure(list(spans = spans, x = x, width = width, max_lines = max_lines,
                 notes = notes, record_size = rs, frames = !is.null(frames),
                 n_spans = view$n_spans, n_lines = view$n_lines, range = view$range,
                 n_notes = attr(notes, "total")),
            class = "dk_annotated")
}

# The layout as the annotation needs it, from the one resolver (so an
# object edited after dk_layout() is refused here as dk_unpack() refuses
# it): fields in layout order with their names as dk_unpack() names the
# columns (V<k> for unnamed fields), type labels, sizes, offsets and byte
# orders.
annotate_layout <- function(layout, align, fn, call) {
  p <- layout_fields(layout, align, fn, call)
  k <- seq_along(p$name)
  list(ptr = p$ptr, spec = p$spec, name = field_names(p),
       label = vapply(k, function(i) field_type_label(p, i), ""),
       pad = is.na(type_fact(p$type, "column")), size = as.numeric(p$size),
       offset = as.numeric(p$offset), big = p$big, type = p$type,
       count = p$count, record_size = as.numeric(p$record_size))
}

annotate_records <- function(records, fn, call) {
  if (!is.numeric(records) || !length(records) || anyNA(records) ||
      any(records < 1) || any(records != floor(records)) || any(records > 2^52))
    dk_abort("DK_ERR_INVALID",
             "`records` must be whole numbers from 1 (record numbers)",
             call = call)
  as.numeric(records)
}

# A frame table's offsets and sizes place bytes: a negative, fractional or
# missing one would draw bytes from somewhere else in `x`, so the whole
# table is checked, not just the rows asked for.
annotate_check_frames <- function(frames, fn, call) {
  whole <- function(v) is.numeric(v) && !anyNA(v) && all(v >= 0 & v <= 2^53 & v == floor(v))
  if (!is.data.frame(frames) || !all(c("offset", "size") %in% names(frames)))
    dk_abort("DK_ERR_INVALID",
             "`frames` must be a data frame from dk_frames() (columns `offset` and `size`)",
             call = call)
  for (col in c("offset", "size")) if (!whole(frames[[col]]))
    dk_abort("DK_ERR_INVALID",
             sprintf("`frames$%s` must hold whole numbers from 0 (byte positions and sizes, as dk_frames() gives them)", col),
             call = call)
}

# Which of the chosen records the printed dump can reach: the legend
# shows the first `max_lines` spans in the order the records were given,
# the bytes the first `max_lines` lines by position. Only those records
# are laid out and decoded; the totals say how much was left out.
annotate_view <- function(nx, lay, records, starts, ends, width, max_lines) {
  rs <- lay$record_size
  live <- which(!is.na(starts) & starts < nx)
  tmpl <- annotate_record_spans(lay, 1, 0)
  pay <- ends[live] > starts[live] + rs
  per <- nrow(tmpl) + pay
  n_spans <- sum(per)
  # keys run through the marked spans of all the records, in order
  marked <- sum(tmpl$kind != "padding") + pay
  key_base <- c(0, cumsum(marked))[seq_along(live)]
  leg <- live[seq_len(min(length(live), match(TRUE, cumsum(per) >= max_lines,
                                                 nomatch = length(live))))]
  # each record covers one run of lines, from its first byte to its last
  # byte in the data (the header's end when a frame is shorter than it)
  lo <- starts[live] %/% width
  hi <- (pmin(pmax(ends[live], starts[live] + rs), nx) - 1) %/% width
  o <- order(lo, hi)
  lo <- lo[o]
  hi <- hi[o]
  seen <- c(-1, cummax(hi))[seq_along(hi)]
  fresh <- pmax(0, hi - pmax(lo - 1, seen))
  cum <- cumsum(fresh)
  n_lines <- if (length(cum)) cum[length(cum)] else 0
  by_line <- if (n_lines > max_lines) {
    i <- match(TRUE, cum >= max_lines)
    last <- hi[i] - (cum[i] - max_lines)
    live[o][lo <= last]
  } else live
  keep <- sort(unique(c(leg, by_line)))
  list(keep = keep, key_base = key_base[match(keep, live)], n_spans = n_spans,
       n_lines = n_lines, range = if (length(live)) range(records[live]))
}

# One row per span: every field of every chosen record that starts inside
# the data, the padding between fields, and with frames the payload after
# the header.
annotate_spans <- function(x, lay, records, starts, ends, key_base, encoding) {
  rs <- lay$record_size
  live <- which(!is.na(starts) & starts < length(x))
  tmpl <- annotate_record_spans(lay, 1, 0)
  k <- nrow(tmpl)
  spans <- tmpl[rep(seq_len(k), length(live)), , drop = FALSE]
  spans$record <- rep(records[live], each = k)
  spans$offset <- rep(starts[live], each = k) + tmpl$offset
  order_key <- rep(seq_along(live), each = k)
  pay <- live[ends[live] > starts[live] + rs]
  if (length(pay)) {
    spans <- rbind(spans, data.frame(record = records[pay], field = "(payload)", type = "",
                                     offset = starts[pay] + rs,
                                     size = ends[pay] - starts[pay] - rs,
                                     kind = "payload", field_no = NA_integer_,
                                     stringsAsFactors = FALSE))
    order_key <- c(order_key, match(pay, live) + 0.5)
  }
  o <- order(order_key)
  spans <- spans[o, , drop = FALSE]
  spans$value <- annotate_values(x, lay, spans, encoding)
  spans$key <- annotate_keys(spans, floor(order_key[o]), key_base)
  rownames(spans) <- NULL
  spans[c("key", "record", "field", "type", "offset", "size", "kind", "value")]
}

# The fields of one record and the holes between them, at absolute
# offsets; `field_no` is the field's position in the layout (NA: a hole).
annotate_record_spans <- function(lay, record, start) {
  field <- ifelse(lay$pad, "(padding)", lay$name)
  kind <- ifelse(lay$pad, "padding", "field")
  type <- ifelse(lay$pad, "", lay$label)
  ends <- lay$offset + lay$size
  nxt <- c(lay$offset[-1], lay$record_size)
  hole <- which(ends < nxt)
  rows <- data.frame(record = record, field = c(field, rep("(padding)", length(hole))),
                     type = c(type, rep("", length(hole))),
                     offset = start + c(lay$offset, ends[hole]),
                     size = as.numeric(c(lay$size, nxt[hole] - ends[hole])),
                     kind = c(kind, rep("padding", length(hole))),
                     field_no = c(ifelse(lay$pad, NA_integer_, seq_along(lay$name)),
                                  rep(NA_integer_, length(hole))),
                     stringsAsFactors = FALSE)
  rows[order(rows$offset), ]
}

# Decoded values as text, one field of the layout at a time over every
# span of it (so the work is one gather per field, whatever the number of
# records). `full` gives strings, byte fields and arrays whole instead of
# cut to a preview.
annotate_values <- function(x, lay, spans, encoding, full = FALSE) {
  value <- rep("", nrow(spans))
  is_field <- spans$kind == "field"
  fits <- spans$offset + spans$size <= length(x)
  value[is_field & !fits] <- "(cut)"
  todo <- which(is_field & fits)
  for (rows in split(todo, spans$field_no[todo]))
    value[rows] <- field_texts(x, lay, spans$field_no[rows[1]], spans$offset[rows],
                               encoding, full)
  value
}

# The values of field k at byte positions `at`, as text. Integers of 64
# and 128 bits are written from their bytes, exactly, whatever R could
# hold; an i32 of -2^31 (R's NA pattern) is shown as the number it is.
field_texts <- function(x, lay, k, at, encoding, full) {
  type <- lay$type[k]
  column <- type_fact(type, "column")
  size <- lay$size[k]
  if (identical(column, "list")) return(hex_texts(x, at, size, if (full) size else 12))
  if (identical(column, "wide")) {
    w <- type_fact(type, "width")
    b <- matrix(as.integer(x[rep(at, each = size) + seq_len(size)]), nrow = w)
    if (isTRUE(lay$big[k])) b <- b[w:1, , drop = FALSE]
    s <- wide_decimal(b, type_fact(type, "signed"))
    return(element_texts(matrix(s, nrow = length(at), byrow = TRUE), full))
  }
  read <- function(pos) .Call(dokav_field_at, x, lay$ptr, k, as.double(pos), encoding)
  col <- read(at)
  if (is_status(col)) {
    # one unreadable value (a string that is not valid UTF-8, say) must
    # not hide the others: read them one at a time
    return(vapply(at, function(p) {
      v <- read(p)
      if (is_status(v)) "(not readable as an R value)" else field_texts_of(v, type, full)
    }, ""))
  }
  field_texts_of(col, type, full)
}

field_texts_of <- function(col, type, full) {
  n <- NROW(col)
  v <- as.vector(col)
  s <- if (is.double(v)) shortest_doubles(v)
       else if (is.complex(v)) complex_texts(v)
       else if (is.character(v)) string_texts(v, full)
       else {
         s <- as.character(v)
         if (type == "i32") s[is.na(v)] <- "-2147483648"
         s
       }
  element_texts(matrix(s, nrow = n), full)
}

# One text per row: the element itself, or "[1, 2, 3, ...]" for several.
element_texts <- function(m, full) {
  if (ncol(m) == 1) return(m[, 1])
  shown <- if (full) ncol(m) else min(ncol(m), 6)
  s <- do.call(paste, c(lapply(seq_len(shown), function(j) m[, j]), sep = ", "))
  paste0("[", s, if (shown < ncol(m)) ", ..." else "", "]")
}

string_texts <- function(v, full) {
  s <- encodeString(v, quote = "\"")
  if (full) return(s)
  long <- nchar(s, "chars") > 40
  s[long] <- paste0(substr(s[long], 1, 37), "...\"")
  s
}

# The bytes of each span in hexadecimal, the first `shown` of them then
# "..." when there are more.
hex_texts <- function(x, at, size, shown = size) {
  if (!length(at)) return(character())
  m <- min(size, shown)
  h <- sprintf("%02x", as.integer(x[rep(at, each = m) + seq_len(m)]))
  s <- substring(paste(h, collapse = ""), seq(1, by = 2 * m, length.out = length(at)),
                 seq(2 * m, by = 2 * m, length.out = length(at)))
  if (size > m) paste0(s, "...") else s
}

# Exact decimals of integers given as little-endian bytes, one column of
# `b` per value (unsigned, or two's complement when `signed`): long
# multiplication in base-10^7 limbs over all values at once, so every
# partial product stays far below 2^53.
wide_decimal <- function(b, signed) {
  w <- nrow(b)
  neg <- if (signed) b[w, ] >= 128L else logical(ncol(b))
  if (any(neg)) {  # magnitude: invert and add one
    b[, neg] <- 255L - b[, neg]
    carry <- as.integer(neg)
    for (i in seq_len(w)) {
      t <- b[i, ] + carry
      b[i, ] <- t %% 256L
      carry <- t %/% 256L
    }
  }
  nl <- ceiling(w * 8 * log10(2) / 7) + 1
  limbs <- matrix(0, nl, ncol(b))
  for (i in w:1) {
    carry <- as.numeric(b[i, ])
    for (j in seq_len(nl)) {
      t <- limbs[j, ] * 256 + carry
      limbs[j, ] <- t %% 1e7
      carry <- t %/% 1e7
    }
  }
  digits <- do.call(paste0, lapply(nl:1, function(j) sprintf("%07.0f", limbs[j, ])))
  s <- sub("^0+(?=.)", "", digits, perl = TRUE)
  ifelse(neg, paste0("-", s), s)
}

# The shortest decimals that read back as the same doubles, so two values
# that differ in the last bit never print alike.
shortest_doubles <- function(v) .Call(dokav_format_doubles, as.double(v))

complex_texts <- function(z) {
  re <- shortest_doubles(Re(z))
  im <- shortest_doubles(Im(z))
  s <- paste0(re, ifelse(startsWith(im, "-"), "", "+"), im, "i")
  s[is.na(z) & !is.nan(Re(z)) & !is.nan(Im(z))] <- "NA"
  s
}

# Keys A..Z, a..z, then two letters; padding is "..". `rec` numbers each
# span's record, and `base` gives per record how many marked spans come
# before it among all those asked for, so a record's keys do not depend on
# which others are shown.
key_pool <- function() c(LETTERS, letters, outer(LETTERS, LETTERS, paste0))
annotate_keys <- function(spans, rec, base) {
  pool <- key_pool()
  key <- rep("..", nrow(spans))
  marked <- spans$kind != "padding"
  prior <- cumsum(marked) - marked
  rec_start <- c(TRUE, rec[-1] != rec[-length(rec)])[seq_along(rec)]
  # marked spans before each span within its record
  before <- prior - prior[rec_start][cumsum(rec_start)]
  key[marked] <- pool[(base[rec] + before)[marked] %% length(pool) + 1]
  key
}

# A marked span's turn in the palettes, from its key.
key_turn <- function(key) match(key, key_pool())

# What is missing, one note per record that is absent, past the end or
# cut; at most `max_lines` are kept, with the total as an attribute.
annotate_notes <- function(nx, records, starts, ends, frames, max_lines) {
  what <- if (is.null(frames)) "record" else "frame"
  absent <- is.na(starts)
  past <- !absent & starts >= nx
  cut <- !absent & !past & ends > nx
  bad <- which(absent | past | cut)
  total <- length(bad)
  bad <- bad[seq_len(min(total, max_lines))]
  notes <- ifelse(absent[bad],
    sprintf("%s %s does not exist: the walk found %s frames", what,
            fmt_whole(records[bad]), fmt_whole(if (is.null(frames)) 0 else nrow(frames))),
    ifelse(past[bad],
      sprintf("%s %s starts at byte %s, past the end of the data (%s bytes)", what,
              fmt_whole(records[bad]), fmt_whole(starts[bad]), fmt_whole(nx)),
      sprintf("%s %s is cut: %s of its %s bytes are in the data", what,
              fmt_whole(records[bad]), fmt_whole(nx - starts[bad]),
              fmt_whole(ends[bad] - starts[bad]))))
  structure(as.character(notes), total = total)
}

fmt_whole <- function(v) format(v, scientific = FALSE, big.mark = "", trim = TRUE)

# The lines of bytes to show: each covers `width` bytes from a multiple of
# `width`; lines holding no marked byte are skipped. Only the first
# `max_lines` are laid out, so a long request costs no more than it shows.
# `owner` gives, per byte of each line, the span it belongs to (NA: none).
annotate_grid <- function(a) {
  sp <- a$spans
  nx <- length(a$x)
  w <- a$width
  first <- sp$offset
  last <- pmin(sp$offset + sp$size, nx) - 1
  ok <- which(last >= first)
  ord <- ok[order(first[ok])]
  # the spans' runs of lines, merged, then the first max_lines of them
  lo <- first[ord] %/% w
  hi <- last[ord] %/% w
  seen <- c(-1, cummax(hi))[seq_along(hi)]
  from <- pmax(lo, seen + 1)
  len <- pmax(0, hi - from + 1)
  take <- pmin(len, pmax(0, a$max_lines - c(0, cumsum(len))[seq_along(len)]))
  line_no <- rep(from, take) + sequence(take) - 1
  pos <- as.vector(outer(0:(w - 1), line_no * w, `+`))
  cand <- findInterval(pos, first[ord])
  owner <- rep(NA_integer_, length(pos))
  hit <- cand > 0
  hit[hit] <- pos[hit] <= last[ord][cand[hit]]
  owner[hit] <- ord[cand[hit]]
  list(line_no = line_no, owner = matrix(owner, nrow = w),
       hidden = max(0, a$n_lines - length(line_no)))
}

annotate_lines <- function(a, colour) {
  sp <- a$spans
  if (!nrow(sp)) return(character())
  nx <- length(a$x)
  w <- a$width
  g <- annotate_grid(a)
  addr_width <- max(8L, nchar(sprintf("%x", max(0, nx - 1))))
  out <- paste0(strrep(" ", addr_width + 2),
                paste(sprintf("%02x", (0:(w - 1)) %% 256), collapse = " "))
  styles <- if (colour) span_styles(sp)
  prev <- NA
  for (li in seq_along(g$line_no)) {
    ln <- g$line_no[li]
    if (!is.na(prev) && ln > prev + 1) out <- c(out, "...")
    prev <- ln
    idx <- ln * w + 0:(w - 1)
    own <- g$owner[, li]
    hex <- ifelse(idx < nx & !is.na(own),
                  sprintf("%02x", as.integer(a$x[pmin(idx, nx - 1) + 1])), "  ")
    addr <- sprintf(paste0("%0", addr_width, "x  "), ln * w)
    if (colour) {
      for (j in which(!is.na(own))) hex[j] <- styles[[own[j]]](hex[j])
      out <- c(out, sub(" +$", "", paste0(addr, paste(hex, collapse = " "))))
    } else {
      mark <- ifelse(is.na(own), "  ",
                ifelse(sp$kind[own] == "padding", "..",
                  ifelse(idx == sp$offset[own], formatC(sp$key[own], width = -2), "--")))
      out <- c(out, sub(" +$", "", paste0(addr, paste(hex, collapse = " "))),
               sub(" +$", "", paste0(strrep(" ", addr_width + 2), paste(mark, collapse = " "))))
    }
  }
  if (g$hidden > 0)
    out <- c(out, sprintf("... %s more lines of bytes (raise `max_lines` to see them)",
                          fmt_whole(g$hidden)))
  out
}

# The colour of each span: padding grey, marked spans in turn through the
# palette.
span_styles <- function(sp) {
  pal <- list(cli::bg_cyan, cli::bg_yellow, cli::bg_green, cli::bg_magenta,
              cli::bg_blue, cli::bg_red)
  turn <- key_turn(sp$key)
  lapply(seq_len(nrow(sp)), function(i) {
    if (sp$kind[i] == "padding") return(cli::col_grey)
    f <- pal[[(turn[i] - 1) %% length(pal) + 1]]
    function(s) f(cli::col_black(s))
  })
}

annotate_colour <- function() {
  requireNamespace("cli", quietly = TRUE) && cli::num_ansi_colors() > 1
}

#' @export
format.dk_annotated <- function(x, colour = annotate_colour(), ...) {
  sp <- x$spans
  what <- if (x$frames) "frame" else "record"
  r <- unique(x$range)
  head <- sprintf("<dk_annotated: %s %s, %s-byte %s>", what,
                  if (length(r)) paste(fmt_whole(r), collapse = "-") else "(none)",
                  fmt_whole(x$record_size), if (x$frames) "header" else "record")
  lines <- annotate_lines(x, colour)
  legend <- sp
  more <- x$n_spans - x$max_lines
  if (more > 0) legend <- legend[seq_len(x$max_lines), ]
  tab <- if (nrow(legend)) {
    key <- legend$key
    if (colour) {
      styles <- span_styles(legend)
      key <- vapply(seq_len(nrow(legend)), function(i) styles[[i]](key[i]), "")
    }
    cells <- cbind(key = key, record = fmt_whole(legend$record), field = legend$field,
                   offset = fmt_whole(legend$offset), type = legend$type,
                   size = fmt_whole(legend$size), value = legend$value)
    w <- pmax(nchar(colnames(cells)), apply(cells, 2, function(s) max(nchar(cli_strip(s)))))
    pad <- function(s, n) paste0(s, strrep(" ", pmax(0, n - nchar(cli_strip(s)))))
    c(sub(" +$", "", paste(mapply(pad, colnames(cells), w), collapse = " ")),
      apply(cells, 1, function(r) sub(" +$", "", paste(mapply(pad, r, w), collapse = " "))))
  }
  c(head, lines, if (length(tab)) c("", tab),
    if (more > 0) sprintf("... %s more spans (raise `max_lines` to see them)", fmt_whole(more)),
    if (length(x$notes)) paste("note:", x$notes),
    annotate_more_notes(x))
}

annotate_more_notes <- function(x) {
  more <- x$n_notes - length(x$notes)
  if (more > 0) sprintf("... %s more notes (raise `max_lines` to see them)", fmt_whole(more))
}

cli_strip <- function(s) gsub("\033\\[[0-9;]*m", "", s)

#' @export
print.dk_annotated <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# An HTML table of the bytes, each byte coloured by its span and titled
# with the field and value, then the legend; for R Markdown, pkgdown and
# the viewer. Registered on knitr's generic when knitr is loaded.
annotate_html <- function(x) {
  sp <- x$spans
  nx <- length(x$x)
  esc <- function(s) {
    s <- gsub("&", "&amp;", s, fixed = TRUE)
    s <- gsub("<", "&lt;", s, fixed = TRUE)
    s <- gsub(">", "&gt;", s, fixed = TRUE)
    gsub("\"", "&quot;", s, fixed = TRUE)
  }
  pal <- c("#b3e5fc", "#fff59d", "#c8e6c9", "#f8bbd0", "#d1c4e9", "#ffccbc")
  colour <- ifelse(sp$kind == "padding", "#e0e0e0",
                   pal[(key_turn(sp$key) - 1) %% length(pal) + 1])
  w <- x$width
  g <- if (nrow(sp)) annotate_grid(x) else list(line_no = numeric(), hidden = 0)
  td <- "padding:1px 4px"
  body <- vapply(seq_along(g$line_no), function(li) {
    idx <- g$line_no[li] * w + 0:(w - 1)
    own <- g$owner[, li]
    cells <- ifelse(is.na(own) | idx >= nx, "<td></td>", sprintf(
      "<td class=\"dk-byte dk-%s\" data-offset=\"%s\" data-key=\"%s\" style=\"%s;background:%s\" title=\"%s\">%02x</td>",
      sp$kind[own], fmt_whole(idx), esc(sp$key[own]), td, colour[own],
      esc(sprintf("%s %s = %s", sp$field[own], sp$type[own], sp$value[own])),
      as.integer(x$x[pmin(idx, nx - 1) + 1])))
    sprintf("<tr><th style=\"%s;color:#666\">%s</th>%s</tr>", td,
            sprintf("%08x", g$line_no[li] * w), paste(cells, collapse = ""))
  }, "")
  leg <- sp[seq_len(min(nrow(sp), x$max_lines)), ]
  leg_rows <- sprintf(
    "<tr><td style=\"%s;background:%s\">%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>",
    td, colour[seq_len(nrow(leg))], esc(leg$key), fmt_whole(leg$record), esc(leg$field),
    fmt_whole(leg$offset), esc(leg$type), fmt_whole(leg$size), esc(leg$value))
  notes <- c(if (g$hidden > 0) sprintf("%s more lines of bytes not shown", fmt_whole(g$hidden)),
             if (x$n_spans > x$max_lines) sprintf("%s more spans not shown",
                                                  fmt_whole(x$n_spans - x$max_lines)),
             x$notes, annotate_more_notes(x))
  paste0(
    "<div class=\"dk-annotated\">",
    "<table class=\"dk-bytes\" style=\"font-family:monospace;border-collapse:separate;border-spacing:2px\">",
    paste(body, collapse = ""), "</table>",
    "<table class=\"dk-legend\" style=\"font-family:monospace;margin-top:0.5em\">",
    "<tr><th>key</th><th>record</th><th>field</th><th>offset</th><th>type</th><th>size</th><th>value</th></tr>",
    paste(leg_rows, collapse = ""), "</table>",
    if (length(notes)) paste0("<p>note: ", esc(notes), "</p>", collapse = ""),
    "</div>")
}

#' @exportS3Method knitr::knit_print
knit_print.dk_annotated <- function(x, ...) {
  knitr::asis_output(annotate_html(x))
}

#' Field-level differences between two sets of records
#'
#' Compares two byte vectors (or files) under one layout and lists, for
#' every record whose bytes differ, the fields that changed with their old
#' and new values decoded. Bytes that differ in padding are listed as
#' `(padding)` with their bytes in hexadecimal. Whole records present in one
#' input only are listed once each with `field = "(record)"`. The byte
#' comparison is [dk_diff()]'s, so "which fields changed between these two
#' captures" is one call.
#'
#' Old and new values are shown as [dk_annotate()] shows them (exact
#' digits for floats, exact decimals for 64- and 128-bit integers), and a
#' change always shows: where the previews agree the whole values are
#' given, and where the values themselves agree (bytes after a string's
#' terminating zero, a NaN's payload, a `bool` of 2) their bytes follow in
#' hexadecimal, as `NaN (bytes 010000000000f87f)`.
#'
#' @param a,b Raw vectors (mapped files from [dk_mmap()] too), or paths of
#'   files, which are read whole into memory (a file shortened by another
#'   process while it is read gives a `dokav_error_eof` with reason
#'   `"shrank"`).
#' @param layout A record layout: a layout string or a [dk_layout()] object.
#' @param offset Byte position of the first record in both inputs.
#' @param max The most differing bytes to examine, or `NULL` for all.
#' @param int64 Accepted as in [dk_unpack()]; values are shown exactly
#'   either way.
#' @param encoding,align As in [dk_unpack()].
#' @return A data frame with one row per changed field of each record:
#'   `record` (from 1), `field`, `offset` (the field's byte position), `type`,
#'   and `old` and `new`, the values in `a` and `b` as text.
#' @family inspection functions
#' @export
#' @examples
#' lay <- "id:u32 price:f64 side:u8 x3"
#' old <- dk_pack(list(id = 1:3, price = c(10, 11, 12), side = c(0, 1, 0)), lay)
#' new <- dk_pack(list(id = 1:3, price = c(10, 11.5, 12), side = c(0, 1, 1)), lay)
#' dk_diff_fields(old, new, lay)
dk_diff_fields <- function(a, b, layout, offset = 0, max = NULL,
                           int64 = c("double", "integer64"),
                           encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                           align = FALSE) {
  fn <- "dk_diff_fields()"
  call <- sys.call()
  a <- diff_input(a, "a", fn, call)
  b <- diff_input(b, "b", fn, call)
  offset <- arg_whole(offset, "offset", fn, call = call)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call)
  lay <- annotate_layout(layout, align, fn, call)
  size <- lay$record_size
  count <- function(v) max(0, floor((length(v) - offset) / size))
  na <- count(a)
  nb <- count(b)
  common <- min(na, nb)
  pos <- if (common > 0) dk_diff(a, b, max = max)$offset else numeric()
  pos <- pos[pos >= offset & pos < offset + common * size]
  # dk_diff() gives positions in order, so (record, span) pairs come
  # sorted and each pair's first byte starts a row
  tmpl <- annotate_record_spans(lay, 1, 0)
  rec <- (pos - offset) %/% size + 1
  span <- findInterval((pos - offset) %% size, tmpl$offset)
  pair <- (rec - 1) * nrow(tmpl) + span
  first <- c(TRUE, pair[-1] != pair[-length(pair)])[seq_along(pair)]
  rec <- rec[first]
  sp <- lapply(tmpl, `[`, span[first])
  at <- data.frame(record = rec, field = sp$field, type = sp$type,
                   offset = offset + (rec - 1) * size + sp$offset, size = sp$size,
                   kind = sp$kind, field_no = sp$field_no, stringsAsFactors = FALSE)
  old <- annotate_values(a, lay, at, encoding)
  new <- annotate_values(b, lay, at, encoding)
  pad <- which(at$kind == "padding")
  for (sz in unique(at$size[pad])) {
    i <- pad[at$size[pad] == sz]
    old[i] <- hex_texts(a, at$offset[i], sz)
    new[i] <- hex_texts(b, at$offset[i], sz)
  }
  # a preview can hide the change (past a string's 40th character, an
  # array's 6th element), and so can the value itself (bytes after an sN
  # field's terminator, a NaN's payload): whole values, then the bytes
  tie <- which(old == new)
  if (length(tie)) {
    old[tie] <- annotate_values(a, lay, at[tie, , drop = FALSE], encoding, full = TRUE)
    new[tie] <- annotate_values(b, lay, at[tie, , drop = FALSE], encoding, full = TRUE)
    tie <- tie[old[tie] == new[tie]]
    for (sz in unique(at$size[tie])) {
      i <- tie[at$size[tie] == sz]
      old[i] <- paste0(old[i], " (bytes ", hex_texts(a, at$offset[i], sz), ")")
      new[i] <- paste0(new[i], " (bytes ", hex_texts(b, at$offset[i], sz), ")")
    }
  }
  out <- data.frame(record = at$record, field = at$field, offset = at$offset,
                    type = at$type, old = old, new = new, stringsAsFactors = FALSE)
  if (na != nb) {
    extra <- as.numeric(seq(common + 1, max(na, nb)))
    out <- rbind(out, data.frame(
      record = extra, field = "(record)", offset = offset + (extra - 1) * size,
      type = "", old = if (na > nb) "(present)" else "(absent)",
      new = if (nb > na) "(present)" else "(absent)", stringsAsFactors = FALSE))
  }
  rownames(out) <- NULL
  out
}

diff_input <- function(v, what, fn, call) {
  if (is.raw(v)) return(v)
  if (is.character(v) && length(v) == 1L && !is.na(v)) return(path_bytes(v, fn, call))
  dk_abort("DK_ERR_INVALID",
           sprintf("`%s` must be a raw vector or the path of a file", what),
           call = call)
}
