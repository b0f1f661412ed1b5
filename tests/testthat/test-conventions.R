# What every exported function shares: help pages that render, argument
# names, numbers written in full, progress bars.

test_that("every installed help page renders as text without raw markdown", {
  db <- tools::Rd_db("dokav", lib.loc = dirname(system.file(package = "dokav")))
  skip_if(length(db) == 0, "help pages not installed")
  expect_true("dokav-package.Rd" %in% names(db))
  bad <- unlist(lapply(names(db), function(page) {
    txt <- capture.output(tools::Rd2txt(db[[page]], out = stdout(),
                                        options = list(underline_titles = FALSE)))
    hit <- grep("^\\s*\\||`|\\*\\*|\\]\\(", txt, value = TRUE)
    if (length(hit)) paste0(page, ": ", hit)
  }))
  expect_identical(bad, NULL)
})

test_that("`path` takes a path only and `file` a path or a connection, in every function", {
  fns <- mget(getNamespaceExports("dokav"), envir = asNamespace("dokav"))
  args <- unlist(lapply(Filter(is.function, fns), function(f) names(formals(f))))
  expect_false(any(c("source", "con", "filename", "connection") %in% args))

  path <- withr::local_tempfile()
  lay <- "a:u16 b:f64"
  cols <- list(a = 1:3, b = c(0.5, 1, 2))
  bytes <- dk_pack(cols, lay)
  writeBin(bytes, path)
  # path-only functions say so when given a connection
  con <- file(path)
  withr::defer(close(con))
  for (call in list(quote(dk_mmap(con)), quote(dk_read_records(con, lay)))) {
    e <- expect_error(eval(call), class = "dokav_error_invalid")
    expect_match(conditionMessage(e), "`path` must be a file path (one non-empty string)", fixed = TRUE)
    expect_no_match(conditionMessage(e), "connection")
  }
  # `file` takes both, under the same name, and refuses other values naming both
  rd <- dk_chunks(file = file(path), layout = lay)
  got <- list(
    read_path = dk_read_chunks(file = path, layout = lay, fun = identity)[[1]],
    read_con = dk_read_chunks(file = file(path), layout = lay, fun = identity)[[1]],
    next_con = dk_chunk_next(rd))
  dk_chunk_close(rd)
  for (g in got) expect_identical(g, dk_unpack(bytes, lay))
  e <- expect_error(dk_read_chunks(file = 1, layout = lay, fun = identity), class = "dokav_error_invalid")
  expect_match(conditionMessage(e), "`file` must be a file path (one non-empty string) or a connection",
               fixed = TRUE)
  out <- withr::local_tempfile()
  wcon <- file(out, "wb")
  dk_write_records(cols, lay, file = wcon)
  close(wcon)
  dk_write_records(cols, lay, file = out, append = TRUE)
  expect_identical(readBin(out, "raw", 100), c(bytes, bytes))
})

