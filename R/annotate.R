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
#' bounded: at most `max_lines` lines of bytes and as many legend rows are
#' printed, with a note of what was left out.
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
#'   `size`), or `NULL` for records laid end to end.
#' @param width Bytes per line, 1 to 64.
#' @param max_lines The most lines of bytes, and legend rows, to print.
#' @param int64,encoding,align As in [dk_unpack()].
#' @return An object of class `dk_annotated`: a list with `spans`, a data
#'   frame with one row per marked span (`key`, `record`, `field`, `type`,
#'   `offset`, `size`, `kind` -- `"field"`, `"padding"` or `"payload"` --
#'   and `value`, the decoded value as text), `x` (the bytes), `width`,
#'   `max_lines` and `notes`. It prints in the console and as an HTML table
#'   in R Markdown (through [knitr::knit_print()]).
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
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", "dk_annotate(): `x` must be a raw vector",
                           call = call)
  offset <- arg_whole(offset, "offset", fn, call = call)
  width <- arg_whole(width, "width", fn, min = 1, max = 64, call = call)
  max_lines <- arg_whole(max_lines, "max_lines", fn, min = 1, call = call)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call)
  lay <- annotate_layout(layout, align, fn, call)
  records <- annotate_records(records, fn, call)
  if (is.null(frames)) {
    starts <- offset + (records - 1) * lay$record_size
    ends <- starts + lay$record_size
  } else {
    if (!is.data.frame(frames) || !all(c("offset", "size") %in% names(frames)))
      dk_abort("DK_ERR_INVALID",
               "dk_annotate(): `frames` must be a data frame from dk_frames() (columns `offset` and `size`)",
               call = call)
    keep <- records <= nrow(frames)
    starts <- ends <- rep(NA_real_, length(records))
    starts[keep] <- frames$offset[records[keep]]
    ends[keep] <- starts[keep] + frames$size[records[keep]]
  }
  spans <- annotate_spans(x, lay, records, starts, ends, int64, encoding)
  notes <- annotate_notes(x, lay, records, starts, ends, frames)
  structure(list(spans = spans, x = x, width = width, max_lines = max_lines,
                 notes = notes, record_size = lay$record_size,
                 frames = !is.null(frames)),
            class = "dk_annotated")
}

# The layout as the annotation needs it: fields in layout order with their
# names as dk_unpack() names the columns (V<k> for unnamed fields), type
# labels, sizes, offsets and byte orders.
annotate_layout <- function(layout, align, fn, call) {
  if (!inherits(layout, "dk_layout")) {
    if (!is.character(layout) || length(layout) != 1L || is.na(layout))
      dk_abort("DK_ERR_INVALID",
               sprintf("%s: `layout` must be a layout string or a dk_layout object", fn),
               call = call)
    layout <- dk_layout(layout, align = arg_flag(align, "align", fn, call))
  }
  f <- layout$fields
  k <- seq_len(nrow(f))
  name <- ifelse(is.na(f$name), paste0("V", k), f$name)
  label <- vapply(k, function(i) field_type_label(f, i), "")
  pad <- is.na(type_fact(f$type, "column"))
  list(layout = layout, name = name, label = label, pad = pad, size = f$size,
       offset = f$offset, big = f$big, type = f$type,
       record_size = layout$record_size)
}

annotate_records <- function(records, fn, call) {
  if (!is.numeric(records) || !length(records) || anyNA(records) ||
      any(records < 1) || any(records != floor(records)) || any(records > 2^52))
    dk_abort("DK_ERR_INVALID",
             sprintf("%s: `records` must be whole numbers from 1 (record numbers)", fn),
             call = call)
  as.numeric(records)
}

# One row per span: every field of every chosen record that starts inside
# the data, the padding between fields, and with frames the payload and the
# padding up to the next frame.
annotate_spans <- function(x, lay, records, starts, ends, int64, encoding) {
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
                                     kind = "payload", stringsAsFactors = FALSE))
    order_key <- c(order_key, match(pay, live) + 0.5)
  }
  spans <- spans[order(order_key), , drop = FALSE]
  spans$value <- annotate_values(x, lay, spans, int64, encoding)
  spans$key <- annotate_keys(spans)
  rownames(spans) <- NULL
  spans[c("key", "record", "field", "type", "offset", "size", "kind", "value")]
}

