# Mapped files, records read from a path, records and buffers written to
# files and connections. Every file is made here; readBin/writeBin and
# dk_pack/dk_unpack on in-memory vectors are the oracles.

lay <- "ts:i64 price:f64 qty:i32 side:u8"

make_cols <- function(n, seed = 1) {
  set.seed(seed)
  list(ts = as.double(sample.int(1e9, n, TRUE)), price = round(runif(n, 1, 500), 2),
       qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
}

write_file <- function(bytes) {
  path <- tempfile()
  writeBin(bytes, path)
  path
}

test_that("a mapped range holds the file's bytes at any offset, without a copy", {
  page <- 4096
  set.seed(3)
  bytes <- as.raw(sample(0:255, 3 * page + 123, TRUE))
  path <- write_file(bytes)
  size <- length(bytes)
  cases <- list(c(0, NA), c(1, NA), c(page - 1, 2), c(page, NA), c(page + 1, 100),
                c(2 * page - 7, page + 20), c(size - 1, 1), c(0, size), c(size, NA))
  for (cs in cases) {
    off <- cs[1]
    len <- if (is.na(cs[2])) NULL else cs[2]
    want <- bytes[seq_len(if (is.null(len)) size - off else len) + off]
    for (access in c("normal", "random", "sequential"))
      expect_identical(dk_mmap(path, off, len, access = access)[], want,
                       info = paste(c(cs, access), collapse = " "))
    x <- dk_mmap(path, off, len)
    if (length(want)) {
      info <- dk_mmap_info(x)
      expect_identical(info[c("offset", "length", "mapped_size", "size")],
                       list(offset = off, length = as.double(length(want)),
                            mapped_size = as.double(size), size = as.double(size)))
    }
  }
  expect_null(dk_mmap_info(bytes))
  # the vector decodes, dumps and hashes as its in-memory twin does
  cols <- make_cols(500)
  rec <- dk_pack(cols, lay)
  rpath <- write_file(rec)
  x <- dk_mmap(rpath)
  expect_identical(dk_unpack(x, lay), cols)
  expect_identical(dk_hexdump(x, length = 64), dk_hexdump(rec, length = 64))
  expect_identical(dk_hash(x), dk_hash(rec))
  expect_identical(readBin(x, "double", 1), readBin(rec, "double", 1))
  # mapping 8 MB adds nothing to R's heap
  big <- write_file(raw(8e6))
  before <- gc()[2, 2]
  y <- dk_mmap(big)
  expect_lt(gc()[2, 2] - before, 1)
  expect_equal(length(y), 8e6)
  unlink(c(path, rpath, big))
})

test_that("writes to a mapped vector stay in R and never reach the file", {
  bytes <- as.raw(1:200)
  path <- write_file(bytes)
  x <- dk_mmap(path, offset = 10)
  y <- x
  x[1] <- as.raw(0xee)
  expect_identical(x[1:2], as.raw(c(0xee, 12)))
  expect_identical(y[1], as.raw(11))          # the other binding kept its bytes
  z <- dk_mmap(path)
  z[] <- as.raw(0)
  expect_identical(readBin(path, "raw", 300), bytes)
  expect_identical(dk_mmap(path)[], bytes)    # a new mapping sees the file
  unlink(path)
})

test_that("a mapped vector serializes as its bytes", {
  bytes <- as.raw(seq(0, 255, by = 3))
  path <- write_file(bytes)
  x <- dk_mmap(path, 5)
  expect_identical(serialize(x, NULL), serialize(bytes[-(1:5)], NULL))
  rds <- tempfile(fileext = ".rds")
  saveRDS(x, rds)
  back <- readRDS(rds)
  expect_identical(back, bytes[-(1:5)])
  expect_null(dk_mmap_info(back))
  unlink(c(path, rds))
})

test_that("files that cannot be mapped give classed errors naming the path", {
  dir <- tempfile()
  dir.create(dir)
  empty <- file.path(dir, "empty")
  file.create(empty)
  cases <- list(
    list(path = file.path(dir, "missing"), reason = "missing"),
    list(path = dir, reason = "directory"),
    list(path = empty, reason = "empty"),
    list(path = "/proc/self/status", reason = "pseudo"),
    list(path = "/dev/null", reason = "special"))
  if (file.exists("/sys/kernel/mm/transparent_hugepage/enabled"))
    cases[[length(cases) + 1]] <- list(path = "/sys/kernel/mm/transparent_hugepage/enabled",
                                       reason = "pseudo")
  fifo <- file.path(dir, "fifo")
  if (nzchar(Sys.which("mkfifo")) && system2("mkfifo", fifo) == 0)
    cases[[length(cases) + 1]] <- list(path = fifo, reason = "fifo")
  locked <- file.path(dir, "locked")
  writeBin(as.raw(1:4), locked)
  Sys.chmod(locked, "000")
  if (file.access(locked, 4) != 0)   # root reads it regardless
    cases[[length(cases) + 1]] <- list(path = locked, reason = "permission")
  for (cs in cases) {
    e <- expect_error(dk_mmap(cs$path), class = "dokav_error_file")
    expect_identical(e$reason, cs$reason, info = cs$path)
    expect_identical(e$path, cs$path)
    expect_true(grepl(cs$path, conditionMessage(e), fixed = TRUE))
  }
  # `~` is expanded
  home <- path.expand("~")
  if (dir.exists(home) && file.access(home, 2) == 0) {
    f <- tempfile(tmpdir = home)
    writeBin(as.raw(7:9), f)
    expect_identical(dk_mmap(file.path("~", basename(f)))[], as.raw(7:9))
    unlink(f)
  }
  # ranges past the end, and bad arguments
  full <- write_file(as.raw(1:10))
  e <- expect_error(dk_mmap(full, 4, 7), class = "dokav_error_eof")
  expect_identical(e$size, 10)
  expect_error(dk_mmap(full, 11), class = "dokav_error_eof")
  for (bad in list(NA_character_, c("a", "b"), "", 1))
    expect_error(dk_mmap(bad), class = "dokav_error_invalid")
  for (bad in list(-1, 1.5, NA, "1"))
    expect_error(dk_mmap(full, bad), class = "dokav_error_invalid")
  Sys.chmod(locked, "644")
  unlink(c(dir, full), recursive = TRUE)
})

test_that("a file shrunk after mapping is detected before it is touched", {
  path <- write_file(as.raw(1:100))
  x <- dk_mmap(path, 20)
  expect_identical(dk_mmap_check(x), x)
  # replacing the file by renaming leaves the mapped one intact
  other <- write_file(as.raw(100:1))
  file.rename(other, path)
  expect_identical(dk_mmap_check(x)[1:3], as.raw(21:23))
  y <- dk_mmap(path, 20)
  # shortening the mapped file in place is what makes access unsafe
  writeBin(as.raw(1:30), path)
  e <- expect_error(dk_mmap_check(y), class = "dokav_error_file")
  expect_identical(e$reason, "truncated")
  expect_match(conditionMessage(e), "shrunk to 30 bytes")
  expect_error(dk_mmap_check(as.raw(1)), class = "dokav_error_invalid")
  unlink(path)
})

test_that("records read from a path equal those decoded from the bytes", {
  cols <- make_cols(1000, seed = 4)
  rec <- c(as.raw(1:7), dk_pack(cols, lay), as.raw(1:5))   # header, records, tail
  path <- write_file(rec)
  whole <- write_file(rec[1:(7 + 21 * 1000)])                # no tail
  cases <- list(list(n = NULL, offset = 7, stride = NULL, path = whole),
                list(n = 10, offset = 7, stride = NULL, path = path),
                list(n = 1, offset = 7 + 21 * 999, stride = NULL, path = path),
                list(n = 0, offset = 0, stride = NULL, path = path),
                list(n = 100, offset = 7, stride = 42, path = path),
                list(n = NULL, offset = 7, stride = 210, path = whole),
                list(n = NULL, offset = 7 + 21 * 900, stride = 42, path = whole),
                list(n = NULL, offset = length(rec), stride = NULL, path = path))
  for (cs in cases) {
    want <- dk_unpack(rec, lay, n = cs$n, offset = cs$offset, stride = cs$stride)
    expect_identical(dk_read_records(cs$path, lay, n = cs$n, offset = cs$offset, stride = cs$stride),
                     want, info = deparse(cs))
  }
  unlink(whole)
  # integer64 columns need bit64; the rest of this test does not
  if (requireNamespace("bit64", quietly = TRUE))
    expect_identical(dk_read_records(path, dk_layout(lay), n = 2, offset = 7,
                                     int64 = "integer64")$ts,
                     dk_unpack(rec, lay, n = 2, offset = 7, int64 = "integer64")$ts)
  # an empty file holds zero records
  empty <- tempfile()
  file.create(empty)
  expect_identical(dk_read_records(empty, lay), dk_unpack(raw(0), lay))
  # a file too short for the records asked for
  e <- expect_error(dk_read_records(path, lay, n = 1000, offset = 13), class = "dokav_error_eof")
  expect_identical(e$size, as.double(length(rec)))
  expect_match(conditionMessage(e), "holds 21012 bytes; 1000 records from byte 13 need 21013")
  # decoding errors are dk_unpack's, raised as this function's
  bad <- write_file(dk_pack(list(v = c(1L, NA, 3L)), "v:i32", na_ok = TRUE))
  e <- expect_error(dk_read_records(bad, "v:i32"), class = "dokav_error_range")
  expect_identical(e$index, 2)
  expect_match(conditionMessage(e), "^field `v` \\(i32\\) at record 2")
  expect_identical(dk_read_records(bad, "v:i32", na_ok = TRUE)$v, c(1L, NA, 3L))
  # one record at each of several positions, in any order
  offs <- c(7 + 21 * c(999, 0, 500, 500, 3))
  pieces <- lapply(offs, function(o) dk_unpack(rec, lay, n = 1, offset = o))
  want <- lapply(setNames(seq_along(pieces[[1]]), names(pieces[[1]])),
                 function(j) do.call(c, lapply(pieces, `[[`, j)))
  expect_identical(dk_read_records(path, lay, offset = offs), want)
  expect_identical(dk_read_records(path, lay, offset = numeric(0)), dk_unpack(raw(0), lay))
  e <- expect_error(dk_read_records(path, lay, offset = c(0, length(rec) - 20)), class = "dokav_error_eof")
  expect_identical(e$index, 2)
  e <- expect_error(dk_read_records(path, lay, offset = c(0, 1.5)), class = "dokav_error_invalid")
  expect_identical(e$index, 2)
  for (bad in list(list(offset = c(0, 21), n = 2), list(offset = c(0, 21), stride = 21),
                   list(offset = c("0", "1"))))
    expect_error(do.call(dk_read_records, c(list(path, lay), bad)), class = "dokav_error_invalid")
  expect_error(dk_read_records(path, lay, offset = c(0, -1)), class = "dokav_error_invalid")
  expect_error(dk_read_records(tempdir(), lay), class = "dokav_error_file")
  expect_error(dk_read_records(path, lay, stride = 20), class = "dokav_error_invalid")
  unlink(c(path, empty, bad))
})

test_that("scattered records read in shared spans each land in their own row", {
  # Records close together share one read of the span they lie in: these
  # positions sit on the edges of that grouping (the gap read through, the
  # span's size), overlap, repeat, run to the file's last byte and come
  # in no order. The bytes at each position, cut in R, are the oracle.
  set.seed(21)
  bytes <- as.raw(sample(0:255, 3e6, TRUE))
  path <- write_file(bytes)
  w <- 24
  gap <- 16384
  span <- 2^20
  at <- function(offs, w) lapply(offs, function(o) bytes[o + seq_len(w)])
  edges <- c(0, w + gap, 2 * w + 2 * gap + 1,                 # read through the gap; one byte past it
             seq(40000, span - w, by = 9000), span - w,      # a chain filling the first span exactly
             span - w + 1,                                   # the next record starts a new read
             5e5, 5e5 + 3, 5e5 - 7, 5e5,                     # overlapping and repeated
             length(bytes) - w, 1234567)
  for (offs in list(edges, rev(edges), sample(c(edges, sample(length(bytes) - w, 300))))) {
    expect_identical(dk_read_records(path, "r:b24", offset = offs)$r, at(offs, w))
    expect_identical(dk_read_records(path, "a:i32 b:f64 r:b12", offset = offs),
                     dk_unpack(bytes, "a:i32 b:f64 r:b12", offset = offs))
  }
  # records larger than a span are read one by one
  big <- span + 5
  offs <- c(0, 7, length(bytes) - big, 3)
  expect_identical(dk_read_records(path, sprintf("r:b%d", big), offset = offs)$r, at(offs, big))
  unlink(path)
})

test_that("a read the system refuses midway is a file error carrying its errno", {
  # /proc/self/mem opens as a file of this process, and reading an address
  # it does not map fails with EIO
  skip_if_not(file.exists("/proc/self/mem"), "no /proc/self/mem")
  e <- tryCatch(dk_read_records("/proc/self/mem", "v:i32", offset = c(0, 8)), error = identity)
  skip_if(identical(e$reason, "permission"), "/proc/self/mem cannot be opened here")
  expect_s3_class(e, "dokav_error_file")
  expect_identical(e[c("reason", "errno", "path")],
                   list(reason = "system", errno = 5L, path = "/proc/self/mem"))
})

test_that("records written in chunks make the bytes dk_pack() makes", {
  skip_if_not_installed("bit64")
  n <- 53
  set.seed(5)
  cols <- list(id = bit64::as.integer64(seq_len(n)) * 3, xy = matrix(runif(2 * n), n),
               name = sprintf("r%d", seq_len(n)), flag = rep(c(TRUE, FALSE, FALSE), length.out = n),
               raw = lapply(seq_len(n), function(i) as.raw(c(i, i + 1))))
  l2 <- "id:i64 xy:f32[2] name:s4 flag:bool raw:b2 x3"
  want <- dk_pack(cols, l2)
  flat <- cols
  flat$xy <- as.vector(cols$xy)                # count > 1 as a flat vector
  for (chunk in c(1, 7, 53, 100)) {
    path <- tempfile()
    expect_identical(dk_write_records(cols, l2, path, chunk = chunk), n)
    expect_identical(readBin(path, "raw", 1e4), want, info = chunk)
    dk_write_records(flat, l2, path, chunk = chunk)
    expect_identical(readBin(path, "raw", 1e4), want, info = chunk)
    unlink(path)
  }
  # append adds to the end; the default replaces
  path <- tempfile()
  dk_write_records(cols, l2, path)
  dk_write_records(lapply(cols, function(c) if (is.matrix(c)) c[1:2, , drop = FALSE] else c[1:2]),
                   l2, path, append = TRUE)
  expect_identical(readBin(path, "raw", 1e4), c(want, want[seq_len(2 * dk_layout(l2)$record_size)]))
  dk_write_records(cols, l2, path)
  expect_equal(file.size(path), length(want))
  # a gzip connection, opened here or by the caller
  gz <- tempfile(fileext = ".gz")
  dk_write_records(cols, l2, gzfile(gz), chunk = 10)
  con <- gzfile(gz, "rb")
  expect_identical(readBin(con, "raw", 1e4), want)
  close(con)
  con <- gzfile(gz, "wb")
  dk_write_records(cols, l2, con, chunk = 10)
  dk_write_records(cols, l2, con, chunk = 10)
  expect_true(isOpen(con))
  close(con)
  con <- gzfile(gz, "rb")
  expect_identical(readBin(con, "raw", 1e4), c(want, want))
  close(con)
  # zero records create an empty file
  dk_write_records(lapply(cols, function(c) if (is.matrix(c)) c[0, , drop = FALSE] else c[0]), l2, path)
  expect_identical(file.size(path), 0)
  unlink(c(path, gz))
})

test_that("a value that does not fit stops the writing after whole chunks", {
  path <- tempfile()
  v <- c(1:25, 300L, 27:40)
  e <- expect_error(dk_write_records(list(v = v), "v:u8", path, chunk = 10), class = "dokav_error_range")
  expect_identical(e$index, 26)
  expect_identical(e$records, 20)
  expect_match(conditionMessage(e), "^value 300 does not fit field `v` \\(u8\\) at record 26$")
  expect_identical(readBin(path, "raw", 100), as.raw(1:20))
  unlink(path)
})

test_that("a value that does not pack in a later chunk is counted from the first record, by path or connection", {
  # each fault sits in the third chunk of 10; the whole-vector dk_pack()
  # of the same columns is the oracle for the index, field and words
  bad_utf8 <- rawToChar(as.raw(c(0x61, 0xff)))
  Encoding(bad_utf8) <- "UTF-8"
  cases <- list(
    range = list(x = list(v = c(1:24, 300L, 26:35)), lay = "v:u8", class = "dokav_error_range"),
    na = list(x = list(id = 1:35, v = replace(as.numeric(1:35), 23, NA)), lay = "id:u16 v:i32",
              class = "dokav_error_na"),
    too_long = list(x = list(s = replace(rep("ab", 35), 28, "abcdef")), lay = "s:s4",
                    class = "dokav_error_range"),
    encoding = list(x = list(s = replace(rep("ab", 35), 21, bad_utf8)), lay = "s:s4",
                    class = "dokav_error_encoding"))
  targets <- list(path = function(f) f, connection = function(f) file(f))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    want <- tryCatch(dk_pack(cs$x, cs$lay), error = identity)
    expect_s3_class(want, cs$class)
    expect_gt(want$index, 20)
    for (tg in names(targets)) {
      path <- tempfile()
      info <- paste(nm, tg)
      e <- tryCatch(dk_write_records(cs$x, cs$lay, targets[[tg]](path), chunk = 10),
                    error = identity)
      expect_s3_class(e, cs$class)
      expect_identical(e[c("index", "field", "records")],
                       list(index = want$index, field = want$field, records = 20), info = info)
      expect_identical(conditionMessage(e), conditionMessage(want), info = info)
      expect_match(conditionMessage(e), sprintf("(record|string) %d\\b", want$index), info = info)
      expect_identical(deparse(conditionCall(e)[[1]]), "dk_write_records", info = info)
      # the two chunks before the fault are in the file, and nothing of the third
      expect_identical(readBin(path, "raw", 1e3),
                       dk_pack(lapply(cs$x, `[`, 1:20), cs$lay), info = info)
      unlink(path)
    }
  }
})

