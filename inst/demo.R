# dokav in one minute: write a binary file of records, read it back into
# columns, encode the columns again, hash and dump the bytes.
library(dokav)

info <- dk_info()
cat(sprintf("dokav %s (%s, C++ %s)\n\n", info$version, info$compiler,
            info$build[["c_standard"]]))

# A market-data style record: timestamp, price, quantity, side, symbol.
lay <- dk_layout("ts:i64 price:f64 qty:u32 side:u8 sym:s6", align = TRUE)
print(lay)

trades <- data.frame(
  ts = 1765771200000 + c(0, 15, 42),
  price = c(101.25, 101.5, 100.75),
  qty = c(300L, 25L, 1200L),
  side = c(0L, 1L, 1L),
  sym = c("ACME", "ACME", "GLOBEX"))

# Encode the columns and write them to a file, as a recorder would.
path <- tempfile(fileext = ".bin")
writeBin(dk_pack(trades, lay), path)
cat(sprintf("\nwrote %d bytes to %s\n", file.size(path), basename(path)))

# Read the file back and decode every record in one call.
bytes <- readBin(path, "raw", file.size(path))
cols <- dk_unpack(bytes, lay)
print(as.data.frame(cols), digits = 15)
stopifnot(identical(dk_pack(cols, lay), bytes))

cat("\nhex dump of the first record:\n")
print(dk_hexdump(bytes, length = lay$record_size))

# Exactness: a value that does not fit its field is an error, not a wrap.
err <- tryCatch(dk_pack(transform(trades, side = c(0L, 1L, 300L)), lay),
                dokav_error = function(e) e)
cat("\nrefused:", conditionMessage(err), "\n")

# Build a message in a buffer: a big-endian header, then a serialized object.
buf <- dk_buffer()
dk_put(buf, c(0xCAFE, 1), "u16.be")
dk_put(buf, c(0.1, 65504), "f16")
dk_serialize(buf, trades, xdr = FALSE)
print(buf)
msg <- dk_take(buf)
stopifnot(identical(dk_unserialize(msg, offset = 8), trades))

# Content hashes and byte diffs.
cat("\nxxh3-64 of the trades:", dk_hash(trades), "\n")
cat("xxh3-128:             ", dk_hash(trades, bits = 128), "\n")
changed <- bytes
changed[c(9, 40)] <- as.raw(0xff)
print(dk_diff(bytes, changed))

# A larger file: 200,000 records written a chunk at a time, then read back
# in chunks, through a mapping, and at scattered record starts.
n <- 200000
big <- list(ts = 1765771200000 + seq_len(n), price = round(100 + sin(seq_len(n)), 2),
            qty = seq_len(n) %% 5000L, side = seq_len(n) %% 2L,
            sym = rep(c("ACME", "GLOBEX"), length.out = n))
bigpath <- tempfile(fileext = ".bin")
dk_write_records(big, lay, bigpath, chunk = 50000)
per_side <- dk_read_chunks(bigpath, lay, chunk = 50000, function(cols)
  tapply(as.double(cols$qty), factor(cols$side, levels = 0:1), sum))
num <- function(v) format(v, big.mark = ",", scientific = FALSE)
cat(sprintf("\n%s records in %d chunks; quantity by side: %s\n", num(n),
            length(per_side), paste(num(Reduce(`+`, per_side)), collapse = " / ")))
mapped <- dk_mmap(bigpath)
starts <- (c(5, 123456, 199999) - 1) * lay$record_size
print(as.data.frame(dk_unpack(mapped, lay, n = length(starts), offset = starts)), digits = 15)

# Framed records: each a 4-byte tag and a 2-byte length, then that many
# bytes; walk the chain, then gather every header in one call.
frames <- dk_buffer()
for (body in c("hello", "framed", "world!!")) {
  dk_put(frames, list(tag = "MSG", len = nchar(body)), "tag:s4 len:u16.be")
  dk_put_str(frames, body, width = nchar(body))
}
x <- dk_take(frames)
fr <- dk_frames(x, "tag:s4 len:u16.be", "len")
print(cbind(fr, dk_unpack(x, "tag:s4 len:u16.be", n = nrow(fr), offset = fr$offset)))
unlink(bigpath)