# The fields of one record and the holes between them, at absolute offsets.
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
                     stringsAsFactors = FALSE)
  rows[order(rows$offset), ]
}

# Decoded values as text: one gather over the whole records that fit, and
# field by field where a record is cut or a value cannot be read as an R
# value (a u64 above 2^53, say), so one bad field never hides the others.
annotate_values <- function(x, lay, spans, int64, encoding) {
  value <- rep("", nrow(spans))
  is_field <- spans$kind == "field"
  if (!any(is_field)) return(value)
  nx <- length(x)
  fits <- spans$offset + spans$size <= nx
  value[is_field & !fits] <- "(cut)"
  rec_start <- spans$offset - lay$offset[match(spans$field, lay$name)]
  whole <- unique(rec_start[is_field & rec_start + lay$record_size <= nx])
  cols <- if (length(whole))
    tryCatch(dk_unpack(x, lay$layout, n = length(whole), offset = whole,
                       int64 = int64, encoding = encoding),
             error = function(e) NULL)
  for (i in which(is_field & fits)) {
    k <- match(spans$field[i], lay$name)
    j <- match(rec_start[i], whole)
    v <- if (!is.null(cols) && !is.na(j)) column_element(cols[[lay$name[k]]], j)
         else field_value(x, lay, k, spans$offset[i], int64, encoding)
    value[i] <- format_value(v)
  }
  value
}

# Element j of an unpacked column: a row of a matrix column, an element of
# a list or vector column.
column_element <- function(col, j) {
  if (is.matrix(col)) col[j, ] else if (is.list(col)) col[[j]] else col[j]
}

# One field decoded on its own. A 64-bit integer that R cannot hold as a
# value (above 2^53 as a double, at or above 2^63 for integer64) is shown
# exactly, in decimal, from its bytes; anything else R cannot read is shown
# by why.
field_value <- function(x, lay, k, at, int64, encoding) {
  spec <- paste0(if (isTRUE(lay$big[k])) ">" else "<", "v:", lay$label[k])
  tryCatch(column_element(dk_unpack(x, spec, n = 1, offset = at, int64 = int64,
                                    encoding = encoding)$v, 1),
           error = function(e) {
             if (type_fact(lay$type[k], "column") %in% "wide" &&
                 type_fact(lay$type[k], "bits") == 64L) {
               n <- lay$size[k] / 8
               return(structure(vapply(seq_len(n) - 1, function(j) {
                 b <- x[at + 8 * j + 1:8]
                 if (isTRUE(lay$big[k])) b <- rev(b)
                 int64_decimal(b, type_fact(lay$type[k], "signed"))
               }, ""), class = "dk_decimal"))
             }
             structure(conditionMessage(e), class = "dk_unreadable")
           })
}

# The exact decimal of 8 little-endian bytes as an unsigned or two's
# complement integer, by long multiplication in base 10^7 limbs, so every
# partial product stays far below 2^53.
int64_decimal <- function(b, signed) {
  v <- as.integer(b)
  neg <- signed && v[8] >= 128
  if (neg) {  # two's complement: invert and add one
    v <- 255L - v
    carry <- 1L
    for (i in 1:8) {
      v[i] <- v[i] + carry
      carry <- v[i] %/% 256L
      v[i] <- v[i] %% 256L
    }
  }
  limbs <- 0
  for (i in 8:1) {  # limbs <- limbs * 256 + v[i]
    limbs <- limbs * 256
    limbs[1] <- limbs[1] + v[i]
    carry <- 0
    for (j in seq_along(limbs)) {
      t <- limbs[j] + carry
      limbs[j] <- t %% 1e7
      carry <- t %/% 1e7
    }
    if (carry > 0) limbs <- c(limbs, carry)
  }
  s <- sprintf("%.0f", limbs[length(limbs)])
  if (length(limbs) > 1)
    s <- paste0(s, paste(sprintf("%07.0f", rev(limbs[-length(limbs)])), collapse = ""))
  if (neg) paste0("-", s) else s
}

