# Files, memory maps and connections: records read from a path without a
# copy in between, files larger than memory in chunks, records and
# buffers written straight to a file or connection.

# `path` as the native routines take it: one non-missing, non-empty string.
# An argument named `path` takes a path only; one named `file` a path or a
# connection. `fn` is not needed: the condition's call names the function.
check_path <- function(path, name, fn = NULL) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    dk_abort("DK_ERR_INVALID", sprintf("`%s` must be a file path (one non-empty string)%s",
                                       name, if (name == "path") "" else " or a connection"),
             call = sys.call(-1))
  path
}

# Raises a file routine's failure, worded where it was found. The
# condition's `reason` is the file's own ("missing", "full", ...) and
# `records` the whole records done before it, where the routine knew them.
file_fail <- function(res, call, path) {
  # a refused argument (no path at all) is the call's, not a file's
  if (status_kind(res) != "file") fail_raise(res, call)
  fail_raise(res, call, path = path, reason = attr(res, "why"), errno = attr(res, "errno"),
             records = attr(res, "records"))
}

# Opens a connection in `mode`; a failure (R gives a warning saying why,
# then an error) becomes a file error naming the connection.
open_connection <- function(con, mode, call) {
  why <- NULL
  tryCatch(withCallingHandlers(open(con, mode), warning = function(w) {
    why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e)
    dk_abort("DOKAV_ERR_FILE", sprintf("cannot open connection \"%s\": %s",
                                       summary(con)$description, why %||% conditionMessage(e)),
             call = call, path = con, reason = "system"))
}

# Fields only R knows (the `path` read, the `records` done) added to a
# dokav error raised by the decode a reader ran, raised again.
with_fields <- function(e, ...) {
  extra <- list(...)
  for (nm in names(extra)) e[[nm]] <- extra[[nm]]
  dk_raise(e)
}

#' Map a file into memory as a raw vector
#'
#' Maps a file, or the byte range `offset` to `offset + length`, into
#' memory and returns it as a raw vector that holds no copy: its data are
#' the mapped pages, read from the page cache as they are touched. Every
#' function that takes a raw vector works on it unchanged ([dk_unpack()],
#' [dk_hexdump()], [dk_diff()], `readBin()`, indexing), so a file of many
#' gigabytes can be decoded piecewise at memory speed. The mapping is
#' released when the vector is garbage collected.
#'
#' The mapping is private: R code that modifies the vector (`x[i] <- v`)
#' changes its own copy of the affected pages, never the file. Serializing
#' the vector (`saveRDS()`, `serialize()`) writes its bytes; reading them
#' back gives an ordinary raw vector.
#'
#' Only regular files can be mapped: an empty file, a missing or unreadable
#' one, a directory, a FIFO or device, and files on kernel file systems
#' such as `/proc` and `/sys` (whose sizes are not what reading gives) are
#' refused with an error of class `dokav_error_file` that names the path;
#' the condition's `reason` is one of `"missing"`, `"permission"`,
#' `"directory"`, `"fifo"`, `"special"`, `"pseudo"`, `"empty"` or
#' `"system"`. A range past the end of the file is a `dokav_error_eof`.
#'
#' **Files that shrink.** The size is checked when the file is mapped, but
#' if another process truncates the file afterwards, touching a mapped page
#' past the new end makes the system send SIGBUS, which ends the R session;
#' no R code can catch it. Map only files that are not truncated while in
#' use (data written once, then read); the other readers of paths
#' ([dk_read_records()], [dk_read_chunks()], [dk_chunks()],
#' [dk_arrow_stream()]) never map, and give a classed error instead. `dk_mmap_check()` compares the
#' file's current size with the mapping and raises a `dokav_error_file`
#' with reason `"truncated"` when the file has become shorter, so a reader
#' can check before touching the data; a truncation after the check cannot
#' be detected. Data that another process changes in place (without
#' shortening the file) may show through in pages not yet touched.
#'
#' A mapping holds no open file descriptor (the file stays alive while it
#' is mapped), so thousands of live vectors do not use up the session's
#' descriptors, which R's own `file()` needs too. Size checks find the
#' file by its absolute path. When the path names another file (the mapped
#' one was renamed over or deleted), `dk_mmap_info()` gives `size` `NA`,
#' and `dk_mmap_check()` asks the system whether the mapping's last page is
#' still backed by the file instead (a probe that cannot end the session).
#'
#' @param path Path of the file (`~` is expanded).
#' @param offset Byte position in the file where the vector starts; it
#'   need not be a multiple of the page size.
#' @param length Number of bytes, or `NULL` for the rest of the file.
#' @param access How the vector will be read, as advice to the system:
#'   `"random"` for scattered reads (no read-ahead from the disk),
#'   `"sequential"` for reading from start to end (large read-ahead),
#'   `"normal"` for the system's defaults. The pages read count as resident
#'   memory of the R process while mapped, though they are the system's
#'   shared page cache and no copy; recent Linux kernels map a whole cached
#'   block of up to 2 MiB on a touch, so scattered reads of single records
#'   are better done by [dk_read_records()] with a vector of offsets.
#' @param x A vector returned by `dk_mmap()`.
#' @return `dk_mmap()`: a raw vector of `length` bytes (an empty range
#'   gives `raw(0)`). `dk_mmap_info()`: `NULL` for anything but a mapped
#'   vector, else a list with `path`, `offset`, `length`, `mapped_size`
#'   (the file's size when mapped) and `size` (its size now, `NA` when its
#'   path names another file).
#'   `dk_mmap_check()`: `x`, invisibly.
#' @family file functions
#' @export
#' @examples
#' path <- tempfile()
#' writeBin(dk_pack(list(id = 1:5, v = c(1.5, 2, 2.5, 3, 3.5)), "id:u32 v:f64"), path)
#' x <- dk_mmap(path)
#' dk_unpack(x, "id:u32 v:f64")
#' dk_hexdump(dk_mmap(path, offset = 12, length = 12))
#' dk_mmap_info(x)$length
#' x[1] <- as.raw(255)          # a private copy of the page; the file is unchanged
#' readBin(path, "raw", 1)
#' unlink(path)
dk_mmap <- function(path, offset = 0, length = NULL,
                    access = c("normal", "random", "sequential")) {
  fn <- "dk_mmap()"
  call <- sys.call()
  access <- arg_choice(access, c("normal", "random", "sequential"), "access", fn)
  # `path`, `offset` and `length` are checked by the routine
  res <- .Call(dokav_mmap, path, offset, length,
               match(access, c("normal", "random", "sequential")) - 1L)
  if (is_status(res)) {
    if (status_kind(res) == "file") file_fail(res, call, path)
    # a refused argument is the call's, not the file's
    if (isTRUE(attr(res, "reason") %in% c("arg", "file_path"))) fail_raise(res, call)
    fail_raise(res, call, path = path)
  }
  res
}

#' @rdname dk_mmap
#' @export
dk_mmap_info <- function(x) .Call(dokav_mmap_info, x)

#' @rdname dk_mmap
#' @export
dk_mmap_check <- function(x) {
  call <- sys.call()
  info <- .Call(dokav_mmap_info, x)
  if (is.null(info))
    dk_abort("DK_ERR_INVALID", "`x` is not a vector returned by dk_mmap()", call = call)
  end <- info$offset + info$length
  if (is.na(info$size)) {
    # The path names another file now: ask the mapping itself.
    backed <- .Call(dokav_mmap_probe, x)
    if (is.null(backed) || isTRUE(backed)) return(invisible(x))
    dk_abort("DOKAV_ERR_FILE",
             if (isFALSE(backed))
               sprintf("the file mapped from \"%s\" (renamed over or deleted since) has shrunk since it was mapped (%s bytes); reading the vector would end the R session",
                       info$path, format(info$mapped_size, scientific = FALSE))
             else sprintf("the file mapped from \"%s\" can no longer be found or probed", info$path),
             call = call, path = info$path, reason = if (isFALSE(backed)) "truncated" else "system")
  }
  if (info$size < end)
    dk_abort("DOKAV_ERR_FILE",
             sprintf("\"%s\" has shrunk to %s bytes since it was mapped (%s bytes); reading the vector past byte %s would end the R session",
                     info$path, format(info$size, scientific = FALSE),
                     format(info$mapped_size, scientific = FALSE),
                     format(max(0, info$size - info$offset), scientific = FALSE)),
             call = call, path = info$path, reason = "truncated")
  invisible(x)
}

#' Read records from a file
#'
#' Decodes records straight from a file, as [dk_unpack()] does from a raw
#' vector: only the bytes of the requested records are read, a piece at a
#' time into one small buffer that each piece is decoded from, so no copy
#' of the file's bytes is ever held in R. `offset` is a byte position in
#' the file.
#'
#' The file is read with ordinary system reads, never mapped, so another
#' process may change it meanwhile without harm to the session. Its size
#' is taken once, at the start: records appended during the read are not
#' read, and a file that another process shortens during the read gives a
#' `dokav_error_eof` with `reason` `"shrank"`, its new `size` and
#' `records`, the whole records read before the end turned up; no columns
#' are returned. With several offsets, a record the new end cuts is the
#' error of the first such offset.
#'
#' A file that ends before the requested records is a `dokav_error_eof`
#' whose `size` is the file's size. Without `n`, a file whose last record
#' is cut short (bytes after the last whole record, beyond the gap a
#' `stride` leaves) is a `dokav_error_eof` too, saying how many bytes are
#' left over, with `records`, the count of whole records: every reader
#' ([dk_read_chunks()], [dk_chunks()], [dk_arrow_stream()]) follows this
#' rule. Give `n` to read only the whole records. A missing, unreadable or
#' special file is a `dokav_error_file` naming the path. Decoding errors
#' are those of [dk_unpack()].
#'
#' @inheritParams dk_unpack
#' @param path Path of the file (`~` is expanded).
#' @param n Number of records, or `NULL` for all the records the file
#'   holds after `offset` (it must not end inside a record).
#' @param offset Byte position of the first record in the file; or a
#'   vector of positions (any length but 1) to read one record at each
#'   (records close together share one read of the span they lie in), so
#'   little else of the file is read; `n` and `stride` are then `NULL`, and
#'   an error's `index` is the position's element.
#' @return A named list of columns, as [dk_unpack()] gives, or a data frame
#'   with `as = "data.frame"`.
#' @family file functions
#' @export
#' @examples
#' lay <- "ts:i64 price:f64 qty:i32 side:u8"
#' path <- tempfile()
#' writeBin(dk_pack(list(ts = 1:4, price = c(10, 10.5, 11, 9.75), qty = 1:4,
#'                       side = c(0, 1, 1, 0)), lay), path)
#' dk_read_records(path, lay)
#' dk_read_records(path, lay, n = 2, offset = 21)
#' dk_read_records(path, lay, offset = c(63, 0, 63))     # records 4, 1 and 4
#' unlink(path)
dk_read_records <- function(path, layout, n = NULL, offset = 0, stride = NULL,
                            int64 = c("double", "integer64"), na_ok = FALSE,
                            encoding = c("UTF-8", "latin1", "bytes", "unchecked"),
                            align = FALSE, as = c("list", "data.frame")) {
  fn <- "dk_read_records()"
  call <- sys.call()
  check_path(path, "path", fn)
  # only the choice of int64 is needed here; `encoding`, `as` and the
  # sizes are checked by the routines
  int64 <- arg_choice(int64, c("double", "integer64"), "int64", fn)
  la <- layout_fields(layout, align, fn, call)
  rs <- la$record_size
  if (length(offset) != 1L)
    return(read_scattered(path, la, rs, n, offset, stride, int64, na_ok, encoding, as, fn, call))
  if (int64 == "integer64") want_bit64(int64, fn)
  res <- .Call(dokav_file_records, path, la$ptr, la$align, offset, n, stride,
               int64, na_ok, encoding, as, opt_hugepages(), FALSE)
  if (is_status(res)) records_failure(res, path, call)
  res
}

# Raises the failure of a path's records read: the file's end before the
# records, inside a record, or (when it shrank while being read) before
# the records counted at the start; a file that cannot be read; a value
# that does not decode (worded by the `int64` and `na_ok` asked for).
records_failure <- function(res, path, call) {
  kind <- status_kind(res)
  if (kind == "file") file_fail(res, call, path)
  reason <- attr(res, "reason") %||% ""
  if (startsWith(reason, "records_"))
    fail_raise(res, call, path = path, records = attr(res, "records"),
               reason = if (reason == "records_shrank") "shrank")
  fail_raise(res, call, path = path)
}

# One record at each file position in `offset`, read into one raw vector
# by the native gather, then decoded.
read_scattered <- function(path, la, rs, n, offset, stride, int64, na_ok, encoding, as, fn, call) {
  if (!is.null(n) || !is.null(stride))
    dk_abort("DK_ERR_INVALID", "with several offsets, one record is read at each; `n` and `stride` must be NULL",
             call = call)
  if (!(is.double(offset) || is.integer(offset)) || !is.null(attr(offset, "class")))
    dk_abort("DK_ERR_INVALID", "`offset` must be a numeric vector of byte positions", call = call)
  h <- .Call(dokav_file_open, path, 0L)
  if (is_status(h)) file_fail(h, call, path)
  on.exit(.Call(dokav_file_close, h))
  x <- .Call(dokav_file_gather, h, as.double(offset), rs)
  if (is_status(x)) {
    if (status_kind(x) == "file") file_fail(x, call, path)
    reason <- attr(x, "reason")
    if (status_kind(x) == "invalid") fail_raise(x, call)
    fail_raise(x, call, path = path, reason = if (identical(reason, "file_gather_shrank")) "shrank")
  }
  tryCatch(dk_unpack(x, la$ptr, int64 = int64, na_ok = na_ok, encoding = encoding, as = as),
           dokav_error = function(e) with_fields(e, path = path))
}

# Bytes of a path from `offset`: `length` of them (NULL: all after
# `offset`), fewer where the file ends first. Plain reads into a vector of
# their own, never a mapping: a file another process shortens meanwhile
# ends the read with an eof error (reason "shrank"), where reading a
# mapping past the new end would kill the session with SIGBUS.
path_bytes <- function(path, fn, call, offset = 0, length = NULL) {
  h <- .Call(dokav_file_open, path, 0L)
  if (is_status(h)) file_fail(h, call, path)
  on.exit(.Call(dokav_file_close, h))
  size <- file.size(path)
  want <- max(0, min(if (is.null(length)) Inf else length, size - offset))
  x <- raw(want)
  got <- .Call(dokav_file_read, h, x, 0, offset, want)
  if (is_status(got)) file_fail(got, call, path)
  if (got < want) path_shrank(path, call)
  x
}

# A read of a path that came up short, found in R: the file shrank since
# it was sized.
path_shrank <- function(path, call, records = NULL) {
  now <- file.size(path)
  dk_abort(structure("DK_ERR_EOF", size = now),
           sprintf("\"%s\" shrank to %s bytes while it was read%s", path, fmt_num(now),
                   if (is.null(records)) "" else sprintf(", after %s whole records", fmt_num(records))),
           call = call, path = path, records = records, reason = "shrank")
}

# Writes the bytes of src (a raw vector or a buffer) to an open connection.
# Returns list(sent, why): the bytes handed over by writes that R did not
# report as failed, and NULL or why the next one failed. R reports a
# failed write as a warning ("problem writing to connection") and goes
# on, so a warning fails the write as an error does. A buffer goes in
# pieces of at most 16 MiB, so no copy of the whole buffer is ever made;
# a piece the buffer no longer holds (changed by a handler between
# pieces) fails the write.
conn_write <- function(con, src) {
  n <- if (is.raw(src)) length(src) else .Call(dokav_builder_state, src)[[1]]
  done <- 0
  while (done < n) {
    piece <- if (is.raw(src)) src
             else .Call(dokav_bytes_copy, NULL, 0, src, done, min(n - done, 16777216))
    if (is_status(piece))
      dk_abort("DOKAV_ERR_CHANGED", "the buffer was changed while it was being written",
               also = "invalid")
    why <- conn_try(writeBin(piece, con))
    if (!is.null(why)) return(list(sent = done, why = why))
    done <- done + length(piece)
  }
  list(sent = done, why = NULL)
}

# NULL when `expr` runs without an error or a warning, else the message.
# A warning is noted and the call goes on: close() warns before it
# destroys the connection, and must get that far.
conn_try <- function(expr) {
  why <- NULL
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (is.null(why)) why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), error = function(e) why <<- conditionMessage(e))
  why
}

