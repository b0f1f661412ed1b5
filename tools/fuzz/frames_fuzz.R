# Random bytes, header layouts and size rules through dk_frames(), random
# offsets through dk_cstrings() and random values and ranges through the
# bit field functions. Meant for the sanitizer build (any memory fault
# aborts the process):
#   make asan-install
#   LD_PRELOAD=... R_LIBS=.lib-asan Rscript tools/fuzz/frames_fuzz.R [seconds=60] [seed]
# (the LD_PRELOAD and options of the Makefile's ASAN_ENV). Checks: every
# call returns or raises a dokav_error; walked frames lie inside the data,
# in order, without overlapping.
suppressPackageStartupMessages(library(dokav))
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
seed <- if (length(args) >= 2) as.integer(args[2]) else as.integer(Sys.time()) %% 100000L
set.seed(seed)
cat("seed", seed, "\n")
types <- c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u16.be", "i64.be", "u64.be")
t0 <- Sys.time()
k <- 0
while (as.numeric(difftime(Sys.time(), t0, units = "secs")) < seconds) {
  k <- k + 1
  x <- as.raw(sample(c(0:8, 255, 128, 127), sample(0:200, 1), TRUE))
  pre <- sample(0:4, 1)
  hdr <- paste(c(if (pre) sprintf("x%d", pre), paste0("len:", sample(types, 1)),
                 if (runif(1) < 0.5) "b3"), collapse = " ")
  size <- if (runif(1) < 0.2) function(h) if (runif(1) < 0.1) NULL else h$len else "len"
  r <- tryCatch(dk_frames(x, hdr, size, add = sample(-20:20, 1), inclusive = runif(1) < 0.5,
                          multiple = sample(c(1, 2, 3, 4, 512), 1), offset = sample(0:length(x), 1),
                          n = if (runif(1) < 0.3) sample(0:5, 1), damaged = sample(c("error", "stop"), 1)),
                dokav_error = function(e) e)
  if (is.data.frame(r) && nrow(r))
    stopifnot(r$offset + r$size <= length(x), diff(r$offset) >= r$size[-nrow(r)],
              attr(r, "end") <= length(x))
  offs <- sample(c(-1, 0:(length(x) + 2), NA, 1.5), sample(0:10, 1), TRUE)
  tryCatch(dk_cstrings(x, offs, max = if (runif(1) < 0.5) sample(0:10, 1),
                       encoding = sample(c("UTF-8", "latin1", "bytes", "unchecked"), 1)),
           dokav_error = function(e) e)
  v <- sample(c(-2^53, -1, 0, 1, 255, 256, 2^31, 2^53, 2^53 + 2, NA, 0.5), 5, TRUE)
  tryCatch(dk_bitfield(v, sample(0:63, 1), sample(1:31, 1), bits = sample(1:64, 1),
                       order = sample(c("lsb", "msb"), 1)), dokav_error = function(e) e)
  tryCatch(dk_bitfield_make(list(v, suppressWarnings(as.integer(v))), sample(0:63, 2), sample(1:31, 2),
                            bits = sample(1:64, 1), signed = runif(1) < 0.5),
           dokav_error = function(e) e)
}
cat(k, "iterations\n")
