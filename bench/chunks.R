# The paths for data that do not fit one call, against one call and
# against what an R user would otherwise run: chunked reads, opening a
# chunk reader, records at scattered offsets, strings and scalars into
# buffers, packing; and a file read into columns by numpy, timed inside
# each process.
#
# Every figure is measured twice, each in a child process:
#   fresh  - malloc maps every block of 128 KiB or more anew, so each
#            result pays the first write to its pages;
#   reused - malloc keeps freed blocks of up to 32 MiB in its heap and
#            never returns them, so results land on pages already touched.
#   make bench BENCH=chunks
if (Sys.getenv("DOKAV_BENCH_MEMORY") == "") {
  for (mode in c("fresh", "reused")) {
    env <- c(paste0("DOKAV_BENCH_MEMORY=", mode), paste0("R_LIBS=", Sys.getenv("R_LIBS")),
             if (mode == "fresh") "MALLOC_MMAP_THRESHOLD_=131072"
             else c("MALLOC_MMAP_THRESHOLD_=33554432", "MALLOC_TRIM_THRESHOLD_=17179869184"))
    status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/run.R", "chunks"), env = env)
    if (status != 0) stop("bench/chunks.R failed in the child process (", mode, ")")
  }
} else {
  mode <- Sys.getenv("DOKAV_BENCH_MEMORY")
  load <- function() cat(sprintf("[%s memory] load: %s\n", mode, trimws(system("uptime", intern = TRUE))))
  load()
  lay <- "ts:i64 price:f64 qty:i32 side:u8"
  rs <- 21
  n <- 4e6
  set.seed(1)
  cols <- list(ts = 1.7e15 + sample.int(1e9, n, TRUE), price = round(runif(n, 1, 500), 2),
               qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
  path <- tempfile(fileext = ".bin")
  writeBin(dk_pack(cols, lay), path)
  invisible(readBin(path, "raw", file.size(path)))   # into the page cache
  stopifnot(identical(dk_read_records(path, lay), cols))
  med <- function(expr, iterations = 10, env = parent.frame()) {
    m <- bench::mark(exprs = list(substitute(expr)), env = env, iterations = iterations,
                     check = FALSE, filter_gc = FALSE)
    as.numeric(m$median) * 1e3
  }

  # -- chunked reads against one call
  one <- med(dk_read_records(path, lay))
  cat(sprintf("one dk_read_records() call, 4e6 records (84 MB): %.1f ms\n", one))
  for (chunk in c(1e5, 5e5, 1e6, 2e6)) {
    t <- med(dk_read_chunks(path, lay, function(cols) NULL, chunk = chunk, progress = FALSE),
             iterations = 5)
    cat(sprintf("  dk_read_chunks(chunk = %.0e), fun NULL: %7.1f ms = %.2fx one call (target <= 1.5x: %s)\n",
                chunk, t, t / one, if (t / one <= 1.5) "met" else "MISSED"))
  }
  for (chunk in c(1e5, 1e6, 2e6)) {
    t <- med({ rd <- dk_chunks(path, lay, chunk = chunk); dk_chunk_close(rd) }, iterations = 20)
    cat(sprintf("  dk_chunks(chunk = %.0e) open + close: %7.2f ms (target <= 5 ms: %s)\n",
                chunk, t, if (t <= 5) "met" else "MISSED"))
  }

  # -- connections: pieces read by readBin() and fed to the native reader,
  # against the same pieces decoded one by one in R
  gz <- tempfile(fileext = ".gz")
  zc <- gzfile(gz, "wb")
  writeBin(readBin(path, "raw", file.size(path)), zc)
  close(zc)
  by_readbin <- function(con, chunk) {
    open(con, "rb")
    on.exit(close(con))
    out <- list()
    while (length(b <- readBin(con, "raw", chunk * rs))) out[[length(out) + 1]] <- dk_unpack(b, lay)$qty[1]
    out
  }
  for (chunk in c(1e4, 1e5, 1e6)) {
    stopifnot(identical(unlist(dk_read_chunks(file(path), lay, function(x) x$qty[1], chunk = chunk)),
                        unlist(by_readbin(file(path), chunk))))
    dk_compare(sprintf("dk_read_chunks(file(), chunk = %.0e)", chunk),
               dk_read_chunks(file(path), lay, function(x) x$qty[1], chunk = chunk, progress = FALSE),
               by_readbin(file(path), chunk), peer_name = "readBin + dk_unpack", iterations = 7)
    dk_compare(sprintf("dk_read_chunks(gzfile(), chunk = %.0e)", chunk),
               dk_read_chunks(gzfile(gz), lay, function(x) x$qty[1], chunk = chunk, progress = FALSE),
               by_readbin(gzfile(gz), chunk), peer_name = "readBin + dk_unpack", iterations = 5)
  }
  unlink(gz)

  # -- 1,000 records at random offsets
  offs <- (sample.int(n, 1000) - 1) * rs
  seek_loop <- function(path, offs) {
    con <- file(path, "rb")
    on.exit(close(con))
    out <- vector("list", length(offs))
    for (i in seq_along(offs)) {
      seek(con, offs[i])
      out[[i]] <- readBin(con, "raw", rs)
    }
    dk_unpack(unlist(out), lay)
  }
  stopifnot(identical(dk_read_records(path, lay, offset = offs), seek_loop(path, offs)))
  dk_compare("1,000 records at random offsets", dk_read_records(path, lay, offset = offs),
             seek_loop(path, offs), peer_name = "seek + readBin loop", iterations = 50)
  t <- med(dk_read_records(path, lay, offset = offs), iterations = 50)
  cat(sprintf("  dk_read_records(offset = <1000>): %.3f ms (target <= 0.5 ms: %s)\n",
              t, if (t <= 0.5) "met" else "MISSED"))
  srt <- sort(offs)
  dk_compare("1,000 records at sorted random offsets", dk_read_records(path, lay, offset = srt),
             seek_loop(path, srt), peer_name = "seek + readBin loop", iterations = 50)

  # -- strings into a new buffer, taken out
  s <- sprintf("id%06d", sample.int(1e6))
  stopifnot(identical(dk_take(dk_put_str(dk_buffer(), s)), writeBin(s, raw())))
  dk_compare("dk_put_str 1e6 strings, new buffer + dk_take", dk_take(dk_put_str(dk_buffer(), s)),
             writeBin(s, raw()), peer_name = "writeBin(s, raw())", iterations = 20, target = 2)

  # -- one scalar
  b <- dk_buffer()
  rc <- rawConnection(raw(0), "wb")
  dk_compare("dk_put of one scalar (i32)", dk_put(b, 7L, "i32"), writeBin(7L, raw()),
             peer_name = "writeBin(x, raw())", iterations = 2e4)
  dk_compare("dk_put of one scalar (f64)", dk_put(b, 1.5, "f64"), writeBin(7L, rc),
             peer_name = "writeBin(x, rawConnection)", iterations = 2e4)
  t <- med(dk_put(b, 7L, "i32"), iterations = 2e4)
  cat(sprintf("  dk_put(b, 7L, \"i32\"): %.2f us (target <= 2 us: %s)\n", t * 1e3,
              if (t * 1e3 <= 2) "met" else "MISSED"))
  close(rc)
  rm(b)

  # -- packing 4e6 records
  stopifnot(identical(trades_writebin(cols), dk_pack(cols, lay)))
  dk_compare("dk_pack 4e6 records (21 B)", dk_pack(cols, lay), trades_writebin(cols),
             peer_name = "writeBin into byte matrix", iterations = 5, target = 20)

  # -- numpy: the same file into columns, timed inside each process
  py <- "/usr/bin/python3"
  if (file.exists(py) && system2(py, c("-c", shQuote("import numpy")), stderr = FALSE) == 0) {
    script <- tempfile(fileext = ".py")
    writeLines(c(
      "import sys, time, numpy as np",
      "dt = np.dtype([('ts', '<i8'), ('price', '<f8'), ('qty', '<i4'), ('side', 'u1')])",
      "path = sys.argv[1]",
      "def run():",
      "    a = np.fromfile(path, dtype=dt)",
      "    return {k: np.ascontiguousarray(a[k]) for k in dt.names}",
      "run()",
      "ts = []",
      "for i in range(15):",
      "    t0 = time.perf_counter(); c = run(); ts.append(time.perf_counter() - t0); del c",
      "print(sorted(ts)[len(ts) // 2] * 1e3)"), script)
    t_np <- as.numeric(system2(py, c(script, path), stdout = TRUE))
    t_dk <- med(dk_read_records(path, lay), iterations = 15)
    cat(sprintf("file -> columns, 4e6 records: dokav %.1f ms | numpy fromfile + column copies %.1f ms | speed-up %.2fx\n",
                t_dk, t_np, t_np / t_dk))
  } else {
    cat("numpy comparison skipped: /usr/bin/python3 with numpy not found\n")
  }
  unlink(path)
  load()
}
