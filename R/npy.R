# numpy's .npy files: a magic string, a version, a Python dict literal
# describing the array, then the array's bytes in C order.

#' Read numpy `.npy` files
#'
#' `dk_npy_header()` reads the header of a `.npy` file (format versions 1,
#' 2 and 3) and turns its dtype into a [dk_layout()]: one field per field of
#' a structured dtype (nested structures flattened, their names joined with
#' `.`; subarray fields become counted fields; unnamed padding becomes `xN`),
#' or one field `value` for a plain dtype, whose count is the product of the
#' shape after its first dimension. `dk_npy_read()` then decodes the data in
#' one call, as [dk_unpack()] does.
#'
#' Types map as `b1` to `bool`, `i1`..`i8` and `u1`..`u8` to the integer
#' types, `f2`, `f4`, `f8` to `f16`, `f32`, `f64`, `c8` and `c16` to `c64`
#' and `c128`, `S<n>` to `s<n>`, `V<n>` to `b<n>`, and `M8`/`m8` (dates and
#' durations) to `i64` counts of their unit; the byte order of each field is
#' kept. Object arrays (`O`), Unicode strings (`U`), 16-byte long doubles,
#' arrays in Fortran order, fields of no bytes (a subarray shape with a 0)
#' and subarrays of structures are refused with an error of class
#' `dokav_error_invalid`; a file that is not `.npy` or whose header is
#' damaged gives `dokav_error_invalid` or, when it ends early,
#' `dokav_error_eof`.
#'
#' The header is read as numpy reads it: a Python literal (latin-1 in
#' versions 1 and 2, where a Python 2 `L` after an integer is allowed;
#' UTF-8 in version 3) that must be a dict of exactly the keys `'descr'`,
#' `'fortran_order'` and `'shape'`, a key written twice keeping its last
#' value. What numpy refuses is refused here, with `dokav_error_invalid`
#' (or `dokav_error_range` for a shape above 2^53 elements), and so are the
#' few literals numpy takes that no writer produces (names holding a NUL,
#' `\N{...}` escapes, backslash line joins outside strings). Reading the
#' header costs time in proportion to its length.
#'
#' @param x A raw vector holding the file, or a path. A path is read with
#'   plain reads, never mapped: `dk_npy_header()` reads only the header,
#'   `dk_npy_read()` decodes the data a piece at a time into the columns,
#'   as [dk_read_records()] does, so the file is never held whole in
#'   memory; a file shortened by another process while it is read gives a
#'   `dokav_error_eof` with reason `"shrank"`.
#' @return `dk_npy_header()`: a list with `layout` (a [dk_layout()]),
#'   `names` (the numpy field names, one per column `dk_npy_read()` gives),
#'   `offset` (where the data start), `n` (the number of records), `shape`,
#'   `descr` (the dtype as written: a type string, or a list of fields,
#'   each a list of name, type and shape), `version` and `structured`
#'   (whether the dtype has fields).
#'
#'   `dk_npy_read()`: for a structured dtype, a list of columns named after
#'   the numpy fields (a data frame with `as = "data.frame"`); for a plain
#'   dtype, a vector, or an `n` x `m` matrix when the shape has more than one
#'   dimension (`m` the product of the others, in C order).
#' @family format functions
#' @export
#' @examples
#' # A structured array of two records, as numpy.save() writes it.
#' hdr <- "{'descr': [('id', '<u2'), ('xy', '<f4', (2,))], 'fortran_order': False, 'shape': (2,), }"
#' hdr <- paste0(hdr, strrep(" ", 118 - nchar(hdr)), "\n")
#' x <- c(as.raw(c(0x93)), charToRaw("NUMPY"), as.raw(c(1, 0)), dk_pack(list(nchar(hdr)), "u16"),
#'        charToRaw(hdr), dk_pack(list(id = 1:2, xy = matrix(c(0.5, 1, 2, 3), 2)), "id:u16 xy:f32[2]"))
#' h <- dk_npy_header(x)
#' h$layout
#' dk_npy_read(x)
dk_npy_header <- function(x) {
  call <- sys.call()
  npy_header(x, "dk_npy_header()", call)
}

