# Records into engines: Parquet datasets written chunk by chunk through
# nanoparquet, and database tables filled from an Arrow stream through
# ADBC. Both read the source with the chunked reader, so memory holds one
# chunk whatever the size of the file.

need_package <- function(pkg, fn, call, version = NULL) {
  ok <- requireNamespace(pkg, quietly = TRUE) &&
    (is.null(version) || utils::packageVersion(pkg) >= version)
  if (!ok)
    dk_abort("DOKAV_ERR_PACKAGE",
             sprintf("%s needs the %s package%s: install.packages(\"%s\")", fn, pkg,
                     if (is.null(version)) "" else sprintf(" (version %s or later)", version), pkg),
             call = call, package = pkg)
}

# Parquet types of the numeric fields. u32 arrives from R as a double and
# u64 as the integer64 holding its bits; nanoparquet writes both as the
# unsigned type without a range check of its own.
parquet_int <- function(bits, signed) list("INT", bit_width = bits, is_signed = signed)
parquet_types <- list(
  u8 = parquet_int(8, FALSE), i8 = parquet_int(8, TRUE),
  u16 = parquet_int(16, FALSE), i16 = parquet_int(16, TRUE),
  u32 = parquet_int(32, FALSE), i32 = parquet_int(32, TRUE),
  u64 = parquet_int(64, FALSE), i64 = parquet_int(64, TRUE),
  f16 = list("FLOAT"), bf16 = list("FLOAT"), f32 = list("FLOAT"),
  f64 = list("DOUBLE"), bool = list("BOOLEAN"))

# How a layout's fields become flat Parquet columns, as the native plan
# gives them; each column is decoded from its own bytes of the record, so
# each is one vector and no matrix is split per chunk:
#   name:T[k]   -> name_1 ... name_k
#   c64, c128   -> name_re, name_im (float, double)
#   u64         -> integer64 holding the unsigned bits
#   u128, i128  -> 16 bytes, little-endian, as the Arrow functions give them
# Returns one row per Parquet column (name, layout field from 1, element
# type, kind) and the schema nanoparquet writes.
parquet_plan <- function(la, na, encoding, call) {
  pl <- .Call(dokav_parquet_plan, la$ptr)
  dup <- pl$name[duplicated(pl$name)]
  if (length(dup))
    dk_abort("DK_ERR_INVALID", sprintf("two Parquet columns would be called `%s` (fields with counts or complex values become <name>_<k>, <name>_re and <name>_im); rename a field",
                                       dup[1]), call = call)
  # With nulls = "na", the types that hold R's missing-value patterns are
  # OPTIONAL in every file. The others are left for nanoparquet to infer,
  # which makes them REQUIRED as they never hold an NA: an explicit
  # "REQUIRED" is written as OPTIONAL by nanoparquet 0.5.
  schema <- lapply(seq_along(pl$name), function(j) {
    ty <- switch(pl$kind[j],
      run = if (pl$type[j] == "b") list("FIXED_LEN_BYTE_ARRAY", type_length = pl$size[j])
            else if (encoding == "bytes") list("BYTE_ARRAY") else list("STRING"),
      wide = list("FIXED_LEN_BYTE_ARRAY", type_length = 16L),
      parquet_types[[pl$type[j]]])
    if (na && pl$type[j] %in% c("i32", "i64", "f64")) ty$repetition_type <- "OPTIONAL"
    ty
  })
  names(schema) <- pl$name
  pl$schema <- do.call(nanoparquet::parquet_schema, schema)
  pl
}

# One chunk's records as the data frame nanoparquet writes, every value
# kept exact or refused natively: `first` records come before the chunk.
parquet_frame <- function(bytes, la, plan, int64, encoding, na, first, call) {
  cols <- .Call(dokav_parquet_decode, bytes, la$ptr, first, int64, encoding, na)
  if (is_status(cols)) fail_raise(cols, call)
  n <- length(bytes) %/% la$record_size
  if (!na)
    for (j in which(plan$type == "i32" & plan$kind == "value")) {
      v <- cols[[j]]
      # -2^31 is R's NA_integer_; as a double it is a value again
      if (anyNA(v)) {
        v <- as.double(v)
        v[is.na(v)] <- -2^31
        cols[[j]] <- v
      }
    }
  names(cols) <- plan$name
  structure(cols, class = "data.frame", row.names = c(NA_integer_, -n))
}

