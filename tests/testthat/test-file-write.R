# Writers under careless use: short columns, full disks and failing
# connections, connections to mapped files, forged arguments. Every
# writer of the package is run through the same cases; readBin() and
# dk_pack() on in-memory vectors are the oracles.

has_arrow <- function() requireNamespace("nanoarrow", quietly = TRUE)

# The package's writers as functions of (target, values): records, a
# buffer, an Arrow batch and an Arrow stream of several batches, each
# writing `v` as i32 records.
writers <- function() {
  w <- list(
    records = function(target, v, ...) dk_write_records(list(v = v), "v:i32", target, ...),
    buffer = function(target, v, ...) {
      b <- dk_buffer()
      dk_put(b, v, "i32")
      dk_write_buffer(b, target, ...)
    })
  if (has_arrow()) {
    w$arrow <- function(target, v)
      dk_arrow_pack(nanoarrow::as_nanoarrow_array(data.frame(v = v)), "v:i32", file = target)
    w$arrow_stream <- function(target, v) {
      src <- tempfile()
      writeBin(v, src, size = 4)
      on.exit(unlink(src))
      dk_arrow_pack(dk_arrow_stream(src, "v:i32", chunk = max(1, length(v) %/% 3)),
                    "v:i32", file = target)
    }
  }
  w
}

test_that("every column is checked against the record count before a byte is written", {
  cases <- list(
    list(x = list(id = 1:1e5, v = 1.5), lay = "id:u32 v:f64", chunk = 7000),
    list(x = list(id = 1:2e6, v = 1.5), lay = "id:u32 v:f64", chunk = 1e6),
    list(x = list(id = 1:10, s = "a"), lay = "id:u32 s:s4", chunk = 3),
    list(x = list(id = 1:10, s = c("a", "b")), lay = "id:u32 s:s4", chunk = 100),
    list(x = list(id = 1:10, m = matrix(1:6, 3)), lay = "id:u8 m:u8[2]", chunk = 4),
    list(x = list(id = 1:4, m = 1:7), lay = "id:u8 m:u8[2]", chunk = 2),
    list(x = list(id = 1:5, b = list(as.raw(1:2))), lay = "id:u8 b:b2", chunk = 2),
    list(x = list(v = 1:10, w = rep("x", 10)), lay = "v:u8 w:u8", chunk = 5),
    list(x = list(id = 1:4, m = 1:8), lay = "id:u8 m:u8[2]", chunk = 3))
  existing <- tempfile()
  writeBin(as.raw(1:7), existing)
  for (cs in cases) {
    want <- tryCatch(dk_pack(cs$x, cs$lay), dokav_error = identity)
    if (!inherits(want, "dokav_error")) next   # a well-formed row of the table
    for (append in c(FALSE, TRUE)) {
      path <- tempfile()
      targets <- list(path = path, existing = existing, connection = file(path))
      for (nm in names(targets)) {
        e <- tryCatch(dk_write_records(cs$x, cs$lay, targets[[nm]], append = append,
                                       chunk = cs$chunk),
                      error = identity)
        info <- paste(cs$lay, cs$chunk, nm, append)
        expect_identical(class(e), class(want), info = info)
        expect_identical(conditionMessage(e),
                         sub("^dk_pack\\(\\)", "dk_write_records()", conditionMessage(want)),
                         info = info)
        expect_identical(e$field_name, want$field_name, info = info)
        expect_false(file.exists(path), info = info)
        expect_identical(readBin(existing, "raw", 100), as.raw(1:7), info = info)
        if (nm == "connection") close(targets[[nm]])
      }
    }
  }
  # the row above that packs is not refused by the writer either
  ok <- cases[[length(cases)]]
  path <- tempfile()
  expect_identical(dk_write_records(ok$x, ok$lay, path, chunk = 3), 4)
  expect_identical(readBin(path, "raw", 100), dk_pack(ok$x, ok$lay))
  unlink(c(path, existing))
})