#' @rdname dk_npy_header
#' @param int64 How to return the array's 64-bit integers (numpy's `i8`
#'   and `u8`, and the counts of `M8` dates and `m8` durations): `"double"`
#'   gives doubles, and a value beyond 2^53 in magnitude, which a double
#'   cannot hold exactly, is an error; `"integer64"` gives
#'   `bit64::integer64` vectors (bit64 must be installed). A `u8` value at
#'   or above 2^63 is an error in both modes.
#' @param na_ok Read numpy's NaT (`M8` and `m8` values of -2^63) and the
#'   other bit patterns R takes for `NA` (an `i4` of -2147483648, an `i8` of
#'   -2^63) as `NA`? When `FALSE` they are an error, so that no value
#'   silently becomes a missing one.
#' @param encoding How the bytes of `S` fields (numpy's byte strings, whose
#'   trailing NULs are dropped) become R strings: `"UTF-8"` validates them
#'   and marks them UTF-8, `"latin1"` marks them latin1, `"bytes"` marks them
#'   as bytes, `"unchecked"` marks them UTF-8 without validating them.
#' @param as For a structured dtype, `"list"` or `"data.frame"`.
#' @export
dk_npy_read <- function(x, int64 = c("double", "integer64"), na_ok = FALSE,
                        encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                        as = c("list", "data.frame")) {
  fn <- "dk_npy_read()"
  call <- sys.call()
  path <- if (is.character(x) && length(x) == 1L && !is.na(x)) x
  if (!is.null(path)) x <- npy_path_head(path, fn, call)
  h <- npy_header(x, fn, call)
  as <- arg_choice(as, c("list", "data.frame"), "as", fn, call = call)
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn)
  encoding <- arg_choice(encoding, string_encodings, "encoding", fn)
  if (int64 == "integer64") want_bit64(int64, fn)
  size <- if (is.null(path)) length(x) else attr(x, "size")
  need <- h$offset + h$n * h$layout$record_size
  if (need > size)
    dk_abort("DK_ERR_EOF", sprintf("the data end before the array's %s records (%s bytes needed, %s held)",
                                   format(h$n, scientific = FALSE), format(need, scientific = FALSE),
                                   format(size, scientific = FALSE)), call = call)
  lay <- h$layout
  cols <- if (h$n == 0 || is.null(path))
    .Call(dokav_record_unpack, if (is.null(path)) x else raw(0), lay$ptr, FALSE, h$offset * (h$n > 0),
          h$n, NULL, int64, na_ok, encoding, "list", h$n >= 262144 && opt_hugepages(), TRUE)
  else
    .Call(dokav_file_records, path, lay$ptr, FALSE, h$offset, h$n, NULL, int64, na_ok, encoding,
          "list", opt_hugepages(), TRUE)
  if (is_status(cols)) npy_failure(cols, path, h, int64, na_ok, fn, call)
  names(cols) <- h$names
  if (!h$structured) return(cols[[1]])
  if (as == "data.frame")
    cols <- structure(cols, class = "data.frame", row.names = c(NA_integer_, -as.integer(h$n)))
  cols
}

# The file was long enough for the array when its header was read, so a
# read that meets the end met a file that shrank since. A value that does
# not decode is worded for this call's int64 and na_ok, without advice to
# read the field as another type, which this call cannot.
npy_failure <- function(res, path, h, int64, na_ok, fn, call) {
  kind <- status_kind(res)
  if (!is.null(path) && kind == "file") file_fail(res, call, path)
  if (!is.null(path) && identical(attr(res, "reason"), "records_shrank"))
    fail_raise(res, call, path = path, records = attr(res, "records"), reason = "shrank")
  if (!is.null(path) && kind == "eof") path_shrank(path, call, records = 0)
  fail_raise(res, call, path = path)
}

# The first bytes of a .npy file at a path, through the end of its header
# (as far as they go), with the file's size as attribute `size`: the
# header decides how much more to read.
npy_path_head <- function(path, fn, call) {
  x <- path_bytes(path, fn, call, length = 12)
  major <- if (length(x) >= 8L) as.integer(x[7]) else 0L
  wide <- major >= 2L
  if (major %in% 1:3 && length(x) >= if (wide) 12L else 10L) {
    len <- if (wide) sum(as.double(x[9:12]) * 256^(0:3)) else sum(as.double(x[9:10]) * 256^(0:1))
    end <- (if (wide) 12 else 10) + len
    if (end > length(x)) x <- path_bytes(path, fn, call, length = end)
  }
  structure(x, size = file.size(path))
}

