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
#' and arrays in Fortran order are refused with an error of class
#' `dokav_error_invalid`; a file that is not `.npy` or whose header is
#' damaged gives `dokav_error_invalid` or, when it ends early,
#' `dokav_error_eof`.
#'
#' @param x A raw vector holding the file, or a path (read through
#'   [dk_mmap()], so a large file is not copied).
#' @return `dk_npy_header()`: a list with `layout` (a [dk_layout()]),
#'   `names` (the numpy field names, one per column `dk_npy_read()` gives),
#'   `offset` (where the data start), `n` (the number of records), `shape`,
#'   `descr` (the dtype as written) and `version`.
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
#' @inheritParams dk_unpack
#' @param as For a structured dtype, `"list"` or `"data.frame"`.
#' @export
dk_npy_read <- function(x, int64 = c("double", "integer64"), na_ok = FALSE,
                        encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                        as = c("list", "data.frame")) {
  fn <- "dk_npy_read()"
  call <- sys.call()
  if (is.character(x)) x <- dk_mmap(x)
  h <- npy_header(x, fn, call)
  as <- arg_choice(as, c("list", "data.frame"), "as", fn, call = call)
  need <- h$offset + h$n * h$layout$record_size
  if (need > length(x))
    dk_abort("DK_ERR_EOF", sprintf("%s: the data end before the array's %s records (%s bytes needed, %s held)",
                                   fn, format(h$n, scientific = FALSE), format(need, scientific = FALSE),
                                   length(x)), call = call)
  cols <- dk_unpack(x, h$layout, n = h$n, offset = h$offset, int64 = int64, na_ok = na_ok,
                    encoding = encoding)
  names(cols) <- h$names
  if (!h$structured) return(cols[[1]])
  if (as == "data.frame")
    cols <- structure(cols, class = "data.frame", row.names = c(NA_integer_, -as.integer(h$n)))
  cols
}

npy_header <- function(x, fn, call) {
  if (is.character(x) && length(x) == 1L) x <- dk_mmap(x)
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", paste0(fn, ": `x` must be a raw vector or a path"), call = call)
  bad <- function(msg, status = "DK_ERR_INVALID")
    dk_abort(status, paste0(fn, ": ", msg), call = call)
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
  txt <- rawToChar(x[start + seq_len(hlen)])
  Encoding(txt) <- if (major == 3L) "UTF-8" else "latin1"
  d <- tryCatch(py_literal(txt), error = function(e) bad(sprintf("the header is not a Python dict literal: %s", conditionMessage(e))))
  if (!is.list(d) || !identical(attr(d, "py"), "dict") ||
      !all(c("descr", "fortran_order", "shape") %in% names(d)))
    bad("the header must be a dict with keys 'descr', 'fortran_order' and 'shape'")
  if (!identical(d$fortran_order, FALSE)) {
    if (identical(d$fortran_order, TRUE))
      bad("the array is in Fortran order, which is not supported (save it with numpy.ascontiguousarray())")
    bad("'fortran_order' must be True or False")
  }
  shape <- d$shape
  if (!is.list(shape) || !all(vapply(shape, function(v) is.numeric(v) && length(v) == 1L && v >= 0, NA)))
    bad("'shape' must be a tuple of whole numbers")
  shape <- as.double(unlist(shape))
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
  valid <- grepl("^[A-Za-z_][A-Za-z0-9_.]*$", fields$name)
  # Names the layout language cannot spell stay unnamed in the layout; the
  # columns take them back after decoding.
  spec <- paste0(ifelse(pad | !valid, "", paste0(fields$name, ":")),
                 fields$kind, ifelse(type_fact(fields$kind, "run") %in% TRUE, fields$size, fields$width),
                 ifelse(fields$count > 1 & !pad, paste0("[", fields$count, "]"), ""),
                 ifelse(is.na(fields$big), "", ifelse(fields$big, ".be", ".le")),
                 collapse = " ")
  lay <- tryCatch(dk_layout(spec), dokav_error = function(e)
    bad(sprintf("the dtype does not make a layout: %s", conditionMessage(e))))
  list(layout = lay, names = fields$name[!pad], offset = start + hlen, n = n, shape = shape,
       descr = d$descr, version = major, structured = structured)
}

# The fields of a dtype description, flattened: name, kind (layout type
# without its width), width (bits for numbers), size (bytes for s/b/x),
# count and byte order (NA where it has none).
npy_fields <- function(descr, prefix, bad) {
  if (is.character(descr) && length(descr) == 1L)
    return(npy_scalar(descr, prefix, bad))
  if (!is.list(descr) || !identical(attr(descr, "py"), "list"))
    bad("'descr' must be a type string or a list of fields")
  rows <- lapply(descr, function(f) {
    if (!is.list(f) || !length(f) %in% 2:3) bad("a field of 'descr' must be a (name, type) or (name, type, shape) tuple")
    nm <- f[[1]]
    if (is.list(nm)) nm <- nm[[length(nm)]]  # (title, name)
    if (!is.character(nm)) bad("a field name in 'descr' must be a string")
    full <- if (nzchar(prefix)) paste0(prefix, ".", nm) else nm
    r <- npy_fields(f[[2]], full, bad)
    if (!nzchar(nm) && all(r$kind == "b")) r$kind <- "x"
    if (length(f) == 3L) {
      sh <- unlist(f[[3]])
      if (!is.numeric(sh)) bad(sprintf("field '%s' has a shape that is not a tuple of whole numbers", full))
      if (nrow(r) > 1L) bad(sprintf("field '%s' repeats a structure (a subarray of records), which is not supported", full))
      if (r$kind == "x") r$size <- r$size * prod(sh) else r$count <- r$count * prod(sh)
    }
    r
  })
  do.call(rbind, rows)
}

