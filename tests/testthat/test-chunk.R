# Chunked reading of files and connections. The oracle is dk_unpack() on
# the whole byte vector, which the chunks joined must reproduce exactly.

lay <- "id:i32 price:f64 side:u8 tag:s3"
rs <- 16L

chunk_data <- function(n, seed = 7) {
  set.seed(seed)
  cols <- list(id = seq_len(n), price = round(runif(n, 1, 99), 3), side = sample(0:1, n, TRUE),
               tag = sample(c("a", "bb", "ccc"), n, TRUE))
  list(cols = cols, bytes = dk_pack(cols, lay))
}

# Joins a list of column lists by column.
join_chunks <- function(chunks) {
  out <- lapply(seq_along(chunks[[1]]), function(j) do.call(c, lapply(chunks, `[[`, j)))
  names(out) <- names(chunks[[1]])
  out
}

gz_file <- function(bytes) {
  path <- tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeBin(bytes, con)
  close(con)
  path
}

test_that("chunks of a file larger than the chunk join to the whole decode", {
  d <- chunk_data(1003)
  path <- tempfile()
  writeBin(d$bytes, path)
  gz <- gz_file(d$bytes)
  for (src in c("path", "gzip")) {
    for (chunk in c(1, 7, 1000, 1003, 5000)) {
      source <- if (src == "path") path else gzfile(gz)
      got <- dk_read_chunks(source, lay, identity, chunk = chunk)
      expect_length(got, ceiling(1003 / min(chunk, 1003)))
      expect_identical(join_chunks(got), d$cols, info = paste(src, chunk))
      expect_true(all(lengths(lapply(got, `[[`, 1)) <= chunk))
    }
  }
  # the raw form gives the records' bytes, whole records only
  rd <- dk_chunks(gzfile(gz), lay, chunk = 100)
  raws <- list()
  while (!is.null(r <- dk_chunk_raw(rd))) raws[[length(raws) + 1]] <- r
  expect_identical(do.call(c, raws), d$bytes)
  expect_identical(unique(lengths(raws)[-length(raws)]), 100L * rs)
  expect_identical(rd$records, 1003)
  expect_true(rd$closed)
  expect_null(dk_chunk_next(rd))
  unlink(c(path, gz))
})

test_that("offset and n select the records, from files and connections", {
  d <- chunk_data(300)
  header <- as.raw(1:5)
  path <- tempfile()
  writeBin(c(header, d$bytes), path)
  gz <- gz_file(c(header, d$bytes))
  for (source in list(path, gz)) {
    for (cs in list(c(n = 250, chunk = 40), c(n = 300, chunk = 300), c(n = 1, chunk = 10))) {
      con <- if (identical(source, gz)) gzfile(gz) else source
      got <- dk_read_chunks(con, lay, identity, chunk = cs[["chunk"]], n = cs[["n"]], offset = 5)
      expect_identical(join_chunks(got), dk_unpack(d$bytes, lay, n = cs[["n"]]), info = cs)
    }
  }
  # an open connection is read from where it stands and left open
  con <- gzfile(gz, "rb")
  readBin(con, "raw", 5)
  got <- dk_read_chunks(con, lay, identity, chunk = 64, n = 100)
  expect_true(isOpen(con))
  expect_identical(join_chunks(got), dk_unpack(d$bytes, lay, n = 100))
  rest <- dk_read_chunks(con, lay, identity, chunk = 64)
  expect_identical(join_chunks(rest), dk_unpack(d$bytes, lay, offset = 100 * rs))
  close(con)
  unlink(c(path, gz))
})