npy_header <- function(x, fn, call) {
  if (is.character(x) && length(x) == 1L) x <- npy_path_head(x, fn, call)
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x, "a raw vector or a path"), call = call)
  bad <- function(msg, status = "DK_ERR_INVALID") dk_abort(status, msg, call = call)
  magic <- as.raw(c(0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59))
  if (length(x) < 10L) bad("the data are too short for a .npy header", "DK_ERR_EOF")
  if (!identical(x[1:6], magic)) bad("not a .npy file (no \\x93NUMPY magic string)")
  major <- as.integer(x[7])
  if (!major %in% 1:3) bad(sprintf("format version %d.%d is not supported (versions 1, 2 and 3 are)", major, as.integer(x[8])))
  wide <- major >= 2L
  if (wide && length(x) < 12L) bad("the data end inside the header", "DK_ERR_EOF")
  hlen <- dk_unpack(x, if (wide) "u32" else "u16", n = 1, offset = 8)[[1]]
  start <- if (wide) 12 else 10
  if (start + hlen > length(x)) bad("the data end inside the header", "DK_ERR_EOF")
  # Versions 1 and 2 are latin-1 and may come from Python 2, whose longs
  # end in L; version 3 is UTF-8.
  d <- .Call(dokav_npy_literal, x, start, hlen, if (major < 3L) 3L else 0L)
  if (is_status(d))
    bad(sprintf("the header is not a Python dict literal: %s (byte %s)", attr(d, "detail"),
                format(start + attr(d, "position") + 1, scientific = FALSE)))
  keys <- c("descr", "fortran_order", "shape")
  if (!identical(attr(d, "py"), "dict"))
    bad("the header must be a dict with keys 'descr', 'fortran_order' and 'shape'")
  # A key written twice keeps its last value, as in Python.
  d <- d[!duplicated(names(d), fromLast = TRUE)]
  if (!setequal(names(d), keys) || length(d) != 3L)
    bad(sprintf("the header must be a dict with keys 'descr', 'fortran_order' and 'shape' and no others (it has %s)",
                paste0("'", names(d), "'", collapse = ", ")))
  if (!identical(d$fortran_order, FALSE)) {
    if (identical(d$fortran_order, TRUE))
      bad("the array is in Fortran order, which is not supported (save it with numpy.ascontiguousarray())")
    bad("'fortran_order' must be True or False")
  }
  shape <- d$shape
  big <- vapply(shape, function(v) identical(attr(v, "py"), "bigint"), NA)
  if (!npy_tuple(shape) ||
      !all(big | vapply(shape, function(v) is.double(v) && is.null(attributes(v)) && v >= 0, NA)))
    bad("'shape' must be a tuple of whole numbers from 0")
  if (any(big)) bad("'shape' has a dimension above 2^53", "DK_ERR_RANGE")
  shape <- as.double(unlist(shape))
  if (prod(shape) > 2^53) bad("the array has more than 2^53 elements", "DK_ERR_RANGE")
  fields <- npy_fields(d$descr, "", bad)
  structured <- !is.character(d$descr)
  if (structured) {
    n <- prod(shape)
  } else {
    n <- if (length(shape)) shape[1] else 1
    cnt <- if (length(shape) > 1) prod(shape[-1]) else 1
    if (cnt == 0) bad("arrays with a zero-length dimension after the first are not supported")
    fields$count <- fields$count * cnt
    fields$name <- "value"
  }
  pad <- fields$kind == "x"
  if (all(pad)) bad("the dtype has no fields")
  dup <- anyDuplicated(fields$name[!pad])
  if (dup)
    bad(sprintf("field name '%s' is used twice once nested names are joined with '.'", fields$name[!pad][dup]))
  valid <- grepl("^[A-Za-z_][A-Za-z0-9_.]*$", fields$name)
  # Names the layout language cannot spell stay unnamed in the layout; the
  # columns take them back after decoding.
  nf <- length(fields$name)
  label <- paste0(fields$name, ":")
  label[pad | !valid] <- ""
  width <- fields$width
  run <- type_fact(fields$kind, "run") %in% TRUE
  width[run] <- sprintf("%.0f", fields$size[run])
  counted <- fields$count > 1 & !pad
  count <- character(nf)
  count[counted] <- sprintf("[%.0f]", fields$count[counted])
  order <- character(nf)
  order[fields$big %in% TRUE] <- ".be"
  order[fields$big %in% FALSE] <- ".le"
  spec <- paste0(label, fields$kind, width, count, order, collapse = " ")
  lay <- tryCatch(dk_layout(spec), dokav_error = function(e)
    bad(sprintf("the dtype does not make a layout: %s", conditionMessage(e))))
  list(layout = lay, names = fields$name[!pad], offset = start + hlen, n = n, shape = shape,
       descr = d$descr, version = major, structured = structured)
}