#' Write binary records as a Parquet dataset
#'
#' Decodes a file or connection of fixed-size records (see [dk_layout()])
#' of any size, `chunk` records at a time through the chunked reader of
#' [dk_chunks()], into a directory of Parquet files: one file per chunk,
#' named `part-00000.parquet`, `part-00001.parquet`, ... in record order,
#' which DuckDB (`read_parquet('dir/*.parquet')`), Spark, Trino, Polars and
#' the arrow package read as one dataset. Memory holds one chunk at a time.
#' The files are written by the \pkg{nanoparquet} package (small, no
#' dependencies, on CRAN).
#'
#' Every value arrives exactly:
#'
#' | field | Parquet column |
#' |---|---|
#' | `u8` ... `i64` | INT(8/16/32/64, signed or unsigned) of the field's width (`u64` as UINT64, all 64 bits) |
#' | `f16`, `bf16`, `f32` | FLOAT (every half and bfloat16 value is a float) |
#' | `f64` | DOUBLE |
#' | `bool` | BOOLEAN |
#' | `sN` | STRING, UTF-8 (checked; `encoding = "latin1"` translates), or BYTE_ARRAY with `encoding = "bytes"` |
#' | `bN` | FIXED_LEN_BYTE_ARRAY(N) |
#' | `u128`, `i128` | FIXED_LEN_BYTE_ARRAY(16), the value's bytes little-endian |
#' | `c64`, `c128` | two columns `name_re`, `name_im` (FLOAT or DOUBLE) |
#' | `name:T[k]` | k columns `name_1` ... `name_k` of T's type |
#'
#' Fields with a count become flat columns because engines filter,
#' aggregate and push predicates into flat columns best, and because every
#' element keeps its exact type that way. Unnamed fields are called
#' `V<k>` (k their position in the layout), as [dk_unpack()] and
#' [dk_arrow_stream()] name them;
#' padding has no column.
#'
#' With `nulls = "none"` every column is REQUIRED and every value is
#' written as a value, an `i32` of -2^31 included. nanoparquet can write a
#' 64-bit integer with the bits 0x8000000000000000 and an `f64` holding R's
#' `NA_real_` only as nulls, so such an `i64` or `f64` value is refused
#' with a `dokav_error_range` naming field and record; `nulls = "na"`
#' writes R's missing-value patterns of `i32`, `i64` and `f64` fields
#' (`NA_integer_`, -2^63, `NA_real_`) as nulls in OPTIONAL columns, as
#' `dk_unpack(na_ok = TRUE)` reads them as `NA`. A `u64` of exactly 2^63
#' is refused either way. 64-bit fields need the \pkg{bit64} package.
#'
#' **Failures.** Each file is written under a hidden temporary name
#' (`.part-00003.parquet.tmp`) and renamed when complete, so no engine ever
#' reads half a file. When decoding, reading or writing fails midway (a
#' value refused, data ending inside a record, a full disk, an interrupt),
#' the files already finished stay as they are, the unfinished one is
#' removed, and the error (of the class the failure has, e.g.
#' `dokav_error_eof`, `dokav_error_file`) carries `records`, the number of
#' records in the finished files, and `files`, their paths; its message
#' says both. An interrupt is taken once the file being written is complete
#' (the Parquet writer cannot be left midway without keeping its file
#' open).
#'
#' **One writer at a time.** While it runs, the function holds a lock on
#' `path` (a directory `.dokav-writer.lock` inside it, removed when the
#' function returns, fails or is interrupted): a second call writing to the
#' same directory, from this or another R process, is refused with a
#' `dokav_error_file` whose `reason` is `"locked"`, and nothing of the
#' first run is touched. A lock left by a process on this machine that no
#' longer runs (one that was killed) is taken over, together with the
#' unfinished file it left.
#'
#' @inheritParams dk_read_chunks
#' @param path Directory to write the files to; created if missing. A
#'   directory that already holds `.parquet` files is refused (an engine
#'   reading `*.parquet` would mix them in), unless `overwrite` is `TRUE`
#'   and they are all `part-<n>.parquet` files, which are then deleted
#'   first.
#' @param chunk Records per file.
#' @param nulls `"none"` or `"na"`: see Details.
#' @param encoding For `sN` fields: `"UTF-8"` (checked), `"latin1"`
#'   (translated to UTF-8) or `"bytes"` (binary columns).
#' @param compression Compression of the files: `"snappy"` (every engine
#'   reads it), `"zstd"`, `"gzip"` or `"uncompressed"`.
#' @param overwrite Replace the `part-<n>.parquet` files of an earlier run?
#' @return A data frame with one row per file written: `file` (its path),
#'   `first` (the number of its first record, from 1) and `records`;
#'   invisibly.
#' @seealso [dk_write_adbc()] for database tables.
#' @family Arrow and engine functions
#' @export
#' @examples
#' if (requireNamespace("nanoparquet", quietly = TRUE)) {
#'   lay <- "id:u32 temp:f16 ok:bool tag:s4"
#'   path <- tempfile()
#'   dk_write_records(list(id = 1:2500, temp = 20 + (1:2500) %% 7 / 4,
#'                         ok = (1:2500) %% 3 == 0, tag = rep("ab", 2500)), lay, path)
#'   dir <- tempfile()
#'   files <- dk_write_parquet(path, lay, dir, chunk = 1000)
#'   files
#'   nanoparquet::read_parquet_schema(files$file[1])[, c("name", "type", "logical_type")]
#'   head(nanoparquet::read_parquet(files$file[3]))
#'   unlink(c(path, dir), recursive = TRUE)
#' }
dk_write_parquet <- function(file, layout, path, chunk = 1e6, n = NULL, offset = 0,
                             nulls = c("none", "na"),
                             encoding = c("UTF-8", "latin1", "bytes"),
                             compression = c("snappy", "zstd", "gzip", "uncompressed"),
                             overwrite = FALSE, align = FALSE, progress = NULL) {
  fn <- "dk_write_parquet()"
  call <- sys.call()
  need_package("nanoparquet", fn, call, version = "0.4.0")
  na <- arg_choice(nulls, c("none", "na"), "nulls", fn) == "na"
  encoding <- arg_choice(encoding, c("UTF-8", "latin1", "bytes"), "encoding", fn)
  compression <- arg_choice(compression, c("snappy", "zstd", "gzip", "uncompressed"),
                            "compression", fn)
  overwrite <- arg_flag(overwrite, "overwrite", fn)
  progress <- arg_progress(progress, fn, call)
  la <- layout_fields(layout, align, fn, call)
  plan <- parquet_plan(la, na, encoding, call)
  wide <- any(type_fact(la$type, "bits") %in% 64L & type_fact(la$type, "column") %in% "wide")
  if (wide && !requireNamespace("bit64", quietly = TRUE))
    dk_abort("DOKAV_ERR_PACKAGE", "64-bit fields need the bit64 package: install.packages(\"bit64\")",
             call = call, package = "bit64")
  int64 <- if (wide) "integer64" else "double"
  check_path(path, "path", fn)
  # The reader hands over whole records as bytes; each Parquet column is
  # decoded from them at its own offset. It checks `chunk`, `n` and
  # `offset`, and is open before the directory is touched: a source that
  # cannot be read leaves no directory behind.
  rd <- dk_chunks(file, la$ptr, chunk = chunk, n = n, offset = offset, progress = FALSE)
  # closed first on every exit: the lock is let go last, after the reader
  # and the unfinished part
  on.exit(dk_chunk_close(rd), add = TRUE)
  parquet_make_dir(path, call)
  # Held from here to the return or the error: a second writer into the
  # same directory would interleave its parts with these.
  lock <- parquet_lock(path, call)
  on.exit(parquet_unlock(lock), add = TRUE)
  parquet_dir(path, overwrite, call)
  width <- max(5L, nchar(format(ceiling((if (is.na(rd$total)) 0 else rd$total) / chunk),
                                scientific = FALSE)))
  bar <- NULL
  if (progress && requireNamespace("cli", quietly = TRUE)) {
    bar <- records_bar("Writing", rd$total, environment())
    on.exit(cli::cli_progress_done(id = bar), add = TRUE, after = FALSE)
  }
  files <- character()
  firsts <- counts <- numeric()
  tmp <- NULL
  on.exit(if (!is.null(tmp)) unlink(tmp), add = TRUE, after = FALSE)
  # What the finished files hold, said by every error raised from here on.
  written <- function(e)
    .Call(dokav_engine_words, "parquet_written", conditionMessage(e),
          c(sum(counts), length(files)), path, basename(files[c(1, length(files))]))
  fail <- function(e) {
    if (!inherits(e, "dokav_error"))
      e <- structure(class = c("dokav_error_file", "dokav_error", "error", "condition"),
                     list(message = sprintf("writing \"%s\" failed: %s", final,
                                            conditionMessage(e)),
                          status = "DOKAV_ERR_FILE", path = final, reason = "system"))
    e$message <- written(e)
    e$call <- call
    e$records <- sum(counts)
    e$files <- files
    stop(e)
  }
  repeat {
    final <- file.path(path, paste0("part-", formatC(length(files), width = width, flag = "0"),
                                    ".parquet"))
    bytes <- tryCatch(dk_chunk_raw(rd), error = fail)
    if (is.null(bytes) && length(files)) break
    first <- sum(counts)
    # no records at all: one empty file still tells engines the columns
    df <- tryCatch(parquet_frame(bytes %||% raw(0), la, plan, int64, encoding, na, first, call),
                   error = fail)
    rm(bytes)
    tmp <- file.path(path, paste0(".", basename(final), ".tmp"))
    tryCatch({
      parquet_write_file(df, tmp, plan$schema, compression)
      if (!file.rename(tmp, final)) stop("cannot rename the finished file")
    }, error = fail)
    tmp <- NULL
    files[length(files) + 1L] <- final
    firsts[length(files)] <- first + 1
    counts[length(files)] <- nrow(df)
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = sum(counts))
    if (nrow(df) == 0) break
  }
  invisible(data.frame(file = files, first = firsts, records = counts, stringsAsFactors = FALSE))
}