test_that("records split across short reads are neither lost nor repeated", {
  # A socket delivers what has arrived; a writer in another R process
  # sends the records in 5-byte pieces, so most reads end inside a record.
  d <- chunk_data(120)
  data <- tempfile()
  writeBin(d$bytes, data)
  port <- 30000L + sample.int(20000, 1)
  srv <- tryCatch(serverSocket(port), error = function(e) NULL)
  skip_if(is.null(srv), "no local socket")
  on.exit(close(srv))
  script <- tempfile(fileext = ".R")
  writeLines(sprintf('
    b <- readBin("%s", "raw", 1e6)
    con <- socketConnection(port = %d, blocking = TRUE, open = "wb")
    for (i in seq(1, length(b), by = 5)) {
      writeBin(b[i:min(i + 4, length(b))], con)
      flush(con)
      if (i %%%% 200 == 1) Sys.sleep(0.01)
    }
    close(con)', data, port), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE)
  con <- socketAccept(srv, blocking = TRUE, open = "rb", timeout = 20)
  got <- dk_read_chunks(con, lay, identity, chunk = 7)
  close(con)
  expect_identical(join_chunks(got), d$cols)
  unlink(c(data, script))
})

test_that("data that end early give an eof error counting the records delivered", {
  d <- chunk_data(50)
  cut <- d$bytes[seq_len(20 * rs + 9)]       # 20 records and 9 bytes of the next
  path <- tempfile()
  writeBin(cut, path)
  gz <- gz_file(cut)
  for (source in list(path, gz)) {
    seen <- 0
    e <- expect_error(dk_read_chunks(if (identical(source, gz)) gzfile(gz) else source, lay,
                                     function(cols) seen <<- seen + length(cols$id), chunk = 8),
                      class = "dokav_error_eof")
    expect_identical(e$records, 20)
    expect_identical(seen, 20)
    expect_match(conditionMessage(e), "ends inside a record \\(9 bytes after 20 whole records\\)")
  }
  whole <- tempfile()
  writeBin(d$bytes, whole)
  e <- expect_error(dk_read_chunks(whole, lay, identity, chunk = 8, n = 60), class = "dokav_error_eof")
  expect_identical(e$records, 50)
  expect_match(conditionMessage(e), "ends after 50 records, before the 60 asked for")
  unlink(c(path, gz, whole))
})

test_that("a damaged compressed stream fails with the records done so far", {
  d <- chunk_data(20000)
  gz <- gz_file(d$bytes)
  b <- readBin(gz, "raw", file.size(gz))
  b[length(b) %/% 2 + 0:199] <- as.raw(0x55)
  writeBin(b, gz)
  seen <- 0
  # zlib hands out damaged bytes before it notices; as bytes they decode
  e <- expect_error(dk_read_chunks(gzfile(gz), lay, function(cols) seen <<- seen + length(cols$id),
                                   chunk = 1000, encoding = "bytes"),
                    class = "dokav_error_file")
  expect_identical(e$records, seen)
  unlink(gz)
})

test_that("a decoding error reports the record's position in the whole data", {
  v <- c(1:14, NA, 16:30)
  path <- tempfile()
  writeBin(dk_pack(list(v = v), "v:i32", na_ok = TRUE), path)
  e <- expect_error(dk_read_chunks(path, "v:i32", identity, chunk = 10), class = "dokav_error_range")
  expect_identical(e$index, 15)
  expect_identical(e$records, 10)
  expect_match(conditionMessage(e), "^field `v` \\(i32\\) at record 15 holds")
  expect_identical(e$call[[1]], quote(dk_read_chunks))
  got <- dk_read_chunks(path, "v:i32", identity, chunk = 10, na_ok = TRUE)
  expect_identical(join_chunks(got)$v, v)
  unlink(path)
})

test_that("sources and arguments that cannot be read are refused", {
  e <- expect_error(dk_chunks(file.path(tempdir(), "nope"), lay), class = "dokav_error_file")
  expect_identical(e$reason, "missing")
  e <- expect_error(dk_chunks(tempdir(), lay), class = "dokav_error_file")
  expect_identical(e$reason, "directory")
  con <- gzfile(file.path(tempdir(), "nope.gz"))
  e <- expect_error(dk_chunks(con, lay), class = "dokav_error_file")
  expect_match(conditionMessage(e), "cannot open connection .*nope.gz.*No such file")
  close(con)
  path <- tempfile()
  writeBin(as.raw(1:32), path)
  for (bad in list(0, -1, 1.5, NA))
    expect_error(dk_chunks(path, lay, chunk = bad), class = "dokav_error_invalid")
  expect_error(dk_chunks(path, "x0"), class = "dokav_error")
  expect_error(dk_chunk_next(list()), class = "dokav_error_invalid")
  expect_error(dk_read_chunks(path, lay, identity, progress = NA), class = "dokav_error_invalid")
  unlink(path)
})

test_that("the progress bar is optional and changes no result", {
  d <- chunk_data(100)
  path <- tempfile()
  writeBin(d$bytes, path)
  expect_silent(got <- dk_read_chunks(path, lay, identity, chunk = 30, progress = FALSE))
  skip_if_not_installed("cli")
  got2 <- dk_read_chunks(path, lay, identity, chunk = 30, progress = TRUE)
  expect_identical(got2, got)
  unlink(path)
})

test_that("every reader refuses a trailing partial record unless n is given", {
  d <- chunk_data(10)
  cut <- c(d$bytes, as.raw(1:5))              # 10 records and 5 bytes of the next
  path <- tempfile()
  writeBin(cut, path)
  drain_raw <- function(rd) { while (!is.null(dk_chunk_raw(rd))) NULL; rd$records }
  readers <- list(
    records = function(n) dk_read_records(path, lay, n = n),
    chunks = function(n) join_chunks(dk_read_chunks(path, lay, identity, chunk = 4, n = n)),
    connection = function(n) join_chunks(dk_read_chunks(file(path), lay, identity, chunk = 4, n = n)),
    raw = function(n) drain_raw(dk_chunks(path, lay, chunk = 4, n = n)),
    raw_connection = function(n) drain_raw(dk_chunks(file(path), lay, chunk = 4, n = n)))
  for (r in names(readers)) {
    e <- expect_error(readers[[r]](NULL), class = "dokav_error_eof", info = r)
    expect_match(conditionMessage(e), "5 bytes", info = r)
    expect_identical(e$records, 10, info = r)
    want <- if (startsWith(r, "raw")) 10 else d$cols
    expect_identical(readers[[r]](10), want, info = r)
  }
  # a stride gap after the last record is not a record cut short
  gap <- tempfile()
  spaced <- unlist(lapply(0:2, function(i) c(d$bytes[i * rs + seq_len(rs)], raw(4))))
  writeBin(spaced, gap)
  expect_identical(dk_read_records(gap, lay, stride = rs + 4), dk_unpack(d$bytes, lay, n = 3))
  expect_error(dk_read_records(gap, lay, stride = rs + 3), class = "dokav_error_eof")
  unlink(c(path, gap))
})

test_that("an offset past the end of the data is an eof error for every source", {
  d <- chunk_data(3)
  path <- tempfile()
  writeBin(d$bytes, path)
  for (src in c("path", "connection")) {
    for (off in c(length(d$bytes) + 1, 2^40)) {
      source <- if (src == "path") path else file(path)
      e <- expect_error(dk_read_chunks(source, lay, identity, offset = off),
                        class = "dokav_error_eof", info = paste(src, off))
      expect_identical(e$records, 0, info = src)
    }
  }
  # the end itself holds zero records
  expect_identical(dk_read_chunks(path, lay, identity, offset = length(d$bytes)), list())
  unlink(path)
})

test_that("a chunk far larger than the data allocates only the data; impossible ones are refused", {
  d <- chunk_data(100)
  path <- tempfile()
  writeBin(d$bytes, path)
  gz <- gz_file(d$bytes)
  # 5e10 records of 16 bytes would be 800 GB: allocating it up front fails
  for (source in list(path, gzfile(gz)))
    expect_identical(join_chunks(dk_read_chunks(source, lay, identity, chunk = 5e10)), d$cols)
  con <- gzfile(gz)
  for (source in list(path, con)) {
    e <- expect_error(dk_chunks(source, lay, chunk = 2^52), class = "dokav_error_limit")
    expect_match(conditionMessage(e), "largest vector")
  }
  close(con)
  unlink(c(path, gz))
})

test_that("chunks come as data frames with as = \"data.frame\"", {
  d <- chunk_data(25)
  path <- tempfile()
  writeBin(d$bytes, path)
  want <- dk_unpack(d$bytes, lay, as = "data.frame")
  expect_identical(dk_read_records(path, lay, as = "data.frame"), want)
  expect_identical(dk_read_records(path, lay, offset = c(0, 2 * rs), as = "data.frame"),
                   dk_unpack(d$bytes, lay, offset = c(0, 2 * rs), as = "data.frame"))
  for (source in list(path, file(path))) {
    got <- dk_read_chunks(source, lay, identity, chunk = 10, as = "data.frame")
    expect_true(all(vapply(got, is.data.frame, NA)))
    joined <- do.call(rbind, got)
    rownames(joined) <- NULL
    expect_identical(joined, want)
  }
  rd <- dk_chunks(path, dk_layout(lay), chunk = 10, offset = 5 * rs, as = "data.frame")
  expect_identical(dk_chunk_next(rd), dk_unpack(d$bytes, lay, n = 10, offset = 5 * rs, as = "data.frame"))
  dk_chunk_close(rd)
  expect_error(dk_read_chunks(path, lay, identity, as = "matrix"), class = "dokav_error_invalid")
  unlink(path)
})

test_that("chunks kept past their reader's end stay intact through collections", {
  # dropped chunks are collected while kept ones live on
  n <- 2e5
  cols <- list(id = seq_len(n), price = n:1 / 4, side = rep_len(0:1, n), tag = rep_len(c("a", "bb"), n))
  path <- tempfile()
  writeBin(dk_pack(cols, lay), path)
  kept <- list()
  rd <- dk_chunks(path, lay, chunk = 2e4)
  i <- 0
  while (!is.null(ch <- dk_chunk_next(rd))) {
    i <- i + 1
    if (i %% 3 == 0) kept[[length(kept) + 1]] <- ch   # the others are dropped
    gc()
  }
  dk_chunk_close(rd)
  rm(rd)
  gc()
  picked <- join_chunks(kept)
  rows <- unlist(lapply(seq(3, 10, by = 3), function(k) (k - 1) * 2e4 + seq_len(2e4)))
  expect_identical(picked, lapply(cols, `[`, rows))
  # a kept column changed by R code is R's own copy-on-modify vector
  kept[[1]]$price[1] <- -1
  gc()
  expect_identical(kept[[2]]$price, cols$price[(6 - 1) * 2e4 + seq_len(2e4)])
  unlink(path)
})

test_that("a chunk is written into the last one's columns only when nothing refers to them", {
  lay2 <- "ts:i64 price:f64 qty:i32 side:u8 v:i16[3] tag:s3"
  n <- 5000
  set.seed(3)
  cols <- list(ts = as.double(1:n), price = runif(n), qty = sample.int(1e6, n, TRUE),
               side = sample(0:1, n, TRUE), v = matrix(sample(-99:99, 3 * n, TRUE), n),
               tag = sample(c("a", "bb"), n, TRUE))
  path <- tempfile()
  writeBin(dk_pack(cols, lay2), path)
  part <- function(k) lapply(cols, function(c) if (is.matrix(c)) c[k, , drop = FALSE] else c[k])
  whole <- function(chunks) lapply(setNames(nm = names(cols)), function(nm) {
    x <- lapply(chunks, `[[`, nm)
    if (is.matrix(x[[1]])) do.call(rbind, x) else unlist(x)
  })

  # every way a chunk (or a column of it) can outlive the call of `fun`
  keep <- new.env()
  cases <- list(
    returned = function(x) x,
    column = function(x) x$price,
    stored = function(x) { keep$l[[length(keep$l) + 1]] <- x$qty; NULL },
    assigned = function(x) { assign(sprintf("c%d", length(ls(keep))), x$ts, envir = keep); NULL },
    captured = function(x) { force(x); keep$f[[length(keep$f) + 1]] <- function() x; NULL },
    attributed = function(x) { keep$a[[length(keep$a) + 1]] <- structure(x$v, note = 1); NULL },
    modified = function(x) { x$price[1] <- -1; keep$m[[length(keep$m) + 1]] <- x; NULL })
  for (nm in names(cases)) {
    rm(list = ls(keep), envir = keep)
    res <- dk_read_chunks(path, lay2, cases[[nm]], chunk = 1000)
    got <- switch(nm,
      returned = whole(res),
      column = unlist(res),
      stored = unlist(keep$l),
      assigned = unname(unlist(mget(sprintf("c%d", 0:4), keep))),
      captured = whole(lapply(keep$f, function(f) f())),
      attributed = do.call(rbind, lapply(keep$a, function(a) { attributes(a) <- list(dim = dim(a)); a })),
      modified = whole(keep$m))
    want <- switch(nm,
      returned = , captured = cols,
      column = cols$price, stored = cols$qty, assigned = cols$ts, attributed = cols$v,
      modified = { w <- cols; w$price[seq(1, n, by = 1000)] <- -1; w })
    expect_identical(got, want, info = nm)
  }

  # a chunk nobody keeps gives its numeric columns to the next one of the
  # same length; the results are those of fresh columns, in both forms
  for (as in c("list", "data.frame")) for (int64 in c("double", if (requireNamespace("bit64", quietly = TRUE)) "integer64")) {
    rd <- dk_chunks(path, lay2, chunk = 1200, as = as, int64 = int64)
    at <- 0
    same <- logical()
    repeat {
      ch <- NULL
      ch <- dokav:::chunk_next(rd, "dk_chunks()", NULL, recycle = TRUE)
      if (is.null(ch)) break
      k <- if (is.data.frame(ch)) nrow(ch) else length(ch$ts)
      # compared by identical() alone: an expectation keeps what it is
      # given, and so would keep the columns referred to
      same[length(same) + 1] <- identical(ch, dk_read_records(path, lay2, offset = at * 30, n = k,
                                                              int64 = int64, as = as))
      at <- at + k
    }
    expect_identical(same, rep(TRUE, 5), info = paste(as, int64))
    state <- .Call(dokav:::dokav_chunk_state, rd$native)
    dk_chunk_close(rd)
    # five numeric columns in each of the three middle chunks of 1,200
    # records (the fifth chunk is shorter)
    expect_identical(state[4], 15, info = paste(as, int64))
  }

  # a value that does not decode, in a chunk written over the last one's
  # columns, is reported at its place in the whole file
  v <- c(1:24, NA, 26:30)
  writeBin(dk_pack(list(v = v, w = v / 2), "v:i32 w:f64", na_ok = TRUE), path)
  sums <- numeric()
  e <- expect_error(dk_read_chunks(path, "v:i32 w:f64", function(x) { sums[length(sums) + 1] <<- sum(x$w); NULL },
                                   chunk = 10), class = "dokav_error_range")
  expect_identical(c(e$index, e$records), c(25, 20))
  expect_identical(sums, c(sum(1:10), sum(11:20)) / 2)
  unlink(path)
})

test_that("n = 0 reads nothing from every source; bad sizes and forged layouts are refused by name", {
  d <- chunk_data(20)
  path <- tempfile()
  writeBin(d$bytes, path)
  gz <- gz_file(d$bytes)
  calls <- 0
  count <- function(cols) calls <<- calls + 1
  for (src in list(path, file(path), gzfile(gz))) {
    expect_identical(dk_read_chunks(src, lay, count, n = 0, chunk = 5), list())
    expect_null(dk_chunk_next(dk_chunks(if (is.character(src)) src else file(path), lay, n = 0)))
  }
  expect_identical(calls, 0)
  # every reader names the argument and what it must be
  sizes <- list(list("n", -1, "`n` must be a whole number from 0"),
                list("n", NA, "`n` must be a whole number from 0"),
                list("n", "5", "`n` must be a whole number from 0"),
                list("chunk", 0, "`chunk` must be a whole number from 1"),
                list("chunk", NaN, "`chunk` must be a whole number from 1"),
                list("offset", -2, "`offset` must be a whole number from 0"))
  for (s in sizes) {
    args <- setNames(list(s[[2]]), s[[1]])
    con <- file(path)
    for (f in list(function(...) dk_read_chunks(path, lay, count, ...),
                   function(...) dk_read_chunks(con, lay, count, ...),
                   function(...) dk_chunks(path, lay, ...))) {
      e <- expect_error(do.call(f, args), class = "dokav_error_invalid")
      expect_match(conditionMessage(e), s[[3]], fixed = TRUE)
    }
    expect_false(isOpen(con))  # refused before it was opened
    close(con)
  }
  L <- dk_layout(lay)
  forged <- list(structure(list(spec = lay), class = "dk_layout"),
                 structure(list(), class = "dk_layout"),
                 structure(new.env(), class = "dk_layout"),
                 within(unclass(L), record_size <- 17L),
                 within(unclass(L), spec <- NA_character_),
                 within(unclass(L), ptr <- dk_layout("a:u8")$ptr),
                 within(unclass(L), fields$count[1] <- 2L))
  forged[4:7] <- lapply(forged[4:7], structure, class = "dk_layout")
  con <- file(path)
  for (g in forged) {
    for (f in list(function() dk_read_records(path, g), function() dk_read_records(path, g, offset = c(0, 16)),
                   function() dk_read_chunks(path, g, count), function() dk_chunks(con, g),
                   function() dk_write_records(d$cols, g, tempfile()))) {
      e <- expect_error(f(), class = "dokav_error_invalid")
      expect_match(conditionMessage(e), "`layout`", fixed = TRUE)
    }
  }
  close(con)
  unlink(c(path, gz))
})

test_that("readers dropped before their end close their files when collected", {
  skip_if_not(dir.exists("/proc/self/fd"))
  fds <- function() length(list.files("/proc/self/fd"))
  path <- tempfile()
  writeBin(chunk_data(20)$bytes, path)
  gc()
  before <- fds()
  for (i in 1:100) {
    rd <- dk_chunks(path, lay, chunk = 2)
    dk_chunk_next(rd)
  }
  expect_gt(fds(), before + 50)
  rm(rd)
  gc()
  expect_identical(fds(), before)
  unlink(path)
})

test_that("a value that does not decode deep in the data is worded and numbered as one call does it", {
  n <- 250000
  bad <- 200000  # in the fourth chunk of 60000; a round count shows 2e+05 formatting too
  cases <- list(
    list(lay = "id:u32 s:s4", cols = list(id = seq_len(n), s = rep("abcd", n)), at = 5,
         byte = as.raw(0xff), args = list(), class = "dokav_error_encoding"),
    # the words depend on int64: a value from 2^63 up fits neither kind
    list(lay = "id:u32 h:u64", cols = list(id = seq_len(n), h = rep(1, n)), at = 12,
         byte = as.raw(0x80), args = list(int64 = "integer64"), class = "dokav_error_range"))
  for (cs in cases) {
    if (identical(cs$args$int64, "integer64") && !requireNamespace("bit64", quietly = TRUE)) next
    bytes <- dk_pack(cs$cols, cs$lay)
    rs <- dk_layout(cs$lay)$record_size
    bytes[(bad - 1) * rs + cs$at] <- cs$byte
    path <- tempfile()
    writeBin(bytes, path)
    want <- tryCatch(do.call(dk_unpack, c(list(bytes, cs$lay), cs$args)), error = identity)
    expect_s3_class(want, cs$class)
    expect_identical(want$index, bad)
    words <- sub("^dk_unpack\\(\\): ", "", conditionMessage(want))
    expect_match(words, "at record 200000 ", fixed = TRUE)
    pull <- function(rd) {
      on.exit(dk_chunk_close(rd))  # a reader left open by a failed chunk
      while (!is.null(dk_chunk_next(rd))) NULL
    }
    readers <- list(
      read_chunks = function() do.call(dk_read_chunks, c(list(path, cs$lay, function(x) NULL, chunk = 60000), cs$args)),
      read_chunks_con = function() do.call(dk_read_chunks, c(list(file(path), cs$lay, function(x) NULL, chunk = 60000), cs$args)),
      chunk_next = function() pull(do.call(dk_chunks, c(list(path, cs$lay, chunk = 60000), cs$args))),
      chunk_next_con = function() pull(do.call(dk_chunks, c(list(gzfile(path), cs$lay, chunk = 60000), cs$args))))
    for (nm in names(readers)) {
      e <- tryCatch(readers[[nm]](), error = identity)
      expect_s3_class(e, cs$class)
      expect_identical(e$index, bad, label = nm)
      expect_identical(e$records, 180000, label = nm)
      expect_identical(sub("^dk_[a-z_]+\\(\\): ", "", conditionMessage(e)), words, label = nm)
    }
    unlink(path)
  }
})

# Columns of "a:i32 b:f64 c:u8" records read from their bytes by readBin()
# alone, independent of the decoder.
abc_lay <- "a:i32 b:f64 c:u8"
abc_oracle <- function(bytes) {
  m <- matrix(bytes[seq_len(length(bytes) %/% 13 * 13)], 13)
  k <- ncol(m)
  list(a = readBin(as.vector(m[1:4, ]), "integer", k, size = 4, endian = "little"),
       b = readBin(as.vector(m[5:12, ]), "double", k, size = 8, endian = "little"),
       c = as.integer(m[13, ]))
}
abc_bytes <- function(n) {
  set.seed(11)
  dk_pack(list(a = sample(-1e6:1e6, n), b = runif(n) * 1e3, c = sample(0:255, n, TRUE)), abc_lay)
}

# A reader of bytes handed to it in pieces of the given sizes (used in
# turn), whatever it asks for: the pieces split records, `offset` and the
# chunks anywhere, and may bring more than a chunk. Returns the chunks and the status that ended them.
feed_reader <- function(bytes, sizes, offset = 0, n = NULL, chunk = 4) {
  la <- dokav:::layout_fields(abc_lay, FALSE, "f()", NULL)
  rd <- .Call(dokav:::dokav_chunk_open, NULL, la$ptr, la$align, offset, n, chunk, "the bytes")$reader
  pos <- 0
  i <- 0
  piece <- function() {
    i <<- i + 1
    k <- min(sizes[(i - 1) %% length(sizes) + 1], length(bytes) - pos)
    p <- bytes[pos + seq_len(k)]
    pos <<- pos + k
    p
  }
  left <- offset
  while (left > 0) {
    left <- .Call(dokav:::dokav_chunk_feed, rd, piece())
    if (inherits(left, "dokav_status")) return(list(chunks = list(), end = left))
  }
  chunks <- list()
  repeat {
    res <- .Call(dokav:::dokav_chunk_next, rd, "double", TRUE, "UTF-8", "list", FALSE, FALSE, FALSE)
    # fed until it has what it asked for, as the connection reader feeds
    # it, but in pieces of any size
    if (is.double(res)) {
      while (res > 0) res <- .Call(dokav:::dokav_chunk_feed, rd, piece())
      next
    }
    if (is.null(res) || inherits(res, "dokav_status")) break
    chunks[[length(chunks) + 1]] <- res
  }
  list(chunks = chunks, end = res, state = .Call(dokav:::dokav_chunk_state, rd))
}

test_that("fed bytes give whole records whatever pieces split them", {
  bytes <- abc_bytes(40)
  cases <- expand.grid(size = list(1, 12, 13, 14, 27, c(1, 25, 3), 1000), offset = c(0, 1, 12, 13, 30),
                       chunk = c(1, 3, 40), n = c(NA, 0, 7, 33))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    n <- if (is.na(cs$n)) NULL else cs$n
    got <- feed_reader(bytes, cs$size[[1]], offset = cs$offset, n = n, chunk = cs$chunk)
    rest <- bytes[seq_along(bytes) > cs$offset]
    whole <- length(rest) %/% 13
    want <- abc_oracle(rest[seq_len(13 * min(whole, n %||% whole))])
    info <- paste(deparse(cs$size[[1]]), cs$offset, cs$chunk, cs$n)
    expect_identical(if (length(got$chunks)) join_chunks(got$chunks) else abc_oracle(raw(0)), want, info = info)
    expect_true(all(lengths(lapply(got$chunks, `[[`, 1)) <= cs$chunk), info = info)
    # what ends the data: a record cut short (offsets that are not a
    # multiple of 13), fewer records than asked for, or the end
    cut <- length(rest) %% 13
    if (!is.null(n) && n <= whole) {
      expect_null(got$end, info = info)
    } else if (cut > 0) {
      expect_identical(c(attr(got$end, "reason"), attr(got$end, "message")),
                       c("chunk_partial", sprintf("the bytes ends inside a record (%d bytes after %d whole records)",
                                                  cut, whole)), info = info)
    } else if (!is.null(n)) {
      expect_identical(c(attr(got$end, "reason"), attr(got$end, "message")),
                       c("chunk_short", sprintf("the bytes ends after %d records, before the %d asked for", whole, n)),
                       info = info)
    } else {
      expect_null(got$end, info = info)
    }
    expect_identical(got$state[1], as.double(length(want$a)), info = info)
  }
  # data that end inside the bytes to skip
  got <- feed_reader(bytes[1:20], 7, offset = 21)
  expect_identical(attr(got$end, "reason"), "chunk_skip")
  expect_identical(attr(got$end, "message"), "the bytes ends before `offset`")
})

test_that("connections of every kind give the records readBin() finds, from every byte position", {
  bytes <- abc_bytes(500)
  path <- tempfile()
  writeBin(bytes, path)
  gz <- gz_file(bytes)
  sources <- list(raw = function() rawConnection(bytes), file = function() file(path),
                  pipe = function() pipe(paste("cat", shQuote(path))), gzip = function() gzfile(gz))
  for (nm in names(sources)) {
    for (offset in 0:12) {
      # whole records from `offset`, the bytes before the cut ones dropped
      k <- (length(bytes) - offset) %/% 13
      want <- abc_oracle(bytes[offset + seq_len(13 * k)])
      for (chunk in c(1, 64, 1000)) {
        con <- sources[[nm]]()
        got <- dk_read_chunks(con, abc_lay, identity, chunk = chunk, offset = offset, n = k, na_ok = TRUE)
        if (nm == "raw") close(con)  # a rawConnection comes open and is left so
        expect_identical(join_chunks(got), want, info = paste(nm, offset, chunk))
      }
      if (offset > 0) {
        con <- sources[[nm]]()
        e <- expect_error(dk_read_chunks(con, abc_lay, identity, offset = offset, na_ok = TRUE),
                          class = "dokav_error_eof")
        if (nm == "raw") close(con)
        expect_identical(e$records, k, info = paste(nm, offset))
        expect_match(conditionMessage(e), sprintf("(%d bytes after %d whole records)", 13 - offset, k),
                     fixed = TRUE)
      }
    }
  }
  unlink(c(path, gz))
})

test_that("a compressed stream without its end fails the read with the records delivered", {
  bytes <- abc_bytes(20000)
  gz <- gz_file(bytes)
  b <- readBin(gz, "raw", file.size(gz))
  writeBin(b[seq_len(length(b) - 8)], gz)   # the check sum and length gone
  seen <- 0
  e <- expect_error(dk_read_chunks(gzfile(gz), abc_lay, function(x) seen <<- seen + length(x$a), chunk = 3000),
                    class = "dokav_error_file")
  expect_identical(e$records, seen)
  expect_gt(seen, 0)
  expect_match(conditionMessage(e), sprintf("failed after %s whole records: ", seen), fixed = TRUE)
  expect_identical(e$call[[1]], quote(dk_read_chunks))
  # the records that came are the data's first ones
  rd <- dk_chunks(gzfile(gz), abc_lay, chunk = 3000)
  raws <- list()
  e <- expect_error(while (!is.null(r <- dk_chunk_raw(rd))) raws[[length(raws) + 1]] <- r,
                    class = "dokav_error_file")
  expect_identical(do.call(c, raws), bytes[seq_len(13 * e$records)])
  dk_chunk_close(rd)
  unlink(gz)
})

test_that("a reader whose read of a connection did not finish refuses to go on", {
  bytes <- abc_bytes(30)
  con <- rawConnection(bytes)
  rd <- dk_chunks(con, abc_lay, chunk = 10)
  expect_identical(dk_chunk_next(rd), abc_oracle(bytes[1:130]))
  # the reader asks for bytes; a read cut off here may have lost some
  asked <- .Call(dokav:::dokav_chunk_next, rd$native, "double", FALSE, "UTF-8", "list", FALSE, FALSE, FALSE)
  expect_identical(asked, 130)
  for (f in list(dk_chunk_next, dk_chunk_raw)) {
    e <- expect_error(f(rd), class = "dokav_error_invalid")
    expect_match(conditionMessage(e), "was interrupted and may have lost bytes; open a new reader", fixed = TRUE)
    expect_identical(e$records, 10)
  }
  dk_chunk_close(rd)
  close(con)
})

test_that("the ends of the data are worded once, the same for every reader and source", {
  bytes <- abc_bytes(10)
  path <- tempfile()
  writeBin(c(bytes, as.raw(1:5)), path)
  exact <- tempfile()
  writeBin(bytes, exact)
  con_label <- function(p) sprintf("connection \"%s\"", p)
  cases <- list(
    list(function() dk_read_chunks(path, abc_lay, identity, chunk = 4),
         sprintf("\"%s\" ends inside a record (5 bytes after 10 whole records)", path), 10),
    list(function() dk_read_chunks(file(path), abc_lay, identity, chunk = 4),
         sprintf("%s ends inside a record (5 bytes after 10 whole records)", con_label(path)), 10),
    list(function() dk_read_chunks(exact, abc_lay, identity, n = 12),
         sprintf("\"%s\" ends after 10 records, before the 12 asked for", exact), 10),
    list(function() dk_read_chunks(file(exact), abc_lay, identity, n = 12, chunk = 3),
         sprintf("%s ends after 10 records, before the 12 asked for", con_label(exact)), 10),
    list(function() dk_chunks(exact, abc_lay, offset = 131),
         sprintf("`offset` (131) is past the end of \"%s\" (130 bytes)", exact), 0),
    list(function() dk_chunks(file(exact), abc_lay, offset = 131),
         sprintf("%s ends before `offset`", con_label(exact)), 0),
    list(function() dk_read_records(path, abc_lay),
         sprintf("\"%s\" ends inside a record: 5 bytes are left after the last of 10 whole records (give `n` to read only whole records)", path), 10),
    list(function() dk_read_records(path, abc_lay, offset = 13, stride = 20),
         sprintf("\"%s\" ends inside a record: 2 bytes are left after the last of 6 whole records (give `n` to read only whole records)", path), 6),
    list(function() dk_read_records(exact, abc_lay, n = 3, offset = 100),
         sprintf("\"%s\" holds 130 bytes; 3 records from byte 100 need 139", exact), NULL))
  for (cs in cases) {
    e <- expect_error(cs[[1]](), class = "dokav_error_eof")
    expect_identical(conditionMessage(e), cs[[2]])
    expect_identical(e$records, cs[[3]], info = cs[[2]])
    expect_identical(e$status, "DK_ERR_EOF")
  }
  unlink(c(path, exact))
})
