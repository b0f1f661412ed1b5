#' Record layouts
#'
#' Parses a layout string into a table of fields. A layout describes one
#' fixed-size binary record as typed fields separated by blanks or commas:
#' `"ts:i64 price:f64 qty:i32 side:u8"`. Each field is an optional
#' `name:`, a type, an optional element count `[n]` and an optional byte
#' order suffix `.le` or `.be`. Types: `u8 i8 u16 i16 u32 i32 u64 i64 u128
#' i128` (unsigned and signed integers), `f16 bf16 f32 f64` (floats), `c64
#' c128` (complex), `bool`, `bN` (N opaque bytes), `sN` (a string in N bytes,
#' zero padded) and `xN` (N bytes of padding). A leading `>` makes every
#' field big-endian, `<` or `=` little-endian.
#'
#' @param spec A layout string.
#' @param big Default byte order: `TRUE` for big-endian fields (a prefix in
#'   `spec` overrides it).
#' @param align Place every field at its natural alignment, as a C compiler
#'   would lay out the equivalent struct?
#' @return An object of class `dk_layout`: a list with `spec`, `fields` (a
#'   data frame with one row per field: `name`, `type`, `count`, `size`,
#'   `offset`, `big`), `record_size` and `align`. Layout objects can be
#'   passed wherever a layout string is accepted.
#' @export
#' @examples
#' dk_layout("ts:i64 price:f64 qty:i32 side:u8")
#' dk_layout("a:u8 b:u32 c:u16", align = TRUE)
#' dk_layout(">id:u16 xyz:f32[3] name:s8")
dk_layout <- function(spec, big = FALSE, align = FALSE) {
  if (inherits(spec, "dk_layout")) return(spec)
  p <- parse_layout(spec, big, align, sys.call())
  eff <- if (isTRUE(big) && !grepl("^[[:space:]]*[<>=]", spec)) paste0(">", spec) else spec
  fields <- data.frame(
    name = p$name,
    type = type_names[as.character(p$type)],
    count = p$count, size = p$size, offset = p$offset, big = p$big,
    stringsAsFactors = FALSE, row.names = NULL)
  structure(list(spec = eff, fields = fields, record_size = p$record_size,
                 align = isTRUE(align)),
            class = "dk_layout")
}

type_names <- c(`1` = "u8", `2` = "i8", `3` = "u16", `4` = "i16", `5` = "u32",
  `6` = "i32", `7` = "u64", `8` = "i64", `9` = "f16", `10` = "bf16",
  `11` = "f32", `12` = "f64", `13` = "bool", `14` = "b", `15` = "s", `16` = "x",
  `32` = "u128", `33` = "i128", `34` = "c64", `35` = "c128")

parse_layout <- function(spec, big, align, call) {
  res <- .Call(dokav_layout_parse, spec, isTRUE(big), isTRUE(align))
  if (is_status(res)) {
    pos <- attr(res, "position")
    msg <- if (status_kind(res) == "invalid") "layout must be a single non-missing string"
      else sprintf("malformed layout at byte %s: %s\n  %s\n  %s^", pos + 1,
                   status_text[[status_kind(res)]], spec, strrep(" ", pos))
    dk_abort(res, msg, call = call)
  }
  res
}

# The layout string and alignment flag that the native routines take.
layout_args <- function(layout, align) {
  if (inherits(layout, "dk_layout")) list(spec = layout$spec, align = layout$align)
  else list(spec = layout, align = isTRUE(align))
}

#' @export
print.dk_layout <- function(x, ...) {
  cat(sprintf("<dk_layout: %d field%s, %d bytes per record%s>\n", nrow(x$fields),
              if (nrow(x$fields) == 1) "" else "s", x$record_size,
              if (x$align) ", aligned" else ""))
  f <- x$fields
  f$name[is.na(f$name)] <- ""
  f$big <- ifelse(is.na(f$big), "", ifelse(f$big, "big", "little"))
  names(f)[names(f) == "big"] <- "order"
  print(f, row.names = FALSE)
  invisible(x)
}