test_that("numbers in messages are written in full", {
  skip_if_not_installed("withr")
  wide <- withr::local_tempfile()
  writeBin(raw(100000), wide)
  cases <- list(
    list(quote(dk_pack(list(a = 100000), "a:u16")), "value 100000 does not fit"),
    list(quote(dk_put(dk_buffer(), 1e5, "u8")), "value 100000 (element 1)"),
    list(quote(dk_bitfield(100000, 0, 4, bits = 16)), "value 100000 (element 1)"),
    list(quote(dk_bitfield_make(list(v = 100000), 0, 4, bits = 16)), "value 100000 (element 1)"),
    list(quote(dk_read_chunks(wide, "b:b200000", identity)), "(100000 bytes after 0 whole records)"),
    list(quote(dk_pack(list(a = 2^63), "a:i64")), "value 9223372036854775808 does not fit"),
    # the element and the offset a user gave, as given: 1e6, a fraction
    # past 7 digits, a whole number past 15
    list(quote(dk_read_records(wide, "v:u8", offset = c(rep(0, 999999), 1e9))),
         "the record at offset 1000000000 (element 1000000) runs past"),
    list(quote(dk_read_records(wide, "v:u8", offset = c(0, 1234567.5))), "offset 1234567.5 (element 2) is not"),
    list(quote(dk_read_records(wide, "v:u8", offset = 1e15 + 2)), "1000000000000002"),
    list(quote(dk_varints(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_pstrings(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_cstrings(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_slices(raw(10), 1234567.5, 1)), "`offset` (1234567.5) and `length` (1)"),
    list(quote(dk_tagged(raw(10), data.frame(offset = 1234567.5, size = 1), "t:u8", "t", list(`1` = "v:u8"))),
         "frame 1 has the offset 1234567.5"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = "dokav_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_no_match(conditionMessage(e), "[0-9]e[+-][0-9]", info = deparse(case[[1]]))
  }
})

test_that("print methods write counts, sizes and offsets in full", {
  skip_if_not_installed("withr")
  path <- withr::local_tempfile()
  writeBin(as.raw(seq_len(1e6) %% 256), path)
  rd <- dk_chunks(path, "v:u8", chunk = 1e6)
  dk_chunk_next(rd)
  wide <- dk_chunks(path, "v:b1000000")
  buf <- dk_buffer(max = 2^53)
  dk_put_raw(buf, raw(1e6))
  x <- as.raw(seq_len(1e6 + 16) %% 256)
  cases <- list(
    list(rd, "1,000,000 read"),
    list(wide, "1,000,000-byte records, 0 read"),
    list(buf, "<dk_buffer: 1,000,000 bytes, capacity"),
    list(buf, "max 9,007,199,254,740,992>"),
    list(dk_layout("a:u8 b:s1000000 c:u8[1000000]"), "2000001 bytes per record"),
    list(dk_layout("a:u8 b:s1000000 c:u8[1000000]"), "1000000 1000001"),
    list(dk_hexdump(x, length = 1e6 + 16), "... 62500 more lines (1000000 bytes) not shown"),
    list(dk_annotate(x, "v:u8", records = 1e6), "<dk_annotated: record 1000000, 1-byte record>"))
  for (case in cases) {
    out <- paste(capture.output(print(case[[1]], n = 1)), collapse = "\n")
    expect_match(out, case[[2]], fixed = TRUE, info = class(case[[1]])[1])
    expect_no_match(out, "[0-9]e[+-][0-9]", info = class(case[[1]])[1])
  }
  dk_chunk_close(rd)
  dk_chunk_close(wide)
})

test_that("writing many records shows a progress bar with counts in full, and the same bytes", {
  skip_if_not_installed("cli")
  lay <- "a:u8 b:u32"
  n <- 300000
  cols <- list(a = seq_len(n) %% 256, b = seq_len(n))
  quiet <- withr::local_tempfile()
  shown <- withr::local_tempfile()
  expect_silent(dk_write_records(cols, lay, quiet, chunk = 100000, progress = FALSE))
  expect_error(dk_write_records(cols, lay, shown, progress = NA), class = "dokav_error_invalid")
  # cli redraws a bar at most once per tick (200 ms unless CLI_TICK_TIME
  # says otherwise when cli loads), so the bars are drawn in a child R
  # that redraws on every update.
  code <- sprintf(paste(
    "library(dokav); options(cli.progress_show_after = 0, cli.dynamic = FALSE)",
    "cols <- list(a = seq_len(%d) %%%% 256, b = seq_len(%d))",
    "dk_write_records(cols, '%s', '%s', chunk = 100000, progress = TRUE)",
    "invisible(dk_read_chunks('%s', '%s', function(x) NULL, chunk = 100000, progress = TRUE))",
    sep = "; "), n, n, lay, shown, shown, lay)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 stderr = TRUE, env = c("CLI_TICK_TIME=1",
                                        paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  # a redraw can be skipped when a chunk takes less than a tick, so any
  # count out of the whole, written in full, shows the bar
  for (want in c("^Writing (100,000|200,000|300,000)/300,000 records",
                 "^Reading (100,000|200,000|300,000)/300,000 records"))
    expect_true(any(grepl(want, out)), info = paste(c(want, out), collapse = "\n"))
  expect_false(any(grepl("[0-9]e[+-][0-9]", out)))
  expect_identical(readBin(shown, "raw", 5 * n + 1), readBin(quiet, "raw", 5 * n + 1))
  expect_identical(readBin(shown, "raw", 5 * n + 1), dk_pack(cols, lay))
})
