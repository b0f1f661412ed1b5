# Arrow arrays and streams through the nanoarrow package (a suggested
# package: every function here checks for it first).

has_nanoarrow <- function() requireNamespace("nanoarrow", quietly = TRUE)

need_nanoarrow <- function(fn, call) {
  if (!has_nanoarrow())
    dk_abort("DOKAV_ERR_PACKAGE",
             sprintf("%s needs the nanoarrow package: install.packages(\"nanoarrow\")", fn),
             call = call, package = "nanoarrow")
}

# The Arrow type of one element of a field, from the type table's Arrow
# format. `wide` picks 64-bit string offsets.
arrow_elem_schema <- function(type, size, bytes, wide) {
  na <- asNamespace("nanoarrow")
  fmt <- type_fact(type, "arrow")
  if (type_fact(type, "column") %in% "character")
    return(if (bytes) { if (wide) na$na_large_binary() else na$na_binary() }
           else if (wide) na$na_large_string() else na$na_string())
  if (fmt == "w") return(na$na_fixed_size_binary(size))
  if (fmt == "+w:2") {
    # a complex number: two floats of its unit's width
    t <- dk_types()
    part <- t$name[t$column %in% "double" & t$bits == 0L & t$width == type_fact(type, "unit")]
    return(na$na_fixed_size_list(arrow_elem_schema(part[length(part)], 0, bytes, wide), 2L))
  }
  arrow_format_schema(fmt)
}

# A schema for an Arrow format, made once per format.
arrow_format_schema <- function(fmt) {
  if (is.null(the$arrow_schemas[[fmt]]))
    the$arrow_schemas[[fmt]] <- nanoarrow::nanoarrow_schema_modify(nanoarrow::na_na(),
                                                                   list(format = fmt))
  the$arrow_schemas[[fmt]]
}

# Field names for Arrow, which needs one per column: unnamed fields are
# "V<k>", k their 1-based position in the layout, as dk_unpack() names them.
arrow_names <- function(p, keep) field_names(p)[keep]

# The struct schema of a layout's records. `wide` holds, for each field but
# padding, the native decoder's decision to give its strings 64-bit offsets
# (the "wide" attribute of its result): schema and data follow that one
# decision.
arrow_schema <- function(p, wide, bytes) {
  keep <- which(!is.na(type_fact(p$type, "column")))
  fields <- lapply(seq_along(keep), function(d) {
    k <- keep[d]
    t <- p$type[k]
    s <- arrow_elem_schema(t, p$size[k], bytes, wide[d])
    if (p$count[k] > 1 && !type_fact(t, "run"))
      s <- nanoarrow::na_fixed_size_list(s, p$count[k])
    s
  })
  names(fields) <- arrow_names(p, keep)
  nanoarrow::na_struct(fields)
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
#' | `sN` | string, or binary with `encoding = "bytes"` |
#' | `name:T[k]` | fixed-size list of k elements |
#'
#' An `sN` string holds the field's bytes up to the first zero byte; it is
#' a large string (or large binary) when a batch could hold 2^31 bytes.
#' Unnamed fields are named `V<k>`, k their position in the layout (as
#' [dk_unpack()] names them);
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
#' @family Arrow and engine functions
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
  fn <- "dk_arrow_unpack()"
  need_nanoarrow(fn, call)
  nulls <- arg_choice(nulls, c("none", "na"), "nulls", fn, call)
  encoding <- arg_choice(encoding, c("UTF-8", "bytes"), "encoding", fn, call)
  as <- arg_choice(as, c("struct", "columns"), "as", fn, call)
  # `n`, `offset` and `stride` are checked natively, by dk_unpack()'s rules
  if (!is.raw(x)) dk_abort("DK_ERR_INVALID", raw_words(x), call = call)
  la <- p <- layout_fields(layout, align, fn, call)
  arrow_decode(x, la, p, n, offset, stride, nulls == "na", encoding == "bytes",
               NULL, as, call)
}

# A field whose type has no Arrow format is refused before any decoding.
arrow_refuse_formatless <- function(p, call) {
  keep <- !is.na(type_fact(p$type, "column"))
  none <- which(keep & is.na(type_fact(p$type, "arrow")))
  if (length(none))
    dk_abort("DK_ERR_INVALID", sprintf("field %s has no Arrow type", field_label(p, none[1] - 1L)),
             call = call, field_name = p$name[none[1]])
}

