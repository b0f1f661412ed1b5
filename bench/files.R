# Records read from files: a page-cached file decoded in one call, a file
# of several gigabytes in chunks, and records at random offsets of a
# mapped file. Peak resident memory is read from /proc/self/status.
#   make bench BENCH=files            (DOKAV_BENCH_GB sets the big file's size, default 4)
lay <- "ts:i64 price:f64 qty:i32 side:u8"
rs <- 21

# Median elapsed time of `k` runs of `expr`, each after a full collection
# (not timed): with results of ~100 MB a run otherwise pays for collecting
# the runs before it.
timed <- function(expr, k = 5) {
  e <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(k), function(i) {
    invisible(gc())
    system.time(eval(e, env))[["elapsed"]]
  }, numeric(1)))
}

records <- function(n, seed = 1) {
  set.seed(seed)
  list(ts = as.double(sample.int(1e9, n, TRUE)) * 1e6, price = round(runif(n, 1, 500), 2),
       qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
}

cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

# ---- 4,000,000 records from a page-cached file -------------------------
n <- 4e6
path <- tempfile(fileext = ".bin")
cols <- records(n)
dk_write_records(cols, lay, path)
size <- file.size(path)
invisible(readBin(path, "raw", size))          # into the page cache

base_idiom <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  m <- matrix(b, rs)
  list(ts = readBin(as.vector(m[1:8, ]), "double", n, size = 8),
       price = readBin(as.vector(m[9:16, ]), "double", n, size = 8),
       qty = readBin(as.vector(m[17:20, ]), "integer", n, size = 4),
       side = as.integer(m[21, ]))
}
stopifnot(identical(dk_read_records(path, lay), cols),
          identical(dk_unpack(readBin(path, "raw", size), lay), cols))

dk_compare("4e6 records (84 MB) from a file", dk_read_records(path, lay),
           dk_unpack(readBin(path, "raw", size), lay),
           peer_name = "readBin + dk_unpack", iterations = 10, target = 3)
dk_compare("4e6 records (84 MB) from a file", dk_read_records(path, lay),
           base_idiom(path), peer_name = "readBin + byte matrix", iterations = 3, target = 20)
t_ours <- timed(dk_read_records(path, lay))
t_peer <- timed(dk_unpack(readBin(path, "raw", size), lay))
t_base <- timed(base_idiom(path), k = 3)
cat(sprintf("  collections outside the timing: dk_read_records %.1f ms | readBin + dk_unpack %.1f ms (%.2fx, target 3x: %s) | byte matrix %.1f ms (%.2fx, target 20x: %s)\n",
            t_ours * 1e3, t_peer * 1e3, t_peer / t_ours, if (t_peer / t_ours >= 3) "met" else "MISSED",
            t_base * 1e3, t_base / t_ours, if (t_base / t_ours >= 20) "met" else "MISSED"))
for (w in list(list("dk_read_records", quote(dk_read_records(path, lay))),
               list("readBin + dk_unpack", quote(dk_unpack(readBin(path, "raw", size), lay))),
               list("readBin + byte matrix", quote(base_idiom(path))))) {
  g <- peak_growth(eval(w[[2]]))
  cat(sprintf("  peak resident growth, %-22s %7.1f MB  (%.3f s)\n", w[[1]], g$peak, g$time))
}
unlink(path)
rm(cols)

# ---- a multi-gigabyte file in chunks of 1e6 records ---------------------
gb <- as.numeric(Sys.getenv("DOKAV_BENCH_GB", "4"))
chunk <- 1e6
one <- dk_pack(records(chunk, seed = 2), lay)
reps <- ceiling(gb * 1e9 / length(one))
big <- tempfile(fileext = ".bin")
con <- file(big, "wb")
for (i in seq_len(reps)) writeBin(one, con)
close(con)
total <- reps * chunk
cat(sprintf("big file: %.2f GB, %s records\n", file.size(big) / 1e9, format(total, big.mark = ",")))
invisible(dk_read_chunks(big, lay, function(cols) NULL, chunk = chunk))   # page cache

# The in-memory decode: the same records, chunk by chunk, through the
# same callback, from a raw vector already in memory.
count <- 0
invisible(gc())
t_mem <- system.time(for (i in seq_len(reps)) (function(cols) count <<- count + length(cols$ts))(dk_unpack(one, lay)))
per_mem <- t_mem[["elapsed"]] / total
count <- 0
invisible(gc())
g <- peak_growth(dk_read_chunks(big, lay, function(cols) count <<- count + length(cols$ts),
                                chunk = chunk, progress = FALSE))
stopifnot(count == total)
per_chunk <- g$time / total
cat(sprintf("%-55s %7.1f ns/record | in-memory dk_unpack %7.1f ns/record | ratio %.2f (target <= 1.5: %s)\n",
            sprintf("chunks of 1e6 records over %.1f GB", gb), per_chunk * 1e9, per_mem * 1e9,
            per_chunk / per_mem, if (per_chunk / per_mem <= 1.5) "met" else "MISSED"))
cat(sprintf("  peak resident growth %.1f MB over %.1f s (target <= 200 MB: %s)%s\n", g$peak, g$time,
            if (g$peak <= 200) "met" else "MISSED", if (g$exact) "" else " [peak not resettable]"))

# ---- 1,000 records at random offsets of the mapped file ----------------
# The gather form dk_unpack(x, layout, offset = <vector>) decodes one
# record per offset.
# Resident memory counts the file's pages mapped into the process; how
# many pages the system maps per touched record depends on the kernel
# (large page-cache folios are mapped whole). dk_read_records() with a
# vector of offsets reads just the records, with one pread per record (or
# per span of records close together), and maps nothing.
for (trial in 1:3) {
  invisible(gc())
  offs <- (sample.int(total, 1000) - 1) * rs
  rss0 <- status_mb("VmRSS")
  t <- system.time({
    x <- dk_mmap(big, access = "random")
    got <- dk_unpack(x, lay, n = length(offs), offset = offs)
  })[["elapsed"]]
  grow <- status_mb("VmRSS") - rss0
  cat(sprintf("map %.1f GB + 1000 random records: %6.1f ms (target < 50: %s), resident growth %5.1f MB (target < 10: %s)\n",
              gb, t * 1000, if (t < 0.05) "met" else "MISSED", grow, if (grow < 10) "met" else "MISSED"))
  rm(x, got)
  invisible(gc())
  rss0 <- status_mb("VmRSS")
  t <- system.time(got <- dk_read_records(big, lay, offset = offs))[["elapsed"]]
  grow <- status_mb("VmRSS") - rss0
  cat(sprintf("dk_read_records, 1000 random offsets of %.1f GB: %6.1f ms (target < 50: %s), resident growth %5.1f MB (target < 10: %s)\n",
              gb, t * 1000, if (t < 0.05) "met" else "MISSED", grow, if (grow < 10) "met" else "MISSED"))
}
unlink(big)