test_that("a file that cannot be used is named with the operation, why, and what was done", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  paths <- list(missing = list(path = file.path(dir, "missing"), why = "No such file or directory"),
                directory = list(path = dir, why = "it is a directory"))
  fifo <- file.path(dir, "fifo")
  if (nzchar(Sys.which("mkfifo")) && system2("mkfifo", fifo) == 0)
    paths$fifo <- list(path = fifo, why = "it is a FIFO (use a connection such as file() to read it)")
  readers <- list(
    map = function(p) dk_mmap(p),
    read = function(p) dk_read_records(p, "v:i32"),
    read = function(p) dk_read_records(p, "v:i32", offset = c(0, 4)),
    open = function(p) dk_chunks(p, "v:i32"),
    open = function(p) dk_read_chunks(p, "v:i32", function(x) NULL),
    read = function(p) dk_npy_read(p))
  for (reason in names(paths)) {
    pt <- paths[[reason]]
    for (i in seq_along(readers)) {
      info <- paste(reason, i)
      e <- tryCatch(readers[[i]](pt$path), error = identity)
      expect_s3_class(e, "dokav_error_file")
      expect_identical(e[c("reason", "path")], list(reason = reason, path = pt$path), info = info)
      expect_identical(conditionMessage(e),
                       sprintf("cannot %s \"%s\": %s", names(readers)[i], pt$path, pt$why), info = info)
    }
  }
  # no path at all is the argument's fault, and names the argument
  for (bad in list(NA_character_, c("a", "b"), "", 1, NULL)) {
    e <- expect_error(dk_mmap(bad), class = "dokav_error_invalid")
    expect_identical(conditionMessage(e), "`path` must be a file path (one non-empty string)")
    expect_null(e$path)
    e <- expect_error(dk_write_records(list(v = 1:3), "v:i32", bad), class = "dokav_error_invalid")
    expect_identical(conditionMessage(e),
                     "`file` must be a file path (one non-empty string) or a connection")
    expect_identical(deparse(conditionCall(e)[[1]]), "dk_write_records")
  }
  # a writer cannot open a directory; a full disk stops it after what it wrote
  e <- expect_error(dk_write_records(list(v = 1:3), "v:i32", dir), class = "dokav_error_file")
  expect_identical(conditionMessage(e), sprintf("cannot open \"%s\": it is a directory", dir))
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  e <- expect_error(dk_write_records(list(v = 1:10), "v:i32", "/dev/full", chunk = 3),
                    class = "dokav_error_file")
  expect_identical(e[c("reason", "records", "errno")], list(reason = "full", records = 0, errno = 28L))
  expect_identical(conditionMessage(e),
                   "cannot write to \"/dev/full\": No space left on device (0 whole records done)")
  e <- expect_error(dk_write_buffer(dk_put_raw(dk_buffer(), as.raw(1:9)), "/dev/full", append = TRUE),
                    class = "dokav_error_file")
  expect_identical(conditionMessage(e),
                   "cannot write to \"/dev/full\": No space left on device (0 bytes done)")
})

