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
    list(quote(dk_pack(list(a = 2^63), "a:i64")), "value 9223372036854775808 does not fit"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = "dokav_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_no_match(conditionMessage(e), "[0-9]e[+-][0-9]", info = deparse(case[[1]]))
  }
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
