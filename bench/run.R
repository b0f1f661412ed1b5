# Benchmark harness: `make bench` runs every bench/*.R file except this one;
# `make bench BENCH=buf` runs bench/buf.R only. Each file calls dk_compare()
# so every figure is a ratio against the peer measured in the same run.
suppressPackageStartupMessages({
  library(bench)
  library(dokav)
})

# Times `ours` and `peer` side by side and prints peer/ours as the speed-up
# (above 1 means dokav is faster), with both medians and allocations.
# Returns the speed-up, with both medians (ms) as attribute "medians".
# `ours` and `peer` are expressions, re-evaluated on every iteration.
dk_compare <- function(label, ours, peer, peer_name = "peer", iterations = 20,
                       check = FALSE, target = NULL, env = parent.frame()) {
  exprs <- list(ours = substitute(ours), peer = substitute(peer))
  m <- bench::mark(exprs = exprs, env = env, iterations = iterations,
                   check = check, filter_gc = FALSE, time_unit = "ms")
  t <- as.numeric(m$median)
  ratio <- t[2] / t[1]
  cat(sprintf("%-55s dokav %9.3f ms | %-22s %9.3f ms | speed-up %6.2fx%s | mem %s vs %s\n",
              label, t[1], peer_name, t[2], ratio,
              if (is.null(target)) "" else sprintf(" (target %sx: %s)", target,
                                                   if (ratio >= target) "met" else "MISSED"),
              format(m$mem_alloc[1]), format(m$mem_alloc[2])))
  invisible(structure(ratio, medians = t))
}

args <- commandArgs(trailingOnly = TRUE)
files <- if (length(args)) file.path("bench", paste0(args, ".R")) else
  setdiff(list.files("bench", pattern = "\\.R$", full.names = TRUE), "bench/run.R")
for (f in files) {
  cat(sprintf("== %s\n", f))
  source(f, local = new.env())
}
