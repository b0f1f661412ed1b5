# Chunk readers: files and connections larger than memory, read a chunk of
# records at a time through one native reader.

#' Read records in chunks from a file or connection
#'
#' Decodes a file or stream of records piece by piece, so that files far
#' larger than memory can be processed: `chunk` records at a time are read
#' into one buffer that is reused for the whole run, and decoded into
#' columns as [dk_unpack()] does. The layout is parsed once, when the
#' reader is made. The buffer is allocated on the first read and never
#' holds more than one chunk: for a file, no more than the file holds; for
#' a connection, it grows with the bytes that arrive, so a `chunk` far
#' larger than the data costs only the data.
#'
#' `dk_read_chunks()` calls `fun` on the columns of each chunk and returns
#' the list of its results. When `fun` keeps nothing of a chunk (no column
#' is returned, stored or captured), a file's next chunk of the same size
#' is decoded into that chunk's numeric columns rather than into new
#' vectors, so a run of chunks writes to memory already in use, by the
#' rule R itself follows to change a vector in place; anything `fun` does
#' keep is left as it was. `dk_chunks()` returns a reader for doing the
#' same step by step: `dk_chunk_next()` gives the next chunk's columns and
#' `dk_chunk_raw()` its bytes (whole records only, as a new raw vector);
#' both give `NULL` once the records are exhausted. `dk_chunk_close()`
#' closes the file (and a connection the reader opened); it is also done
#' when the records run out. The reader's `records` field counts the
#' records delivered so far.
#'
#' `file` is a path (read with plain system reads, never a shell) or
#' any R connection: `file()`, `gzfile()`, `bzfile()`, `xzfile()`,
#' `url()`, `pipe()` or a blocking socket. A connection that is not open
#' is opened in binary mode and closed at the end; an open one is read from
#' its current position and left open. Reads that return part of a record
#' (pipes and sockets deliver what they have) are completed by the next
#' read, so no record is lost, split or repeated.
#'
#' Data that end inside a record, or before the `n` records asked for, give
#' a `dokav_error_eof` (with `n`, bytes after the `n` records are not
#' read); an `offset` past the end of a file is one too. A connection or
#' file that fails while being read
#' gives a `dokav_error_file`. Both carry `records`, the count of whole
#' records delivered before the failure. A chunk that does not decode gives
#' the error of [dk_unpack()], with `index` counted from the start of the
#' data. An interrupted read may have consumed bytes from a connection, so
#' a reader whose read was interrupted refuses to go on.
#'
#' In interactive sessions a progress bar from the \pkg{cli} package (when
#' it is installed) shows the records read, for `dk_chunks()` from the
#' first chunk pulled to the last; elsewhere nothing is printed.
#'
#' @inheritParams dk_read_records
#' @param file A file path (`~` is expanded) or a connection.
#' @param chunk Number of records per chunk. Chunks larger than the
#'   longest raw vector R can hold are refused (`dokav_error_limit`).
#' @param n Number of records to read, or `NULL` for all of them.
#' @param offset Bytes to skip before the first record.
#' @param fun A function called with each chunk's columns (a named list, as
#'   [dk_unpack()] returns, or a data frame).
#' @param progress Show a progress bar of the records read (drawn by the
#'   \pkg{cli} package, when it is installed)? `NULL`, the default, shows
#'   one in interactive sessions and never while knitr knits;
#'   `options(dokav.progress = FALSE)` turns the default off (see
#'   [dokav-package]).
#' @param reader A reader returned by `dk_chunks()`.
#' @param as `"list"` for each chunk's columns as a named list, or
#'   `"data.frame"` for a data frame, as in [dk_unpack()].
#' @return `dk_read_chunks()`: a list with `fun`'s result for every chunk.
#'   `dk_chunks()`: a reader (an environment of class `dk_chunk_reader`).
#'   `dk_chunk_next()`: a named list of columns (a data frame with `as =
#'   "data.frame"`), or `NULL` at the end.
#'   `dk_chunk_raw()`: a raw vector of whole records, or `NULL` at the end.
#' @family file functions
#' @export
#' @examples
#' lay <- "id:u32 value:f64"
#' path <- tempfile(fileext = ".gz")
#' con <- gzfile(path, "wb")
#' dk_write_records(list(id = 1:2500, value = sqrt(1:2500)), lay, con)
#' close(con)
#'
#' # Sum a column one chunk of 1000 records at a time.
#' sums <- dk_read_chunks(gzfile(path), lay, function(cols) sum(cols$value), chunk = 1000)
#' Reduce("+", sums)
#'
#' # The same, pulling chunks from a reader.
#' rd <- dk_chunks(gzfile(path), lay, chunk = 1000)
#' while (!is.null(cols <- dk_chunk_next(rd))) print(range(cols$id))
#' unlink(path)
dk_read_chunks <- function(file, layout, fun, chunk = 1e6, n = NULL, offset = 0,
                           int64 = c("double", "integer64"), na_ok = FALSE,
                           encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                           align = FALSE, progress = NULL,
                           as = c("list", "data.frame")) {
  fn <- "dk_read_chunks()"
  call <- sys.call()
  if (!is.function(fun))
    fun <- tryCatch(match.fun(fun), error = function(e)
      dk_abort("DK_ERR_INVALID", "`fun` must be a function or the name of one",
               call = call))
  progress <- arg_progress(progress, fn, call)
  rd <- chunk_reader(file, layout, chunk, n, offset, int64, na_ok, encoding,
                     align, as, fn, call)
  on.exit(dk_chunk_close(rd))
  bar <- records_bar("Reading", rd$total, environment(), progress)
  # The results list doubles when full, so many small chunks cost no
  # quadratic copying.
  out <- vector("list", if (is.na(rd$total)) 16L else min(ceiling(rd$total / rd$per), 2^20) + 1L)
  i <- 0L
  repeat {
    # The chunk `fun` has seen is let go before the next is read: when
    # nothing else refers to its columns, the reader writes the next chunk
    # into them, on pages already in memory.
    cols <- res <- NULL
    cols <- chunk_next(rd, fn, call, recycle = TRUE)
    if (is.null(cols)) break
    i <- i + 1L
    if (i > length(out)) length(out) <- 2L * length(out)
    res <- fun(cols)
    if (!is.null(res)) out[[i]] <- res
    progress_set(bar, rd$records)
  }
  out[seq_len(i)]
}