# The fields of a dtype description, flattened: name, kind (layout type
# without its width), width (bits for numbers), size (bytes for s/b/x),
# count and byte order (NA where it has none), as a list of columns. Each
# level is read with vector operations, so a dtype costs time in
# proportion to its fields.
npy_fields <- function(descr, prefix, bad) {
  if (is.character(descr)) {
    r <- npy_scalar(descr, if (nzchar(prefix)) prefix else "value", bad)
    if (r$kind %in% c("s", "b") && r$size == 0) bad(sprintf("dtype '%s' has no bytes", descr))
    return(r)
  }
  if (!is.list(descr) || !identical(attr(descr, "py"), "list"))
    bad("'descr' must be a type string or a list of fields")
  if (!length(descr))
    bad(sprintf("%s has no fields", if (nzchar(prefix)) sprintf("field '%s'", prefix) else "the dtype"))
  # numpy unpacks each field, so a list of two or three items serves as a
  # tuple does.
  tags <- unlist(lapply(descr, attr, "py"))
  lens <- lengths(descr)
  if (!all(vapply(descr, is.list, NA)) || !all(tags == "list") || !all(lens %in% 2:3))
    bad("a field of 'descr' must be a (name, type) or (name, type, shape) tuple")
  nm <- lapply(descr, `[[`, 1L)
  ty <- lapply(descr, `[[`, 2L)
  plain <- vapply(nm, is.character, NA)
  name <- character(length(nm))
  name[plain] <- as.character(unlist(nm[plain]))
  titles <- character()
  for (k in which(!plain)) {
    t <- nm[[k]]
    # (title, name): numpy ignores a title of None and wants the name a string
    if (!npy_tuple(t) || length(t) != 2L || !is.character(t[[2]]) ||
        !(is.null(t[[1]]) || (is.atomic(t[[1]]) && is.null(attr(t[[1]], "py")))))
      bad("a field name in 'descr' must be a string or a (title, name) tuple")
    name[k] <- t[[2]]
    if (is.character(t[[1]])) titles <- c(titles, t[[1]])
  }
  full <- if (nzchar(prefix)) paste0(prefix, ".", name) else name
  count <- rep(1, length(descr))
  three <- which(lens == 3L)
  if (length(three)) count[three] <- vapply(descr[three], function(f) npy_count(f[[3]]), 0)
  if (anyNA(count))
    bad(sprintf("field '%s' has a shape that is not a whole number from 0 or a tuple of them",
                full[is.na(count)][1]))
  if (any(count > 2147483647))
    bad(sprintf("field '%s' has more than 2^31 - 1 elements", full[count > 2147483647][1]), "DK_ERR_RANGE")
  is_str <- vapply(ty, is.character, NA)
  sc <- NULL
  key <- integer()
  pad <- logical(length(descr))
  if (any(is_str)) {
    sc <- npy_scalar(as.character(unlist(ty[is_str])), full[is_str], bad)
    cnt <- count[is_str]
    # numpy's padding: an unnamed field of raw bytes
    p <- plain[is_str] & !nzchar(name[is_str]) & sc$kind == "b"
    pad[is_str] <- p
    none <- !p & (cnt == 0 | (sc$kind %in% c("s", "b") & sc$size == 0))
    if (any(none))
      bad(sprintf("field '%s' has no bytes (a zero-size type or a shape with no elements), which is not supported",
                  sc$name[none][1]))
    sc$size[p] <- sc$size[p] * cnt[p]
    sc$kind[p] <- "x"
    sc$count[!p] <- sc$count[!p] * cnt[!p]
    keep <- !(p & sc$size == 0)  # zero bytes of padding are no padding
    sc <- lapply(sc, `[`, keep)
    key <- which(is_str)[keep]
  }
  seen <- c(name[!pad], titles)
  if (anyDuplicated(seen)) bad(sprintf("field name '%s' is used twice", seen[anyDuplicated(seen)]))
  nested <- which(!is_str)
  if (!length(nested)) return(sc)
  parts <- lapply(nested, function(k) {
    r <- npy_fields(ty[[k]], full[k], bad)
    if (count[k] != 1) {
      if (length(r$name) != 1L)
        bad(sprintf("field '%s' repeats a structure (a subarray of records), which is not supported", full[k]))
      if (count[k] == 0)
        bad(sprintf("field '%s' has no bytes (a shape with no elements), which is not supported", full[k]))
      r$count <- r$count * count[k]
    }
    r
  })
  key <- c(key, rep(nested, vapply(parts, function(r) length(r$name), 0L)))
  parts <- c(list(sc), parts)
  o <- order(key)
  cols <- c("name", "kind", "width", "size", "count", "big")
  lapply(stats::setNames(cols, cols), function(c) unlist(lapply(parts, `[[`, c), use.names = FALSE)[o])
}

# Tuples come from the header reader as lists without attributes.
npy_tuple <- function(x) is.list(x) && is.null(attributes(x))