# One file of the dataset. No Arrow schema in the metadata: it would
# describe the R columns (a double for a u32), not the Parquet types.
#
# R takes a pending interrupt when a garbage collection ends, and
# nanoparquet's writer and footer reader allocate R vectors with their
# file open: an interrupt taken there leaves them by a long jump, with the
# descriptor (and the space of the part deleted after) kept for the rest
# of the session. So an interrupt waits for the part's end.
parquet_write_file <- function(df, file, schema, compression) suspendInterrupts({
  nanoparquet::write_parquet(df, file, schema = schema, compression = compression,
                             options = nanoparquet::parquet_options(write_arrow_metadata = FALSE))
  # The writer does not report a write that failed (a full disk leaves a
  # short file and no error): a file is whole only when its footer reads
  # back with every row.
  rows <- tryCatch(nanoparquet::read_parquet_info(file)$num_rows, error = function(e) NA)
  if (!isTRUE(as.numeric(rows) == nrow(df)))
    stop("the file was not written whole (is the disk full?)")
})

parquet_dir_refuse <- function(path, why, reason, call)
  dk_abort("DOKAV_ERR_FILE", sprintf("cannot write to \"%s\": %s", path, why),
           call = call, path = path, reason = reason)

parquet_make_dir <- function(path, call) {
  if (file.exists(path) && !dir.exists(path))
    parquet_dir_refuse(path, "it is not a directory", "exists", call)
  if (!dir.exists(path) && !dir.create(path, recursive = TRUE, showWarnings = FALSE) &&
      !dir.exists(path))
    parquet_dir_refuse(path, "the directory cannot be created", "system", call)
}