format_value <- function(v) {
  if (inherits(v, "dk_unreadable")) return("(not readable as an R value)")
  if (inherits(v, "dk_decimal")) return(format_elements(unclass(v)))
  if (is.raw(v)) {
    s <- paste(as.character(v[seq_len(min(length(v), 12))]), collapse = "")
    return(if (length(v) > 12) paste0(s, "...") else s)
  }
  if (is.character(v)) {
    s <- encodeString(v, quote = "\"")
    return(if (nchar(s, "chars") > 40) paste0(substr(s, 1, 37), "...\"") else s)
  }
  format_elements(if (inherits(v, "integer64")) as.character(v)
                  else if (is.double(v)) vapply(v, shortest_double, "")
                  else format(v, trim = TRUE))
}

# One element as it is, several as "[1, 2, 3, ...]".
format_elements <- function(s) {
  if (length(s) <= 1) return(s)
  paste0("[", paste(s[seq_len(min(length(s), 6))], collapse = ", "),
         if (length(s) > 6) ", ..." else "", "]")
}

# The shortest decimal that reads back as the same double, so two values
# that differ in the last bit never print alike.
shortest_double <- function(d) {
  if (is.finite(d) && d == trunc(d) && abs(d) < 1e15) return(sprintf("%.0f", d))
  for (digits in c(15, 16, 17)) {
    s <- format(d, digits = digits, trim = TRUE)
    if (is.na(d) || identical(as.numeric(s), d)) return(s)
  }
  s
}

# Keys A..Z, a..z, then two letters; padding is "..".
annotate_keys <- function(spans) {
  pool <- c(LETTERS, letters, outer(LETTERS, LETTERS, paste0))
  key <- rep("..", nrow(spans))
  marked <- spans$kind != "padding"
  key[marked] <- pool[(seq_len(sum(marked)) - 1) %% length(pool) + 1]
  key
}

