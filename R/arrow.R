# Arrow arrays and streams through the nanoarrow package (a suggested
# package: every function here checks for it first).

has_nanoarrow <- function() requireNamespace("nanoarrow", quietly = TRUE)

need_nanoarrow <- function(fn, call) {
  if (!has_nanoarrow())
    dk_abort("DOKAV_ERR_PACKAGE",
             sprintf("%s needs the nanoarrow package: install.packages(\"nanoarrow\")", fn),
             call = call, package = "nanoarrow")
}

# The Arrow type of one element of a field. `wide` picks 64-bit string
# offsets.
arrow_elem_schema <- function(type, size, bytes, wide) {
  na <- asNamespace("nanoarrow")
  switch(type,
    u8 = na$na_uint8(), i8 = na$na_int8(), u16 = na$na_uint16(),
    i16 = na$na_int16(), u32 = na$na_uint32(), i32 = na$na_int32(),
    u64 = na$na_uint64(), i64 = na$na_int64(), f16 = na$na_half_float(),
    bf16 = , f32 = na$na_float(), f64 = na$na_double(), bool = na$na_bool(),
    b = na$na_fixed_size_binary(size),
    s = if (bytes) { if (wide) na$na_large_binary() else na$na_binary() }
        else if (wide) na$na_large_string() else na$na_string(),
    u128 = , i128 = na$na_fixed_size_binary(16L),
    c64 = na$na_fixed_size_list(na$na_float(), 2L),
    c128 = na$na_fixed_size_list(na$na_double(), 2L))
}

# Field names for Arrow, which needs one per column: unnamed fields are
# "field<k>", k their 1-based position in the layout.
arrow_names <- function(p, keep) {
  nm <- p$name
  nm[is.na(nm)] <- paste0("field", seq_along(nm))[is.na(nm)]
  nm[keep]
}

# The struct schema of a layout's records; `n` records per batch decide the
# string offsets (64-bit when the strings could pass 2^31 bytes).
arrow_schema <- function(p, n, bytes) {
  keep <- p$type != "x"
  wide <- as.double(n) * p$size > 2^31 - 1
  fields <- lapply(which(keep), function(k) {
    t <- p$type[k]
    s <- arrow_elem_schema(t, p$size[k], bytes, wide[k])
    if (p$count[k] > 1 && !t %in% c("b", "s"))
      s <- nanoarrow::na_fixed_size_list(s, p$count[k])
    s
  })
  names(fields) <- arrow_names(p, keep)
  list(schema = nanoarrow::na_struct(fields), wide = any(wide[keep] & p$type[keep] == "s"))
}