test_that("a full disk leaves only whole records and reports their count", {
  # /dev/full refuses every write with ENOSPC
  if (file.exists("/dev/full")) {
    e <- expect_error(dk_write_records(list(v = 1:10), "v:i32", "/dev/full"), class = "dokav_error_file")
    expect_identical(e$reason, "full")
    expect_identical(e$records, 0)
    b <- dk_put_raw(dk_buffer(), as.raw(1:9))
    expect_error(dk_write_buffer(b, "/dev/full"), class = "dokav_error_file")
  }
  # A regular file under a size limit: the write that crosses it is cut
  # back to the last whole record. Run in a child R with `ulimit -f`.
  skip_if(!nzchar(Sys.which("bash")), "bash is needed to set a file size limit")
  path <- tempfile()
  script <- tempfile(fileext = ".R")
  writeLines(sprintf('
    library(dokav)
    e <- tryCatch(dk_write_records(list(v = as.double(1:1e5), k = rep(1L, 1e5)), "v:f64 k:u8",
                                   "%s", chunk = 1000), dokav_error = function(e) e)
    cat(class(e)[1], e$reason, e$records, "\\n")', path), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = ":")
  out <- system2("bash", c("-c", shQuote(sprintf("trap '' XFSZ; ulimit -f 100; R_LIBS=%s %s --vanilla %s",
                                                  libs, rscript, script))), stdout = TRUE)
  got <- strsplit(trimws(out[length(out)]), " ")[[1]]
  limit <- 100 * 1024
  expect_identical(got[1:2], c("dokav_error_file", "full"))
  expect_identical(as.numeric(got[3]), floor(limit / 9))
  expect_identical(file.size(path), floor(limit / 9) * 9)
  expect_identical(readBin(path, "raw", 1e6),
                   dk_pack(list(v = as.double(1:floor(limit / 9)), k = rep(1L, floor(limit / 9))), "v:f64 k:u8"))
  unlink(c(path, script))
})

test_that("a file that a live vector maps is not emptied under it", {
  path <- write_file(as.raw(1:50))
  x <- dk_mmap(path, 10)
  for (write in list(function() dk_write_records(list(v = 1:3), "v:u8", path),
                     function() dk_write_buffer(dk_put_raw(dk_buffer(), as.raw(1)), path))) {
    e <- expect_error(write(), class = "dokav_error_file")
    expect_identical(e$reason, "mapped")
  }
  expect_identical(readBin(path, "raw", 100), as.raw(1:50))
  expect_identical(x[1:2], as.raw(11:12))
  dk_write_records(list(v = 51:52), "v:u8", path, append = TRUE)   # growing is safe
  expect_identical(readBin(path, "raw", 100), as.raw(1:52))
  # dk_read_records() releases its own mapping before returning
  expect_identical(dk_read_records(path, "v:u8", n = 2)$v, 1:2)
  rm(x)
  invisible(gc())
  dk_write_records(list(v = 7:9), "v:u8", path)
  expect_identical(readBin(path, "raw", 100), as.raw(7:9))
  unlink(path)
})

test_that("a buffer's bytes go to a file or connection as they are", {
  b <- dk_buffer()
  dk_put(b, c(1, 2, 70000), "u32.be")
  dk_put_str(b, c("abc", "de"))
  want <- dk_take(b)
  path <- tempfile()
  expect_identical(dk_write_buffer(b, path), as.double(length(want)))
  dk_write_buffer(b, path, append = TRUE)
  expect_identical(readBin(path, "raw", 100), c(want, want))
  expect_identical(dk_state(b)[["length"]], as.double(length(want)))   # left as it was
  gz <- tempfile(fileext = ".gz")
  dk_write_buffer(b, gzfile(gz))
  con <- gzfile(gz, "rb")
  expect_identical(readBin(con, "raw", 100), want)
  close(con)
  dk_write_buffer(dk_buffer(), path)
  expect_identical(file.size(path), 0)
  expect_error(dk_write_buffer(want, path), class = "dokav_error_invalid")
  e <- expect_error(dk_write_buffer(b, tempdir()), class = "dokav_error_file")
  expect_identical(e$reason, "directory")
  unlink(c(path, gz))
})

test_that("live mappings hold no file descriptor", {
  skip_if(!nzchar(Sys.which("bash")), "bash is needed to set a descriptor limit")
  path <- write_file(as.raw(1:64))
  script <- tempfile(fileext = ".R")
  # 2000 live vectors under a limit of 256 descriptors; R's own file() must
  # still open afterwards, with no garbage collection in between
  writeLines(sprintf('
    library(dokav)
    gcinfo(FALSE)
    keep <- vector("list", 2000)
    got <- tryCatch({
      for (i in seq_along(keep)) keep[[i]] <- dk_mmap("%s", offset = i %%%% 64)
      con <- file(tempfile(), "wb"); close(con)
      sum(vapply(keep, function(x) as.integer(x[1]), 0L))
    }, error = function(e) conditionMessage(e))
    cat("RESULT", got, "\\n")', path), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = ":")
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -n 256; R_LIBS=%s %s --vanilla %s",
                                                  libs, rscript, script))), stdout = TRUE)
  got <- grep("^RESULT", out, value = TRUE)
  expect_identical(got, paste("RESULT", sum((seq_len(2000) %% 64) + 1), ""))
  # the size checks find the file by its path, also after setwd()
  x <- dk_mmap(path, 8)
  old <- setwd(tempdir())
  on.exit(setwd(old))
  writeBin(as.raw(1:20), path)
  e <- expect_error(dk_mmap_check(x), class = "dokav_error_file")
  expect_identical(e$reason, "truncated")
  expect_identical(dk_mmap_info(x)$size, 20)
  # a deleted file lives on in its mapping, where a process that still
  # has it open can shorten it: the check then probes the mapping
  big <- write_file(as.raw(rep(1:250, 40)))
  y <- dk_mmap(big, 5000)
  expect_identical(dk_mmap_check(y), y)
  skip_if(!nzchar(Sys.which("truncate")), "truncate is needed")
  system2("bash", c("-c", shQuote(sprintf("exec 3<>'%s'; rm '%s'; truncate -s 10 /proc/self/fd/3",
                                          big, big))))
  expect_false(file.exists(big))
  expect_identical(dk_mmap_info(y)$size, NA_real_)
  e <- expect_error(dk_mmap_check(y), class = "dokav_error_file")
  expect_identical(e$reason, "truncated")
  unlink(c(path, script))
})

