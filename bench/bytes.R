# Hex dump, diff, byte swapping and bit counting against base R.
ns <- asNamespace("dokav")
hexdump <- get("dokav_hexdump", ns)
diff_raw <- get("dokav_diff", ns)
swap <- get("dokav_test_swap_copy", ns)
set.seed(1)

# Kernels without a probe of their own are timed through a throwaway
# library built from the package's core sources.
dir <- tempfile("dkbench")
dir.create(dir)
src <- normalizePath(c("bench/bytes_kernels.cpp", "src/core/bits.cpp", "src/core/swap.cpp"))
file.copy(src, dir)
old <- setwd(dir)
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath(file.path(old, "src"))))
system2(file.path(R.home("bin"), "R"),
        c("CMD", "SHLIB", "-o", "dkbench.so", "bytes_kernels.cpp", "bits.cpp", "swap.cpp"),
        stdout = FALSE)
setwd(old)
dyn.load(file.path(dir, "dkbench.so"))

# -- diff: 100 MB that differ in 1,000 places
a <- rep(as.raw(0:255), length.out = 1e8)
b <- a
at <- sort(sample(length(a), 1000))
b[at] <- as.raw(255L - as.integer(a[at]))
stopifnot(identical(.Call(diff_raw, a, b, 1e8)$offset, which(a != b) - 1))
dk_compare("diff 100 MB, 1,000 differences", .Call(diff_raw, a, b, 1e8),
           which(a != b), peer_name = "which(a != b)", iterations = 5, target = 50)
rm(a, b)

# -- hex dump of 1 MB, width 16, against a vectorised sprintf/paste dump
r_hexdump <- function(x, width = 16L) {
  n <- length(x)
  lines <- (n + width - 1L) %/% width
  hex <- matrix(c(sprintf("%02x", as.integer(x)), rep("  ", lines * width - n)),
                nrow = width)
  pairs <- paste0(hex[c(TRUE, FALSE), , drop = FALSE], hex[c(FALSE, TRUE), , drop = FALSE])
  hexcol <- do.call(paste, split(pairs, rep(seq_len(width / 2), lines)))
  shown <- x
  shown[x < as.raw(32) | x > as.raw(126)] <- as.raw(46)
  starts <- (seq_len(lines) - 1L) * width + 1L
  chars <- substring(rawToChar(shown), starts, pmin(starts + width - 1L, n))
  paste0(sprintf("%08x", starts - 1L), ": ", hexcol, "  ", chars)
}
x <- as.raw(sample(0:255, 2^20, replace = TRUE))
stopifnot(identical(.Call(hexdump, x, 0, -1, 16), r_hexdump(x)))
dk_compare("hexdump 1 MB, width 16", .Call(hexdump, x, 0, -1, 16), r_hexdump(x),
           peer_name = "sprintf/paste", iterations = 10, target = 10)

# -- byte swapping, 16 MB: through the probe (allocating its result) against
# a base R copy, then the kernel alone against memcpy into the same memory
x <- as.raw(sample(0:255, 2^24, replace = TRUE))
dst <- raw(length(x))
for (w in c(2L, 4L, 8L)) {
  for (i in 1:5) { .Call(swap, x, w, FALSE); y <- x; y[1L] <- as.raw(0) }
  dk_compare(sprintf("swap copy probe 16 MB, width %d", w), .Call(swap, x, w, FALSE),
             { y <- x; y[1L] <- as.raw(0); y }, peer_name = "base R copy",
             iterations = 30, target = 0.5)
  dk_compare(sprintf("swap copy kernel 16 MB, width %d", w),
             .Call("bench_swap_into", dst, x, w), .Call("bench_copy_into", dst, x),
             peer_name = "memcpy", iterations = 50, target = 0.5)
}
rm(x, dst)

# -- bit counting over 100 MB: the kernel against a one-bit-per-step loop
x <- as.raw(sample(0:255, 1e8, replace = TRUE))
popcnt <- vapply(0:255, function(v) sum(bitwAnd(v, 2^(0:7)) > 0), numeric(1))
want <- sum(popcnt[as.integer(x) + 1L])
stopifnot(.Call("bench_bitmap_count", x, 0) == want,
          .Call("bench_bitmap_count", x, 3) == .Call("bench_bit_loop_count", x, 3))
dk_compare("bitmap count 100 MB (unaligned start)", .Call("bench_bitmap_count", x, 3),
           .Call("bench_bit_loop_count", x, 3), peer_name = "bit-per-step loop",
           iterations = 5)
dk_compare("bitmap count 100 MB", .Call("bench_bitmap_count", x, 0),
           sum(popcnt[as.integer(x) + 1L]), peer_name = "table lookup in R",
           iterations = 5)
