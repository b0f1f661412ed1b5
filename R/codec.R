int64_types <- c(7L, 8L, 32L, 33L)        # u64 i64 u128 i128
i32_types <- c(1L, 2L, 3L, 4L, 6L, 13L)   # fields the integer kernel takes
double_only <- c(5L, 7L, 8L, 9L, 10L, 11L, 12L, 32L, 33L)
cplx_types <- c(34L, 35L)

# "`qty` (u8)" for a named field, "2 (u8)" for an unnamed one, or just the
# type ("u8") when the layout is a bare element type.
field_label <- function(p, k, type_only = FALSE) {
  nm <- p$name[k + 1]
  tn <- type_names[[as.character(p$type[k + 1])]]
  if (tn %in% c("b", "s", "x")) tn <- paste0(tn, p$size[k + 1])
  else if (p$count[k + 1] > 1) tn <- sprintf("%s[%d]", tn, p$count[k + 1])
  if (type_only) tn
  else if (is.na(nm)) sprintf("%d (%s)", k + 1, tn) else sprintf("`%s` (%s)", nm, tn)
}

#' Unpack binary records into columns
#'
#' Decodes an array of fixed-size records held in a raw vector into one R
#' column per field of a layout (see [dk_layout()]): 8- to 32-bit integers
#' become integer vectors (u32 a double vector), floats and half floats
#' exact doubles, `bool` logical, complex types complex, `sN` strings
#' character and `bN` fields lists of raw vectors. A field with `count`
#' elements becomes an `n` x `count` matrix. Padding (`xN`) produces no
#' column. Nothing is rounded: a value R cannot hold exactly is an error.
#'
#' @param x A raw vector.
#' @param layout A layout string or a [dk_layout()] object.
#' @param n Number of records, or `NULL` for as many as fit.
#' @param offset Byte position of the first record.
#' @param stride Bytes from one record start to the next, or `NULL` for the
#'   record size.
#' @param int64 How to return 64- and 128-bit integer fields: `"double"`
#'   gives exact doubles (a value beyond 2^53 in magnitude is an error);
#'   `"integer64"` gives `bit64::integer64` vectors holding the low 64 bits
#'   as a two's-complement value (a u64 at or above 2^63 shows as negative).
#' @param na_ok Accept values whose bits are R's NA (an i32 of -2147483648,
#'   or the 64-bit NA pattern) and return them as `NA`? When `FALSE` they
#'   are an error, so that no value is silently turned into a missing one.
#' @param encoding For `sN` fields: `"UTF-8"` validates and marks strings
#'   as UTF-8, `"latin1"` marks them latin1, `"bytes"` marks them as bytes,
#'   `"unchecked"` marks them UTF-8 without validation.
#' @param align Natural alignment of fields (when `layout` is a string).
#' @return A named list of columns.
#' @export
#' @examples
#' lay <- "ts:i64 price:f64 qty:i32 side:u8"
#' bytes <- dk_pack(list(ts = c(1, 2), price = c(9.5, 10.25), qty = c(100L, 200L),
#'                       side = c(0L, 1L)), lay)
#' dk_unpack(bytes, lay)
dk_unpack <- function(x, layout, n = NULL, offset = 0, stride = NULL,
                      int64 = c("double", "integer64"), na_ok = FALSE,
                      encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                      align = FALSE) {
  int64 <- match.arg(int64)
  encoding <- match.arg(encoding)
  la <- layout_args(layout, align)
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", "`x` must be a raw vector", call = sys.call())
  res <- .Call(dokav_unpack, x, la$spec, la$align, offset,
               if (is.null(n)) -1 else n, if (is.null(stride)) -1 else stride,
               if (int64 == "integer64") 1L else 0L, isTRUE(na_ok),
               match(encoding, c("UTF-8", "latin1", "bytes", "unchecked")) - 1L)
  if (is_status(res)) unpack_error(res, la, sys.call())
  if (int64 == "integer64") {
    p <- parse_layout(la$spec, FALSE, la$align, sys.call())
    keep <- p$type != 16L
    for (j in which(p$type[keep] %in% int64_types))
      class(res[[j]]) <- "integer64"
  }
  res
}

