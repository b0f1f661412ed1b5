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
