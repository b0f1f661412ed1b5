# Runs the testthat suite against the installed package and closes with
# "N passed, N failed, N skipped"; exits non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
library(dokav)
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