# The outcome of a call: its value, or the error's class, fields and words
# (with the function's name taken off, as the two readers differ in it).
outcome <- function(expr) {
  tryCatch(expr, error = function(e)
    list(class = class(e), index = e$index, field = e$field, field_name = e$field_name,
         message = sub("^dk_[a-z_]+\\(\\): ", "", conditionMessage(e))))
}

test_that("records read from a path a piece at a time decode as the whole byte vector does", {
  skip_if_not_installed("bit64")
  # every column kind, a record size that does not divide the pieces the
  # reader takes, big-endian fields, matrices, byte runs and padding
  lay <- "a:i8 b:i16.be c:i32 d:u32 e:f16 f:f32[3] g:i64.be s:s5 r:b3 x2 z:c64 k:bool w:i32[2] y:bf16 v:f64 h:u64"
  rs <- dk_layout(lay)$record_size
  set.seed(11)
  n <- 20000
  bytes <- as.raw(sample(0:255, 5 + rs * n + 40, TRUE))
  # the 64-bit integers g (big-endian) and h are kept below 2^48 in
  # magnitude, so that they decode as doubles too
  starts <- 5 + (seq_len(n) - 1) * rs
  bytes[c(starts + 26, starts + 27, starts + rs - 1, starts + rs)] <- as.raw(0)
  path <- write_file(bytes)
  args <- list(list(n = n, offset = 5, int64 = "integer64", na_ok = TRUE, encoding = "bytes"),
               list(n = n, offset = 5, na_ok = TRUE, encoding = "latin1", as = "data.frame"),
               # strided records land anywhere in the bytes: no h, and g as integer64
               list(n = 4000, offset = 5, stride = rs + 3, na_ok = TRUE, encoding = "bytes",
                    int64 = "integer64", layout = sub(" h:u64", "", lay)),
               list(n = 300, offset = 5, stride = rs + 5000, na_ok = TRUE, encoding = "bytes",
                    int64 = "integer64", layout = sub(" h:u64", "", lay)),
               list(n = 3, offset = 5, na_ok = TRUE, encoding = "bytes"))
  for (a in args) {
    if (is.null(a$layout)) a$layout <- lay
    want <- outcome(do.call(dk_unpack, c(list(bytes), a)))
    expect_type(want, "list")
    expect_null(want$class)
    expect_identical(outcome(do.call(dk_read_records, c(list(path), a))), want, info = deparse(a))
  }
  # records larger than a piece
  big <- write_file(bytes[1:(2 * 300004)])
  expect_identical(dk_read_records(big, "b:b300000 v:i32"), dk_unpack(bytes[1:(2 * 300004)], "b:b300000 v:i32"))
  unlink(c(path, big))
})