unpack_error <- function(res, la, call) {
  kind <- status_kind(res)
  if (kind == "spec") parse_layout(la$spec, FALSE, la$align, call)
  k <- attr(res, "field")
  if (is.null(k)) {
    msg <- switch(kind,
      eof = "dk_unpack(): the raw vector ends before the requested records",
      memory = "dk_unpack(): too many records",
      invalid = "dk_unpack(): invalid `offset`, `n` or `stride` (whole numbers; `stride` at least the record size)",
      paste("dk_unpack():", status_text[[kind]]))
    dk_abort(res, msg, call = call)
  }
  p <- parse_layout(la$spec, FALSE, la$align, call)
  i <- attr(res, "index") + 1
  what <- switch(kind,
    range = if (p$type[k + 1] == 6L) "holds -2147483648, which is R's NA_integer_ (use na_ok = TRUE to read it as NA)"
            else if (p$type[k + 1] %in% int64_types) "holds a value R cannot represent exactly (beyond 2^53 as a double, the 64-bit NA pattern, or beyond 64 bits; try int64 = \"integer64\" or na_ok = TRUE)"
            else "holds a value out of range",
    encoding = "holds a string that is not valid UTF-8 (use encoding = \"bytes\" or \"latin1\")",
    status_text[[kind]])
  dk_abort(res, sprintf("dk_unpack(): field %s at record %s %s",
                        field_label(p, k), format(i, scientific = FALSE), what),
           call = call, field_name = p$name[k + 1])
}

# Brings a column to the storage type whose kernel takes the field. Returns
# list(col, int64); a column already of the right type is passed on
# untouched (no attribute is set on it, which would copy it).
coerce_column <- function(col, type, label) {
  if (inherits(col, "integer64")) {
    if (!type %in% int64_types)
      dk_abort("DK_ERR_INVALID", sprintf("integer64 values only fit 64- and 128-bit integer fields, not field %s", label),
               call = sys.call(-2))
    return(list(col = unclass(col), int64 = TRUE))
  }
  dims <- dim(col)
  conv <- if ((is.integer(col) || is.logical(col)) && type %in% double_only) as.double
    else if (is.numeric(col) && type %in% cplx_types) as.complex
    else if (is.double(col) && type == 13L && all(is.na(col) | col == 0 | col == 1)) as.logical
    else if (is.factor(col) && type == 15L) as.character
  if (!is.null(conv)) {
    col <- conv(col)
    dim(col) <- dims
  }
  list(col = col, int64 = FALSE)
}

#' Pack columns into binary records
#'
#' Encodes one R column per field of a layout into records, the inverse of
#' [dk_unpack()]. Every value must fit its field exactly: a value out of
#' range, a fractional value for an integer field, an `NA` where the field
#' has no missing-value pattern, or a string longer than its field is an
#' error naming the field and record. Floats round to nearest, ties to even.
#' Alignment gaps and padding fields are written as zero bytes.
#'
#' Columns are matched to the non-padding fields by name when every field
#' is named and every name is present in `x`, otherwise by position. Integer
#' and logical columns are accepted for every numeric field, doubles for
#' `bool` fields when they hold only 0, 1 and `NA`, `bit64::integer64`
#' columns for 64- and 128-bit integer fields. A field with `count`
#' elements takes an `n` x `count` matrix (or a vector of `n * count`
#' values, element 1 of every record first).
#'
#' @param x A list or data frame of columns.
#' @inheritParams dk_unpack
#' @param n Number of records; by default taken from the first column.
#' @param na_ok Write `NA` where the field has a bit pattern for it (i32,
#'   i64 and floats); otherwise an `NA` in an integer field is an error.
#' @return A raw vector of `n` records.
#' @export
#' @examples
#' lay <- dk_layout("id:u16 temp:f32 ok:bool name:s6", big = TRUE)
#' bytes <- dk_pack(data.frame(id = 1:2, temp = c(20.5, -3), ok = c(TRUE, FALSE),
#'                             name = c("alpha", "beta")), lay)
#' bytes
#' dk_unpack(bytes, lay)
dk_pack <- function(x, layout, n = NULL, na_ok = FALSE, align = FALSE) {
  call <- sys.call()
  if (!is.list(x)) dk_abort("DK_ERR_INVALID", "`x` must be a list or data frame of columns", call = call)
  la <- layout_args(layout, align)
  p <- parse_layout(la$spec, FALSE, la$align, call)
  k_of <- which(p$type != 16L) - 1L          # layout positions of the columns
  nm <- p$name[k_of + 1]
  if (length(k_of) && !anyNA(nm) && !is.null(names(x)) && all(nm %in% names(x)))
    x <- x[nm]
  x <- unclass(x)
  if (length(x) < length(k_of))
    dk_abort("DK_ERR_INVALID", sprintf("dk_pack(): the layout has %d fields to fill but `x` has %d columns",
                                       length(k_of), length(x)), call = call)
  x <- x[seq_along(k_of)]
  if (is.null(n)) {
    if (!length(x)) n <- 0 else {
      c1 <- x[[1]]; t1 <- p$type[k_of[1] + 1]
      n <- if (!is.null(dim(c1))) nrow(c1)
           else if (t1 %in% c(14L, 15L)) length(c1) else length(c1) / p$count[k_of[1] + 1]
    }
  }
  flags <- logical(length(x))
  for (d in seq_along(x)) {
    k <- k_of[d]
    cc <- coerce_column(x[[d]], p$type[k + 1], field_label(p, k))
    flags[d] <- cc$int64
    x[d] <- list(cc$col)
  }
  res <- .Call(dokav_pack, la$spec, la$align, x, flags, n, isTRUE(na_ok))
  if (is_status(res)) pack_error(res, la, p, x, k_of, n, call)
  res
}

