#' A picture of a record layout
#'
#' Draws a record as a byte map, `width` bytes to a row: each field a box
#' as long as its bytes (a field that crosses a row end continues on the
#' next row), labelled with its name and type; padding (`xN` fields and the
#' holes that alignment leaves) shaded; a thin line at every byte and a
#' heavier one at every multiple of the record's largest alignment, so the
#' alignment of each field can be seen. Base graphics only.
#'
#' @param x A [dk_layout()] object.
#' @param width Bytes per row; by default 8, or the record size when it is
#'   smaller.
#' @param main A title; by default the layout string.
#' @param ... Unused.
#' @return Invisibly, a data frame of the rectangles drawn, one row per box
#'   piece: `field` (the field's position in the layout, `NA` for a hole),
#'   `name`, `type`, `kind` (`"field"` or `"padding"`), `offset` and `size`
#'   (the bytes this piece covers), `rows` (the rows of bytes it stands
#'   for), and the box's corners `xleft`, `ybottom`, `xright`, `ytop` in
#'   byte units (x from the row's first byte, y counting rows down from 0).
#'   A record of more than 64 rows is drawn with each run of whole rows of
#'   one field or hole folded into one row, labelled with its size, so a
#'   picture of any record takes a few boxes per field; below such a run,
#'   `ytop` counts drawn rows, not rows of bytes.
#' @family inspection functions
#' @export
#' @examples
#' lay <- dk_layout("flag:u8 id:u32 kind:u16 value:f64 name:s6", align = TRUE)
#' boxes <- plot(lay)
#' boxes[boxes$kind == "padding", c("offset", "size")]
plot.dk_layout <- function(x, width = NULL, main = NULL, ...) {
  fn <- "plot.dk_layout()"
  call <- sys.call()
  lay <- annotate_layout(x, FALSE, fn, call)
  rs <- lay$record_size
  width <- arg_whole(width, "width", fn, min = 1, max = 4096,
                     null = min(8, max(1, rs)), call = call)
  pieces <- layout_pieces(annotate_record_spans(lay, 1, 0), width, ceiling(rs / width) > 64)
  rows <- max(1, pieces$ybottom)
  graphics::plot.new()
  old <- graphics::par(mar = c(1, 1, 3, 1))
  on.exit(graphics::par(old))
  graphics::plot.window(xlim = c(0, width), ylim = c(rows, 0), xaxs = "i", yaxs = "i")
  graphics::title(main = if (is.null(main)) lay$spec else main, cex.main = 0.9)
  fld <- pieces$kind == "field"
  fill <- grDevices::hcl.colors(max(1, length(lay$name)), "Set 3")
  if (any(fld))
    graphics::rect(pieces$xleft[fld], pieces$ybottom[fld], pieces$xright[fld],
                   pieces$ytop[fld], col = fill[pieces$field[fld]], border = "grey20")
  if (any(!fld))
    graphics::rect(pieces$xleft[!fld], pieces$ybottom[!fld], pieces$xright[!fld],
                   pieces$ytop[!fld], col = "grey85", density = 12, angle = 45,
                   border = "grey50")
  # byte lines, heavier at 2-, 4- and 8-byte boundaries, where aligned
  # fields start
  b <- seq_len(width - 1)
  unit <- ifelse(b %% 8 == 0, 1, ifelse(b %% 4 == 0, 2, ifelse(b %% 2 == 0, 3, 4)))
  if (length(b))
    graphics::segments(b, 0, b, rows, col = "grey60", lwd = c(1.6, 1.1, 0.7, 0.4)[unit],
                       lty = ifelse(unit < 4, 1, 3))
  graphics::axis(3, at = seq(0, width - 1) + 0.5, labels = seq(0, width - 1),
                 tick = FALSE, line = -0.8, cex.axis = 0.7)
  graphics::mtext(sprintf("%s bytes per record, %s per row", fmt_whole(rs), fmt_whole(width)),
                  side = 1, line = -0.2, cex = 0.7)
  lab <- ifelse(fld, paste0(pieces$name, "\n", pieces$type), "pad")
  long <- pieces$rows > 1
  lab[long] <- paste0(lab[long], " (", format(pieces$size[long], big.mark = ",",
                                               scientific = FALSE, trim = TRUE), " bytes)")
  wide <- pieces$xright - pieces$xleft
  cex <- pmin(0.8, wide / max(1, nchar(pieces$name, keepNA = FALSE)) * 0.9 + 0.2)
  graphics::text((pieces$xleft + pieces$xright) / 2, (pieces$ytop + pieces$ybottom) / 2,
                 lab, cex = cex)
  invisible(pieces)
}

# Each span cut at row ends into pieces: a partial first row, the whole
# rows, a partial last row. With `fold`, a run of whole rows is one piece
# drawn one row high, so a record of any size takes a few boxes per field;
# the rows below it move up.
layout_pieces <- function(spans, width, fold) {
  from <- spans$offset
  to <- from + spans$size
  full_from <- ceiling(from / width)
  full_to <- floor(to / width)  # whole rows full_from .. full_to - 1
  one <- full_from >= full_to   # no whole row: one or two partial pieces
  cut1 <- ifelse(one, pmin(to, (from %/% width + 1) * width), full_from * width)
  cut2 <- ifelse(one, cut1, full_to * width)
  nfull <- ifelse(one, 0, full_to - full_from)
  # per span: head [from, cut1), whole rows [cut1, cut2), tail [cut2, to)
  piece <- function(i, s, e, rows)
    data.frame(span = i, offset = s, size = e - s, rows = rows)
  head <- piece(seq_along(from), from, cut1, 1)
  tail <- piece(seq_along(from), cut2, to, 1)
  body <- if (fold) {
    piece(seq_along(from), cut1, cut2, nfull)
  } else {
    n <- ifelse(one, 0, nfull)
    s <- rep(cut1, n) + (sequence(n) - 1) * width
    piece(rep(seq_along(from), n), s, s + width, rep(1, length(s)))
  }
  p <- rbind(head, body, tail)
  p <- p[p$size > 0, , drop = FALSE]
  p <- p[order(p$offset), , drop = FALSE]
  row <- p$offset %/% width
  # rows a folded piece stands for beyond the one it is drawn in
  y <- row - c(0, cumsum(p$rows - 1))[seq_len(nrow(p))]
  sp <- spans[p$span, , drop = FALSE]
  pad <- sp$kind == "padding"
  data.frame(field = sp$field_no, name = ifelse(pad, NA_character_, sp$field),
             type = sp$type, kind = sp$kind, offset = p$offset, size = p$size,
             rows = p$rows, xleft = p$offset - row * width, ybottom = y + 1,
             xright = p$offset - row * width + pmin(width, p$size), ytop = y,
             stringsAsFactors = FALSE, row.names = NULL)
}
