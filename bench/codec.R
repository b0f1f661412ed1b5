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

# The same arrays through the exported functions (parsed layout object).
lay_big <- dk_layout(spec)
stopifnot(identical(dk_unpack(bytes, lay_big, int64 = "integer64")$price, cols$price))
dk_compare("dk_unpack() 1e6 records (21 B), layout object",
           dk_unpack(bytes, lay_big, int64 = "integer64"),
           peer_unpack(bytes), peer_name = "readBin on byte matrix")
cols_i64 <- cols
class(cols_i64$ts) <- "integer64"
stopifnot(identical(dk_pack(cols_i64, lay_big), bytes))
dk_compare("dk_pack() 1e6 records (21 B), layout object", dk_pack(cols_i64, lay_big),
           peer_pack(cols), peer_name = "writeBin into byte matrix")

# ---- small calls -----------------------------------------------------------
# One 12-byte header at a time, as pcap, RIFF or tar readers go. Medians in
# microseconds side by side in one bench::mark run; targets from the
# record-layout work (a layout object within 3 us and 4x readBin, a cached
# string within 4 us, pack within 4 us and 3x writeBin, a scalar put
# within 2 us).
hdr <- "magic:u32 ver:u16 n:u16 len:u32"
hdr_lay <- dk_layout(hdr)
rec <- as.raw(c(0x78, 0x56, 0x34, 0x12, 1, 0, 2, 0, 0x10, 0, 0, 0))
u32 <- function(b) readBin(b, "integer", size = 4) %% 2^32
read4 <- function(r) list(magic = u32(r[1:4]),
  ver = readBin(r[5:6], "integer", size = 2, signed = FALSE),
  n = readBin(r[7:8], "integer", size = 2, signed = FALSE), len = u32(r[9:12]))
write4 <- function(v) c(writeBin(as.integer(v$magic), raw(), size = 4),
  writeBin(v$ver, raw(), size = 2), writeBin(v$n, raw(), size = 2),
  writeBin(as.integer(v$len), raw(), size = 4))
vals <- list(magic = 305419896, ver = 1L, n = 2L, len = 16)
stopifnot(identical(dk_unpack(rec, hdr_lay), read4(rec)),
          identical(dk_pack(vals, hdr_lay), write4(vals)))
sb <- dk_buffer()
m <- bench::mark(
  unpack_object = dk_unpack(rec, hdr_lay),
  unpack_string = dk_unpack(rec, hdr),
  readBin_x4 = read4(rec),
  pack_object = dk_pack(vals, hdr_lay),
  writeBin_x4 = write4(vals),
  put_scalar = dk_put(sb, 7L, "u32"),
  check = FALSE, iterations = 20000, filter_gc = TRUE)
us <- setNames(as.numeric(m$median) * 1e6, as.character(m$expression))
verdict <- function(ok) if (ok) "met" else "MISSED"
cat(sprintf("%-38s %7.2f us (target <= 3 us: %s; readBin x4 %.2f us, %.1fx, target 4x: %s)\n",
            "unpack one header, layout object", us[["unpack_object"]],
            verdict(us[["unpack_object"]] <= 3), us[["readBin_x4"]],
            us[["readBin_x4"]] / us[["unpack_object"]],
            verdict(us[["readBin_x4"]] / us[["unpack_object"]] >= 4)))
cat(sprintf("%-38s %7.2f us (target <= 4 us: %s)\n", "unpack one header, cached string",
            us[["unpack_string"]], verdict(us[["unpack_string"]] <= 4)))
cat(sprintf("%-38s %7.2f us (target <= 4 us: %s; writeBin x4 %.2f us, %.1fx, target 3x: %s)\n",
            "pack one header", us[["pack_object"]], verdict(us[["pack_object"]] <= 4),
            us[["writeBin_x4"]], us[["writeBin_x4"]] / us[["pack_object"]],
            verdict(us[["writeBin_x4"]] / us[["pack_object"]] >= 3)))
cat(sprintf("%-38s %7.2f us (target <= 2 us: %s)\n", "dk_put() one scalar",
            us[["put_scalar"]], verdict(us[["put_scalar"]] <= 2)))

# Python's struct.unpack on the same record, as the outside reference.
py <- Sys.which("python3")
if (nzchar(py)) {
  out <- suppressWarnings(system2(py, c("-m", "timeit", "-s",
    shQuote("import struct; s = struct.Struct('<IHHI'); b = bytes([0x78,0x56,0x34,0x12,1,0,2,0,16,0,0,0])"),
    shQuote("s.unpack(b)")), stdout = TRUE, stderr = TRUE))
  cat("python3 struct.Struct('<IHHI').unpack:", tail(out, 1), "\n")
}

# Many headers: one gather against a loop of single-record calls.
starts <- sample(0:99999 * 12)
many <- rep(rec, 100000)
one_by_one <- function() for (o in starts) dk_unpack(many, hdr_lay, offset = o, n = 1)
stopifnot(identical(dk_unpack(many, hdr_lay, offset = starts)$len, rep(16, 100000)))
dk_compare("gather 100,000 headers at given offsets", dk_unpack(many, hdr_lay, offset = starts),
           one_by_one(), peer_name = "loop of dk_unpack(n = 1)", iterations = 3, target = 50)
# The loop of 20,000 single-header reads with a layout string, as a reader
# of a capture file would write it.
loop20k <- function() for (i in 0:19999) dk_unpack(many, hdr, n = 1, offset = i * 12)
t20k <- median(vapply(1:5, function(i) system.time(loop20k())[["elapsed"]], 0))
cat(sprintf("%-38s %7.3f s (%.2f us a read)\n", "20,000 single-header reads", t20k,
            t20k / 20000 * 1e6))
