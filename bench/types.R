# Typed array puts against writeBin with the same element size and byte
# order. Both sides start from an R vector and end with a new raw vector;
# ours goes through the buffer probe, which appends to a fresh buffer and
# then copies it out, so both sides touch fresh memory of at least twice
# the output size. Where first-touch page faults are dear, that cost sets
# both figures.
set.seed(1)
n <- 1e7
ints <- sample.int(1e9, n, TRUE) - 5e8L
dbls <- rnorm(n) * 1e3
it <- 10
put <- function(type, endian, x) .Call(dokav:::dokav_test_buf_put, type, endian, x, TRUE)

dk_compare("i32 big-endian, 1e7 values", put("i32", "be", ints),
           writeBin(ints, raw(), size = 4, endian = "big"), "writeBin", target = 3, iterations = it)
dk_compare("i32 little-endian, 1e7 values", put("i32", "le", ints),
           writeBin(ints, raw(), size = 4, endian = "little"), "writeBin", target = 3, iterations = it)
dk_compare("f32 big-endian, 1e7 values", put("f32", "be", dbls),
           writeBin(dbls, raw(), size = 4, endian = "big"), "writeBin", target = 3, iterations = it)
dk_compare("f32 little-endian, 1e7 values", put("f32", "le", dbls),
           writeBin(dbls, raw(), size = 4, endian = "little"), "writeBin", target = 3, iterations = it)
dk_compare("f64 big-endian, 1e7 values", put("f64", "be", dbls),
           writeBin(dbls, raw(), size = 8, endian = "big"), "writeBin", target = 3, iterations = it)
dk_compare("f64 little-endian, 1e7 values", put("f64", "le", dbls),
           writeBin(dbls, raw(), size = 8, endian = "little"), "writeBin", target = 3, iterations = it)
# f16 has no writeBin peer: it is held to twice the time of the f32 put
f16_ratio <- dk_compare("f16 little-endian vs our f32, 1e7 values", put("f16", "le", dbls),
                        put("f32", "le", dbls), "dokav f32 put", iterations = it)
cat(sprintf("f16 put takes %.2fx the time of the f32 put (target below 2x: %s)\n",
            1 / f16_ratio, if (1 / f16_ratio < 2) "met" else "MISSED"))

# The same writes through the builder an R user calls: appending into a
# buffer that is reset and reused, as a writer loop would, so the figure is
# the encoding itself rather than first-touch page faults.
buf <- dk_buffer(capacity = 8 * n)
fill <- function(type, x) { dk_reset(buf); dk_put(buf, x, type) }
dk_compare("dk_put i32.be into a reused buffer, 1e7 values", fill("i32.be", ints),
           writeBin(ints, raw(), size = 4, endian = "big"), "writeBin", target = 3, iterations = it)
dk_compare("dk_put f32 into a reused buffer, 1e7 values", fill("f32", dbls),
           writeBin(dbls, raw(), size = 4, endian = "little"), "writeBin", target = 3, iterations = it)
dk_compare("dk_put f64 into a reused buffer, 1e7 values", fill("f64", dbls),
           writeBin(dbls, raw(), size = 8, endian = "little"), "writeBin", target = 3, iterations = it)
f16b <- dk_compare("dk_put f16 vs dk_put f32, reused buffer", fill("f16", dbls),
                   fill("f32", dbls), "dk_put f32", iterations = it)
cat(sprintf("dk_put f16 takes %.2fx the time of f32 (target below 2x: %s)\n",
            1 / f16b, if (1 / f16b < 2) "met" else "MISSED"))
