# Progress bars: when the default draws one, and what the bars of the
# readers and writers that hand out chunks say. cli redraws at most once a
# tick (200 ms unless CLI_TICK_TIME says otherwise when cli loads), so bars
# are drawn in a child R that redraws on every update; `R --interactive`
# makes interactive() TRUE there, as in a console.

run_child <- function(lines, interactive = FALSE, env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(dokav))",
               "options(cli.progress_show_after = 0, cli.dynamic = FALSE)",
               # the bars a call draws, as one string
               "bars <- function(expr) { out <- character()",
               "  withCallingHandlers(expr, message = function(m) {",
               "    out <<- c(out, conditionMessage(m)); invokeRestart('muffleMessage') })",
               "  paste(out, collapse = '') }",
               lines), script)
  # R reads the script from its standard input: --interactive applies to
  # that, not to a script given with -f
  args <- c("--no-save", "--no-restore", "--quiet", if (interactive) "--interactive" else "--no-echo")
  system2(file.path(R.home("bin"), "R"), args, stdin = script, stdout = TRUE, stderr = TRUE,
          env = c("CLI_TICK_TIME=1", paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), env))
}

test_that("the default draws a bar where the session is interactive, as the options and knitr say", {
  skip_if_not_installed("cli")
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(dk_pack(list(a = 1:3000), "a:u16"), path)
  # option settings, the progress argument, and whether a bar is drawn in
  # an interactive session and in Rscript with TESTTHAT unset
  cases <- list(
    list(opts = "",                                             arg = "NULL", int = TRUE,  batch = FALSE),
    list(opts = "rlang_interactive = FALSE",                    arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "rlang_interactive = TRUE",                     arg = "NULL", int = TRUE,  batch = TRUE),
    list(opts = "knitr.in.progress = TRUE",                     arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "rlang_interactive = TRUE, knitr.in.progress = TRUE", arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "dokav.progress = FALSE",                       arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "dokav.progress = FALSE, rlang_interactive = TRUE", arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "dokav.progress = TRUE",                        arg = "NULL", int = TRUE,  batch = TRUE),
    list(opts = "dokav.progress = TRUE, knitr.in.progress = TRUE", arg = "NULL", int = FALSE, batch = FALSE),
    list(opts = "dokav.progress = FALSE",                       arg = "TRUE", int = TRUE,  batch = TRUE),
    # cli draws a bar through knitr while knitr knits
    if (requireNamespace("knitr", quietly = TRUE))
      list(opts = "knitr.in.progress = TRUE",                   arg = "TRUE", int = TRUE,  batch = TRUE),
    list(opts = "rlang_interactive = TRUE",                     arg = "FALSE", int = FALSE, batch = FALSE))
  cases <- Filter(Negate(is.null), cases)
  lines <- vapply(seq_along(cases), function(i) sprintf(
    "local({ op <- options(%s); on.exit(options(op)); cat('case %d:', nzchar(bars(dk_read_chunks('%s', 'a:u16', identity, chunk = 1000, progress = %s))), '\\n') })",
    cases[[i]]$opts, i, path, cases[[i]]$arg), "")
  for (mode in c("interactive", "batch")) {
    # outside testthat: rlang's rule counts a testthat run as not interactive
    out <- run_child(lines, interactive = mode == "interactive", env = "TESTTHAT=false")
    for (i in seq_along(cases)) {
      want <- sprintf("case %d: %s", i, cases[[i]][[if (mode == "interactive") "int" else "batch"]])
      expect_true(any(trimws(out) == want),
                  info = paste(c(mode, cases[[i]]$opts, cases[[i]]$arg, out), collapse = "\n"))
    }
  }
  # a testthat run is not interactive, even in a console
  out <- run_child(lines[1], interactive = TRUE, env = "TESTTHAT=true")
  expect_true(any(trimws(out) == "case 1: FALSE"), info = paste(out, collapse = "\n"))
})

test_that("an option dokav.progress that is not TRUE or FALSE is refused", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(as.raw(1:4), path)
  op <- options(dokav.progress = "yes")
  on.exit(options(op), add = TRUE)
  for (f in list(function() dk_read_chunks(path, "a:u8", identity),
                 function() dk_chunks(path, "a:u8"),
                 function() dk_write_records(list(a = 1:2), "a:u8", path)))
    expect_error(f(), class = "dokav_error_invalid", regexp = "dokav.progress")
  # an explicit argument does not read the option
  expect_length(dk_read_chunks(path, "a:u8", identity, progress = FALSE), 1)
  # nor is one that is not a flag taken for the default
  expect_error(dk_chunks(path, "a:u8", progress = "yes"), class = "dokav_error_invalid",
               regexp = "`progress` must be TRUE, FALSE or NULL", fixed = TRUE)
})

test_that("readers pulled chunk by chunk and Arrow streams show bars with counts in full", {
  skip_if_not_installed("cli")
  skip_if_not_installed("nanoarrow")
  n <- 1200000
  path <- tempfile()
  out_path <- tempfile()
  on.exit(unlink(c(path, out_path)))
  writeBin(dk_pack(list(a = seq_len(n) %% 256), "a:u8"), path)
  out <- run_child(c(
    sprintf("rd <- dk_chunks('%s', 'a:u8', chunk = 400000, progress = TRUE)", path),
    "cat(bars(while (!is.null(dk_chunk_raw(rd))) NULL), '\\n')",
    "cat('-- stream\\n')",
    sprintf("s <- dk_arrow_stream('%s', 'a:u8', chunk = 400000, progress = TRUE)", path),
    "cat(bars(df <- as.data.frame(s)), nrow(df), '\\n')",
    "cat('-- pack\\n')",
    sprintf("s <- dk_arrow_stream('%s', 'a:u8', chunk = 400000, progress = FALSE)", path),
    sprintf("cat(bars(k <- dk_arrow_pack(s, 'a:u8', file = '%s', progress = TRUE)), k, '\\n')", out_path),
    "cat('-- quiet\\n')",
    sprintf("rd <- dk_chunks('%s', 'a:u8', chunk = 400000, progress = FALSE)", path),
    "cat('[', bars(while (!is.null(dk_chunk_raw(rd))) NULL), ']\\n')"))
  text <- paste(out, collapse = "\n")
  part <- function(from, to) sub(paste0("(?s)^.*", from, "(.*)", to, ".*$"), "\\1", text, perl = TRUE)
  reader <- part("^", "-- stream")
  stream <- part("-- stream", "-- pack")
  pack <- part("-- pack", "-- quiet")
  # a redraw can be skipped when a chunk takes less than a tick; the last
  # count shows as the reader reaches the end
  expect_match(reader, "Reading 1,200,000/1,200,000 records", fixed = TRUE, info = text)
  expect_match(stream, "Reading (400,000|800,000|1,200,000)/1,200,000 records", info = text)
  expect_match(stream, "1200000", fixed = TRUE, info = text)
  # a stream's length is not known ahead: a count without a total
  expect_match(pack, "Writing (400,000|800,000|1,200,000) records", info = text)
  expect_match(pack, "1200000", fixed = TRUE, info = text)
  expect_match(part("-- quiet", "$"), "[  ]", fixed = TRUE, info = text)
  expect_no_match(text, "[0-9]e[+-][0-9]")
  expect_identical(readBin(out_path, "raw", n + 1), readBin(path, "raw", n + 1))
})