# The writer's lock on a dataset directory: a directory made with mkdir,
# which only one process can create, holding the owner's host and process
# id. A lock whose process on this host is gone (killed before it could
# remove it) is stale and taken over; one from another host is left to
# the user, who alone can tell whether its writer still runs.
parquet_lock_name <- ".dokav-writer.lock"

parquet_lock <- function(path, call) {
  lock <- file.path(path, parquet_lock_name)
  me <- sprintf("%s %d", Sys.info()[["nodename"]], Sys.getpid())
  for (attempt in 1:3) {
    # no interrupt between making the lock and knowing it is ours
    got <- suspendInterrupts({
      ok <- dir.create(lock, showWarnings = FALSE)
      if (ok && !is.null(conn_try(writeLines(me, file.path(lock, "owner"))))) {
        unlink(lock, recursive = TRUE)
        parquet_dir_refuse(path, sprintf("its writer's lock \"%s\" cannot be written", lock),
                           "system", call)
      }
      ok
    })
    if (got) return(lock)
    owner <- parquet_lock_owner(lock)
    if (is.null(owner)) {
      # being made or removed this very moment
      Sys.sleep(0.05)
      owner <- parquet_lock_owner(lock)
      if (is.null(owner)) next
    }
    if (!parquet_lock_stale(owner))
      parquet_dir_refuse(path, sprintf("another writer (process %s on %s) is writing to it; if none is, remove \"%s\"",
                                       owner[2], owner[1], lock), "locked", call)
    # Moved aside before it is removed, so that of two writers finding the
    # same stale lock only one takes it over; one that moved a fresh lock
    # by mistake puts it back.
    aside <- paste0(lock, ".stale.", Sys.getpid())
    if (file.rename(lock, aside)) {
      if (!identical(parquet_lock_owner(aside), owner)) file.rename(aside, lock)
      else unlink(aside, recursive = TRUE)
    }
  }
  parquet_dir_refuse(path, sprintf("its writer's lock \"%s\" cannot be taken", lock), "locked",
                     call)
}

