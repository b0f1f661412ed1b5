# Hashes of bytes against what an R user would otherwise run: digest's
# xxhash64 over a raw vector (serialize = FALSE) or a file, and the xxhsum
# command over a file. Memory: a mapped file is hashed in place, so the
# allocations stay at the size of the result whatever the file's size.
set.seed(1)
small <- as.raw(sample.int(256, 100, replace = TRUE) - 1L)
dk_compare("hash 100-byte raw vector, XXH3-64",
           dk_hash_bytes(small),
           digest::digest(small, algo = "xxhash64", serialize = FALSE),
           peer_name = "digest xxhash64", iterations = 2000)

big <- as.raw(sample.int(256, 2^28, replace = TRUE) - 1L)   # 256 MiB
dk_compare("hash 256 MiB raw vector, XXH3-64",
           dk_hash_bytes(big),
           digest::digest(big, algo = "xxhash64", serialize = FALSE),
           peer_name = "digest xxhash64", iterations = 10)
dk_compare("hash 256 MiB raw vector, XXH3-128",
           dk_hash_bytes(big, bits = 128),
           digest::digest(big, algo = "xxhash64", serialize = FALSE),
           peer_name = "digest xxhash64", iterations = 10)

# A 1 GiB file in the page cache (warmed by a first read), mapped anew on
# every iteration: the mapping's pages are the system's, nothing is copied.
path <- tempfile()
con <- file(path, "wb")
for (i in 1:4) writeBin(big, con)
close(con)
rm(big)
invisible(dk_hash_bytes(dk_mmap(path)))
dk_compare("hash 1 GiB file through dk_mmap(), XXH3-64",
           dk_hash_bytes(dk_mmap(path, access = "sequential")),
           digest::digest(file = path, algo = "xxhash64"),
           peer_name = "digest(file =) xxhash64", iterations = 5)
if (nzchar(Sys.which("xxhsum")))
  dk_compare("hash 1 GiB file through dk_mmap(), XXH3-64",
             dk_hash_bytes(dk_mmap(path, access = "sequential")),
             system2("xxhsum", c("-H3", path), stdout = TRUE),
             peer_name = "xxhsum -H3 (command)", iterations = 5)
unlink(path)
