# Framed records and C strings: a pcap capture of 1e5 records walked and
# its headers gathered, against an R loop of one dk_unpack() per record and
# against the same headers stored as one fixed-size array; 1e5 C strings at
# offsets against an R loop of rawToChar().
n <- 1e5
set.seed(1)
incl <- sample(c(0L, 14L, 60L, 61L, 98L, 1514L), n, TRUE, prob = c(1, 2, 8, 4, 8, 1))
hdr <- dk_layout("ts:u32 us:u32 incl:u32 orig:u32")
heads <- dk_pack(list(ts = 1.7e9 + seq_len(n), us = sample(0:999999, n, TRUE),
                      incl = incl, orig = incl), hdr)
# The capture: a 24-byte file header, then each record header and its bytes.
pcap <- local({
  body <- lapply(incl, function(k) as.raw(seq_len(k) %% 256))
  recs <- split(heads, rep(seq_len(n), each = 16))
  c(as.raw(c(0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0)), raw(8), as.raw(c(0xff, 0xff, 0, 0, 1, 0, 0, 0)),
    unlist(Map(c, recs, body), use.names = FALSE))
})

walk_loop <- function(x) {
  ts <- us <- inc <- org <- numeric(n)
  pos <- 24
  i <- 0
  while (pos < length(x)) {
    h <- dk_unpack(x, hdr, n = 1, offset = pos)
    i <- i + 1
    ts[i] <- h$ts; us[i] <- h$us; inc[i] <- h$incl; org[i] <- h$orig
    pos <- pos + 16 + h$incl
  }
  list(ts = ts[seq_len(i)], us = us[seq_len(i)], incl = inc[seq_len(i)], orig = org[seq_len(i)])
}

# The walk reads through the whole capture (its headers are spread over all
# of it), which the header array does not: the same headers decoded at a
# fixed stride across the same bytes show what that costs by itself.
stride <- floor((length(pcap) - 24 - 16) / (n - 1))
strided <- function() dk_unpack(pcap, hdr, n = n, offset = 24, stride = stride)

fr <- dk_frames(pcap, hdr, "incl", offset = 24)
stopifnot(nrow(fr) == n, attr(fr, "end") == length(pcap))
walked <- function() {
  fr <- dk_frames(pcap, hdr, "incl", offset = 24)
  dk_unpack(pcap, hdr, n = nrow(fr), offset = fr$offset)
}
stopifnot(isTRUE(all.equal(lapply(walked(), as.double), walk_loop(pcap))),
          identical(walked(), dk_unpack(heads, hdr)))
dk_compare("walk 1e5 pcap records + gather headers", walked(), walk_loop(pcap),
           peer_name = "R loop of dk_unpack()", iterations = 3, target = 50)
dk_compare("walk 1e5 pcap records + gather headers", walked(), dk_unpack(heads, hdr),
           peer_name = "fixed-size header array", target = 1 / 3)
dk_compare("walk 1e5 pcap records + gather headers", walked(), strided(),
           peer_name = sprintf("headers at stride %d", stride))

# A string table of 1e5 names of 1 to 40 bytes, read at shuffled offsets.
words <- vapply(sample(1:40, n, TRUE), function(k) strrep("n", k), "")
tab <- unlist(lapply(words, function(w) c(charToRaw(w), as.raw(0))), use.names = FALSE)
offs <- sample(c(0, cumsum(nchar(words) + 1))[seq_len(n)])
cstr_loop <- function(x, offs) vapply(offs, function(o) {
  w <- x[o + 1:64]
  rawToChar(w[seq_len(match(as.raw(0), w) - 1)])
}, "")
stopifnot(identical(dk_cstrings(tab, offs), cstr_loop(tab, offs)))
dk_compare("1e5 C strings at offsets", dk_cstrings(tab, offs), cstr_loop(tab, offs),
           peer_name = "R loop of rawToChar()", iterations = 5, target = 20)