parquet_lock_owner <- function(lock) {
  x <- tryCatch(suppressWarnings(readLines(file.path(lock, "owner"), n = 1L, warn = FALSE)),
                error = function(e) character())
  if (length(x) != 1L) return(NULL)
  parts <- strsplit(x, " ", fixed = TRUE)[[1]]
  if (length(parts) != 2L || !grepl("^[0-9]+$", parts[2])) return(NULL)
  parts
}

parquet_lock_stale <- function(owner) {
  if (!identical(owner[1], Sys.info()[["nodename"]])) return(FALSE)
  pid <- as.integer(owner[2])
  # signal 0 tests whether the process exists; on Linux /proc says too
  if (file.exists("/proc/self")) return(!dir.exists(file.path("/proc", pid)))
  !isTRUE(tools::pskill(pid, 0L))
}

parquet_unlock <- function(lock) {
  if (identical(parquet_lock_owner(lock)[2], as.character(Sys.getpid())))
    unlink(lock, recursive = TRUE)
}

# Checks that engines reading the directory's `*.parquet` would find only
# what is written now, deleting the parts of an earlier run if asked.
parquet_dir <- function(path, overwrite, call) {
  refuse <- function(why, reason) parquet_dir_refuse(path, why, reason, call)
  # Under the lock, an unfinished part is a dead writer's: no engine reads
  # it, but it holds disk space.
  unlink(list.files(path, pattern = "^\\.part-[0-9]+\\.parquet\\.tmp$", all.files = TRUE,
                    full.names = TRUE))
  old <- list.files(path, pattern = "\\.parquet$", all.files = TRUE, no.. = TRUE)
  if (!length(old)) return(invisible())
  ours <- grepl("^part-[0-9]+\\.parquet$", old)
  if (!overwrite || !all(ours))
    refuse(sprintf("it holds Parquet files (%s%s), which engines reading the dataset would mix in%s",
                   paste(utils::head(old, 3), collapse = ", "), if (length(old) > 3) ", ..." else "",
                   if (all(ours)) "; overwrite = TRUE replaces them" else ""), "exists")
  unlink(file.path(path, old))
  if (any(file.exists(file.path(path, old))))
    refuse("the files of the earlier run cannot be deleted", "system")
}

# The Arrow type name of an array or schema.
arrow_type_of <- function(x) {
  if (!inherits(x, "nanoarrow_schema")) x <- nanoarrow::infer_nanoarrow_schema(x)
  nanoarrow::nanoarrow_schema_parse(x)$type
}

