# Runs the testthat suite against the installed package and closes with
# "N passed, N failed, N skipped"; exits non-zero on any failure or error.
# DOKAV_TEST_HUGEPAGES=off runs it with options(dokav.hugepages = FALSE);
# only this runner reads that variable, never the package.
suppressPackageStartupMessages(library(testthat))
library(dokav)
if (identical(Sys.getenv("DOKAV_TEST_HUGEPAGES"), "off")) {
  options(dokav.hugepages = FALSE)
  cat("running with options(dokav.hugepages = FALSE)\n")
}
# On a terminal the progress reporter redraws its line; written to a file
# or a pipe that leaves spinner frames behind, so the log gets one line per
# test file and the failures in full instead.
# Off a terminal the log is plain text: no colour from cli or testthat here
# or in the R processes tests start (NO_COLOR), and none from a test that
# turns colours on for itself while the reporter writes.
if (!isatty(stdout())) {
  options(cli.num_colors = 1L, crayon.enabled = FALSE, cli.dynamic = FALSE)
  Sys.setenv(NO_COLOR = "1")
}
PlainSummary <- R6::R6Class("PlainSummary", inherit = testthat::SummaryReporter, public = list(
  cat_tight = function(...) super$cat_tight(cli::ansi_strip(paste0(...))),
  cat_line = function(...) super$cat_line(cli::ansi_strip(paste0(...)))))
reporter <- if (isatty(stdout())) testthat::ProgressReporter$new(show_praise = FALSE) else
  PlainSummary$new(show_praise = FALSE, omit_dots = FALSE, max_reports = 1000L)
res <- testthat::test_dir("tests/testthat", package = "dokav",
                          load_package = "installed", reporter = reporter,
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
