# Decoding 4e6 records of "ts:i64 price:f64 qty:i32 side:u8" (84 MB) into
# Arrow arrays, against decoding them into R columns with dk_unpack(); then
# the Arrow arrays to R columns with nanoarrow, and packing them back.
if (!requireNamespace("nanoarrow", quietly = TRUE)) {
  cat("nanoarrow is not installed: skipped\n")
} else {
  lay <- "ts:i64 price:f64 qty:i32 side:u8"
  n <- 4e6
  set.seed(1)
  cols <- list(ts = as.double(sample.int(1e9, n, TRUE)), price = round(runif(n, 1, 500), 2),
               qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
  bytes <- dk_pack(cols, lay)
  batch <- dk_arrow_unpack(bytes, lay)
  stopifnot(identical(as.data.frame(batch), as.data.frame(dk_unpack(bytes, lay))),
            identical(dk_arrow_pack(batch, lay), bytes))

  # Both warm up first: the first large results of a fresh process grow
  # its heap, which would be charged to whichever runs first.
  for (i in 1:3) {
    dk_arrow_unpack(bytes, lay)
    dk_unpack(bytes, lay)
  }
  dk_compare("4e6 records to Arrow arrays (struct batch)", dk_arrow_unpack(bytes, lay),
             dk_unpack(bytes, lay), peer_name = "dk_unpack to R columns",
             target = 1 / 1.5, iterations = 10)
  dk_compare("4e6 records to Arrow arrays, R's NAs as nulls", dk_arrow_unpack(bytes, lay, nulls = "na"),
             dk_unpack(bytes, lay), peer_name = "dk_unpack to R columns",
             target = 1 / 1.5, iterations = 10)
  # Fastest runs side by side: the cost of the decode itself. The medians
  # above also carry collections: an Arrow batch's buffers are let go by
  # the array's finalizer, so they survive one collection more than R
  # vectors do and back-to-back batches land on fresh memory.
  m <- bench::mark(arrow = dk_arrow_unpack(bytes, lay), r = dk_unpack(bytes, lay),
                   iterations = 20, check = FALSE, filter_gc = FALSE)
  cat(sprintf("fastest of 20: to Arrow %.1f ms, dk_unpack %.1f ms, ratio %.2f (target at most 1.5)\n",
              1000 * as.numeric(m$min[1]), 1000 * as.numeric(m$min[2]),
              as.numeric(m$min[1]) / as.numeric(m$min[2])))
  dk_compare("Arrow arrays to R columns with nanoarrow", nanoarrow::convert_array(batch),
             dk_unpack(bytes, lay), peer_name = "dk_unpack to R columns", iterations = 10)
  dk_compare("Arrow batch packed into records", dk_arrow_pack(batch, lay),
             dk_pack(cols, lay), peer_name = "dk_pack of R columns", iterations = 10)
}

# Packing a batch of many columns: the cost per field stays flat, so
# 10,000 fields take at most 10 times what 1,000 take. Fields cycle
# through i32, f64, u8 and s4; against dk_pack() of the same columns as R
# vectors. With 1,000 records both results are far larger than the
# caches; with 100 the 1,000-field result (420 KB) still fits them and the
# 10,000-field one (4.2 MB) does not, which both functions pay alike.
if (requireNamespace("nanoarrow", quietly = TRUE)) {
  wide_case <- function(k, n) {
    types <- rep_len(c("i32", "f64", "u8", "s4"), k)
    lay <- paste0("f", seq_len(k), ":", types, collapse = " ")
    cols <- lapply(types, function(t) switch(t, i32 = seq_len(n), f64 = seq_len(n) / 2,
                                             u8 = rep(7L, n), s4 = rep("ab", n)))
    names(cols) <- paste0("f", seq_len(k))
    bytes <- dk_pack(cols, lay)
    list(lay = dk_layout(lay), cols = cols, batch = dk_arrow_unpack(bytes, lay), bytes = bytes)
  }
  for (n in c(1000, 100)) {
    w1 <- wide_case(1000, n)
    w10 <- wide_case(10000, n)
    stopifnot(identical(dk_arrow_pack(w1$batch, w1$lay), w1$bytes),
              identical(dk_arrow_pack(w10$batch, w10$lay), w10$bytes))
    r1 <- dk_compare(sprintf("Arrow batch of 1,000 columns x %d packed", n),
                     dk_arrow_pack(w1$batch, w1$lay), dk_pack(w1$cols, w1$lay),
                     peer_name = "dk_pack of R columns", iterations = 10)
    r10 <- dk_compare(sprintf("Arrow batch of 10,000 columns x %d packed", n),
                      dk_arrow_pack(w10$batch, w10$lay), dk_pack(w10$cols, w10$lay),
                      peer_name = "dk_pack of R columns", iterations = 5)
    growth <- attr(r10, "medians") / attr(r1, "medians")
    cat(sprintf("%d records: 10,000 columns take %.1f times as long as 1,000 (target at most 10: %s); dk_pack %.1f times\n",
                n, growth[1], if (growth[1] <= 10) "met" else "MISSED", growth[2]))
  }
}