# A source function as a stream calls it: anything but a raw vector or
# NULL is refused by name (the decoder would see only a bad argument).
checked_source <- function(source, fn, call) {
  force(source); force(fn); force(call)
  function() {
    x <- source()
    if (!is.null(x) && !is.raw(x))
      dk_abort("DK_ERR_INVALID",
               sprintf("the `file` function returned %s; it must return a raw vector of whole records, or NULL at the end",
                       value_kind(x)), call = call)
    x
  }
}

# "a character vector", "a list", "an object of class \"foo\"".
value_kind <- function(x) {
  if (is.object(x)) return(sprintf("an object of class \"%s\"", class(x)[1]))
  switch(typeof(x), list = "a list", closure = , builtin = , special = "a function",
         integer = "an integer vector", sprintf("a %s vector", typeof(x)))
}

#' Write records or a buffer to a file or connection
#'
#' `dk_write_records()` packs columns into records, as [dk_pack()] does,
#' and writes them to a file or connection `chunk` records at a time, so
#' that no more than one chunk of packed bytes is held in memory.
#' `dk_write_buffer()` writes a buffer's bytes (see [dk_buffer()]) straight
#' from its memory, without making a raw vector first.
#'
#' A path is created, or emptied first unless `append` is `TRUE`; a file
#' that a vector from [dk_mmap()] still maps is never emptied (reading the
#' vector afterwards would end the R session): that is a `dokav_error_file`
#' with reason `"mapped"`, and the file is left as it was. The same holds
#' for a `file()`, `gzfile()`, `bzfile()` or `xzfile()` connection to such
#' a file, refused before it is opened. A connection that is not open is
#' opened for binary writing (appending when `append` is `TRUE`) and
#' closed afterwards; an open one is written at its position and left
#' open.
#'
#' Every column is checked against the record count (taken from the first
#' column, as [dk_pack()] takes it) and against its field before a byte is
#' written, whatever `chunk` is: a short column is the error of
#' [dk_pack()], never a run of `NA`s.
#'
#' When writing fails (a full disk, a file size limit, a failing
#' connection) the error is a `dokav_error_file` whose `records` field
#' counts the whole records written; a file is cut back so that it ends
#' after the last of them, never inside a record. A connection cannot be
#' cut back (it may hold part of the record that failed), and it buffers
#' what it is given: a write or a closing that R reports as failed (a
#' warning or an error) is the error, and `records` counts the records in
#' a plain file that the writer opened itself, is 0 when the connection
#' took nothing, and is otherwise `NA` (the message says how many the
#' connection took before the failure showed). An open connection is left
#' open, so a failure to write its last buffered bytes shows only when the
#' caller closes it (as R's warning). A value that does not fit its field
#' stops the writing the same way, with the error of [dk_pack()]: the
#' records of the chunks before it stay written.
#'
#' @inheritParams dk_pack
#' @param file A file path (`~` is expanded) or a connection.
#' @param append Add to the end of an existing file instead of replacing
#'   it?
#' @param chunk Number of records packed and written at a time.
#' @param buf A buffer created by [dk_buffer()].
#' @param progress Show a progress bar (drawn by the \pkg{cli} package,
#'   when it is installed) while the chunks are written? `NULL`, the
#'   default, shows one in interactive sessions and never while knitr
#'   knits; `options(dokav.progress = FALSE)` turns the default off (see
#'   [dokav-package]).
#' @return The number of records (or bytes, for `dk_write_buffer()`)
#'   written, invisibly.
#' @family file functions
#' @export
#' @examples
#' lay <- "id:u16 temp:f32"
#' path <- tempfile()
#' dk_write_records(list(id = 1:3, temp = c(20.5, 21, 19.25)), lay, path)
#' dk_write_records(list(id = 4L, temp = 18), lay, path, append = TRUE)
#' dk_read_records(path, lay)
#'
#' b <- dk_buffer()
#' dk_put(b, 1:3, "u32.be")
#' dk_write_buffer(b, path)
#' readBin(path, "integer", 3, endian = "big")
#' unlink(path)
dk_write_records <- function(x, layout, file, append = FALSE, chunk = 1e6,
                             na_ok = FALSE, align = FALSE, progress = NULL) {
  fn <- "dk_write_records()"
  call <- sys.call()
  append <- arg_flag(append, "append", fn)
  progress <- arg_progress(progress, fn, call)
  chunk <- arg_whole(chunk, "chunk", fn, min = 1)
  if (!is.list(x)) dk_abort("DK_ERR_INVALID", "`x` must be a list or data frame of columns",
                            call = call)
  la <- p <- layout_fields(layout, align, fn, call)
  rs <- p$record_size
  # Every column against the record count (and its field) before a byte
  # is written: a chunk of a short column would be padded with NAs.
  n <- .Call(dokav_record_pack_check, x, la$ptr, la$align, na_ok, NULL)
  if (is.character(n)) fail_raise(n, call)
  cols <- record_columns(x, p)
  out <- write_target(file, append, fn, call)
  on.exit(out$close())
  bar <- records_bar("Writing", n, environment(), progress && n > chunk)
  done <- 0
  repeat {
    k <- min(chunk, n - done)
    part <- if (k == n) x else slice_columns(cols, done, k)
    # a value that does not pack is counted from the first record of x
    bytes <- dk_check(.Call(dokav_record_pack, part, la$ptr, FALSE, k, na_ok, NULL,
                            opt_hugepages(), done), call, records = done)
    out$write(bytes, rs, done)
    done <- done + k
    progress_set(bar, done)
    if (done >= n) break
  }
  out$finish()
  invisible(done)
}

