# Large results in fresh memory, with options(dokav.hugepages) on and off:
# each figure against base R's route to the same bytes, against a plain
# copy of the output bytes into memory already touched (the limit), and
# with the resident memory each result adds.
#
# Every block of 128 KiB or more must be fresh on every iteration, so the
# figures run in a child process whose malloc maps each large block anew
# (glibc would otherwise recycle freed blocks of up to 32 MiB).
if (Sys.getenv("MALLOC_MMAP_THRESHOLD_") == "") {
  cat("(rerunning in a child process with MALLOC_MMAP_THRESHOLD_=131072)\n")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("bench/run.R", "mem"),
                    env = c("MALLOC_MMAP_THRESHOLD_=131072",
                            paste0("R_LIBS=", Sys.getenv("R_LIBS"))))
  if (status != 0) stop("bench/mem.R failed in the child process")
} else {
  ns <- asNamespace("dokav")

  # The plain copy is timed through the bench helpers built from the
  # package's core sources, as in bench/bytes.R.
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

  rss_kib <- function() {
    l <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", l))
  }
  # Resident memory one result adds beyond its own bytes, in MiB: the
  # allowance for huge pages is 2 MiB per result.
  # Measured as what dropping the result gives back, so that memory other
  # code frees meanwhile does not count.
  rss_extra <- function(make, bytes) {
    r <- make()
    gc(); gc()
    held <- rss_kib()
    rm(r)
    gc(); gc()
    (held - rss_kib()) / 1024 - bytes / 2^20
  }

  # Medians (ms) of `ours` and `peer`, run alternately. A collection runs
  # before every timed call, untimed, as system.time() does: otherwise the
  # results of earlier iterations stay mapped until R's collector happens
  # to run, and each call pays for that collection and for memory the
  # machine has not handed out before, whichever side it falls on.
  fresh_medians <- function(ours, peer, env, iterations) {
    t <- matrix(NA_real_, iterations, 2)
    for (i in seq_len(iterations)) {
      for (j in 1:2) {
        gc()
        t[i, j] <- system.time(eval(if (j == 1) ours else peer, env),
                               gcFirst = FALSE)[["elapsed"]] * 1e3
      }
    }
    apply(t, 2, stats::median)
  }

  # One target: both settings side by side, then the plain-copy limit.
  target <- function(label, ours, peer, peer_name, want, out_bytes, make,
                     iterations = 10) {
    ours <- substitute(ours)
    peer <- substitute(peer)
    env <- parent.frame()
    from <- as.raw(seq_len(out_bytes) %% 251)
    into <- raw(out_bytes)
    invisible(.Call("bench_copy_into", into, from))
    lim <- bench::mark(.Call("bench_copy_into", into, from), iterations = iterations,
                       check = FALSE, filter_gc = FALSE)
    limit <- as.numeric(lim$median) * 1e3
    rm(from, into)
    for (on in c(TRUE, FALSE)) {
      options(dokav.hugepages = on)
      t <- fresh_medians(ours, peer, env, iterations)
      ratio <- t[2] / t[1]
      cat(sprintf("%-52s dokav %8.1f ms | %-26s %8.1f ms | speed-up %6.2fx%s\n",
                  paste0(label, if (on) " [on]" else " [off]"), t[1], peer_name, t[2], ratio,
                  if (is.null(want)) "" else sprintf(" (target %sx: %s)", want,
                                                     if (ratio >= want) "met" else "MISSED")))
      cat(sprintf("    plain copy of %.0f MB into touched memory %.2f ms: dokav at %.1fx of it (limit 3x: %s); result adds %.2f MiB beyond its bytes\n",
                  out_bytes / 1e6, limit, t[1] / limit,
                  if (t[1] / limit <= 3) "met" else "MISSED",
                  rss_extra(make, out_bytes)))
    }
    options(dokav.hugepages = NULL)
  }

  load <- function() cat(sprintf("load: %s\n", trimws(system("uptime", intern = TRUE))))
  load()
  set.seed(1)

  # -- dk_put() of 1e7 f64 into a new buffer, taken
  x <- runif(1e7)
  stopifnot(identical(dk_take(dk_put(dk_buffer(), x, "f64")), writeBin(x, raw())))
  target("dk_put 1e7 f64 into a new buffer + dk_take",
         dk_take(dk_put(dk_buffer(), x, "f64")), writeBin(x, raw()),
         "writeBin(x, raw())", 5, 8e7,
         function() dk_take(dk_put(dk_buffer(), x, "f64")))

  # -- serialization of 80 MB of doubles into a new buffer
  stopifnot(identical(dk_take(dk_serialize(dk_buffer(), x)), serialize(x, NULL)))
  target("dk_serialize 80 MB double into a new buffer",
         dk_serialize(dk_buffer(), x), serialize(x, NULL),
         "serialize(x, NULL)", 3, 8e7 + 31,
         function() dk_serialize(dk_buffer(), x))
  target("dk_serialize 80 MB double, native, new buffer",
         dk_serialize(dk_buffer(), x, xdr = FALSE), serialize(x, NULL, xdr = FALSE),
         "serialize(xdr = FALSE)", NULL, 8e7 + 31,
         function() dk_serialize(dk_buffer(), x, xdr = FALSE))
  rm(x)

  # -- dk_put_str() of 1e6 short strings into a new buffer, taken
  s <- sprintf("id%06d", sample.int(1e6))
  stopifnot(identical(dk_take(dk_put_str(dk_buffer(), s)), writeBin(s, raw())))
  target("dk_put_str 1e6 short strings, new buffer + dk_take",
         dk_take(dk_put_str(dk_buffer(), s)), writeBin(s, raw()),
         "writeBin(s, raw())", 1.5, 9e6,
         function() dk_take(dk_put_str(dk_buffer(), s)))
  rm(s)

  # -- 4e6 records of "ts:i64 price:f64 qty:i32 side:u8" (21 bytes each)
  spec <- "ts:i64 price:f64 qty:i32 side:u8"
  n <- 4e6
  # Microsecond timestamps: exact doubles, as dk_unpack() returns i64.
  cols <- list(ts = 1.7e15 + sample.int(1e9, n, TRUE), price = round(runif(n, 1, 500), 2),
               qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
  bytes <- dk_pack(cols, spec)
  # The base R route over a byte matrix; i64 read as two 32-bit halves.
  peer_unpack <- function(b) {
    m <- matrix(b, 21)
    lo <- readBin(as.vector(m[1:4, ]), "integer", n, size = 4)
    hi <- readBin(as.vector(m[5:8, ]), "integer", n, size = 4)
    list(ts = hi * 2^32 + ifelse(lo < 0, lo + 2^32, lo),
         price = readBin(as.vector(m[9:16, ]), "double", n, size = 8),
         qty = readBin(as.vector(m[17:20, ]), "integer", n, size = 4),
         side = as.integer(m[21, ]))
  }
  stopifnot(identical(dk_unpack(bytes, spec), cols),
            identical(peer_unpack(bytes), cols), identical(trades_writebin(cols), bytes))
  # unpack's output is its columns: 8 + 8 + 4 + 4 bytes per record
  target("dk_unpack 4e6 records (21 B)", dk_unpack(bytes, spec), peer_unpack(bytes),
         "readBin on byte matrix", 30, 24 * n, function() dk_unpack(bytes, spec),
         iterations = 5)
  target("dk_pack 4e6 records (21 B)", dk_pack(cols, spec), trades_writebin(cols),
         "writeBin into byte matrix", 20, 21 * n, function() dk_pack(cols, spec),
         iterations = 5)
  load()
}
