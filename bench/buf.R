# Byte-buffer appends against base R's binary writers.
ns <- asNamespace("dokav")
new_buf <- function(cap = 0) .Call(ns$dokav_builder_new, cap, Inf)
put_raw <- ns$dokav_builder_put_raw
put_str <- ns$dokav_builder_put_str

chunk <- as.raw(sample(0:255, 100, TRUE))
dk_compare("10,000 appends of 100 bytes",
  { h <- new_buf(); for (i in 1:10000) .Call(put_raw, h, chunk) },
  { con <- rawConnection(raw(0), "wb"); for (i in 1:10000) writeBin(chunk, con)
    close(con) },
  peer_name = "writeBin(rawConnection)", target = 2)

set.seed(1)
strings <- sprintf("k%06d", sample(1e6))
stopifnot(identical(
  { h <- new_buf(); .Call(put_str, h, strings, -1L); .Call(ns$dokav_builder_take, h, FALSE) },
  writeBin(strings, raw())))
# A new buffer per iteration pays first-touch page faults on a fresh C-heap
# block: R's collector does not see that memory, so earlier buffers are not
# freed and reused the way writeBin's raw vectors are.
dk_compare("put_str of 1e6 short ASCII strings, new buffer",
  { h <- new_buf(); .Call(put_str, h, strings, -1L) },
  writeBin(strings, raw()),
  peer_name = "writeBin(strings, raw())", iterations = 10, target = 1)
reused <- new_buf()
dk_compare("put_str of 1e6 short ASCII strings, reused buffer",
  { .Call(ns$dokav_builder_reset, reused); .Call(put_str, reused, strings, -1L) },
  writeBin(strings, raw()),
  peer_name = "writeBin(strings, raw())", iterations = 10, target = 1)
dk_compare("the same, taken out as a raw vector",
  { .Call(ns$dokav_builder_reset, reused); .Call(put_str, reused, strings, -1L)
    .Call(ns$dokav_builder_take, reused, FALSE) },
  writeBin(strings, raw()),
  peer_name = "writeBin(strings, raw())", iterations = 10, target = 1)

# The peer forces R to duplicate the vector: one allocation and one copy
# of 256 MB, the same work as one put into a new buffer.
big <- as.raw(rep_len(0:255, 2^28))
dk_compare("one 256 MB put_raw into a new buffer",
  { h <- new_buf(); .Call(put_raw, h, big); rm(h) },
  { y <- big; y[1] <- as.raw(1); rm(y) },
  peer_name = "duplicating copy", iterations = 10, target = 0.5)
