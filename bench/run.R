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

# Helpers shared by the bench files.

# A field of /proc/self/status (VmRSS, VmHWM), in MB.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# Elapsed and CPU time of `expr` and the growth of peak resident memory
# over it, in MB. It is measured in this process, whose allocator may
# reuse memory that earlier steps freed, so it shows what a step adds, not
# what it touches. Writing 5 to clear_refs resets the peak (VmHWM) to the
# current size; `exact` says whether that worked.
peak_growth <- function(expr) {
  invisible(gc())
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  base <- status_mb("VmRSS")
  st <- system.time(force(expr))
  list(time = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]],
       peak = status_mb("VmHWM") - base, exact = reset)
}

# The base R route to records of "ts:i64 price:f64 qty:i32 side:u8" (21
# bytes): writeBin() into the rows of a byte matrix, the i64 (an exact
# double) written as two 32-bit halves.
trades_writebin <- function(cols) {
  m <- matrix(raw(21 * length(cols$ts)), 21)
  hi <- cols$ts %/% 2^32
  lo <- cols$ts - hi * 2^32
  m[1:4, ] <- writeBin(as.integer(ifelse(lo >= 2^31, lo - 2^32, lo)), raw(), size = 4)
  m[5:8, ] <- writeBin(as.integer(hi), raw(), size = 4)
  m[9:16, ] <- writeBin(cols$price, raw(), size = 8)
  m[17:20, ] <- writeBin(cols$qty, raw(), size = 4)
  m[21, ] <- as.raw(cols$side)
  as.vector(m)
}

args <- commandArgs(trailingOnly = TRUE)
files <- if (length(args)) file.path("bench", paste0(args, ".R")) else
  setdiff(list.files("bench", pattern = "\\.R$", full.names = TRUE), "bench/run.R")
for (f in files) {
  cat(sprintf("== %s\n", f))
  source(f, local = new.env())
}