npy_scalar <- function(t, name, bad) {
  m <- regmatches(t, regexec("^([<>|=]?)([a-zA-Z])([0-9]*)(\\[[A-Za-z0-9]+\\])?$", t))[[1]]
  if (!length(m)) bad(sprintf("dtype '%s' is not understood", t))
  order <- m[2]
  kind <- m[3]
  size <- suppressWarnings(as.numeric(m[4]))
  big <- if (order == ">") TRUE else if (order %in% c("<", "=")) FALSE else NA
  row <- function(k, width = NA, bytes = NA, has_order = TRUE)
    data.frame(name = name, kind = k, width = width, size = bytes, count = 1,
               big = if (has_order) big else NA, stringsAsFactors = FALSE)
  if (kind == "O") bad(sprintf("field '%s' holds Python objects (dtype 'O'), which have no binary layout", name))
  if (kind == "U") bad(sprintf("field '%s' is a Unicode string (dtype '%s'), which is not supported; store it as bytes ('S')", name, t))
  if (is.na(size)) bad(sprintf("dtype '%s' has no size", t))
  switch(kind,
    b = if (size == 1) row("bool", "", has_order = FALSE) else NULL,
    i = , u = if (size %in% c(1, 2, 4, 8)) row(kind, size * 8, has_order = size > 1) else NULL,
    f = if (size %in% c(2, 4, 8)) row("f", size * 8) else NULL,
    c = if (size %in% c(8, 16)) row("c", size * 8) else NULL,
    S = row("s", bytes = size, has_order = FALSE),
    V = row("b", bytes = size, has_order = FALSE),
    M = , m = if (size == 8) row("i", 64) else NULL,
    NULL) -> r
  if (is.null(r)) bad(sprintf("dtype '%s' is not supported", t))
  if (r$kind %in% c("s", "b") && r$size < 1) bad(sprintf("dtype '%s' has no bytes", t))
  r
}

# A small reader for the Python literals numpy writes in headers: dicts,
# lists, tuples, strings, integers, True, False and None. Dicts and lists
# come back as named and unnamed R lists marked with attribute "py";
# tuples as plain lists.
py_literal <- function(txt) {
  s <- strsplit(txt, "")[[1]]
  i <- 1L
  n <- length(s)
  ws <- function() while (i <= n && s[i] %in% c(" ", "\t", "\n", "\r")) i <<- i + 1L
  fail <- function(what) stop(sprintf("%s at character %d", what, i), call. = FALSE)
  expect <- function(ch) {
    ws()
    if (i > n || s[i] != ch) fail(sprintf("expected '%s'", ch))
    i <<- i + 1L
  }
  seq_of <- function(close) {
    out <- list()
    repeat {
      ws()
      if (i <= n && s[i] == close) { i <<- i + 1L; return(out) }
      out[[length(out) + 1L]] <- value()
      ws()
      if (i <= n && s[i] == ",") { i <<- i + 1L; next }
      expect(close)
      return(out)
    }
  }
  value <- function() {
    ws()
    if (i > n) fail("unexpected end")
    ch <- s[i]
    if (ch == "{") {
      i <<- i + 1L
      keys <- character()
      vals <- list()
      repeat {
        ws()
        if (i <= n && s[i] == "}") { i <<- i + 1L; break }
        k <- value()
        if (!is.character(k)) fail("dict keys must be strings")
        expect(":")
        vals[[length(vals) + 1L]] <- value()
        keys <- c(keys, k)
        ws()
        if (i <= n && s[i] == ",") { i <<- i + 1L; next }
        expect("}")
        break
      }
      names(vals) <- keys
      return(structure(vals, py = "dict"))
    }
    if (ch == "[") { i <<- i + 1L; return(structure(seq_of("]"), py = "list")) }
    if (ch == "(") { i <<- i + 1L; return(seq_of(")")) }
    if (ch %in% c("'", "\"")) {
      j <- i + 1L
      while (j <= n && s[j] != ch) {
        if (s[j] == "\\") fail("escapes in strings are not supported")
        j <- j + 1L
      }
      if (j > n) fail("unterminated string")
      v <- paste(s[seq_len(j - i - 1L) + i], collapse = "")
      i <<- j + 1L
      return(v)
    }
    j <- i
    while (j <= n && grepl("[A-Za-z0-9_+-]", s[j])) j <- j + 1L
    tok <- paste(s[i:(j - 1L)], collapse = "")
    if (j == i) fail("unexpected character")
    i <<- j
    if (tok == "True") return(TRUE)
    if (tok == "False") return(FALSE)
    if (tok == "None") return(NULL)
    if (grepl("^[+-]?[0-9]+L?$", tok)) return(as.numeric(sub("L$", "", tok)))
    fail(sprintf("unexpected token '%s'", tok))
  }
  v <- value()
  ws()
  if (i <= n) fail("text after the literal")
  v
}
