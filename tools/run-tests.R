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
res <- testthat::test_dir("tests/testthat", package = "dokav",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