test_that("a value that does not decode is reported as the decode of the whole bytes reports it", {
  lay <- "id:u32 c:i32 s:s4 g:i64 w:i32[2]"
  n <- 60000  # about 20 pieces
  cols <- list(id = seq_len(n), c = seq_len(n), s = rep("abcd", n), g = as.double(seq_len(n)),
               w = matrix(seq_len(2 * n), n))
  bytes <- dk_pack(cols, lay)
  rs <- 28
  at <- function(rec, field_off) (rec - 1) * rs + field_off + 1
  na32 <- writeBin(NA_integer_, raw())
  na64 <- as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80))
  damage <- list(
    # a later column fails in an early piece, an earlier one far later:
    # the earlier column is the one reported, at its record
    list(list(c(at(100, 20) + 4, na32)), list(c(at(55000, 4), na32))),
    list(list(c(at(30001, 8), as.raw(0xff)))),
    list(list(c(at(20000, 12), na64)), list(c(at(40000, 4), na32))),
    list(list(c(at(59999, 24), na32)), list(c(at(7, 20), na32))))
  for (d in damage) {
    x <- bytes
    for (p in d) {
      p <- p[[1]]
      x[p[1] + seq_along(p[-1]) - 1] <- as.raw(p[-1])
    }
    path <- write_file(x)
    for (int64 in c("double", "integer64")) {
      want <- outcome(dk_unpack(x, lay, int64 = int64))
      expect_false(is.null(want$class))
      expect_identical(outcome(dk_read_records(path, lay, int64 = int64)), want)
      # a chunk reader stops at the first chunk that fails; within it, the
      # failure is the one-call decode's
      if (length(d) == 1)
        expect_identical(outcome(dk_read_chunks(path, lay, identity, int64 = int64, chunk = 7000)), want)
    }
    unlink(path)
  }
})

