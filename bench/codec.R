# Unpack and pack of 1e6 records of "ts:i64 price:f64 qty:i32 side:u8"
# (21 bytes each) against the readBin/writeBin route over a byte matrix.
ns <- asNamespace("dokav")
unpack <- function(b) .Call(ns$dokav_unpack, b, spec, FALSE, 0, -1, -1, 1L, FALSE, 0L)
pack <- function(cols) .Call(ns$dokav_pack, spec, FALSE, cols, c(TRUE, FALSE, FALSE, FALSE), n, FALSE)

spec <- "ts:i64 price:f64 qty:i32 side:u8"
n <- 1e6
set.seed(1)
# Timestamps in nanoseconds, as 64-bit bit patterns.
ts <- readBin(writeBin(as.integer(sample.int(1e9, 2 * n, TRUE)), raw()), "double", n, size = 8)
cols <- list(ts = ts, price = round(runif(n, 1, 500), 2),
             qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
bytes <- pack(cols)

peer_unpack <- function(b) {
  m <- matrix(b, 21)
  list(ts = readBin(as.vector(m[1:8, ]), "double", n, size = 8),
       price = readBin(as.vector(m[9:16, ]), "double", n, size = 8),
       qty = readBin(as.vector(m[17:20, ]), "integer", n, size = 4),
       side = as.integer(m[21, ]))
}
peer_pack <- function(cols) {
  m <- matrix(raw(21 * n), 21)
  m[1:8, ] <- writeBin(cols$ts, raw(), size = 8)
  m[9:16, ] <- writeBin(cols$price, raw(), size = 8)
  m[17:20, ] <- writeBin(cols$qty, raw(), size = 4)
  m[21, ] <- as.raw(cols$side)
  as.vector(m)
}
stopifnot(identical(unpack(bytes), cols), identical(peer_unpack(bytes), cols),
          identical(peer_pack(cols), bytes))

dk_compare("unpack 1e6 records (21 B)", unpack(bytes), peer_unpack(bytes),
           peer_name = "readBin on byte matrix")
dk_compare("pack 1e6 records (21 B)", pack(cols), peer_pack(cols),
           peer_name = "writeBin into byte matrix")