#' Decode binary records into Arrow arrays
#'
#' Decodes fixed-size records (see [dk_layout()]) straight into Arrow
#' arrays, one per field, held by the nanoarrow package. Arrow holds what R
#' vectors cannot: every integer keeps its width and signedness (a `u64`
#' becomes `uint64`, with no 2^53 limit), `f16` stays a half float.
#'
#' | field | Arrow type |
#' |---|---|
#' | `u8` ... `i64` | the integer of the same width and signedness |
#' | `f16`, `f32`, `f64` | half float, float, double |
#' | `bf16` | float (the same value: bf16 is the top half of an f32) |
#' | `bool` | boolean (bit-packed) |
#' | `c64`, `c128` | fixed-size list of 2 floats / doubles (real, imaginary) |
#' | `u128`, `i128` | fixed-size binary(16), the value's 16 bytes little-endian |
#' | `bN` | fixed-size binary(N) |
#' | `sN` | string (bytes up to the first zero byte), or binary with `encoding = "bytes"`; large string/binary when a batch could hold 2^31 bytes |
#' | `name:T[k]` | fixed-size list of k elements |
#'
#' Unnamed fields are named `field<k>`, k their position in the layout;
#' padding has no column.
#'
#' @inheritParams dk_unpack
#' @param n Number of records, or `NULL` for as many as fit.
#' @param offset Byte position of the first record.
#' @param stride Bytes from one record start to the next, or `NULL` for the
#'   record size.
#' @param nulls Which values become nulls: `"none"` keeps every value
#'   (NaN payloads included); `"na"` makes R's missing-value patterns
#'   nulls: an `i32` of -2147483648, an `i64` of -2^63, and in `f16`,
#'   `bf16`, `f32` and `f64` fields the bits [dk_pack()] writes for
#'   `NA_real_`. In `f64` other NaNs stay values; the narrow floats keep no
#'   NaN payload, so there `NA_real_` and R's `NaN` pack to the same bits
#'   and both read as null (NaNs with other bits stay values). Nulls are
#'   marked in validity bitmaps; fields of other types never hold nulls.
#' @param encoding For `sN` fields: `"UTF-8"` checks every string (an
#'   invalid one is an error naming field and record); `"bytes"` gives
#'   binary arrays.
#' @param as `"struct"` for one struct array (a record batch), `"columns"`
#'   for a named list of arrays.
#' @return A `nanoarrow_array`, or a list of them.
#' @seealso [dk_arrow_pack()] for the inverse, [dk_arrow_stream()] for files
#'   of any size.
#' @export
#' @examples
#' if (requireNamespace("nanoarrow", quietly = TRUE)) {
#'   lay <- "id:u64 temp:f16 ok:bool tag:s4"
#'   bytes <- dk_pack(list(id = c(1, 2^53), temp = c(20.5, -3), ok = c(TRUE, FALSE),
#'                         tag = c("a", "bc")), lay)
#'   batch <- dk_arrow_unpack(bytes, lay)
#'   print(batch$children$id)
#'   print(as.data.frame(batch))
#'   # R's NA patterns as Arrow nulls
#'   x <- dk_pack(list(v = c(1L, NA)), "v:i32", na_ok = TRUE)
#'   dk_arrow_unpack(x, "v:i32", nulls = "na", as = "columns")$v$null_count
#' }
dk_arrow_unpack <- function(x, layout, n = NULL, offset = 0, stride = NULL,
                            nulls = c("none", "na"), encoding = c("UTF-8", "bytes"),
                            as = c("struct", "columns"), align = FALSE) {
  call <- sys.call()
  need_nanoarrow("dk_arrow_unpack()", call)
  nulls <- arg_choice(nulls, c("none", "na"), "nulls", "dk_arrow_unpack()")
  encoding <- arg_choice(encoding, c("UTF-8", "bytes"), "encoding", "dk_arrow_unpack()")
  as <- arg_choice(as, c("struct", "columns"), "as", "dk_arrow_unpack()")
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", "dk_arrow_unpack(): `x` must be a raw vector", call = call)
  la <- p <- layout_fields(layout, align, "dk_arrow_unpack()", call)
  arrow_decode(x, la, p, n, offset, stride, nulls == "na", encoding == "bytes",
               NULL, as, call)
}

# Decodes records into a struct array (or list of columns). `sch` is the
# schema to follow (a stream keeps one for every batch), or NULL. The
# native routine builds the whole batch in C memory behind the array, freed
# at once when the array is released.
arrow_decode <- function(x, la, p, n, offset, stride, na, bytes, sch, as, call) {
  enc <- as.integer(bytes) + if (!is.null(sch) && sch$wide) 2L else 0L
  arr <- nanoarrow::nanoarrow_allocate_array()
  cnt <- .Call(dokav_arrow_unpack, x, la$spec, la$align, offset,
               if (is.null(n)) -1 else n, if (is.null(stride)) -1 else stride,
               as.integer(na), enc, opt_hugepages(), arr)
  if (is_status(cnt)) {
    nanoarrow::nanoarrow_pointer_release(arr)
    arrow_unpack_error(cnt, p, call)
  }
  if (is.null(sch)) sch <- arrow_schema(p, cnt, bytes)
  nanoarrow::nanoarrow_array_set_schema(arr, sch$schema, validate = FALSE)
  if (as == "columns") arr$children else arr
}