# Runs `read` with an interrupt pending: the reader takes it at its first
# check between two pieces, where the handler lets another process change
# the file (`change`) and the read goes on. R also checks for interrupts
# between evaluations, so the change may come before the read starts;
# `inside` tells from the outcome whether it came during the read. Up to
# five tries on a fresh file, then a skip.
change_midway <- function(bytes, change, read, inside) {
  for (try in 1:5) {
    path <- write_file(bytes)
    got <- withCallingHandlers({
      got <- tryCatch({
        tools::pskill(Sys.getpid(), tools::SIGINT)
        read(path)
      }, error = identity)
      # an interrupt the read did not take is taken here, not later
      Sys.sleep(0.01)
      got
    }, interrupt = function(cnd) {
        change(path)
        invokeRestart("resume")
      })
    unlink(path)
    if (inside(got)) return(got)
  }
  skip("the interrupt never arrived inside the read")
}

test_that("a file cut short by another process while it is read is a classed error, never a crash", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("truncate")), "truncate is needed")
  lay <- "id:u32 v:f64 s:s4"
  n <- 400000  # 6.4 MB: many pieces of a read
  bytes <- dk_pack(list(id = seq_len(n), v = seq_len(n) / 4, s = rep("abcd", n)), lay)
  cut <- 16 * 1000 + 7  # inside record 1001
  truncate <- function(path) system2("truncate", c("-s", cut, shQuote(path)))
  shrank <- function(e) inherits(e, "error") && identical(e$reason, "shrank")
  # `records` counts the whole records read before the end turned up
  for (a in list(list(), list(n = 12000, stride = 32))) {
    e <- change_midway(bytes, truncate, function(p) do.call(dk_read_records, c(list(p, lay), a)), shrank)
    expect_s3_class(e, "dokav_error_eof")
    expect_identical(e$size, as.double(cut))
    expect_true(e$records >= 1000 && e$records < n)
    # the message starts with the fault (the call names the function)
    expect_match(conditionMessage(e), sprintf("^\".*\" shrank to 16007 bytes while it was read, after %d whole records",
                                              e$records))
  }
  # one record at each of many positions, in file order and in reverse
  for (offs in list((seq_len(n) - 1) * 16, rev(seq_len(n) - 1) * 16)) {
    e <- change_midway(bytes, truncate, function(p) dk_read_records(p, lay, offset = offs), shrank)
    expect_s3_class(e, "dokav_error_eof")
    # the first position in `offset` whose record the new end cuts
    expect_true(offs[e$index] + 16 > cut)
    expect_true(all(offs[seq_len(e$index - 1)] + 16 <= cut))
    expect_match(conditionMessage(e), "which shrank while it was read", fixed = TRUE)
  }
  # the chunk readers size the file again at every chunk
  chunk_cut <- function(path) {
    dk_read_chunks(path, lay, function(cols) {
      if (cols$id[1] == 1) system2("truncate", c("-s", cut, shQuote(path)))
      length(cols$id)
    }, chunk = 600)
  }
  path <- write_file(bytes)
  e <- expect_error(chunk_cut(path), class = "dokav_error_eof")
  expect_identical(e$records, 1000)
  if (requireNamespace("nanoarrow", quietly = TRUE)) {
    writeBin(bytes, path)
    s <- dk_arrow_stream(path, lay, chunk = 600)
    s$get_next()
    truncate(path)
    expect_identical(s$get_next()$length, 400L)
    expect_error(s$get_next(), "ends inside a record (7 bytes after 1000 whole records)", fixed = TRUE)
  }
  unlink(path)
})

