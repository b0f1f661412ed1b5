# Malformed Arrow record batches (lengths, offsets, null counts and
# validity, short or absent buffers, damaged string offsets, children
# shorter than their parents) through dk_arrow_pack(), directly and (every
# fourth) as a stream. Meant for the sanitizer build (make fuzz-arrow SECONDS=600): any
# memory fault aborts the process. Every case must give the records or a
# dokav error; an R error of any other class stops the run with its seed.
# The cases come from tests/testthat/helper-arrow-fuzz.R, so a seed found
# here rebuilds the same batch in the tests.
#   Rscript tools/fuzz/arrow_fuzz.R [seconds=60] [seed]
suppressPackageStartupMessages(library(dokav))
if (!requireNamespace("nanoarrow", quietly = TRUE)) {
  cat("arrow fuzz: nanoarrow is not installed\n")
  quit(status = 1)
}
source("tests/testthat/helper-arrow-fuzz.R")
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
first <- if (length(args) >= 2) as.integer(args[2]) else as.integer(Sys.time()) %% 1000000L
cat(sprintf("arrow fuzz: %g s from seed %d\n", seconds, first))
end <- Sys.time() + seconds
seed <- first
seen <- character()
while (Sys.time() < end) {
  got <- tryCatch(arrow_fuzz_run(seed), error = function(e) {
    cat(sprintf("seed %d: %s\n", seed, conditionMessage(e)))
    quit(status = 1)
  })
  seen <- c(seen, got)
  seed <- seed + 1L
}
tab <- table(seen)
cat(sprintf("%d cases, seeds %d to %d: %s\n", length(seen), first, seed - 1L,
            paste(names(tab), tab, sep = " ", collapse = ", ")))