arrow_unpack_error <- function(res, p, call) {
  kind <- status_kind(res)
  k <- attr(res, "field")
  if (is.null(k)) {
    msg <- switch(kind,
      eof = "the raw vector ends before the requested records",
      memory = "too many records",
      invalid = "invalid `offset`, `n` or `stride` (whole numbers; `stride` at least the record size)",
      status_text[[kind]])
    dk_abort(res, paste("dk_arrow_unpack():", msg), call = call)
  }
  dk_abort(res, sprintf("dk_arrow_unpack(): field %s at record %s holds a string that is not valid UTF-8 (use encoding = \"bytes\")",
                        field_label(p, k), format(attr(res, "index") + 1, scientific = FALSE)),
           call = call, field_name = p$name[k + 1])
}

# Source element kinds of the native pack routine (its own enumeration),
# by nanoarrow type name; strings and binaries carry their offset width.
arrow_src_codes <- c(uint8 = 1L, int8 = 2L, uint16 = 3L, int16 = 4L, uint32 = 5L,
                     int32 = 6L, uint64 = 7L, int64 = 8L, half_float = 9L,
                     float = 11L, double = 12L, bool = 13L, fixed_size_binary = 14L,
                     string = 100L, large_string = 100L, binary = 101L,
                     large_binary = 101L)

# A buffer's bytes as a raw vector (NULL for an absent buffer).
arrow_bytes <- function(b) {
  if (is.null(b) || b$size_bytes == 0) NULL else as.raw(b)
}