#' @rdname dk_write_records
#' @export
dk_write_buffer <- function(buf, file, append = FALSE) {
  fn <- "dk_write_buffer()"
  call <- sys.call()
  check_buffer(buf)
  if (buffer_dead(buf))
    dk_abort("DK_ERR_INVALID", "`buf` is not a live buffer (released, read back with readRDS() or load(), or not made by dk_buffer())", call = call)
  append <- arg_flag(append, "append", fn)
  out <- write_target(file, append, fn, call)
  on.exit(out$close())
  n <- out$write(buf, 1, 0, "bytes")
  out$finish()
  invisible(n)
}

# The columns of `x` that the layout's fields take, in field order and
# matched as dk_pack() matches them (by name, unnamed fields as V<k>, when
# `x` has names; by position otherwise), with the record count; NULL when
# a field has no column. A field with count > 1 given as a flat vector
# becomes a matrix so that records can be sliced.
record_columns <- function(x, p) {
  k_of <- which(!is.na(type_fact(p$type, "column")))
  x <- unclass(x)
  if (!is.null(names(x))) {
    nm <- field_names(p)[k_of]
    if (!all(nm %in% names(x))) return(NULL)
    x <- x[nm]
  } else {
    x <- x[seq_len(min(length(x), length(k_of)))]
  }
  n <- 0
  if (length(x)) {
    c1 <- x[[1]]
    t1 <- p$type[k_of[1]]
    n <- if (!is.null(dim(c1))) nrow(c1) else if (type_fact(t1, "run")) length(c1)
         else length(c1) %/% p$count[k_of[1]]
  }
  for (d in seq_along(x)) {
    cnt <- p$count[k_of[d]]
    col <- x[[d]]
    if (cnt > 1 && !type_fact(p$type[k_of[d]], "run") && is.null(dim(col)) &&
        length(col) == n * cnt && is.atomic(col)) {
      cls <- oldClass(col)
      col <- unclass(col)
      dim(col) <- c(n, cnt)
      oldClass(col) <- cls
      x[[d]] <- col
    }
  }
  list(x = x, n = n)
}

