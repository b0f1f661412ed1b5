# Nested, tagged and variable formats: typed bodies of 1e5 pcapng blocks
# against an R loop over the blocks, 1e5 payloads against the lapply()
# idiom, 1e6 varints against an R loop and against 1e6 fixed u32, and
# CRC-32 of 100 MB against zlib's crc32() called directly.
set.seed(1)
cat(sprintf("load: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))

# zlib's crc32() through a throwaway library linked to the system zlib.
dir <- tempfile("dkbench")
dir.create(dir)
file.copy("bench/formats_zlib.cpp", dir)
old <- setwd(dir)
Sys.setenv(PKG_LIBS = "-lz")
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "dkzlib.so", "formats_zlib.cpp"),
        stdout = FALSE)
setwd(old)
dyn.load(file.path(dir, "dkzlib.so"))

# -- a pcapng capture of 1e5 blocks: enhanced packets, interface
# descriptions now and then, and name-resolution blocks no layout is given
n <- 1e5
type <- sample(c(6, 1, 4), n, TRUE, prob = c(0.96, 0.02, 0.02))
type[1] <- 0x0A0D0D0A
caplen <- sample(c(40, 60, 61, 98, 300, 1514), n, TRUE)
hdr <- dk_layout("type:u32 len:u32")
payload <- lapply(seq_len(n), function(i) {
  body <- switch(as.character(type[i]),
    "168627466" = dk_pack(list(0x1A2B3C4D, 1, 0, -1), "u32 u16 u16 i64"),
    "1" = dk_pack(list(1, 0, 65535), "u16 u16 u32"),
    "4" = as.raw(c(1, 0, 8, 0, rep(0, 8))),
    "6" = c(dk_pack(list(0, i %/% 7, i, caplen[i], caplen[i]), "u32 u32 u32 u32 u32"),
            as.raw(seq_len(caplen[i]) %% 256), raw(-caplen[i] %% 4)))
  c(body, dk_pack(list(8 + length(body) + 4), "u32"))
})
x <- dk_frames_write(list(type = type), hdr, payload, size = "len", inclusive = TRUE)
# The 1e5 vectors of the build would make every collection in the timed
# code walk them.
rm(payload)
invisible(gc())
bodies <- list("0x0A0D0D0A" = "magic:u32 major:u16 minor:u16 section:i64",
               "1" = "link:u16 x2 snaplen:u32",
               "6" = "iface:u32 ts_hi:u32 ts_lo:u32 caplen:u32 origlen:u32")
tagged <- function() {
  fr <- dk_frames(x, hdr, "len", inclusive = TRUE)
  dk_tagged(x, fr, hdr, "type", bodies)
}
block_loop <- function(x) {
  epb <- matrix(0, n, 5)
  idb <- matrix(0, n, 2)
  unknown <- numeric(n)
  ne <- ni <- nu <- 0
  pos <- 0
  k <- 0
  while (pos < length(x)) {
    k <- k + 1
    h <- readBin(x[pos + 1:8], "integer", 2, size = 4, endian = "little")
    if (h[1] == 6) {
      ne <- ne + 1
      epb[ne, ] <- readBin(x[pos + 9:28], "integer", 5, size = 4, endian = "little")
    } else if (h[1] == 1) {
      ni <- ni + 1
      idb[ni, ] <- c(readBin(x[pos + 9:10], "integer", 1, size = 2, signed = FALSE, endian = "little"),
                     readBin(x[pos + 13:16], "integer", 1, size = 4, endian = "little"))
    } else if (h[1] != 0x0A0D0D0A) {
      nu <- nu + 1
      unknown[nu] <- k
    }
    pos <- pos + h[2]
  }
  list(epb = epb[seq_len(ne), ], idb = idb[seq_len(ni), ], unknown = unknown[seq_len(nu)])
}
a <- tagged()
b <- block_loop(x)
stopifnot(identical(a[["6"]]$caplen, b$epb[, 4]), identical(a[["1"]]$snaplen, b$idb[, 2]),
          identical(as.double(a$.unknown$frame), b$unknown))
dk_compare("1e5 pcapng blocks: walk + typed bodies", tagged(), block_loop(x),
           peer_name = "R loop over blocks", iterations = 5, target = 50)

# -- the packets of those blocks: 1e5 payloads out
fr <- dk_frames(x, hdr, "len", inclusive = TRUE)
e <- a[["6"]]
off <- fr$offset[e$frame] + 28
len <- e$caplen
stopifnot(identical(dk_slices(x, off, len), lapply(seq_along(off), function(i) x[off[i] + seq_len(len[i])])))
dk_compare(sprintf("%d payloads out as raw vectors", length(off)), dk_slices(x, off, len),
           lapply(seq_along(off), function(i) x[off[i] + seq_len(len[i])]),
           peer_name = "lapply(x[...]) idiom", iterations = 5, target = 20)
if (requireNamespace("nanoarrow", quietly = TRUE))
  dk_compare(sprintf("%d payloads out as an Arrow binary array", length(off)),
             dk_slices(x, off, len, as = "arrow"),
             lapply(seq_along(off), function(i) x[off[i] + seq_len(len[i])]),
             peer_name = "lapply(x[...]) idiom", iterations = 5, target = 20)

# -- 1e6 varints of 1 to 5 bytes, one after another
m <- 1e6
v <- floor(2^runif(m, 0, 34))
leb <- function(v) {
  nb <- pmax(1, ceiling(log2(v + 1) / 7))
  grp <- outer(v, 7 * (0:4), function(v, s) floor(v / 2^s) %% 128)
  grp[col(grp) < nb] <- grp[col(grp) < nb] + 128
  keep <- col(grp) <= nb
  as.raw(t(grp)[t(keep)])
}
vx <- leb(v)
vr <- dk_varints(vx, 0, n = m)
stopifnot(identical(vr$value, v))
starts <- c(0, cumsum(vr$size)[-m])
u32 <- dk_pack(list(v %% 2^32), "u32")
varint_loop <- function(x) {
  b <- as.integer(x)
  out <- numeric(m)
  pos <- 1L
  for (i in seq_len(m)) {
    val <- 0
    shift <- 1
    repeat {
      byte <- b[pos]
      pos <- pos + 1L
      val <- val + (byte %% 128L) * shift
      if (byte < 128L) break
      shift <- shift * 128
    }
    out[i] <- val
  }
  out
}
stopifnot(identical(varint_loop(vx), v))
dk_compare("1e6 varints, a packed run", dk_varints(vx, 0, n = m), varint_loop(vx),
           peer_name = "R loop", iterations = 1, target = 50)
r_run <- dk_compare("1e6 varints, a packed run", dk_varints(vx, 0, n = m), dk_unpack(u32, "u32"),
                    peer_name = "1e6 fixed u32 (dk_unpack)", iterations = 20, target = 1 / 3)
r_gather <- dk_compare("1e6 varints at offsets (gather)", dk_varints(vx, starts), dk_unpack(u32, "u32"),
                       peer_name = "1e6 fixed u32 (dk_unpack)", iterations = 20, target = 1 / 3)

# -- CRC-32 of 100 MB
big <- as.raw(sample(0:255, 1e8, TRUE))
stopifnot(dk_crc32(big) == .Call("bench_zlib_crc32", big))
dk_compare("CRC-32 of 100 MB", dk_crc32(big), .Call("bench_zlib_crc32", big),
           peer_name = "zlib crc32() direct", iterations = 10, target = 1 / 1.2)
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