test_that("numpy files and field diffs of paths are read, never mapped: a file cut short meanwhile is a classed error", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("truncate")), "truncate is needed")
  # A .npy file (format version 1) around a header literal and its data.
  npy <- function(descr, shape, data) {
    h <- sprintf("{'descr': %s, 'fortran_order': False, 'shape': %s, }", descr, shape)
    h <- charToRaw(paste0(h, strrep(" ", 127 - 10 - nchar(h)), "\n"))
    c(as.raw(c(0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59, 1, 0)), writeBin(length(h), raw(), size = 2, endian = "little"),
      h, data)
  }
  n <- 400000
  cols <- list(id = seq_len(n), v = seq_len(n) / 4, s = rep("abcd", n))
  bytes <- npy("[('id', '<u4'), ('v', '<f8'), ('s', 'S4')]", sprintf("(%d,)", n),
               dk_pack(cols, "id:u32 v:f64 s:s4"))
  # a path reads as the same bytes in memory do
  m <- matrix(as.double(1:12), 4)
  files <- list(bytes, npy("'<f8'", "(4, 3)", dk_pack(list(m), "f64[3]")), npy("'<i2'", "()", dk_pack(list(-7), "i16")),
                npy("'|u1'", "(0,)", raw()), npy("'<u2'", "(3,)", dk_pack(list(1:3), "u16"))[1:131])
  for (x in files) {
    p <- write_file(x)
    want <- tryCatch(dk_npy_read(x, as = "data.frame"), error = function(e) class(e)[1])
    expect_identical(tryCatch(dk_npy_read(p, as = "data.frame"), error = function(e) class(e)[1]), want)
    expect_identical(dk_npy_header(p)[-1], dk_npy_header(x)[-1])
    unlink(p)
  }
  expect_identical(dk_npy_read(files[[1]])$id, as.double(readBin(matrix(bytes[-(1:128)], 16)[1:4, ], "integer", n, 4)))
  cut <- 128 + 16 * 1000 + 7  # inside record 1001
  truncate <- function(path) system2("truncate", c("-s", cut, shQuote(path)))
  shrank <- function(e) inherits(e, "error") && identical(e$reason, "shrank")
  # The interrupt is most often taken in the header's R code, so the file
  # is cut before the data are read; wherever it is cut, the error is the
  # same, counting the whole records read before the end turned up.
  e <- change_midway(bytes, truncate, dk_npy_read, shrank)
  expect_s3_class(e, "dokav_error_eof")
  expect_identical(e$size, as.double(cut))
  expect_true(e$records >= 0 && e$records <= 1000)
  expect_match(conditionMessage(e), sprintf("\".*\" shrank to %d bytes while it was read, after %d whole records$",
                                            cut, e$records))
  # dk_diff_fields() reads each path whole, which takes the interrupt
  # after its first 64 MiB
  big <- dk_pack(list(v = rep(1:200, 7e7 / 200)), "v:u8")
  e <- change_midway(big, truncate, function(p) dk_diff_fields(p, big[1:100], "v:u8"), shrank)
  expect_s3_class(e, "dokav_error_eof")
  expect_identical(e$size, as.double(cut))
  expect_match(conditionMessage(e), sprintf("\".*\" shrank to %d bytes while it was read$", cut))
  p <- write_file(big[1:1000])
  b <- big[1:1000]
  b[c(5, 900)] <- as.raw(0)
  expect_identical(dk_diff_fields(p, b, "v:u8"), dk_diff_fields(big[1:1000], b, "v:u8"))
  expect_identical(nrow(dk_diff_fields(b, p, "v:u8")), 2L)
  unlink(p)
})