#' @rdname dk_read_chunks
#' @export
dk_chunks <- function(file, layout, chunk = 1e6, n = NULL, offset = 0,
                      int64 = c("double", "integer64"), na_ok = FALSE,
                      encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                      align = FALSE, as = c("list", "data.frame"), progress = NULL) {
  progress <- arg_progress(progress, "dk_chunks()", sys.call())
  rd <- chunk_reader(file, layout, chunk, n, offset, int64, na_ok, encoding, align,
                     as, "dk_chunks()", sys.call())
  rd$bar <- records_bar("Reading", rd$total, NULL, progress)
  rd
}

# The reader: an environment holding the native reader `native` (the file
# descriptor, the layout parsed once and a read buffer allocated on the
# first read; for a connection, the parsed layout alone), the count
# `records` delivered and, for a connection, the buffer `buf` whose first
# `have` bytes are read but not yet delivered.
chunk_reader <- function(source, layout, chunk, n, offset, int64, na_ok,
                         encoding, align, as, fn, call) {
  rd <- new.env(parent = emptyenv())
  rd$int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn, call)
  if (rd$int64 == "integer64") want_bit64(rd$int64, fn)
  rd$na_ok <- arg_flag(na_ok, "na_ok", fn, call)
  rd$encoding <- arg_choice(encoding, string_encodings, "encoding", fn, call)
  rd$as <- arg_choice(as, c("list", "data.frame"), "as", fn, call)
  is_con <- inherits(source, "connection")
  if (!is_con) check_path(source, "file")
  rd$label <- if (is_con) sprintf("connection \"%s\"", conn_info(source, "file", call)$description)
              else sprintf("\"%s\"", source)
  # the one resolver: a changed dk_layout object is refused here, and the
  # reader keeps the parsed handle, so no chunk parses the layout again
  la <- layout_fields(layout, align, fn, call)
  # `chunk`, `n` and `offset` are checked by the native reader
  res <- .Call(dokav_chunk_open, if (!is_con) source, la$ptr, la$align, offset, n, chunk,
               rd$label)
  if (is_status(res)) {
    if (status_kind(res) == "file") file_fail(res, call, source)
    if (identical(attr(res, "reason"), "chunk_offset"))
      fail_raise(res, call, path = source, records = 0)
    fail_raise(res, call)
  }
  rs <- res$record_size
  rd$native <- res$reader
  rd$plan <- res$plan
  rd$record_size <- rs
  rd$limit <- res$limit
  rd$records <- 0
  rd$closed <- FALSE
  rd$per <- res$per
  rd$total <- res$limit
  skip <- .Call(dokav_chunk_state, rd$native)[2]
  if (is_con) {
    rd$con <- source
    rd$opened <- !isOpen(source)
    if (rd$opened) open_connection(source, "rb", call)
    # A connection this reader opened is closed when the skip fails.
    if (skip > 0)
      withCallingHandlers(con_feed(rd, skip, call, skipping = TRUE), error = function(e) {
        if (rd$opened) close(source)
      })
  } else {
    rd$path <- source
    if (is.na(rd$total)) rd$total <- max(0, (res$size - skip) %/% rs)
  }
  rd$token <- reader_token
  class(rd) <- "dk_chunk_reader"
  rd
}

