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
#'   (the bytes this piece covers), and the box's corners `xleft`,
#'   `ybottom`, `xright`, `ytop` in byte units (x from the row's first byte,
#'   y counting rows down from 0).
#' @family inspection functions
#' @export
#' @examples
#' lay <- dk_layout("flag:u8 id:u32 kind:u16 value:f64 name:s6", align = TRUE)
#' boxes <- plot(lay)
#' boxes[boxes$kind == "padding", c("offset", "size")]
plot.dk_layout <- function(x, width = NULL, main = NULL, ...) {
  fn <- "plot.dk_layout()"
  call <- sys.call()
  rs <- x$record_size
  width <- arg_whole(width, "width", fn, min = 1, max = 4096,
                     null = min(8, max(1, rs)), call = call)
  lay <- annotate_layout(x, FALSE, fn, call)
  spans <- annotate_record_spans(lay, 1, 0)
  spans$field_no <- match(spans$field, lay$name)
  spans$field_no[spans$kind == "padding"] <- NA
  # each span cut at row ends
  pieces <- do.call(rbind, lapply(seq_len(nrow(spans)), function(i) {
    from <- spans$offset[i]
    to <- from + spans$size[i]
    b <- (floor(from / width) + 1) * width
    cuts <- c(from, if (b < to) seq(b, to - 1, by = width), to)
    s <- cuts[-length(cuts)]
    e <- cuts[-1]
    row <- s %/% width
    data.frame(field = spans$field_no[i],
               name = ifelse(spans$kind[i] == "padding", NA_character_, spans$field[i]),
               type = spans$type[i], kind = spans$kind[i], offset = s, size = e - s,
               xleft = s - row * width, ybottom = row + 1, xright = e - row * width,
               ytop = row, stringsAsFactors = FALSE)
  }))
  rows <- max(1, ceiling(rs / width))
  graphics::plot.new()
  old <- graphics::par(mar = c(1, 1, 3, 1))
  on.exit(graphics::par(old))
  graphics::plot.window(xlim = c(0, width), ylim = c(rows, 0), xaxs = "i", yaxs = "i")
  graphics::title(main = if (is.null(main)) x$spec else main, cex.main = 0.9)
  fld <- pieces$kind == "field"
  fill <- grDevices::hcl.colors(max(1, length(lay$name)), "Set 3")
  graphics::rect(pieces$xleft[fld], pieces$ybottom[fld], pieces$xright[fld],
                 pieces$ytop[fld], col = fill[pieces$field[fld]], border = "grey20")
  graphics::rect(pieces$xleft[!fld], pieces$ybottom[!fld], pieces$xright[!fld],
                 pieces$ytop[!fld], col = "grey85", density = 12, angle = 45,
                 border = "grey50")
  # byte lines, and heavier lines at the alignment unit
  # heavier at 2-, 4- and 8-byte boundaries, where aligned fields start
  for (b in seq_len(width - 1)) {
    at <- b %% c(8, 4, 2) == 0
    graphics::segments(b, 0, b, rows, col = "grey60",
                       lwd = c(1.6, 1.1, 0.7, 0.4)[match(TRUE, c(at, TRUE))],
                       lty = if (any(at)) 1 else 3)
  }
  graphics::axis(3, at = seq(0, width - 1) + 0.5, labels = seq(0, width - 1),
                 tick = FALSE, line = -0.8, cex.axis = 0.7)
  graphics::mtext(sprintf("%d bytes per record, %d per row", rs, width), side = 1,
                  line = -0.2, cex = 0.7)
  lab <- ifelse(fld, paste0(pieces$name, "\n", pieces$type), "pad")
  cex <- pmin(0.8, pieces$size / max(1, nchar(pieces$name, keepNA = FALSE)) * 0.9 + 0.2)
  graphics::text((pieces$xleft + pieces$xright) / 2, (pieces$ytop + pieces$ybottom) / 2,
                 lab, cex = cex)
  invisible(pieces)
}