# The element count of a subarray shape: a whole number or a tuple (or
# list) of them; NA for anything else, Inf past 2^53.
npy_count <- function(sh) {
  whole <- function(v) is.double(v) && length(v) == 1L && v >= 0
  big <- function(v) identical(attr(v, "py"), "bigint")
  if (big(sh)) return(Inf)
  if (whole(sh) && is.null(attributes(sh))) return(sh)
  if (!is.list(sh) || !(npy_tuple(sh) || identical(attr(sh, "py"), "list"))) return(NA_real_)
  if (any(vapply(sh, big, NA))) return(Inf)
  if (!all(vapply(sh, function(v) whole(v) && is.null(attributes(v)), NA))) return(NA_real_)
  prod(as.double(unlist(sh)))
}

npy_type_pattern <- "^([<>|=]?)([a-zA-Z])([0-9]+)(\\[([0-9]*)([A-Za-z]+)\\])?$"
# numpy's datetime and timedelta units
npy_time_units <- c("Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic")

# Type strings to fields, all at once; the first one refused names the
# reason.
npy_scalar <- function(t, name, bad) {
  ok <- grepl(npy_type_pattern, t)
  # One pattern test, then plain substrings: sub() with groups costs
  # several times more per type string.
  first <- substr(t, 1L, 1L)
  has_order <- first %in% c("<", ">", "|", "=")
  order <- first
  order[!has_order] <- ""
  body <- t
  body[has_order] <- substring(t[has_order], 2L)
  kind <- substr(body, 1L, 1L)
  rest <- substring(body, 2L)
  br <- regexpr("[", rest, fixed = TRUE)
  unit <- character(length(t))
  unit[br > 0] <- substring(rest[br > 0], br[br > 0] + 1L, nchar(rest[br > 0]) - 1L)
  rest[br > 0] <- substr(rest[br > 0], 1L, br[br > 0] - 1L)
  size <- suppressWarnings(as.numeric(rest))
  time <- kind %in% c("M", "m")
  ok <- ok & !is.na(size) & switch_sizes(kind, size) & (br < 0 | time)
  if (any(nzchar(unit) & ok)) {
    u <- sub("^[0-9]*", "", unit)
    m <- substr(unit, 1L, nchar(unit) - nchar(u))
    mult <- suppressWarnings(as.numeric(m))
    ok <- ok & (!nzchar(unit) | (u %in% npy_time_units & (!nzchar(m) | (!is.na(mult) & mult <= 2147483647))))
  }
  if (!all(ok)) {
    k <- which(!ok)[1]
    npy_refuse_type(t[k], name[k], bad)
  }
  lk <- unname(c(b = "bool", i = "i", u = "u", f = "f", c = "c", S = "s", V = "b", M = "i", m = "i")[kind])
  width <- as.character(size * 8)
  width[time] <- "64"
  width[lk == "bool"] <- ""
  ordered <- !(lk %in% c("bool", "s", "b") | (lk %in% c("i", "u") & size == 1))
  big <- rep(NA, length(t))
  big[ordered & order == ">"] <- TRUE
  big[ordered & order %in% c("<", "=")] <- FALSE
  bytes <- rep(NA_real_, length(t))
  run <- lk %in% c("s", "b")
  bytes[run] <- size[run]
  list(name = name, kind = lk, width = width, size = bytes, count = rep(1, length(t)), big = big)
}

# Which kinds take which sizes in bytes.
switch_sizes <- function(kind, size) {
  (kind == "b" & size == 1) | (kind %in% c("i", "u") & size %in% c(1, 2, 4, 8)) |
    (kind == "f" & size %in% c(2, 4, 8)) | (kind == "c" & size %in% c(8, 16)) |
    kind %in% c("S", "V") | (kind %in% c("M", "m") & size == 8)
}

npy_refuse_type <- function(t, name, bad) {
  m <- regmatches(t, regexec("^[<>|=]?([a-zA-Z])", t))[[1]]
  kind <- if (length(m)) m[2] else ""
  if (kind == "O") bad(sprintf("field '%s' holds Python objects (dtype 'O'), which have no binary layout", name))
  if (kind == "U") bad(sprintf("field '%s' is a Unicode string (dtype '%s'), which is not supported; store it as bytes ('S')", name, t))
  if (!grepl(sub("([0-9]+)", "([0-9]*)", npy_type_pattern, fixed = TRUE), t)) bad(sprintf("dtype '%s' is not understood", t))
  if (grepl("^[<>|=]?[a-zA-Z](\\[|$)", t)) bad(sprintf("dtype '%s' has no size", t))
  bad(sprintf("dtype '%s' is not supported", t))
}