# Records first + 1 .. first + k of every column.
slice_columns <- function(cols, first, k) {
  rows <- first + seq_len(k)
  lapply(cols$x, function(col) {
    if (!is.null(dim(col))) {
      cls <- oldClass(col)
      out <- unclass(col)[rows, , drop = FALSE]
      oldClass(out) <- cls
      out
    } else if (inherits(col, "integer64")) {
      structure(.subset(col, rows), class = "integer64")
    } else {
      col[rows]
    }
  })
}

# summary() of a connection, or the error for an object that only looks
# like one: a connection closed (and so destroyed) earlier, or forged.
conn_info <- function(con, name, call) {
  info <- tryCatch(summary(con), error = function(e) NULL)
  if (is.null(info))
    dk_abort("DK_ERR_INVALID", sprintf("`%s` is not a usable connection (a connection is destroyed when it is closed)",
                                       name), call = call)
  info
}

# An object with write(src, unit, done), finish() and close() for a path
# or a connection. write() raises a file error counting the whole units
# written (`done` of them before this call). finish() ends a write that
# went well; close() releases what is left open on the way out of an
# error.
write_target <- function(file, append, fn, call, name = "file") {
  if (inherits(file, "connection")) return(conn_target(file, append, call, name))
  # `file` is checked by the routine
  h <- .Call(dokav_file_open, file, if (append) 2L else 1L)
  if (is_status(h)) file_fail(h, call, file)
  list(
    write = function(src, unit, done, what = NULL) {
      res <- .Call(dokav_file_write, h, src, unit, done, what)
      if (is_status(res)) file_fail(res, call, file)
      res
    },
    finish = function() .Call(dokav_file_close, h),
    close = function() .Call(dokav_file_close, h))
}