test_that("a write that R reports as failed is a file error with the records written", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  full <- function(open = "") suppressWarnings(file("/dev/full", open))
  for (nm in names(writers())) {
    write <- writers()[[nm]]
    # one write larger than any connection buffer: nothing was taken
    con <- full("wb")
    e <- tryCatch(write(con, 1:1e5), error = identity)
    expect_true(isOpen(con))   # the caller's connection is left to the caller
    suppressWarnings(close(con))
    expect_s3_class(e, "dokav_error_file")
    expect_identical(e$records, 0, info = nm)
    expect_match(conditionMessage(e), "connection \"/dev/full\"", fixed = TRUE, info = nm)
    expect_s3_class(e$path, "connection")
    # a connection the writer opens is closed by it, and a write that
    # fails only when its buffer is flushed at closing fails the call
    e <- tryCatch(write(full(), 1:10), error = identity)
    expect_s3_class(e, "dokav_error_file")
    expect_match(conditionMessage(e), "/dev/full", fixed = TRUE, info = nm)
    expect_true("records" %in% names(e), info = nm)
  }
  # the path form, for the writers that take one
  for (nm in c("records", "buffer")) {
    e <- tryCatch(writers()[[nm]]("/dev/full", 1:10), error = identity)
    expect_s3_class(e, "dokav_error_file")
    expect_identical(e[c("reason", "records")], list(reason = "full", records = 0), info = nm)
  }
  # a writer's own connection, filled in small pieces: records = NA says
  # the count is unknown, never more than were written
  e <- tryCatch(dk_write_records(list(v = 1:1e5), "v:i32", full(), chunk = 100), error = identity)
  expect_s3_class(e, "dokav_error_file")
  expect_identical(e$records, NA_real_)
  expect_match(conditionMessage(e), "it took [0-9]+ whole records before the failure showed")
})

test_that("a full file system leaves whole records and counts them, by path or connection", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux" && nzchar(Sys.which("mount")))
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "mounting needs root")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  if (system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", dir),
              stdout = FALSE, stderr = FALSE) != 0)
    skip("cannot mount a small tmpfs here")
  on.exit(system2("umount", dir), add = TRUE, after = FALSE)
  # 12-byte records, so the space (a multiple of 4096) ends inside one
  lay <- "v:i32 w:f64"
  n <- 20000
  cols <- list(v = seq_len(n), w = seq_len(n) / 4)
  targets <- list(path = function(f) f, connection = function(f) file(f))
  for (nm in names(targets)) {
    f <- file.path(dir, "out.bin")
    e <- tryCatch(dk_write_records(cols, lay, targets[[nm]](f), chunk = 1000), error = identity)
    expect_s3_class(e, "dokav_error_file")
    size <- file.size(f)
    k <- size %/% 12
    expect_gt(k, 0)
    expect_identical(e$records, k, info = nm)
    # the records counted are the ones in the file, byte for byte
    expect_identical(readBin(f, "raw", k * 12),
                     dk_pack(lapply(cols, `[`, seq_len(k)), lay), info = nm)
    # a path is cut back to whole records; a connection cannot be
    if (nm == "path") expect_identical(size %% 12, 0)
    unlink(f)
  }
  # the buffer and Arrow writers count what reached the file the same way
  for (nm in names(writers())) {
    f <- file.path(dir, "out.bin")
    e <- tryCatch(writers()[[nm]](file(f), seq_len(n)), error = identity)
    expect_s3_class(e, "dokav_error_file")
    unit <- if (nm == "buffer") 1 else 4
    expect_identical(e$records, file.size(f) %/% unit, info = nm)
    expect_identical(readBin(f, "integer", 1e5), seq_len(file.size(f) %/% 4), info = nm)
    unlink(f)
  }
})