# Decodes records into a struct array (or list of columns). `sch` is the
# stream's schema, made for batches of `cap` records, or NULL to make one
# for the records decoded. The native routine builds the whole batch in C
# memory behind the array, freed at once when the array is released.
# A stream's batch has `first` records of the data before it: a failure
# counts its record from the start, and `records` says how many came out.
arrow_decode <- function(x, la, p, n, offset, stride, na, bytes, sch, as, call,
                         cap = -1, first = 0, records = NULL) {
  arr <- nanoarrow::nanoarrow_allocate_array()
  arrow_refuse_formatless(p, call)
  cnt <- .Call(dokav_arrow_decode_batch, x, la$ptr, la$align, offset, n, stride,
               as.integer(na), as.integer(bytes), opt_hugepages(), arr, cap, first)
  if (is_status(cnt)) {
    nanoarrow::nanoarrow_pointer_release(arr)
    fail_raise(cnt, call, records = records)
  }
  if (is.null(sch)) sch <- arrow_schema(p, attr(cnt, "wide"), bytes)
  nanoarrow::nanoarrow_array_set_schema(arr, sch, validate = FALSE)
  if (as == "columns") arr$children else arr
}

# What the native checks know of nanoarrow's buffer records, learned once
# from reference objects (see the routine): with it, a buffer nanoarrow
# built or borrowed from an R vector is checked against its real size.
arrow_state <- new.env(parent = emptyenv())

arrow_learn <- function() {
  if (!is.null(arrow_state$learned)) return(arrow_state$learned)
  data <- as.raw(1:4)
  offsets <- writeBin(c(0L, 4L), raw())
  ok <- tryCatch({
    arr <- nanoarrow::nanoarrow_array_modify(
      nanoarrow::nanoarrow_array_init(nanoarrow::na_binary()),
      list(length = 1, buffers = list(NULL, offsets, data)), validate = FALSE)
    isTRUE(.Call(dokav_arrow_learn, arr, nanoarrow::as_nanoarrow_buffer(data), data, offsets))
  }, error = function(e) FALSE)
  arrow_state$learned <- ok
}

# Records from one struct array. Columns are matched by name here; the
# native routine checks the batch and every column against their buffers
# before reading them. `first` records of the data came in batches before.
arrow_pack_batch <- function(a, la, p, na_ok, call, first = 0) {
  sch <- tryCatch(nanoarrow::infer_nanoarrow_schema(a), error = function(e)
    dk_abort("DK_ERR_INVALID", "`x` is an Arrow array without a schema",
             call = call))
  fmt <- sch$format
  if (!identical(fmt, "+s"))
    dk_abort("DK_ERR_INVALID", sprintf("`x` must hold a struct array (a record batch), not %s",
                                       arrow_type_name(sch)), call = call)
  keep <- which(!is.na(type_fact(p$type, "column")))
  kids <- names(sch$children)
  # Struct children always have names: every field is matched by its
  # Arrow name (V<k> for an unnamed one), never silently by position.
  nm <- arrow_names(p, keep)
  idx <- match(nm, kids)
  miss <- which(is.na(idx))
  if (length(miss))
    dk_abort("DK_ERR_INVALID", sprintf("no column for field %s; the batch has columns %s",
                                       field_label(p, keep[miss[1]] - 1L),
                                       if (length(kids)) paste0("`", kids, "`", collapse = ", ") else "none"),
             call = call, field_name = p$name[keep[miss[1]]])
  arrow_learn()
  res <- .Call(dokav_arrow_pack_array, la$ptr, la$align, a, sch, idx - 1L, isTRUE(na_ok), first)
  if (is_status(res))
    fail_raise(res, call, reason = if (identical(attr(res, "reason"), "arrow_malformed")) attr(res, "detail"))
  res
}

