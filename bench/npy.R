# .npy headers of many fields: dk_npy_header() and dk_npy_read() on
# structured arrays of 4,000, 40,000 and 100,000 fields (10 records),
# written by numpy, against numpy.load() of the same files timed in one
# Python process. The header cost must grow in proportion to the fields:
# the 40,000/4,000 ratio of medians is printed next to the ideal 10.
cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
py <- "/usr/bin/python3"
# Without numpy there is no peer: say so and leave the other files to run.
npy_bench <- function() {
  dir <- tempfile("dknpy")
  dir.create(dir)
  sizes <- c(4000L, 40000L, 100000L)
  gen <- tempfile(fileext = ".py")
  writeLines(c(
    "import numpy as np, sys, os, time",
    "d = sys.argv[1]",
    "for k in map(int, sys.argv[2:]):",
    "    dt = np.dtype([('f%d' % i, ['<f8', '<i4', '>u2', 'S3'][i % 4]) for i in range(k)])",
    "    np.save(os.path.join(d, 'w%d.npy' % k), np.zeros(10, dt))",
    "    ts = []",
    "    for _ in range(5):",
    "        t = time.perf_counter()",
    "        np.load(os.path.join(d, 'w%d.npy' % k), allow_pickle=True)",
    "        ts.append(time.perf_counter() - t)",
    "    print(k, sorted(ts)[2] * 1000)"), gen)
  np <- read.table(text = system2(py, c(gen, dir, sprintf("%d", sizes)), stdout = TRUE, stderr = FALSE),
                   col.names = c("fields", "ms"))

  med <- function(expr, n = 5) {
    f <- substitute(expr)
    e <- parent.frame()
    stats::median(vapply(seq_len(n), function(i) {
      invisible(gc())
      system.time(eval(f, e))[["elapsed"]] * 1000
    }, 0))
  }
  res <- lapply(sizes, function(k) {
    path <- file.path(dir, sprintf("w%d.npy", k))
    x <- dk_mmap(path)
    c(fields = k, header = med(dk_npy_header(x)), read = med(dk_npy_read(x)),
      numpy = np$ms[np$fields == k])
  })
  res <- as.data.frame(do.call(rbind, res))
  for (i in seq_len(nrow(res)))
    cat(sprintf("%7d fields: dk_npy_header %8.1f ms | dk_npy_read %8.1f ms | numpy.load %8.1f ms | speed-up %5.2fx\n",
                res$fields[i], res$header[i], res$read[i], res$numpy[i], res$numpy[i] / res$read[i]))
  r <- res$read[res$fields == 40000] / res$read[res$fields == 4000]
  cat(sprintf("dk_npy_read 40,000 / 4,000 fields: %.1fx the time for 10x the fields (linear: 10x; %s)\n",
              r, if (r < 15) "met" else "MISSED"))
  unlink(dir, recursive = TRUE)
}
if (system2(py, c("-c", shQuote("import numpy")), stdout = FALSE, stderr = FALSE) == 0) {
  npy_bench()
} else {
  cat("bench/npy.R skipped: /usr/bin/python3 has no numpy\n")
}