# The writer of a connection. One it opens is opened only after the
# checks a path gets (a mapped file is never emptied) and is closed by
# finish(), where R reports bytes it could not write from its own
# buffers (a full disk shows there first for small writes). A failure
# counts the whole units the connection took without reporting an error;
# as a connection buffers, the last of them may be lost too, except in a
# file the writer opened itself, whose size gives the exact count.
conn_target <- function(con, append, call, name) {
  info <- conn_info(con, name, call)
  label <- sprintf("connection \"%s\"", info$description)
  opened <- !isOpen(con)
  path <- if (info$class %in% c("file", "gzfile", "bzfile", "xzfile") &&
              nzchar(info$description)) path.expand(info$description)
  start <- NA
  if (opened) {
    if (!append && !is.null(path)) {
      res <- .Call(dokav_write_check, path, label)
      if (is_status(res)) file_fail(res, call, con)
    }
    open_connection(con, if (append) "ab" else "wb", call)
    # Only a plain file's size counts what reached it.
    if (info$class == "file" && !is.null(path)) {
      res <- .Call(dokav_write_check, path, label)
      if (is_status(res) || isTRUE(res)) start <- file.size(path)
    }
  }
  sent <- 0
  shut <- function() {
    why <- if (opened) conn_try(close(con))
    opened <<- FALSE
    why
  }
  fail <- function(why, unit, what) {
    shut()
    took <- sent %/% unit
    records <- if (sent == 0) 0 else NA_real_
    if (!is.na(start)) {
      now <- file.size(path)
      if (!is.na(now)) records <- max(0, now - start) %/% unit
    }
    done <- if (!is.na(records)) sprintf("%s %s done", format(records, scientific = FALSE), what)
            else sprintf("it took %s %s before the failure showed; a connection buffers, so how many of them it wrote is not known",
                         format(took, scientific = FALSE), what)
    dk_abort("DOKAV_ERR_FILE", sprintf("writing to %s failed (%s): %s", label, done, why),
             call = call, path = con, reason = "system", records = records)
  }
  unit_of <- 1
  what_of <- "whole records"
  list(
    write = function(src, unit, done, what = "whole records") {
      unit_of <<- unit
      what_of <<- what
      sent <<- done * unit
      res <- conn_write(con, src)
      sent <<- sent + res$sent
      if (!is.null(res$why)) fail(res$why, unit, what)
      res$sent
    },
    finish = function() {
      why <- shut()
      if (!is.null(why)) fail(why, unit_of, what_of)
    },
    close = function() shut())
}