pack_error <- function(res, la, p, x, k_of, n, call) {
  kind <- status_kind(res)
  k <- attr(res, "field")
  if (is.null(k)) {
    msg <- switch(kind,
      memory = "dk_pack(): the records would be too large",
      invalid = "dk_pack(): `n` must be a whole number of records",
      paste("dk_pack():", status_text[[kind]]))
    dk_abort(res, msg, call = call)
  }
  i <- attr(res, "index") + 1
  d <- match(k, k_of)
  col <- x[[d]]
  lab <- field_label(p, k)
  type <- p$type[k + 1]
  msg <- switch(kind,
    range = {
      v <- if (p$count[k + 1] == 1 && i <= length(col) && !is.list(col)) col[[i]] else NULL
      if (type == 15L) sprintf("string %s is longer than field %s", i, lab)
      else if (type == 14L) sprintf("element %s has the wrong number of bytes for field %s", i, lab)
      else if (!is.null(v)) sprintf("value %s does not fit field %s at record %s", format(v, digits = 17), lab, i)
      else sprintf("a value of field %s at record %s does not fit", lab, i)
    },
    na = sprintf("field %s at record %s is NA%s", lab, i,
                 if (type %in% c(6L, 8L)) " (use na_ok = TRUE to write R's NA pattern)" else ""),
    encoding = sprintf("string %s of field %s is not valid UTF-8", i, lab),
    invalid = {
      want <- if (type %in% c(14L, 15L)) n else n * p$count[k + 1]
      if (length(col) != want) sprintf("the column for field %s has %s values, not %s", lab, length(col), want)
      else if (type == 14L && is.list(col)) sprintf("element %s of the column for field %s is not a raw vector", i, lab)
      else sprintf("a %s column cannot be packed into field %s", class(col)[1], lab)
    },
    paste(status_text[[kind]], "in field", lab))
  dk_abort(res, paste0("dk_pack(): ", msg), call = call, field_name = p$name[k + 1])
}

#' Append typed values to a buffer
#'
#' Encodes a vector as consecutive elements of one type and appends them to
#' a buffer. `type` is a one-field layout such as `"u32"`, `"f16.be"` or
#' `"b16"` (for a list of 16-byte raw vectors). Every value must fit
#' exactly, as in [dk_pack()]; on any failure nothing is appended.
#'
#' @inheritParams dk_buffer
#' @param x A numeric, logical or complex vector, a `bit64::integer64`
#'   vector, or a list of raw vectors for a `bN` type.
#' @param type The element type, optionally with `.le`/`.be`.
#' @return The buffer, invisibly.
#' @export
#' @examples
#' b <- dk_buffer()
#' dk_put(b, c(1, 2), "u16.be")
#' dk_put(b, 0.1, "f16")
#' dk_take(b)
dk_put <- function(buf, x, type) {
  call <- sys.call()
  check_buffer(buf)
  p <- parse_layout(type, FALSE, FALSE, call)
  if (length(p$type) != 1 || p$type == 16L || p$type == 15L || p$count > 1)
    dk_abort("DK_ERR_INVALID", sprintf("dk_put(): `type` must name one element type, not \"%s\" (strings go through dk_put_str())", type),
             call = call)
  cc <- coerce_column(x, p$type, field_label(p, 0L, type_only = TRUE))
  col <- cc$col
  res <- .Call(dokav_builder_put_typed, buf, type, col, cc$int64)
  if (is_status(res)) {
    kind <- status_kind(res)
    i <- attr(res, "index")
    lab <- field_label(p, 0L, type_only = TRUE)
    msg <- if (is.null(attr(res, "field"))) paste("dk_put():", status_text[[kind]])
      else switch(kind,
        range = if (is.list(col)) sprintf("dk_put(): element %s is not %d bytes long", i + 1, p$size)
                else sprintf("dk_put(): value %s (element %s) does not fit type %s",
                             format(col[[i + 1]], digits = 17), i + 1, lab),
        na = sprintf("dk_put(): element %s is NA, which type %s cannot hold", i + 1, lab),
        invalid = sprintf("dk_put(): %s values cannot be written as type %s", class(col)[1], lab),
        paste("dk_put():", status_text[[kind]]))
    dk_abort(res, msg, call = call)
  }
  invisible(buf)
}