# The next chunk's columns (or, with raw TRUE, its bytes), or NULL at the
# end; failures raised for `fn` with the user's call. With recycle TRUE the
# reader may write the chunk into the columns of the one it gave before,
# once nothing refers to them. A connection's reader answers with the
# count of bytes it lacks, which are read and fed to it until it can give
# the chunk.
chunk_next <- function(rd, fn, call, raw = FALSE, recycle = FALSE) {
  if (rd$closed) return(NULL)
  repeat {
    res <- .Call(dokav_chunk_next, rd$native, rd$int64, rd$na_ok, rd$encoding, rd$as,
                 opt_hugepages(), raw, recycle)
    if (!is.double(res)) break
    con_feed(rd, res, call)
  }
  state <- .Call(dokav_chunk_state, rd$native)
  rd$records <- state[1]
  if (state[3] == 1) chunk_shut(rd)
  if (is_status(res)) chunk_failure(rd, res, fn, call, state[1])
  res
}

# Marks the reader closed, with its file and a connection it opened.
chunk_shut <- function(rd) {
  if (rd$closed) return(invisible())
  rd$closed <- TRUE
  .Call(dokav_chunk_close, rd$native)
  if (!is.null(rd$con) && rd$opened) close(rd$con)
}

# Raises a reader's failure: the end of the data inside a record, before
# the records asked for or before `offset`, a failed read, a reader that
# cannot go on (worded natively), or a chunk that does not decode (the
# native reader counts its `index` from the start of the data).
chunk_failure <- function(rd, res, fn, call, records) {
  if (startsWith(attr(res, "reason") %||% "", "chunk_"))
    fail_raise(res, call, records = if (attr(res, "reason") == "chunk_skip") 0 else records)
  if (status_kind(res) == "file") file_fail(res, call, rd$path)
  fail_raise(res, call, records = records)
}

# Reads the reader's connection and feeds what arrives to the native
# reader until it has the `want` bytes it asked for, or the data end (an
# empty read). Pipes and sockets deliver what they have, so it asks again
# for the rest. Pieces are at most 16 MiB, as readBin() allocates all it
# is asked for. A warning from a connection read means data were lost (a
# damaged or cut-off compressed stream gives one and then reports an
# end): it fails the read like an error does.
con_feed <- function(rd, want, call, skipping = FALSE) {
  failed <- function(e) dk_abort("DOKAV_ERR_FILE",
    if (skipping) sprintf("reading %s failed: %s", rd$label, conditionMessage(e))
    else sprintf("reading %s failed after %s whole records: %s", rd$label,
                 format(rd$records, scientific = FALSE), conditionMessage(e)),
    call = call, path = rd$con, reason = "system", records = rd$records)
  while (want > 0) {
    piece <- withCallingHandlers(tryCatch(readBin(rd$con, "raw", min(want, 16777216)),
                                          error = failed), warning = failed)
    want <- .Call(dokav_chunk_feed, rd$native, piece)
    if (is_status(want)) chunk_failure(rd, want, NULL, call, rd$records)
  }
}

# Readers carry this environment, which only dk_chunks() hands out: an
# object given the class by other means (or a reader read back from a
# file, whose native reader is gone) is refused by name before any of its
# fields is read.
reader_token <- new.env(parent = emptyenv())

check_reader <- function(reader, call) {
  if (!is.environment(reader) || !inherits(reader, "dk_chunk_reader") ||
      !identical(get0("token", envir = reader, inherits = FALSE), reader_token) ||
      is.null(reader$native) || !is.logical(reader$closed))
    dk_abort("DK_ERR_INVALID", "`reader` must be a reader created by dk_chunks() in this session",
             call = call)
}

#' @rdname dk_read_chunks
#' @export
dk_chunk_next <- function(reader) {
  call <- sys.call()
  check_reader(reader, call)
  reader_progress(reader, chunk_next(reader, "dk_chunk_next()", call))
}

#' @rdname dk_read_chunks
#' @export
dk_chunk_raw <- function(reader) {
  call <- sys.call()
  check_reader(reader, call)
  reader_progress(reader, chunk_next(reader, "dk_chunk_raw()", call, raw = TRUE))
}

# A reader's bar moves on with each chunk and ends with the data (a failed
# read ends it through dk_chunk_close()).
reader_progress <- function(reader, out) {
  if (is.null(reader$bar)) return(out)
  if (is.null(out)) {
    progress_done(reader$bar)
    reader$bar <- NULL
  } else {
    progress_set(reader$bar, reader$records)
  }
  out
}

#' @rdname dk_read_chunks
#' @export
dk_chunk_close <- function(reader) {
  check_reader(reader, sys.call())
  if (!is.null(reader$bar)) {
    progress_done(reader$bar)
    reader$bar <- NULL
  }
  chunk_shut(reader)
  invisible(reader)
}

#' @export
print.dk_chunk_reader <- function(x, ...) {
  n <- function(v) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)
  cat(sprintf("<dk_chunk_reader: %s, %s-byte records, %s read%s>\n", x$label,
              n(x$record_size), n(x$records),
              if (x$closed) ", closed" else ""))
  invisible(x)
}