# What the native pack routine reads for one field: list(type, data,
# element offset, offsets, width, validity levels), walking the column from
# the record level down to its leaf. Each level's validity covers
# m / (elements per record at that level) leaf elements per bit, m being
# the leaf elements per record. `start` is the physical index of record 0
# at the column's level; `levels` already holds the struct's validity.
arrow_source <- function(a, p, k, start, levels, call) {
  t <- p$type[k]
  strs <- t %in% c("b", "s")
  cplx <- t %in% c("c64", "c128")
  m <- if (strs) 1 else p$count[k] * (if (cplx) 2 else 1)
  per_rec <- 1
  repeat {
    pt <- nanoarrow::nanoarrow_schema_parse(nanoarrow::infer_nanoarrow_schema(a))
    start <- start + a$offset
    if (a$null_count != 0) {
      v <- arrow_bytes(a$buffers[[1]])
      if (!is.null(v)) levels[[length(levels) + 1]] <- list(v, start, m / per_rec)
    }
    if (!identical(pt$type, "fixed_size_list")) break
    per_rec <- per_rec * pt$fixed_size
    if (per_rec > m || m %% per_rec != 0)
      arrow_pack_refuse(p, k, pt, call)
    start <- start * pt$fixed_size
    a <- a$children[[1]]
  }
  code <- arrow_src_codes[pt$type]
  if (is.na(code) || per_rec != m) arrow_pack_refuse(p, k, pt, call)
  if (code >= 100L) {
    width <- if (startsWith(pt$type, "large_")) 8L else 4L
    # an empty array may come without offsets: one zero offset stands in
    return(list(code, arrow_bytes(a$buffers[[3]]) %||% raw(0), start,
                arrow_bytes(a$buffers[[2]]) %||% raw(width), width, levels))
  }
  width <- if (code == arrow_src_codes[["fixed_size_binary"]]) as.integer(pt$fixed_size) else 0L
  list(code, arrow_bytes(a$buffers[[2]]) %||% raw(0), start, NULL, width, levels)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

arrow_pack_refuse <- function(p, k, pt, call) {
  dk_abort("DK_ERR_INVALID", sprintf("dk_arrow_pack(): an Arrow %s array cannot be packed into field %s",
                                     pt$type, field_label(p, k - 1L)),
           call = call, field_name = p$name[k])
}

# Records from one struct array.
arrow_pack_batch <- function(a, la, p, na_ok, call) {
  sch <- nanoarrow::nanoarrow_schema_parse(nanoarrow::infer_nanoarrow_schema(a))
  if (!identical(sch$type, "struct"))
    dk_abort("DK_ERR_INVALID", sprintf("dk_arrow_pack(): `x` must hold a struct array (a record batch), not %s", sch$type),
             call = call)
  keep <- which(p$type != "x")
  kids <- a$children
  # Struct children always have names: every field is matched by its
  # Arrow name (field<k> for an unnamed one), never silently by position.
  nm <- arrow_names(p, keep)
  miss <- which(!nm %in% names(kids))
  if (length(miss))
    dk_abort("DK_ERR_INVALID", sprintf("dk_arrow_pack(): no column for field %s; the batch has columns %s",
                                       field_label(p, keep[miss[1]] - 1L),
                                       if (length(kids)) paste0("`", names(kids), "`", collapse = ", ") else "none"),
             call = call, field_name = p$name[keep[miss[1]]])
  kids <- kids[nm]
  top <- list()
  if (a$null_count != 0) {
    v <- arrow_bytes(a$buffers[[1]])
    if (!is.null(v)) top <- list(list(v, a$offset, NA))
  }
  cols <- lapply(seq_along(keep), function(d) {
    k <- keep[d]
    strs <- p$type[k] %in% c("b", "s")
    m <- if (strs) 1 else p$count[k] * (if (p$type[k] %in% c("c64", "c128")) 2 else 1)
    lv <- lapply(top, function(l) { l[[3]] <- m; l })
    arrow_source(kids[[d]], p, k, a$offset, lv, call)
  })
  res <- .Call(dokav_arrow_pack, la$spec, la$align, cols, a$length, isTRUE(na_ok))
  if (is_status(res)) arrow_pack_error(res, p, call)
  res
}

arrow_pack_error <- function(res, p, call) {
  kind <- status_kind(res)
  k <- attr(res, "field")
  if (is.null(k)) {
    msg <- switch(kind, memory = "the records would be too large", status_text[[kind]])
    dk_abort(res, paste("dk_arrow_pack():", msg), call = call)
  }
  i <- format(attr(res, "index") + 1, scientific = FALSE)
  lab <- field_label(p, k)
  type <- p$type[k + 1]
  msg <- switch(kind,
    range = if (type == "s") sprintf("string %s is longer than field %s", i, lab)
            else if (type == "b") sprintf("element %s has the wrong number of bytes for field %s", i, lab)
            else sprintf("a value of field %s at record %s does not fit", lab, i),
    na = sprintf("field %s at record %s is null%s", lab, i,
                 if (type %in% c("i32", "i64", "f16", "bf16", "f32", "f64"))
                   " (use na_ok = TRUE to write R's NA pattern)" else ", which the field cannot hold"),
    encoding = sprintf("string %s of field %s is not valid UTF-8", i, lab),
    invalid = sprintf("the Arrow array for field %s does not fit its type or its buffers are short", lab),
    paste(status_text[[kind]], "in field", lab))
  dk_abort(res, paste0("dk_arrow_pack(): ", msg), call = call, field_name = p$name[k + 1])
}

#' Pack Arrow arrays into binary records
#'
#' The inverse of [dk_arrow_unpack()]: encodes the columns of a record
#' batch into fixed-size records, as strictly as [dk_pack()]. Every value
#' must fit its field exactly: an integer out of the field's range, a
#' fractional value for an integer field, a string longer than its field,
#' or a null where the field has no missing-value pattern is an error
#' naming the field and record. Floats round to nearest, ties to even.
#'
#' Columns are matched to fields by name (an unnamed field by the name
#' [dk_arrow_unpack()] gives it, `field<k>`); a field without its column is
#' an error that lists the batch's columns, and extra columns are ignored. A column of the Arrow type
#' [dk_arrow_unpack()] gives the field is copied bit for bit; besides, any
#' Arrow integer or float column fills a numeric field (range checked),
#' integers 0 and 1 fill a `bool` field, string and binary columns fill
#' `sN` (UTF-8 checked for strings) and `bN` fields (exactly N bytes each).
#'
#' @param x A struct `nanoarrow_array`, a `nanoarrow_array_stream` of
#'   them, or anything [nanoarrow::as_nanoarrow_array()] turns into one (a
#'   data frame).
#' @inheritParams dk_unpack
#' @param na_ok Write nulls as R's missing-value pattern where the field
#'   has one (`i32`, `i64`, `f16`, `bf16`, `f32`, `f64`); otherwise a null
#'   is an error.
#' @param con `NULL` to return the records, or an open binary connection
#'   to write them to, batch by batch.
#' @return A raw vector of records, or (with `con`) the number of records
#'   written, invisibly.
#' @export
#' @examples
#' if (requireNamespace("nanoarrow", quietly = TRUE)) {
#'   lay <- "id:u64 temp:f16"
#'   batch <- nanoarrow::as_nanoarrow_array(data.frame(id = c(1, 2), temp = c(0.5, 8)))
#'   bytes <- dk_arrow_pack(batch, lay)
#'   dk_unpack(bytes, lay)
#' }
dk_arrow_pack <- function(x, layout, na_ok = FALSE, con = NULL, align = FALSE) {
  call <- sys.call()
  need_nanoarrow("dk_arrow_pack()", call)
  na_ok <- arg_flag(na_ok, "na_ok", "dk_arrow_pack()")
  la <- p <- layout_fields(layout, align, "dk_arrow_pack()", call)
  if (!is.null(con) && !inherits(con, "connection"))
    dk_abort("DK_ERR_INVALID", "dk_arrow_pack(): `con` must be NULL or a connection", call = call)
  if (!inherits(x, "nanoarrow_array_stream")) {
    if (!inherits(x, "nanoarrow_array")) x <- nanoarrow::as_nanoarrow_array(x)
    res <- arrow_pack_batch(x, la, p, na_ok, call)
    if (is.null(con)) return(res)
    writeBin(res, con)
    return(invisible(length(res) / p$record_size))
  }
  parts <- list()
  done <- 0
  while (!is.null(b <- x$get_next())) {
    res <- arrow_pack_batch(b, la, p, na_ok, call)
    if (is.null(con)) parts[[length(parts) + 1L]] <- res else writeBin(res, con)
    done <- done + length(res) / p$record_size
  }
  if (is.null(con)) do.call(c, c(list(raw(0)), parts)) else invisible(done)
}

# The chunk source a stream reads from: a function returning the next raw
# vector of whole records (at most `chunk` of them), or NULL at the end.
# Anything with the same contract can stand in for it: `source` may be
# such a function itself.
arrow_chunk_source <- function(source, p, chunk, call) {
  if (is.function(source)) return(source)
  # Paths and connections go through the chunked reader of dk_chunks(): whole
  # records into one reused buffer, a record split across reads completed
  # by the next one, files read with pread and never copied through R.
  rename <- function(e) {
    e$message <- sub("^dk_chunks\\(\\)|^dk_chunk_raw\\(\\)", "dk_arrow_stream()", conditionMessage(e))
    e$call <- call
    stop(e)
  }
  rd <- tryCatch(dk_chunks(source, p$spec, chunk = chunk, align = p$align),
                 dokav_error = rename)
  function() {
    if (rd$closed) return(NULL)
    out <- tryCatch(dk_chunk_raw(rd), dokav_error = function(e) {
      dk_chunk_close(rd)
      rename(e)
    })
    if (is.null(out)) dk_chunk_close(rd)
    out
  }
}

#' Read binary records as an Arrow array stream
#'
#' Reads a file or connection of fixed-size records chunk by chunk and
#' hands the chunks out as record batches of an Arrow array stream
#' (`nanoarrow_array_stream`), decoded as [dk_arrow_unpack()] decodes. Only
#' one chunk is in memory at a time, so a file of any size can go to
#' anything that reads Arrow streams: [nanoarrow::write_nanoarrow()] for an
#' Arrow IPC file, `arrow::write_dataset()` for Parquet, DuckDB.
#'
#' The stream reads through R: it must be read on R's main thread (as
#' nanoarrow and the arrow package's R functions do). A consumer that
#' reads it from another thread gets an error, not a crash. A record cut
#' off by the end of the data ends the stream with an error saying so
#' (the consumer raises it; through the stream it loses its dokav class).
#'
#' @param source A file path, a connection (opened in binary mode if it is
#'   not open; left open at the end), or a function returning the next raw
#'   vector of whole records or `NULL` at the end.
#' @inheritParams dk_arrow_unpack
#' @param chunk Records per batch.
#' @return A `nanoarrow_array_stream`.
#' @export
#' @examples
#' if (requireNamespace("nanoarrow", quietly = TRUE)) {
#'   lay <- "ts:i64 price:f64 qty:i32 side:u8"
#'   path <- tempfile()
#'   writeBin(dk_pack(list(ts = 1:10, price = 1:10 / 4, qty = 1:10, side = rep(0:1, 5)), lay),
#'            path)
#'   stream <- dk_arrow_stream(path, lay, chunk = 4)
#'   ipc <- tempfile(fileext = ".arrows")
#'   nanoarrow::write_nanoarrow(stream, ipc)
#'   back <- nanoarrow::read_nanoarrow(ipc)
#'   print(as.data.frame(back))
#'   unlink(c(path, ipc))
#' }
dk_arrow_stream <- function(source, layout, chunk = 65536, nulls = c("none", "na"),
                            encoding = c("UTF-8", "bytes"), align = FALSE) {
  call <- sys.call()
  need_nanoarrow("dk_arrow_stream()", call)
  chunk <- arg_whole(chunk, "chunk", "dk_arrow_stream()", min = 1, max = 2^31 - 1)
  na <- arg_choice(nulls, c("none", "na"), "nulls", "dk_arrow_stream()") == "na"
  bytes <- arg_choice(encoding, c("UTF-8", "bytes"), "encoding", "dk_arrow_stream()") == "bytes"
  la <- p <- layout_fields(layout, align, "dk_arrow_stream()", call)
  if (p$record_size == 0)
    dk_abort("DK_ERR_INVALID", "dk_arrow_stream(): the layout has no bytes", call = call)
  sch <- arrow_schema(p, chunk, bytes)
  src <- arrow_chunk_source(source, p, chunk, call)
  # The stream's callback: exports the schema or the next batch to the
  # consumer's address; returns "" when done, NA at the end, or the error
  # message (errors never unwind through the consumer's frames).
  fun <- function(what, addr) {
    tryCatch({
      if (what == "schema") {
        nanoarrow::nanoarrow_pointer_export(sch$schema, addr)
        return("")
      }
      x <- src()
      if (is.null(x)) return(NA_character_)
      # A source function's bytes end inside a record as a path's can.
      if (is.raw(x) && length(x) %% p$record_size != 0)
        return(sprintf("dk_arrow_stream(): the source function's chunk ends inside a record (%s bytes after %s whole records)",
                       length(x) %% p$record_size, length(x) %/% p$record_size))
      batch <- arrow_decode(x, la, p, NULL, 0, NULL, na, bytes, sch, "struct", call)
      nanoarrow::nanoarrow_pointer_export(batch, addr)
      ""
    }, error = function(e) conditionMessage(e))
  }
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  dk_check(.Call(dokav_arrow_stream_init, stream, fun), "dk_arrow_stream()")
  stream
}