# nanoarrow's name of a schema's type ("int32", "fixed_size_list").
arrow_type_name <- function(s) {
  tryCatch(nanoarrow::nanoarrow_schema_parse(s)$type, error = function(e) s$format)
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
#' [dk_arrow_unpack()] gives it, `V<k>`); a field without its column is
#' an error that lists the batch's columns, and extra columns are ignored. A column of the Arrow type
#' [dk_arrow_unpack()] gives the field is copied bit for bit; besides, any
#' Arrow integer or float column fills a numeric field (range checked),
#' integers 0 and 1 fill a `bool` field, string and binary columns fill
#' `sN` (UTF-8 checked for strings) and `bN` fields (exactly N bytes each).
#'
#' Arrays from outside are checked before any of their data is read: the
#' length, offset and null count of every level, child counts, children at
#' least as long as their parents, validity buffers where nulls are
#' counted, string offsets from zero up and never decreasing, and every
#' buffer against the bytes it really holds where that is known (arrays
#' from [dk_arrow_unpack()], and arrays nanoarrow built or made from R
#' vectors). A malformed array is a `dokav_error_invalid` naming the column
#' and what is wrong with it. The Arrow C data interface itself carries no
#' buffer sizes: for arrays of other producers the buffers are taken to be
#' as long as the array's lengths and offsets say.
#'
#' A stream that fails part way (a batch that does not pack, or the
#' stream's own error) raises a classed error; with `file`, the condition's
#' `records` is the number of records already written. A failure of a
#' [dk_arrow_stream()] keeps its class (`dokav_error_eof` for a cut record).
#'
#' @param x A struct `nanoarrow_array`, a `nanoarrow_array_stream` of
#'   them, or anything [nanoarrow::as_nanoarrow_array()] turns into one (a
#'   data frame; not a plain list or `NULL`).
#' @inheritParams dk_unpack
#' @param na_ok Write nulls as R's missing-value pattern where the field
#'   has one (`i32`, `i64`, `f16`, `bf16`, `f32`, `f64`); otherwise a null
#'   is an error.
#' @param file `NULL` to return the records, or a file path or connection
#'   to write them to, batch by batch, as [dk_write_records()] writes: a
#'   connection that is not open is opened for binary writing and closed at
#'   the end (a file that a vector from [dk_mmap()] maps is refused, not
#'   emptied); a failed write is a `dokav_error_file` whose `records` counts
#'   the records written.
#' @param progress With `file` and a stream `x`, show a progress bar of the
#'   records written (drawn by the \pkg{cli} package, when it is
#'   installed)? `NULL`, the default, shows one in interactive sessions and
#'   never while knitr knits; `options(dokav.progress = FALSE)` turns the
#'   default off (see [dokav-package]).
#' @return A raw vector of records, or (with `file`) the number of records
#'   written, invisibly.
#' @family Arrow and engine functions
#' @export
#' @examples
#' if (requireNamespace("nanoarrow", quietly = TRUE)) {
#'   lay <- "id:u64 temp:f16"
#'   batch <- nanoarrow::as_nanoarrow_array(data.frame(id = c(1, 2), temp = c(0.5, 8)))
#'   bytes <- dk_arrow_pack(batch, lay)
#'   dk_unpack(bytes, lay)
#' }
dk_arrow_pack <- function(x, layout, na_ok = FALSE, file = NULL, align = FALSE,
                          progress = NULL) {
  call <- sys.call()
  need_nanoarrow("dk_arrow_pack()", call)
  na_ok <- arg_flag(na_ok, "na_ok", "dk_arrow_pack()", call)
  progress <- arg_progress(progress, "dk_arrow_pack()", call)
  la <- p <- layout_fields(layout, align, "dk_arrow_pack()", call)
  if (!inherits(x, "nanoarrow_array_stream")) {
    if (!inherits(x, "nanoarrow_array")) x <- arrow_as_batch(x, call)
    res <- arrow_pack_batch(x, la, p, na_ok, call)
    if (is.null(file)) return(res)
    out <- write_target(file, FALSE, "dk_arrow_pack()", call)
    on.exit(out$close())
    out$write(res, max(1, p$record_size), 0)
    out$finish()
    return(invisible(length(res) / p$record_size))
  }
  parts <- list()
  done <- 0
  if (!is.null(file)) {
    out <- write_target(file, FALSE, "dk_arrow_pack()", call)
    on.exit(out$close())
  }
  sch <- arrow_next_batch(x, NULL, done, call)
  bar <- records_bar("Writing", NA, environment(), progress && !is.null(file))
  # A failure after some batches says how many records went out before it
  # (with `file` they stay written): `records` on the condition, unless the
  # write itself failed and counted them already.
  tryCatch({
    while (!is.null(b <- arrow_next_batch(x, sch, done, call))) {
      res <- arrow_pack_batch(b, la, p, na_ok, call, first = done)
      if (is.null(file)) parts[[length(parts) + 1L]] <- res
      else out$write(res, max(1, p$record_size), done)
      done <- done + length(res) / p$record_size
      progress_set(bar, done)
    }
  }, dokav_error = function(e) {
    if (!is.null(file) && is.null(e$records)) {
      e$records <- done
      e$message <- .Call(dokav_engine_words, "arrow_written", conditionMessage(e), done, "",
                         character())
    }
    stop(e)
  })
  if (is.null(file)) return(do.call(c, c(list(raw(0)), parts)))
  out$finish()
  invisible(done)
}

# What dk_arrow_pack() takes besides arrays and streams: a data frame, or
# anything nanoarrow turns into a struct array.
arrow_as_batch <- function(x, call) {
  what <- "`x` must be a record batch: a struct nanoarrow_array, a nanoarrow_array_stream of them, or a data frame"
  if (is.null(x) || (is.list(x) && !is.data.frame(x)))
    dk_abort("DK_ERR_INVALID", sprintf("%s, not %s%s", what,
                                       if (is.null(x)) "NULL" else "a list",
                                       if (is.null(x)) "" else " (as.data.frame() makes one of a list of columns)"),
             call = call)
  tryCatch(nanoarrow::as_nanoarrow_array(x), error = function(e)
    dk_abort("DK_ERR_INVALID", sprintf("%s; nanoarrow cannot convert it: %s",
                                       what, conditionMessage(e)), call = call))
}

# The next batch of a stream, or NULL at its end; with `sch` NULL, the
# stream's schema. nanoarrow's own check of a batch against the schema
# reads the batch's buffers as its lengths say, so it is left to the
# native checks. A failing stream is a classed error: a stream from
# dk_arrow_stream() raises the condition its source raised, any other
# stream an invalid-input error with its message.
arrow_next_batch <- function(x, sch, done, call) {
  failed <- function(e) {
    state <- attr(x, "dokav_state")
    orig <- if (is.environment(state)) state$error
    if (inherits(orig, "dokav_error")) {
      orig$call <- call
      stop(orig)
    }
    dk_abort("DK_ERR_INVALID", sprintf("the stream `x` failed after %s records: %s",
                                       format(done, scientific = FALSE), conditionMessage(e)),
             call = call)
  }
  tryCatch(if (is.null(sch)) x$get_schema() else x$get_next(schema = sch, validate = FALSE),
           error = failed)
}

# The chunk source a stream reads from: a function returning the next raw
# vector of whole records (at most `chunk` of them), or NULL at the end.
# Anything with the same contract can stand in for it: `file` may be
# such a function itself.
arrow_chunk_source <- function(source, p, chunk, call, progress = FALSE) {
  force(call)  # used by the source later; a promise would hold the caller's frame
  if (is.function(source)) {
    fetch <- checked_source(source, "dk_arrow_stream()", call)
    return(function(close = FALSE) if (!close) fetch())
  }
  # Paths and connections go through the chunked reader of dk_chunks(): whole
  # records into one reused buffer, a record split across reads completed
  # by the next one, files read with pread and never copied through R.
  # A failure is the stream's: its call, wherever the consumer pulls from.
  as_stream <- function(e) {
    e$call <- call
    stop(e)
  }
  rd <- tryCatch(dk_chunks(source, p$ptr, chunk = chunk, progress = progress),
                 dokav_error = as_stream)
  function(close = FALSE) {
    if (close) return(dk_chunk_close(rd))
    if (rd$closed) return(NULL)
    out <- tryCatch(dk_chunk_raw(rd), dokav_error = function(e) {
      dk_chunk_close(rd)
      as_stream(e)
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
#' (the consumer raises it: [dk_arrow_pack()] with its dokav class, other
#' consumers with its message).
#'
#' @param file A file path, a connection, or a function returning the
#'   next raw vector of whole records or `NULL` at the end (anything
#'   else, or a vector that ends inside a record, ends the stream with an
#'   error). A connection that is already open is read from its position
#'   and left open. One that is not open is opened in binary mode by the
#'   stream, which closes it (and so destroys it, as [close()] does) when
#'   the records run out or a read fails, or when the stream is released
#'   before its end (by its consumer, or by garbage collection once
#'   nothing refers to it); a file is closed at the same points.
#' @inheritParams dk_arrow_unpack
#' @param chunk Records per batch.
#' @param progress For a path or connection, show a progress bar of the
#'   records read as the consumer pulls batches (drawn by the \pkg{cli}
#'   package, when it is installed)? `NULL`, the default, shows one in
#'   interactive sessions and never while knitr knits;
#'   `options(dokav.progress = FALSE)` turns the default off (see
#'   [dokav-package]).
#' @return A `nanoarrow_array_stream`.
#' @family Arrow and engine functions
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
dk_arrow_stream <- function(file, layout, chunk = 65536, nulls = c("none", "na"),
                            encoding = c("UTF-8", "bytes"), align = FALSE, progress = NULL) {
  call <- sys.call()
  need_nanoarrow("dk_arrow_stream()", call)
  progress <- arg_progress(progress, "dk_arrow_stream()", call)
  chunk <- arg_whole(chunk, "chunk", "dk_arrow_stream()", min = 1, max = 2^31 - 1)
  na <- arg_choice(nulls, c("none", "na"), "nulls", "dk_arrow_stream()") == "na"
  bytes <- arg_choice(encoding, c("UTF-8", "bytes"), "encoding", "dk_arrow_stream()") == "bytes"
  la <- p <- layout_fields(layout, align, "dk_arrow_stream()", call)
  if (p$record_size == 0)
    dk_abort("DK_ERR_INVALID", "the layout has no bytes", call = call)
  # the schema of an empty batch decoded for `chunk` records a batch: every
  # batch follows the same decision on string offsets
  sch <- nanoarrow::infer_nanoarrow_schema(
    arrow_decode(raw(0), la, p, 0, 0, NULL, na, bytes, NULL, "struct", call, cap = chunk))
  src <- arrow_chunk_source(file, p, chunk, call, progress)
  # the last condition the source raised, for dk_arrow_pack() to re-raise
  # with its class (through the stream it is only a message)
  state <- new.env(parent = emptyenv())
  fun <- arrow_stream_callback(src, sch, la, p, na, bytes, chunk, state, call)
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  dk_check(.Call(dokav_arrow_stream_init, stream, fun), call)
  attr(stream, "dokav_state") <- state
  stream
}

# The stream's callback: exports the schema or the next batch to the
# consumer's address; returns "" when done, NA at the end, or the error
# message (errors never unwind through the consumer's frames). "release"
# closes the source. The stream keeps the callback alive from the native
# side, so the callback must not reach the stream: made here, its
# environment holds only what the batches need, and a dropped stream is
# collected (and its file closed) like any other object.
arrow_stream_callback <- function(src, sch, la, p, na, bytes, chunk, state, call) {
  # an argument left a promise would keep the caller's frame, and so the
  # stream, reachable
  force(src); force(sch); force(la); force(p); force(na); force(bytes)
  force(chunk); force(state); force(call)
  done <- 0  # records handed out in earlier batches
  function(what, addr) {
    state$error <- NULL
    if (what == "release") {
      tryCatch(src(close = TRUE), error = function(e) NULL)
      return("")
    }
    tryCatch({
      if (what == "schema") {
        nanoarrow::nanoarrow_pointer_export(sch, addr)
        return("")
      }
      x <- src()
      if (is.null(x)) return(NA_character_)
      if (length(x) %% p$record_size != 0)
        dk_abort("DK_ERR_EOF", sprintf("the source function returned %s bytes, which ends inside a record (%s bytes after %s whole records)",
                                       format(length(x), scientific = FALSE),
                                       format(length(x) %% p$record_size, scientific = FALSE),
                                       format(length(x) %/% p$record_size, scientific = FALSE)),
                 call = call)
      # a record that does not decode is numbered from the start of the
      # data, as the one-call readers number it, not from its batch's
      batch <- arrow_decode(x, la, p, NULL, 0, NULL, na, bytes, sch, "struct", call, cap = chunk,
                            first = done, records = done)
      done <<- done + length(x) %/% p$record_size
      nanoarrow::nanoarrow_pointer_export(batch, addr)
      ""
    }, error = function(e) {
      state$error <- e
      # a consumer shows only this text, without the condition's call: it
      # names the stream itself
      paste0("dk_arrow_stream(): ", conditionMessage(e))
    })
  }
}