test_that("a file cut short under a long decode ends the read with an error, not the session", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("truncate")), "truncate is needed")
  # Four million one-byte strings: a decode of the whole range takes its
  # first interrupt check after 64 MiB of string work, then reads the
  # second column, past the new end. A reader of a mapping would die of
  # SIGBUS there, so the read runs in a child R.
  lib <- dirname(find.package("dokav"))
  path <- tempfile()
  code <- sprintf(paste(
    ".libPaths(c('%s', .libPaths())); library(dokav); path <- '%s'; lay <- 's:s1 v:u8'",
    "for (try in 1:5) {",
    "  writeBin(dk_pack(list(s = rep('a', 4e6), v = rep(1L, 4e6)), lay), path)",
    "  e <- withCallingHandlers({",
    "    e <- tryCatch({ tools::pskill(Sys.getpid(), tools::SIGINT); dk_read_records(path, lay) },",
    "                  error = identity)",
    "    Sys.sleep(0.01)",
    "    e",
    "  }, interrupt = function(c) { system2('truncate', c('-s', 1001, path)); invokeRestart('resume') })",
    "  if (!is.null(e$reason)) break",
    "}",
    "cat(class(e)[1], e$reason, e$size, file = paste0(path, '.out'))", sep = "\n"), lib, path)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  status <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                                     stdout = FALSE, stderr = FALSE))
  expect_identical(status, 0L)
  out <- paste0(path, ".out")
  expect_true(file.exists(out))
  if (file.exists(out)) expect_identical(readLines(out, warn = FALSE), "dokav_error_eof shrank 1001")
  unlink(c(path, out, script))
})

test_that("records appended while a file is read are left for the next read", {
  skip_on_os("windows")
  lay <- "id:u32 v:f64 s:s4"
  n <- 400000
  bytes <- dk_pack(list(id = seq_len(n), v = seq_len(n) / 4, s = rep("abcd", n)), lay)
  more <- tempfile()
  writeBin(bytes[1:(16 * 1000 + 7)], more)
  grows <- function(path) system2("sh", c("-c", shQuote(sprintf("cat '%s' >> '%s'", more, path))))
  got <- change_midway(bytes, grows, function(p) dk_read_records(p, lay),
                       function(x) !inherits(x, "error"))
  expect_identical(got, dk_unpack(bytes, lay))
  # a chunk reader reads on to the new end, which here falls inside a record
  path <- write_file(bytes)
  once <- TRUE
  e <- expect_error(dk_read_chunks(path, lay, function(cols) if (once) once <<- grows(path) != 0,
                                   chunk = 1e5), class = "dokav_error_eof")
  expect_identical(e$records, n + 1000)
  unlink(c(path, more))
})

test_that("an interrupted read of a path closes its file at once", {
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self/fd"))
  fds <- function() length(list.files("/proc/self/fd"))
  lay <- "id:u32 v:f64 s:s4"
  path <- write_file(dk_pack(list(id = 1:4e5, v = rep(1, 4e5), s = rep("ab", 4e5)), lay))
  before <- fds()
  for (a in list(list(), list(offset = seq(0, 16 * 399999, by = 16)))) {
    got <- tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      do.call(dk_read_records, c(list(path, lay), a))
      Sys.sleep(0.01)
      "finished"
    }, interrupt = function(e) "interrupted")
    expect_identical(got, "interrupted")
    # no collection in between: the descriptor is closed by the unwinding
    expect_identical(fds(), before)
  }
  unlink(path)
})