test_that("a connection to a mapped file is refused before it is opened", {
  bytes <- as.raw(1:200)
  path <- tempfile()
  writeBin(bytes, path)
  x <- dk_mmap(path, 8)
  cons <- list(file = function() file(path), gz = function() gzfile(path),
               bz = function() bzfile(path), xz = function() xzfile(path))
  for (nm in names(writers())) {
    for (cn in names(cons)) {
      con <- cons[[cn]]()
      e <- tryCatch(writers()[[nm]](con, 1:3), error = identity)
      expect_s3_class(e, "dokav_error_file")
      expect_identical(e$reason, "mapped", info = paste(nm, cn))
      expect_false(isOpen(con))
      close(con)
      # checked on the file before the vector is touched: an emptied file
      # would end the session on the next read of `x`
      expect_identical(readBin(path, "raw", 1000), bytes, info = paste(nm, cn))
    }
  }
  expect_identical(x[1:3], as.raw(9:11))
  # appending through a connection cannot cut the mapping short
  dk_write_records(list(v = 7L), "v:i32", file(path), append = TRUE)
  expect_identical(readBin(path, "raw", 1000), c(bytes, dk_pack(list(v = 7L), "v:i32")))
  unlink(path)
})

test_that("a stream is written to a connection the writer opens once, batch after batch", {
  skip_if_not(has_arrow(), "nanoarrow is not installed")
  v <- 1:1000
  for (target in list(file, gzfile)) {
    f <- tempfile()
    expect_identical(writers()$arrow_stream(target(f), v), 1000)
    con <- target(f, "rb")
    expect_identical(readBin(con, "integer", 2000), v)
    close(con)
    unlink(f)
  }
})

test_that("forged readers, closed connections and dead buffers are refused by name", {
  path <- tempfile()
  writeBin(as.raw(1:16), path)
  closed <- file(path)
  close(closed)
  rd <- dk_chunks(path, "v:i32")
  saved <- tempfile()
  saveRDS(rd, saved)
  dead <- dk_buffer()
  b_saved <- tempfile()
  saveRDS(dead, b_saved)
  cases <- list(
    list(quote(dk_chunk_next(structure(new.env(), class = "dk_chunk_reader"))), "`reader`"),
    list(quote(dk_chunk_raw(structure(list(), class = "dk_chunk_reader"))), "`reader`"),
    list(quote(dk_chunk_close(structure(list(closed = TRUE), class = "dk_chunk_reader"))), "`reader`"),
    list(quote(dk_chunk_next(readRDS(saved))), "`reader`"),
    list(quote(dk_write_records(list(v = 1:3), "v:i32", closed)), "`file`"),
    list(quote(dk_write_buffer(dk_buffer(), closed)), "`file`"),
    list(quote(dk_write_buffer(readRDS(b_saved), tempfile())), "`buf`"),
    list(quote(dk_write_buffer(structure(list(), class = "dk_buffer"), tempfile())), "`buf`"),
    list(quote(dk_read_chunks(closed, "v:i32", identity)), "`file`"),
    list(quote(dk_chunks(closed, "v:i32")), "`file`"),
    list(quote(dk_read_chunks(path, "v:i32", "no_such_function")), "`fun`"),
    list(quote(dk_read_chunks(path, "v:i32", 3)), "`fun`"))
  if (has_arrow())
    cases[[length(cases) + 1]] <- list(
      quote(dk_arrow_pack(nanoarrow::as_nanoarrow_array(data.frame(v = 1L)), "v:i32", file = closed)),
      "`file`")
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    fn <- as.character(cs[[1]][[1]])
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), paste0("^", cs[[2]]), info = deparse(cs[[1]]))
    expect_identical(e$call[[1]], as.name(fn))
  }
  # a genuine reader still reads
  expect_identical(dk_chunk_next(rd)$v, readBin(path, "integer", 4))
  dk_chunk_close(rd)
  unlink(c(path, saved, b_saved))
})

test_that("a stream source function that returns no raw vector says what it returned", {
  skip_if_not(has_arrow(), "nanoarrow is not installed")
  for (cs in list(list("abc", "a character vector"), list(list(1), "a list"),
                  list(1:4, "an integer vector"), list(factor("a"), "class \"factor\""))) {
    val <- cs[[1]]
    s <- dk_arrow_stream(function() val, "v:i32")
    e <- tryCatch(as.data.frame(s), error = identity)
    expect_match(conditionMessage(e), "the `file` function returned", fixed = TRUE)
    expect_match(conditionMessage(e), cs[[2]], fixed = TRUE)
  }
})