#' Write binary records into a database table through ADBC
#'
#' Appends every record of a file or connection of any size to a database
#' table, through the Arrow stream of [dk_arrow_stream()] and
#' [adbcdrivermanager::write_adbc()]: one chunk in memory at a time, the
#' table created (with `mode = "create"`) with the columns the layout's
#' types give in Arrow (see [dk_arrow_unpack()]): DuckDB makes a `u64` a
#' `UBIGINT`, a `u8` a `UTINYINT`, `f32[3]` a `FLOAT[3]`; SQLite stores
#' integers as `INTEGER`, floats as `REAL`, strings as `TEXT`.
#'
#' The plain recipe works for most layouts and engines:
#'
#' ```
#' con <- adbcdrivermanager::adbc_connection_init(db)
#' adbcdrivermanager::write_adbc(dk_arrow_stream(path, layout), con, "trades")
#' ```
#'
#' This function does two things the recipe does not:
#'
#' * It checks that the whole source arrived. When the stream fails midway
#'   (data ending inside a record, a read error, a value that does not
#'   decode), DuckDB's ADBC driver ends the insert without an error and
#'   keeps the rows it had: the recipe then reports success for part of
#'   the file. Here the failure is raised as the reader's own classed
#'   error (`dokav_error_eof`, `dokav_error_file`, `dokav_error_encoding`,
#'   ...), numbering the record from the start of the data. Its `records`
#'   field is the number of this call's records the table kept, counted in
#'   the table after the failure (DuckDB keeps the batches it was given
#'   before it, SQLite and PostgreSQL roll the insert back), or `NA` when
#'   the table cannot be counted; `handed` is the number of records the
#'   engine was given.
#' * It widens `f16` fields to 32-bit floats (exactly), as neither DuckDB
#'   nor SQLite takes Arrow half floats.
#' * It keeps every `u64` value exact: DuckDB has the type (`UBIGINT`);
#'   PostgreSQL gets the field as `numeric` (an Arrow decimal of 20
#'   digits), as its `bigint` would turn values at or above 2^63 negative;
#'   other engines (SQLite) get the values below 2^63 as integers, and a
#'   value at or above 2^63 is refused with a `dokav_error_range` naming
#'   field and record, the insert then failing as above.
#'
#' Only one chunk of records is in memory at a time, but an engine loaded
#' into the R process keeps its own memory there too: DuckDB's buffer pool
#' may grow to most of the machine's memory unless it is bounded
#' (`SET memory_limit = '64MB'` through
#' [adbcdrivermanager::execute_adbc()]).
#'
#' SQLite has no array type: fields with a count and complex fields are
#' refused by its driver. An error raised by the driver itself (a table
#' that exists with `mode = "create"`, a refused type) is passed on
#' unchanged.
#'
#' @inheritParams dk_arrow_stream
#' @inheritParams dk_read_chunks
#' @param db The database: an ADBC connection
#'   ([adbcdrivermanager::adbc_connection_init()]), or an ADBC database
#'   ([adbcdrivermanager::adbc_database_init()]), for which a connection is
#'   opened for the call.
#' @param table Name of the table.
#' @param mode As for [adbcdrivermanager::write_adbc()]: `"create"` (the
#'   table must not exist), `"append"`, `"replace"` or `"create_append"`.
#' @return The number of records written, invisibly.
#' @seealso [dk_write_parquet()] for Parquet datasets.
#' @family Arrow and engine functions
#' @export
#' @examples
#' if (requireNamespace("adbcsqlite", quietly = TRUE) &&
#'     requireNamespace("nanoarrow", quietly = TRUE)) {
#'   lay <- "id:u32 temp:f16 tag:s4"
#'   path <- tempfile()
#'   dk_write_records(list(id = 1:1000, temp = (1:1000) / 8, tag = rep("ab", 1000)),
#'                    lay, path)
#'   db <- adbcdrivermanager::adbc_database_init(adbcsqlite::adbcsqlite(), uri = ":memory:")
#'   con <- adbcdrivermanager::adbc_connection_init(db)
#'   dk_write_adbc(path, lay, con, "readings", chunk = 256)
#'   as.data.frame(adbcdrivermanager::read_adbc(con,
#'     "SELECT count(*) AS n, sum(id) AS ids, max(temp) AS top FROM readings"))
#'   adbcdrivermanager::adbc_connection_release(con)
#'   adbcdrivermanager::adbc_database_release(db)
#'   unlink(path)
#' }
dk_write_adbc <- function(file, layout, db, table,
                          mode = c("create", "append", "replace", "create_append"),
                          chunk = 65536, nulls = c("none", "na"),
                          encoding = c("UTF-8", "bytes"), align = FALSE,
                          progress = NULL) {
  fn <- "dk_write_adbc()"
  call <- sys.call()
  need_nanoarrow(fn, call)
  need_package("adbcdrivermanager", fn, call)
  # `nulls` and `encoding` are the stream's, checked where it is made
  mode <- arg_choice(mode, c("create", "append", "replace", "create_append"), "mode", fn)
  progress <- arg_progress(progress, fn, call)
  chunk <- arg_whole(chunk, "chunk", fn, min = 1, max = 2^31 - 1)
  if (!is.character(table) || length(table) != 1L || is.na(table) || !nzchar(table))
    dk_abort("DK_ERR_INVALID", "`table` must be a table name (one non-empty string)",
             call = call)
  if (!inherits(db, c("adbc_connection", "adbc_database")))
    dk_abort("DK_ERR_INVALID", sprintf("`db` must be an ADBC connection (adbcdrivermanager::adbc_connection_init()) or database, not %s",
                                       value_kind(db)), call = call)
  la <- layout_fields(layout, align, fn, call)
  if (la$record_size == 0)
    dk_abort("DK_ERR_INVALID", "the layout has no bytes", call = call)
  # One connection for the whole call: each query through a database
  # would open a connection of its own that lives until garbage collection.
  if (inherits(db, "adbc_database")) {
    db <- adbcdrivermanager::adbc_connection_init(db)
    on.exit(adbcdrivermanager::adbc_connection_release(db), add = TRUE)
  }
  vendor <- adbc_vendor(db)
  # The rows the table held before, so that a failure can say how many of
  # this call's records it kept.
  before <- if (mode %in% c("append", "create_append")) adbc_rows(db, table) else 0
  if (is.na(before) && mode == "create_append") before <- 0
  # Paths and connections are read by a reader this call closes on every
  # exit, also when the engine stops reading before the end; a function
  # source is the stream's own.
  src <- file
  total <- NA
  if (!is.function(file)) {
    rd <- dk_chunks(file, la$ptr, chunk = chunk, progress = FALSE)
    on.exit(dk_chunk_close(rd), add = TRUE)
    total <- rd$total
    src <- function() dk_chunk_raw(rd)
  }
  inner <- dk_arrow_stream(src, la$ptr, chunk = chunk, nulls = nulls, encoding = encoding)
  inner_state <- attr(inner, "dokav_state")
  bar <- NULL
  if (progress && requireNamespace("cli", quietly = TRUE)) {
    bar <- records_bar("Writing", total, environment())
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  sch <- inner$get_schema()
  keep <- which(!is.na(type_fact(la$type, "column")))
  # Per column what the engine cannot take as decoded: half floats (Arrow
  # format "e") become floats; unsigned 64-bit values become decimals
  # where the engine has no unsigned 64-bit type but a decimal one
  # (PostgreSQL's numeric), and are checked below 2^63 where it has
  # neither.
  u64 <- type_fact(la$type[keep], "bits") %in% 64L & !type_fact(la$type[keep], "signed") &
         type_fact(la$type[keep], "column") %in% "wide"
  u64_how <- adbc_u64_rule(vendor)
  if (u64_how == "native") u64[] <- FALSE
  widen <- type_fact(la$type[keep], "arrow") %in% "e" | (u64 & u64_how == "decimal")
  check <- u64 & u64_how == "check"
  out_sch <- sch
  if (any(widen)) {
    kids <- sch$children
    for (j in which(widen)) kids[[j]] <- adbc_widen_schema(kids[[j]])
    out_sch <- nanoarrow::nanoarrow_schema_modify(sch, list(children = kids))
  }
  # The stream the engine reads. It keeps what the engine cannot be
  # trusted to report: the records in the batches it was given, whether
  # the end was reached, and the failure that ended the stream.
  st <- new.env(parent = emptyenv())
  st$records <- 0
  st$done <- FALSE
  st$error <- NULL
  fun <- function(what, addr) {
    tryCatch({
      if (what == "schema") {
        nanoarrow::nanoarrow_pointer_export(out_sch, addr)
        return("")
      }
      if (st$done || !is.null(st$error)) return(NA_character_)
      b <- tryCatch(inner$get_next(), error = function(e) {
        # the reader's own condition, which the stream carries as a message
        orig <- inner_state$error
        stop(if (inherits(orig, "condition")) orig else e)
      })
      if (is.null(b)) {
        st$done <- TRUE
        return(NA_character_)
      }
      if (any(check)) {
        big <- .Call(dokav_adbc_u64_check, b, sch, la$ptr, st$records, vendor %||% "the engine")
        if (!is.null(big)) fail_raise(big, call)
      }
      kids <- b$children
      if (any(widen)) {
        for (j in which(widen)) kids[[j]] <- adbc_widen(kids[[j]], out_sch$children[[j]])
        b <- nanoarrow::nanoarrow_array_modify(b, list(children = kids), validate = FALSE)
        nanoarrow::nanoarrow_array_set_schema(b, out_sch, validate = FALSE)
      }
      nanoarrow::nanoarrow_pointer_export(b, addr)
      st$records <- st$records + b$length
      if (!is.null(bar)) cli::cli_progress_update(id = bar, set = st$records)
      ""
    }, error = function(e) {
      if (is.null(st$error)) st$error <- e
      conditionMessage(e)
    })
  }
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  dk_check(.Call(dokav_arrow_stream_init, stream, fun), call)
  res <- tryCatch(adbcdrivermanager::write_adbc(stream, db, table, mode = mode),
                  error = function(e) e)
  inner$release()
  handed <- function(e) {
    now <- adbc_rows(db, table)
    kept <- if (is.na(now)) NA else max(0, now - (if (is.na(before)) 0 else before))
    if (is.na(before) && mode == "append") kept <- NA
    e$message <- .Call(dokav_engine_words, "adbc_handed", conditionMessage(e),
                       as.double(c(st$records, kept)), table, character())
    e$records <- kept
    e$handed <- st$records
    e$call <- call
    stop(e)
  }
  if (!is.null(st$error)) handed(st$error)
  if (inherits(res, "error")) stop(res)
  if (!st$done)
    handed(structure(class = c("dokav_error_file", "dokav_error", "error", "condition"),
                     list(message = "the engine stopped reading the records early",
                          status = "DOKAV_ERR_FILE", reason = "system")))
  invisible(st$records)
}

# The engine's name as its driver reports it ("duckdb", "SQLite",
# "PostgreSQL"), or NULL when it does not say.
adbc_vendor <- function(con) {
  info <- tryCatch({
    s <- adbcdrivermanager::adbc_connection_get_info(con, 0L)
    on.exit(s$release())
    nanoarrow::convert_array_stream(s)
  }, error = function(e) NULL)
  v <- info$info_value$string_value
  if (length(v) && !is.na(v[1])) v[1]
}

# How unsigned 64-bit columns reach an engine: as they are where it has
# the type, as decimals where it has an exact one (its driver takes
# Arrow's decimal128), else checked to fit a signed 64-bit integer.
adbc_u64_rule <- function(vendor) {
  v <- tolower(vendor %||% "")
  if (v == "duckdb") "native" else if (v == "postgresql") "decimal" else "check"
}

# Rows in `table`, NA when the engine cannot count them (no such table, no
# right to read it). The name is quoted as the drivers quote it for
# ingestion.
adbc_rows <- function(db, table) {
  q <- sprintf("SELECT count(*) AS n FROM \"%s\"", gsub("\"", "\"\"", table, fixed = TRUE))
  n <- tryCatch({
    s <- adbcdrivermanager::read_adbc(db, q)
    on.exit(s$release())
    as.data.frame(s)$n
  }, error = function(e) NA)
  if (length(n) == 1L) as.double(n) else NA
}

adbc_widen_schema <- function(s) {
  t <- arrow_type_of(s)
  if (t == "half_float") return(nanoarrow::nanoarrow_schema_modify(s, list(format = "f")))
  if (t == "uint64") return(nanoarrow::nanoarrow_schema_modify(s, list(format = "d:20,0")))
  if (length(s$children))
    s <- nanoarrow::nanoarrow_schema_modify(s, list(children = lapply(s$children, adbc_widen_schema)))
  s
}

# An array in the types adbc_widen_schema() gives: half floats as floats,
# unsigned 64-bit integers as 128-bit decimals (their bytes followed by
# eight zero bytes), validity kept. Converting through R vectors would
# make every NaN a null and round the large integers.
adbc_widen <- function(a, s) {
  t <- arrow_type_of(a)
  if (t == "half_float" || t == "uint64") {
    data <- if (a$buffers[[2]]$size_bytes > 0) as.raw(a$buffers[[2]]) else raw(0)
    data <- if (t == "half_float") {
      dk_pack(list(v = dk_unpack(data, "v:f16", na_ok = TRUE)$v), "v:f32", na_ok = TRUE)
    } else {
      m <- matrix(data, nrow = 8L)
      as.vector(rbind(m, matrix(as.raw(0), 8L, ncol(m))))
    }
    a <- nanoarrow::nanoarrow_array_modify(a, list(buffers = list(a$buffers[[1]], data)),
                                           validate = FALSE)
  } else if (t == "fixed_size_list") {
    kid <- adbc_widen(a$children[[1]], s$children[[1]])
    a <- nanoarrow::nanoarrow_array_modify(a, list(children = list(kid)), validate = FALSE)
  } else {
    return(a)
  }
  nanoarrow::nanoarrow_array_set_schema(a, s, validate = FALSE)
  a
}
