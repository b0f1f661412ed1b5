# Records and buffers written to files and connections, and files mapped,
# against what an R user would otherwise run: dk_pack() or a buffer's
# bytes handed to writeBin(), and readBin() of a small file.
#   make bench BENCH=writers
# Writes go to files in tempdir() that already exist (their pages are
# reused from the page cache after the first iteration); the fresh-file
# figures remove the file before each write.
lay <- "ts:i64 price:f64 qty:i32 side:u8"

records <- function(n, seed = 1) {
  set.seed(seed)
  list(ts = as.double(sample.int(1e9, n, TRUE)) * 1e6, price = round(runif(n, 1, 500), 2),
       qty = sample.int(1e6, n, TRUE), side = sample(0:1, n, TRUE))
}

cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

path <- tempfile(fileext = ".bin")
path2 <- tempfile(fileext = ".bin")

# ---- 1e6 records (21 MB) ------------------------------------------------
cols <- records(1e6)
dk_write_records(cols, lay, path)
stopifnot(identical(readBin(path, "raw", 3e7), dk_pack(cols, lay)))
dk_compare("1e6 records to a path (file reused)", dk_write_records(cols, lay, path),
           writeBin(dk_pack(cols, lay), path2), peer_name = "writeBin(dk_pack())",
           iterations = 10)
dk_compare("1e6 records to a path (fresh file)", { unlink(path); dk_write_records(cols, lay, path) },
           { unlink(path2); writeBin(dk_pack(cols, lay), path2) }, peer_name = "writeBin(dk_pack())",
           iterations = 10)
dk_compare("1e6 records to a file() connection", dk_write_records(cols, lay, file(path)),
           { con <- file(path2, "wb"); writeBin(dk_pack(cols, lay), con); close(con) },
           peer_name = "writeBin(dk_pack(), con)", iterations = 10)
dk_compare("1e6 records, chunks of 1e5, to a path",
           dk_write_records(cols, lay, path, chunk = 1e5),
           { con <- file(path2, "wb")
             for (i in 0:9) writeBin(dk_pack(lapply(cols, `[`, i * 1e5 + 1:1e5), lay), con)
             close(con) },
           peer_name = "writeBin of 10 dk_pack()", iterations = 10)

# ---- a 21 MB buffer -------------------------------------------------------
b <- dk_buffer()
dk_put(b, cols, lay)
dk_compare("a 21 MB buffer to a path", dk_write_buffer(b, path),
           writeBin(dk_take(b), path2), peer_name = "writeBin(dk_take())", iterations = 10)
dk_compare("a 21 MB buffer to a file() connection", dk_write_buffer(b, file(path)),
           { con <- file(path2, "wb"); writeBin(dk_take(b), con); close(con) },
           peer_name = "writeBin(dk_take(), con)", iterations = 10)

# ---- small calls: the checks every call makes ------------------------------
small <- records(10)
dk_compare("10 records to a path", dk_write_records(small, lay, path),
           writeBin(dk_pack(small, lay), path2), peer_name = "writeBin(dk_pack())",
           iterations = 2000)
writeBin(as.raw(1:64), path)
rel <- basename(path)
old <- setwd(dirname(path))
dk_compare("map a 64-byte file (absolute path)", dk_mmap(path),
           readBin(path, "raw", 64), peer_name = "readBin()", iterations = 5000)
dk_compare("map a 64-byte file (relative path)", dk_mmap(rel),
           readBin(rel, "raw", 64), peer_name = "readBin()", iterations = 5000)
setwd(old)
x <- dk_mmap(path)
dk_compare("dk_mmap_check() of a mapped vector", dk_mmap_check(x),
           file.size(path), peer_name = "file.size()", iterations = 5000)
unlink(c(path, path2))