annotate_notes <- function(x, lay, records, starts, ends, frames) {
  nx <- length(x)
  what <- if (is.null(frames)) "record" else "frame"
  notes <- character()
  for (r in seq_along(records)) {
    if (is.na(starts[r])) {
      notes <- c(notes, sprintf("%s %s does not exist: the walk found %s frames",
                                what, fmt_whole(records[r]), fmt_whole(nrow(frames))))
    } else if (starts[r] >= nx) {
      notes <- c(notes, sprintf("%s %s starts at byte %s, past the end of the data (%s bytes)",
                                what, fmt_whole(records[r]), fmt_whole(starts[r]),
                                fmt_whole(nx)))
    } else if (ends[r] > nx) {
      notes <- c(notes, sprintf("%s %s is cut: %s of its %s bytes are in the data",
                                what, fmt_whole(records[r]), fmt_whole(nx - starts[r]),
                                fmt_whole(ends[r] - starts[r])))
    }
  }
  notes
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
  line_no <- numeric()
  for (i in ok[order(first[ok])]) {
    line_no <- union(line_no, seq(first[i] %/% w, last[i] %/% w))
    if (length(line_no) > a$max_lines) break
  }
  line_no <- sort(line_no)
  more <- length(line_no) > a$max_lines
  total <- if (more) length(unique(unlist(lapply(ok, function(i)
    seq(first[i] %/% w, last[i] %/% w))))) else length(line_no)
  line_no <- line_no[seq_len(min(length(line_no), a$max_lines))]
  pos <- as.vector(outer(0:(w - 1), line_no * w, `+`))
  ord <- ok[order(first[ok])]
  cand <- findInterval(pos, first[ord])
  owner <- rep(NA_integer_, length(pos))
  hit <- cand > 0
  hit[hit] <- pos[hit] <= last[ord][cand[hit]]
  owner[hit] <- ord[cand[hit]]
  list(line_no = line_no, owner = matrix(owner, nrow = w), hidden = total - length(line_no))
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
      for (j in which(!is.na(own))) hex[j] <- span_style(sp, own[j])(hex[j])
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

span_style <- function(sp, i) {
  if (sp$kind[i] == "padding") return(cli::col_grey)
  pal <- list(cli::bg_cyan, cli::bg_yellow, cli::bg_green, cli::bg_magenta,
              cli::bg_blue, cli::bg_red)
  marked <- cumsum(sp$kind != "padding")
  f <- pal[[(marked[i] - 1) %% length(pal) + 1]]
  function(s) f(cli::col_black(s))
}

annotate_colour <- function() {
  requireNamespace("cli", quietly = TRUE) && cli::num_ansi_colors() > 1
}

#' @export
format.dk_annotated <- function(x, colour = annotate_colour(), ...) {
  sp <- x$spans
  what <- if (x$frames) "frame" else "record"
  recs <- unique(sp$record)
  head <- sprintf("<dk_annotated: %s %s, %s-byte %s>", what,
                  if (length(recs)) paste(fmt_whole(range(recs)), collapse = "-") else "(none)",
                  fmt_whole(x$record_size), if (x$frames) "header" else "record")
  if (length(recs) == 1) head <- sub("-[0-9]+,", ",", head)
  lines <- annotate_lines(x, colour)
  legend <- sp
  more <- nrow(legend) - x$max_lines
  if (more > 0) legend <- legend[seq_len(x$max_lines), ]
  tab <- if (nrow(legend)) {
    key <- legend$key
    if (colour) key <- vapply(seq_len(nrow(legend)), function(i) span_style(sp, i)(key[i]), "")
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
    if (length(x$notes)) paste("note:", x$notes))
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
  marked <- cumsum(sp$kind != "padding")
  colour <- ifelse(sp$kind == "padding", "#e0e0e0", pal[(marked - 1) %% length(pal) + 1])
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
             if (nrow(sp) > x$max_lines) sprintf("%s more spans not shown",
                                                 fmt_whole(nrow(sp) - x$max_lines)),
             x$notes)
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
#' @param a,b Raw vectors (mapped files from [dk_mmap()] too), or paths of
#'   files, which are mapped.
#' @param layout A record layout: a layout string or a [dk_layout()] object.
#' @param offset Byte position of the first record in both inputs.
#' @param max The most differing bytes to examine, or `NULL` for all.
#' @param int64,encoding,align As in [dk_unpack()].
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
  d <- if (common > 0) dk_diff(a[seq_len(offset + common * size)],
                               b[seq_len(offset + common * size)], max = max)
       else data.frame(offset = numeric())
  d <- d[d$offset >= offset, , drop = FALSE]
  rel <- (d$offset - offset) %% size
  rec <- (d$offset - offset) %/% size + 1
  # the span (field or hole) each differing byte falls in
  spans <- annotate_record_spans(lay, 1, 0)
  span <- findInterval(rel, spans$offset)
  key <- unique(data.frame(record = rec, span = span))
  key <- key[order(key$record, key$span), , drop = FALSE]
  sp <- spans[key$span, , drop = FALSE]
  starts <- offset + (key$record - 1) * size
  old <- new <- rep("", nrow(key))
  if (nrow(key)) {
    at <- data.frame(record = key$record, field = sp$field, type = sp$type,
                     offset = starts + sp$offset, size = sp$size, kind = sp$kind,
                     stringsAsFactors = FALSE)
    old <- annotate_values(a, lay, at, int64, encoding)
    new <- annotate_values(b, lay, at, int64, encoding)
    pad <- sp$kind == "padding"
    hex <- function(v, i) paste(as.character(v[at$offset[i] + seq_len(at$size[i])]), collapse = "")
    old[pad] <- vapply(which(pad), function(i) hex(a, i), "")
    new[pad] <- vapply(which(pad), function(i) hex(b, i), "")
  }
  out <- data.frame(record = key$record, field = sp$field,
                    offset = starts + sp$offset, type = sp$type,
                    old = old, new = new, stringsAsFactors = FALSE)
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
  if (is.character(v) && length(v) == 1L && !is.na(v)) return(dk_mmap(v))
  dk_abort("DK_ERR_INVALID",
           sprintf("%s: `%s` must be a raw vector or the path of a file", fn, what),
           call = call)
}
