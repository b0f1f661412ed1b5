# Byte ranges, nested frames, tagged bodies and framed writes, against
# files written by Python's struct, zlib and wave, and by GNU tar.

pcap_py <- r"(
import struct, sys, random
random.seed(7)
out, pay = sys.argv[1], sys.argv[2]
lens = [0, 1, 60, 1514, 3] + [random.randrange(0, 200) for _ in range(40)]
data = [bytes(random.randrange(256) for _ in range(n)) for n in lens]
with open(out, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i, d in enumerate(data):
        f.write(struct.pack('<IIII', 1700000000 + i, i * 1000, len(d), len(d) + i))
        f.write(d)
with open(pay, 'wb') as f:
    f.write(struct.pack('<%dI' % len(lens), *lens))
    for d in data: f.write(d)
)"

test_that("pcap: payloads come out by range and the records write back byte for byte", {
  py <- skip_without_python()
  cap <- tempfile(fileext = ".pcap")
  pay <- tempfile()
  py_run(py, pcap_py, cap, pay)
  x <- read_raw(cap)
  p <- read_raw(pay)
  lens <- readBin(p, "integer", 45, size = 4)
  hdr <- dk_layout("ts:u32 us:u32 incl:u32 orig:u32")
  fr <- dk_frames(x, hdr, "incl", offset = 24)
  rec <- dk_unpack(x, hdr, n = nrow(fr), offset = fr$offset)
  body <- dk_slices(x, fr$offset + 16, rec$incl)
  expect_identical(lengths(body), lens)
  expect_identical(unlist(body), p[-(1:180)])
  # as an Arrow binary array: the same bytes
  skip_if_not_installed("nanoarrow")
  arr <- dk_slices(x, fr$offset + 16, rec$incl, as = "arrow")
  expect_identical(nanoarrow::infer_nanoarrow_schema(arr)$format, "z")
  expect_identical(lapply(as.vector(arr), as.raw), body)
  # written back with the size field filled from the payloads
  rec$incl <- NULL
  out <- dk_frames_write(rec, hdr, body, size = "incl")
  expect_identical(c(x[1:24], out), x)
})

test_that("slices: recycled ranges, empty ranges at the end, classed refusals naming the range", {
  x <- as.raw(0:9)
  expect_identical(dk_slices(x, c(0, 4, 10), 0L), list(raw(0), raw(0), raw(0)))
  expect_identical(dk_slices(x, 2L, c(1, 3)), list(x[3], x[3:5]))
  expect_identical(dk_slices(x, numeric(), numeric()), list())
  bad <- list(
    list(o = c(0, 8), l = c(2, 3), class = "dokav_error_eof", index = 1),
    list(o = 11, l = 0, class = "dokav_error_eof", index = 0),
    list(o = c(1, NA), l = 1, class = "dokav_error_invalid", index = 1),
    list(o = 1, l = -1, class = "dokav_error_invalid", index = 0),
    list(o = 0.5, l = 1, class = "dokav_error_invalid", index = 0),
    list(o = 2^60, l = 1, class = "dokav_error_invalid", index = 0))
  for (b in bad) {
    e <- expect_error(dk_slices(x, b$o, b$l), class = b$class)
    expect_identical(e$index, b$index + 1)
    expect_match(conditionMessage(e), sprintf("range %d", b$index + 1))
  }
  expect_error(dk_slices(x, 1:3, 1:2), "has 3 values", class = "dokav_error_invalid")
  expect_error(dk_slices(x, "1", 1), class = "dokav_error_invalid")
  expect_error(dk_slices(1:3, 0, 1), class = "dokav_error_invalid")
})

iso_py <- r"(
import struct, sys
rows = []
def box(typ, *kids, payload=b''):
    return (typ, kids, payload)
def emit(node, pos, depth, parent, out):
    typ, kids, payload = node
    body = bytearray()
    start = pos
    inner = []
    p = pos + 8
    for k in kids:
        b = emit(k, p, depth + 1, start, out)
        body += b
        p += len(b)
    body += payload
    b = struct.pack('>I4s', 8 + len(body), typ.encode()) + bytes(body)
    out.append((depth, typ, start, len(b), parent))
    return b
tree = [box('ftyp', payload=b'isom\x00\x00\x02\x00'),
        box('moov', box('mvhd', payload=bytes(100)),
                    box('trak', box('tkhd', payload=bytes(84)),
                                box('mdia', box('mdhd', payload=bytes(24)), box('hdlr', payload=b'vide' * 5))),
                    box('trak', box('tkhd', payload=bytes(84)), box('edts'))),
        box('mdat', payload=bytes(range(50)))]
out = []
data = bytearray()
for t in tree:
    data += emit(t, len(data), 0, -1, out)
open(sys.argv[1], 'wb').write(data)
with open(sys.argv[2], 'w') as f:
    for r in sorted(out, key=lambda r: (r[0], r[2])):
        f.write('%d %s %d %d %d\n' % r)
)"

test_that("ISO media boxes four levels deep: one walk per level gives every box and its parent", {
  py <- skip_without_python()
  path <- tempfile(fileext = ".mp4")
  want <- tempfile()
  py_run(py, iso_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("depth", "type", "offset", "size", "parent"),
                    stringsAsFactors = FALSE)
  hdr <- dk_layout(">size:u32 type:s4")
  level <- dk_frames(x, hdr, "size", inclusive = TRUE)
  level$parent <- -1
  got <- list()
  depth <- 0
  while (nrow(level)) {
    level$type <- dk_unpack(x, hdr, n = nrow(level), offset = level$offset)$type
    level$depth <- depth
    got[[length(got) + 1]] <- level
    open <- level[level$type %in% c("moov", "trak", "mdia", "edts"), ]
    level <- dk_frames_within(x, hdr, "size", start = open$offset + 8,
                              end = open$offset + open$size, inclusive = TRUE)
    level$parent <- open$offset[level$parent]
    depth <- depth + 1
  }
  got <- do.call(rbind, got)
  got <- got[order(got$depth, got$offset), names(exp)]
  rownames(got) <- NULL
  expect_equal(got, exp)
  expect_identical(max(got$depth), 3)
})

test_that("nested walks: damaged children and bad parent ranges name the parent", {
  box <- function(type, body = raw(0), size = length(body) + 8)
    c(dk_pack(list(size), "u32.be"), charToRaw(type), body)
  hdr <- ">size:u32 type:s4"
  ok <- box("aaaa", raw(4))
  x <- c(ok, ok, box("bbbb", raw(2)), box("cccc", raw(2)))
  # parents: [0, 24) holds two boxes; [24, 34) holds one box that claims 12
  # of 10 bytes; [34, 44) holds a header of size 3
  inner <- c(box("par1", c(ok, ok)), box("par2", box("kid1", raw(2), size = 12)),
             box("par3", box("kid2", raw(2), size = 3)))
  fr <- dk_frames(inner, hdr, "size", inclusive = TRUE)
  k <- dk_frames_within(inner, hdr, "size", fr$offset[1] + 8, fr$offset[1] + fr$size[1],
                        inclusive = TRUE)
  expect_identical(k$parent, c(1L, 1L))
  expect_identical(k$offset, c(8, 20))
  cases <- list(list(p = 2, class = "dokav_error_eof", msg = "parent 1, frame 1 at offset 40 runs past"),
                list(p = 3, class = "dokav_error_range", msg = "parent 1, frame 1 at offset 58 is 3 bytes long"))
  for (cs in cases) {
    e <- expect_error(dk_frames_within(inner, hdr, "size", fr$offset[cs$p] + 8,
                                       fr$offset[cs$p] + fr$size[cs$p], inclusive = TRUE),
                      class = cs$class)
    # the parent leads the message itself, not a rewording of it
    expect_true(startsWith(e$message, cs$msg))
    expect_identical(e$parent, 1)
  }
  # the failing parent is named among many
  e <- expect_error(dk_frames_within(inner, hdr, "size", fr$offset + 8, fr$offset + fr$size,
                                     inclusive = TRUE), class = "dokav_error_eof")
  expect_identical(e$parent, 2)
  # a child chain that stops short of its parent's end is damaged too
  expect_error(dk_frames_within(x, hdr, "size", 0, 13, inclusive = TRUE), class = "dokav_error_eof")
  expect_error(dk_frames_within(x, hdr, "size", 0, 100, inclusive = TRUE),
               "parent 1 ends at byte 100", class = "dokav_error_eof")
  expect_error(dk_frames_within(x, hdr, "size", 10, 5, inclusive = TRUE),
               "start <= end", class = "dokav_error_invalid")
  expect_error(dk_frames_within(x, hdr, "type", 0, 12), "must be one integer", class = "dokav_error_invalid")
  expect_identical(nrow(dk_frames_within(x, hdr, "size", numeric(), numeric(), inclusive = TRUE)), 0L)
})

pcapng_py <- r"(
import struct, sys, random
random.seed(3)
out, want, pay = sys.argv[1:4]
def block(btype, body):
    body += bytes(-len(body) % 4)
    n = 12 + len(body)
    return struct.pack('<II', btype, n) + body + struct.pack('<I', n)
data = bytearray()
data += block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))
data += block(1, struct.pack('<HHI', 1, 0, 65535))
data += block(1, struct.pack('<HHI', 105, 0, 2048))
rows, pkts = [], []
for i in range(60):
    if i % 17 == 5:
        data += block(4, b'\x01\x00\x08\x00' + bytes(8))   # name resolution: no layout given
    caplen = random.randrange(0, 90)
    pkt = bytes(random.randrange(256) for _ in range(caplen))
    iface, hi, lo = i % 2, i // 7, (i * 2654435761) % 2**32
    data += block(6, struct.pack('<IIIII', iface, hi, lo, caplen, caplen + 10) + pkt)
    rows.append((iface, hi, lo, caplen, caplen + 10))
    pkts.append(pkt)
open(out, 'wb').write(data)
with open(want, 'w') as f:
    for r in rows: f.write('%d %d %d %d %d\n' % r)
open(pay, 'wb').write(b''.join(pkts))
)"

test_that("pcapng: each block type decodes with its own layout; other types are kept aside", {
  py <- skip_without_python()
  path <- tempfile(fileext = ".pcapng")
  want <- tempfile()
  pay <- tempfile()
  py_run(py, pcapng_py, path, want, pay)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("iface", "ts_hi", "ts_lo", "caplen", "origlen"))
  hdr <- "type:u32 len:u32"
  fr <- dk_frames(x, hdr, "len", inclusive = TRUE)
  bodies <- list("0x0A0D0D0A" = "magic:u32 major:u16 minor:u16 section:i64",
                 "1" = "link:u16 x2 snaplen:u32",
                 "6" = "iface:u32 ts_hi:u32 ts_lo:u32 caplen:u32 origlen:u32")
  b <- dk_tagged(x, fr, hdr, "type", bodies)
  expect_identical(names(b), c(names(bodies), ".unknown"))
  expect_identical(b[[1]]$frame, 1L)
  expect_identical(b[[1]]$magic, 0x1A2B3C4D)
  expect_identical(b[[1]]$section, -1)
  expect_identical(b[["1"]]$link, c(1L, 105L))
  expect_identical(b[["1"]]$snaplen, c(65535, 2048))
  epb <- b[["6"]]
  expect_identical(nrow(epb), 60L)
  expect_equal(as.data.frame(epb[names(exp)]), exp)
  # the blocks without a layout, with their frame numbers
  u <- b$.unknown
  expect_identical(u$type, c(4, 4, 4, 4))
  expect_identical(dk_unpack(x, hdr, n = 4, offset = fr$offset[u$frame])$type, u$type)
  expect_identical(sort(c(b[[1]]$frame, b[["1"]]$frame, epb$frame, u$frame)), seq_len(nrow(fr)))
  # packet bytes after the 28 bytes of header and fixed fields
  pk <- dk_slices(x, fr$offset[epb$frame] + 28, epb$caplen)
  expect_identical(unlist(pk), read_raw(pay))
})

png_py <- r"(
import struct, sys, zlib
out, want = sys.argv[1:3]
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
w, h = 7, 3
raw = b''.join(b'\x00' + bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h))
z = zlib.compress(raw)
chunks = [(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)),
          (b'tEXt', b'Comment\x00made by zlib'),
          (b'IDAT', z[:10]), (b'IDAT', z[10:]), (b'IEND', b'')]
png = b'\x89PNG\r\n\x1a\n' + b''.join(chunk(t, d) for t, d in chunks)
open(out, 'wb').write(png)
with open(want, 'w') as f:
    for t, d in chunks: f.write('%s %d\n' % (t.decode(), zlib.crc32(t + d)))
)"

test_that("PNG: chunks by type name, and every chunk's CRC equals zlib.crc32 in one call", {
  py <- skip_without_python(c("zlib"))
  path <- tempfile(fileext = ".png")
  want <- tempfile()
  py_run(py, png_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("type", "crc"), stringsAsFactors = FALSE)
  hdr <- ">len:u32 type:s4"
  fr <- dk_frames(x, hdr, "len", add = 4, offset = 8)
  h <- dk_unpack(x, hdr, n = nrow(fr), offset = fr$offset)
  expect_identical(h$type, exp$type)
  crc <- dk_crc32(x, fr$offset + 4, h$len + 4)
  expect_identical(crc, as.double(exp$crc))
  expect_identical(crc, dk_unpack(x, ">crc:u32", offset = fr$offset + 8 + h$len)$crc)
  b <- dk_tagged(x, fr, hdr, "type",
                 list(IHDR = ">width:u32 height:u32 depth:u8 color:u8 comp:u8 filter:u8 interlace:u8",
                      tEXt = "key:s7"))
  expect_identical(c(b$IHDR$width, b$IHDR$height), c(7, 3))
  expect_identical(b$tEXt$key, "Comment")
  expect_identical(b$.unknown$type, c("IDAT", "IDAT", "IEND"))
  expect_identical(b$.unknown$frame, 3:5)
  # a body layout longer than its chunk is refused, naming the frame
  e <- expect_error(dk_tagged(x, fr, hdr, "type", list(IEND = "x:u64")), class = "dokav_error_range")
  expect_identical(e$frame, 5L)
  expect_identical(e$index, 5)
  expect_error(dk_tagged(x, fr, hdr, "len", list(a = "u8")), "must be numbers", class = "dokav_error_invalid")
  expect_error(dk_tagged(x, fr, hdr, "nope", list(a = "u8")), class = "dokav_error_invalid")
  expect_error(dk_tagged(x, fr, hdr, "type", list("u8")), class = "dokav_error_invalid")
})

wav_py <- r"(
import wave, sys, math
w = wave.open(sys.argv[1], 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(22050)
w.writeframes(b''.join((int(3000 * math.sin(i / 5)) & 0xffff).to_bytes(2, 'little') * 2 for i in range(301)))
w.close()
)"

test_that("WAV written by Python's wave: read as nested chunks and written back byte for byte", {
  py <- skip_without_python("wave")
  path <- tempfile(fileext = ".wav")
  py_run(py, wav_py, path)
  x <- read_raw(path)
  hdr <- dk_layout("id:s4 len:u32")
  top <- dk_frames(x, hdr, "len", multiple = 2)
  expect_identical(nrow(top), 1L)
  kids <- dk_frames_within(x, hdr, "len", start = 12, end = top$size, multiple = 2)
  h <- dk_unpack(x, hdr, n = nrow(kids), offset = kids$offset)
  expect_identical(h$id, c("fmt ", "data"))
  body <- dk_slices(x, kids$offset + 8, h$len)
  inner <- dk_frames_write(h["id"], hdr, body, size = "len", multiple = 2)
  out <- dk_frames_write(list(id = "RIFF"), hdr, list(c(charToRaw("WAVE"), inner)), size = "len")
  expect_identical(out, x)
})

test_that("tar members from GNU tar are written back byte for byte, fields decoded and packed again", {
  tar <- Sys.which("tar")
  if (!nzchar(tar)) skip("no tar")
  dir <- tempfile()
  dir.create(dir)
  sizes <- c(a.txt = 5, empty = 0, block = 512, big = 1300)
  for (nm in names(sizes)) writeBin(as.raw(seq_len(sizes[[nm]]) %% 251), file.path(dir, nm))
  path <- tempfile(fileext = ".tar")
  st <- system2(tar, c("--format=ustar", "-C", shQuote(dir), "-cf", shQuote(path), names(sizes)))
  expect_identical(st, 0L)
  x <- read_raw(path)
  hdr <- dk_layout(paste("name:s100 mode:s8 uid:s8 gid:s8 size:s12 mtime:s12 chksum:b8",
                         "type:s1 link:s100 rest:b255"))
  octal <- function(h) if (h$name == "") NULL else strtoi(h$size, 8L)
  fr <- dk_frames(x, hdr, octal, multiple = 512)
  h <- dk_unpack(x, hdr, n = nrow(fr), offset = fr$offset, encoding = "bytes", as = "data.frame")
  expect_identical(h$name, names(sizes))
  body <- dk_slices(x, fr$offset + 512, fr$size - 512)
  expect_identical(lengths(body), as.integer(sizes))
  out <- dk_frames_write(h, hdr, body, multiple = 512, encoding = "bytes")
  end <- attr(fr, "end")
  expect_identical(out, x[seq_len(end)])
  expect_true(all(x[-seq_len(end)] == 0))
})

test_that("framed writes: size rules and padding match what dk_frames() reads", {
  body <- list(as.raw(1:3), as.raw(9:10), as.raw(1:8))
  rules <- list(list(add = 0, inclusive = FALSE, multiple = 1),
                list(add = 2, inclusive = FALSE, multiple = 2),
                list(add = -4, inclusive = FALSE, multiple = 3),
                list(add = 0, inclusive = TRUE, multiple = 4),
                list(add = -2, inclusive = TRUE, multiple = 8))
  hdr <- "tag:u8 n:u16.be"
  for (r in rules) {
    x <- dk_frames_write(list(tag = 1:3), hdr, body, size = "n", add = r$add,
                         inclusive = r$inclusive, multiple = r$multiple, pad = 0xEE)
    fr <- dk_frames(x, hdr, "n", add = r$add, inclusive = r$inclusive, multiple = r$multiple)
    expect_identical(fr$size, 3 + lengths(body))
    expect_identical(dk_slices(x, fr$offset + 3, lengths(body)), body)
    padding <- x[-unlist(Map(function(o, s) o + seq_len(s), fr$offset, fr$size))]
    expect_true(all(padding == as.raw(0xEE)))
    expect_identical(length(x) %% r$multiple, 0)
  }
  expect_error(dk_frames_write(list(n = 0), "n:u8", list(raw(300)), size = "n"),
               "does not fit", class = "dokav_error_range")
  e <- expect_error(dk_frames_write(list(n = 0), "n:u8", list(raw(1)), size = "n", add = 4),
                    "negative size", class = "dokav_error_range")
  expect_identical(e$index, 1)
  expect_error(dk_frames_write(list(n = 1), "n:u8", list(1:3)), class = "dokav_error_invalid")
  expect_error(dk_frames_write(list(n = 1:2), "n:u8", list(raw(1))), class = "dokav_error_invalid")
  expect_identical(dk_frames_write(list(n = integer()), "n:u8", list(), size = "n"), raw(0))
})

test_that("an unnamed field is a size or type field by the name dk_unpack() gives its column", {
  # the same bytes under a header with the field named and without: the
  # unnamed field's column name from dk_unpack() picks the same field
  u16 <- function(v) writeBin(as.integer(v), raw(), size = 2)
  hd <- function(tag, len) c(as.raw(c(tag, 0)), u16(len))
  x <- c(hd(1, 2), as.raw(1:2), hd(2, 1), as.raw(3), hd(3, 0))
  named <- "tag:u8 x1 len:u16"
  unnamed <- "u8 x1 u16"
  col <- names(dk_unpack(x, unnamed, n = 1))
  expect_identical(col, c("V1", "V3"))
  fr <- dk_frames(x, named, "len")
  expect_identical(dk_frames(x, unnamed, col[2]), fr)
  expect_identical(dk_frames_within(x, unnamed, col[2], 0, length(x)),
                   dk_frames_within(x, named, "len", 0, length(x)))
  bodies <- list("1" = "v:u8", "2" = "w:u8")
  expect_identical(dk_tagged(x, fr, unnamed, col[1], bodies),
                   dk_tagged(x, fr, named, "tag", bodies))
  pay <- dk_slices(x, fr$offset + 4, fr$size - 4)
  expect_identical(dk_frames_write(list(V1 = c(1, 2, 3)), unnamed, pay, size = col[2]), x)
  # a name that is not a field's: V<k> of a named field, of padding, past the end
  for (nm in c("V1", "V3", "V0", "v2", "V02"))
    expect_error(dk_frames(x, "tag:u8 u16", nm), class = "dokav_error_invalid", label = nm)
  expect_error(dk_frames(x, unnamed, "V2"), "must be one integer", class = "dokav_error_invalid")
  expect_error(dk_tagged(x, fr, "u8 len:u16", "V2", bodies), class = "dokav_error_invalid")
})

test_that("numeric types match bodies exactly as 64-bit integers", {
  skip_if_not_installed("bit64")
  # i64 type, u8 length, one body byte; the types' bytes written out by hand
  # (little-endian two's complement)
  rec <- function(type, body) c(as.raw(type), as.raw(1), as.raw(body))
  x <- c(rec(c(0, 0, 0, 0, 0, 0, 0x20, 0), 10),             # 2^53
         rec(c(1, 0, 0, 0, 0, 0, 0x20, 0), 11),             # 2^53 + 1
         rec(c(0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xdf, 0xff), 12),  # -(2^53 + 1)
         rec(c(7, 0, 0, 0, 0, 0, 0, 0), 13))
  hdr <- "type:i64 len:u8"
  fr <- dk_frames(x, hdr, "len")
  b <- dk_tagged(x, fr, hdr, "type", int64 = "integer64",
                 list("9007199254740992" = "a:u8", "0x20000000000001" = "b:u8",
                      "-9007199254740993" = "c:u8", "18446744073709551615" = "d:u8"))
  expect_identical(unname(lapply(b[1:4], `[[`, "frame")), list(1L, 2L, 3L, integer()))
  expect_identical(c(b[[1]]$a, b[[2]]$b, b[[3]]$c), c(10L, 11L, 12L))
  expect_identical(b$.unknown$frame, 4L)
  expect_identical(b$.unknown$type, bit64::as.integer64(7))
  # a name that is no 64-bit whole number
  for (bad in c("1.5", "1e3", "0x", "-", "18446744073709551616", "-9223372036854775809", "0x1g"))
    expect_error(dk_tagged(x, fr, hdr, "type", setNames(list("a:u8"), bad), int64 = "integer64"),
                 sprintf("not \"%s\"", bad), fixed = TRUE, class = "dokav_error_invalid")
})

test_that("a type named twice in `bodies` is refused, naming both names", {
  x <- as.raw(c(1, 1, 5, 2, 1, 6))
  hdr <- "type:u8 len:u8"
  fr <- dk_frames(x, hdr, "len")
  cases <- list(list(names = c("1", "1"), says = "\"1\" twice"),
                list(names = c("1", "2", "0x01"), says = "as \"1\" and \"0x01\""),
                list(names = c("0x02", "1", " +2 "), says = "as \"0x02\" and \" +2 \""))
  for (cs in cases) {
    bodies <- setNames(rep(list("v:u8"), length(cs$names)), cs$names)
    expect_error(dk_tagged(x, fr, hdr, "type", bodies), cs$says, fixed = TRUE,
                 class = "dokav_error_invalid")
  }
  s <- c(charToRaw("ab"), as.raw(1), as.raw(9))
  expect_error(dk_tagged(s, dk_frames(s, "t:s2 len:u8", "len"), "t:s2 len:u8", "t",
                         list(ab = "v:u8", ab = "w:u8")),
               "\"ab\" twice", fixed = TRUE, class = "dokav_error_invalid")
})

test_that("frames of missing or impossible place are refused, not decoded", {
  x <- as.raw(c(1, 1, 5, 1, 1, 6))
  hdr <- "type:u8 len:u8"
  bodies <- list("1" = "v:u8")
  cases <- list(list(offset = c(0, 3), size = c(3, NA), class = "dokav_error_invalid", frame = 2),
                list(offset = c(NA, 3), size = c(3, 3), class = "dokav_error_invalid", frame = 1),
                list(offset = c(0, 3), size = c(3, -3), class = "dokav_error_invalid", frame = 2),
                list(offset = c(0, 2.5), size = c(3, 3), class = "dokav_error_invalid", frame = 2),
                list(offset = c(0, 5), size = c(3, 1), class = "dokav_error_eof", frame = 2))
  for (cs in cases) {
    e <- expect_error(dk_tagged(x, cs[c("offset", "size")], hdr, "type", bodies), class = cs$class)
    expect_identical(e$frame, as.integer(cs$frame))
    expect_match(conditionMessage(e), sprintf("frame %d ", cs$frame))
  }
})

test_that("bodies follow the header's byte order unless their layout says otherwise", {
  body <- c(writeBin(258L, raw(), size = 4, endian = "big"), writeBin(3L, raw(), size = 2, endian = "big"))
  be <- readBin(body[1:4], "integer", size = 4, endian = "big")
  le <- readBin(body[1:4], "integer", size = 4, endian = "little")
  w_be <- readBin(body[5:6], "integer", size = 2, endian = "big")
  w_le <- readBin(body[5:6], "integer", size = 2, endian = "little")
  frame <- c(writeBin(14L, raw(), size = 4, endian = "big"), charToRaw("abcd"), body)
  cases <- list(
    list(hdr = ">size:u32 type:s4", body = "v:u32 w:u16", v = be, w = w_be),
    list(hdr = dk_layout("size:u32 type:s4", big = TRUE), body = dk_layout("v:u32 w:u16"), v = be, w = w_be),
    list(hdr = ">size:u32 type:s4", body = "<v:u32 w:u16", v = le, w = w_le),
    list(hdr = ">size:u32 type:s4", body = "=v:u32 w:u16", v = le, w = w_le),
    list(hdr = ">size:u32 type:s4", body = "v:u32.le w:u16", v = le, w = w_be),
    list(hdr = "size:u32.be type:s4", body = "v:u32 w:u16", v = le, w = w_le),
    list(hdr = "size:u32.be type:s4", body = ">v:u32 w:u16.le", v = be, w = w_le))
  for (cs in cases) {
    fr <- dk_frames(frame, cs$hdr, "size", inclusive = TRUE)
    b <- dk_tagged(frame, fr, cs$hdr, "type", list(abcd = cs$body))$abcd
    label <- paste(format(cs$hdr), format(cs$body))
    expect_identical(c(b$v, b$w), as.double(c(cs$v, cs$w)), label = label)
  }
})

test_that("a type value that is its field's NA pattern reads as NA with na_ok", {
  hdr <- "len:u8 t:i32"
  na_i32 <- writeBin(NA_integer_, raw(), size = 4)
  x <- c(as.raw(1), writeBin(1L, raw(), size = 4), as.raw(7), as.raw(0), na_i32)
  fr <- dk_frames(x, hdr, "len")
  b <- dk_tagged(x, fr, hdr, "t", list("1" = "a:u8", "-2147483648" = "b:u8"), na_ok = TRUE)
  expect_identical(b[["1"]]$a, 7L)
  expect_identical(nrow(b[["-2147483648"]]), 0L)
  expect_identical(b$.unknown$frame, 2L)
  expect_identical(b$.unknown$type, NA_integer_)
  # without na_ok the pattern is refused, and the advice fits
  expect_error(dk_tagged(x, fr, hdr, "t", list("1" = "a:u8")), "na_ok = TRUE", class = "dokav_error")
})

test_that("nested walks: a size function walks each parent once, as dk_frames() takes one", {
  # boxes of a u8 size counting the header, then the type
  box <- function(type, body = raw(0)) c(as.raw(length(body) + 2), charToRaw(type), body)
  x <- c(box("a", as.raw(1:3)), box("b"), box("c", as.raw(9)))
  hdr <- "size:u8 type:s1"
  parents <- list(start = c(0, 5), end = c(5, 10))
  seen <- list()
  by_fn <- dk_frames_within(x, hdr, function(h) { seen[[length(seen) + 1]] <<- h$type; h$size },
                            parents$start, parents$end, inclusive = TRUE)
  expect_identical(by_fn, dk_frames_within(x, hdr, "size", parents$start, parents$end, inclusive = TRUE))
  expect_identical(unlist(seen), c("a", "b", "c"))
  # NULL ends a parent's chain where it is returned
  stop_b <- function(h) if (h$type == "b") NULL else h$size
  expect_identical(dk_frames_within(x, hdr, stop_b, 0, 10, inclusive = TRUE)$offset, 0)
  # damage in a function's walk is reported as in a field's, with the parent
  e <- expect_error(dk_frames_within(x, hdr, function(h) 7, parents$start, parents$end, inclusive = TRUE),
                    class = "dokav_error_eof")
  expect_identical(c(e$parent, e$value), c(1, 7))
  expect_error(dk_frames_within(x, hdr, function(h) NA, 0, 10), class = "dokav_error_na")
  expect_error(dk_frames_within(x, hdr, function(h) "2", 0, 10),
               "the size function must return", fixed = TRUE, class = "dokav_error_invalid")
  expect_error(dk_frames_within(x, hdr, function() 2, 0, 10), "takes no argument", class = "dokav_error_invalid")
})

test_that("nested walks: a child past its parent's end names that end, and sizes print exactly", {
  box <- function(size, type) c(writeBin(as.integer(size), raw(), size = 4, endian = "big"), charToRaw(type))
  # a parent of 20 bytes at 0 whose second child claims 16, inside 40 bytes of data
  x <- c(box(8, "aaaa"), box(16, "bbbb"), raw(4), box(20, "cccc"), raw(12))
  hdr <- ">size:u32 type:s4"
  e <- expect_error(dk_frames_within(x, hdr, "size", 0, 20, inclusive = TRUE), class = "dokav_error_eof")
  msg <- conditionMessage(e)
  expect_match(msg, "frame 2 at offset 8 runs past the parent's end at byte 20: 16 bytes, 12 left", fixed = TRUE)
  expect_no_match(msg, "end of the data")
  e <- expect_error(dk_frames_within(x, hdr, "size", 0, 12, inclusive = TRUE), class = "dokav_error_eof")
  expect_match(conditionMessage(e), "frame 2 at offset 8: 4 bytes left before the parent's end at byte 12",
               fixed = TRUE)
  # 64-bit size values in their exact digits
  cases <- list(list(h = "size:u64", top = 0xff, want = "18446744073709551615"),
                list(h = "size:i64", top = 0x7f, want = "9223372036854775807"))
  for (cs in cases) {
    h <- cs$h
    big <- c(as.raw(c(rep(0xff, 7), cs$top)), raw(4))
    e <- expect_error(dk_frames_within(big, h, "size", 0, 12), class = "dokav_error")
    expect_match(conditionMessage(e), sprintf("(size value %s)", cs$want), fixed = TRUE)
    expect_identical(conditionMessage(e),
                     paste0("parent 1, ",
                            sub("the end of the data", "the parent's end at byte 12",
                                conditionMessage(tryCatch(dk_frames(big, h, "size"), error = identity)))))
  }
})

test_that("the help pages of the framing functions describe their own arguments", {
  db <- tools::Rd_db("dokav")
  # the argument texts of a page, by argument, as plain text
  arg_texts <- function(rd) {
    tags <- vapply(rd, function(e) if (is.null(attr(e, "Rd_tag"))) "" else attr(e, "Rd_tag"), "")
    items <- Filter(function(e) identical(attr(e, "Rd_tag"), "\\item"), rd[[which(tags == "\\arguments")]])
    setNames(lapply(items, function(it) gsub("\\s+", " ", paste(unlist(it[[2]]), collapse = ""))),
             vapply(items, function(it) paste(unlist(it[[1]]), collapse = ""), ""))
  }
  funs <- c("dk_frames", "dk_frames_within", "dk_tagged", "dk_frames_write", "dk_slices", "dk_crc32",
            "dk_varints", "dk_varint_frames", "dk_pstrings", "dk_cstrings")
  for (f in funs) {
    texts <- arg_texts(db[[paste0(f, ".Rd")]])
    formal <- names(formals(getExportedValue("dokav", f)))
    expect_setequal(unlist(strsplit(names(texts), ", ?")), formal)
    for (a in names(texts)) {
      label <- paste0(f, "(", a, ")")
      # an argument named as the one that decides something is this function's
      said <- regmatches(texts[[a]], regexpr("(?<=when )[a-z_]+(?= is a string)", texts[[a]], perl = TRUE))
      expect_true(all(said %in% formal), label = label)
      # a function without a layout has no fields to speak of
      if (!any(c("header", "layout") %in% formal))
        expect_no_match(texts[[a]], "\\bfields?\\b", label = label)
    }
  }
})

test_that("types of every integer width and order find their bodies as match() finds them", {
  set.seed(42)
  widths <- c(u8 = 8, i8 = 8, u16 = 16, i16.be = 16, u32 = 32, i32.be = 32, u64 = 64, i64 = 64)
  for (t in names(widths)) {
    signed <- startsWith(t, "i")
    span <- 2^min(widths[[t]] - signed, 31)
    # the i32 NA pattern aside: it has a test of its own
    low <- if (!signed) 0 else if (widths[[t]] == 32) 1 - span else -span
    pool <- unique(c(low, span - 1, 0, floor(runif(40, low, span))))
    types <- sample(pool, 300, TRUE)
    hdr <- paste0("t:", t, " len:u8")
    x <- dk_frames_write(list(t = types), hdr, lapply(seq_along(types), function(i) as.raw(i %% 256)),
                         size = "len")
    fr <- dk_frames(x, hdr, "len")
    keys <- sample(pool, 20)
    # keys written as decimal or as hex, either way the same number
    hex <- function(v) {
      d <- character()
      repeat {
        d <- c(c(0:9, letters[1:6])[v %% 16 + 1], d)
        v <- v %/% 16
        if (v == 0) break
      }
      paste0("0x", paste(d, collapse = ""))
    }
    nm <- vapply(seq_along(keys), function(j)
      if (j %% 2 && keys[j] >= 0) hex(keys[j]) else format(keys[j], scientific = FALSE), "")
    b <- dk_tagged(x, fr, hdr, "t", setNames(rep(list("v:u8"), length(keys)), nm))
    want <- match(types, keys)
    for (j in seq_along(keys)) expect_identical(b[[j]]$frame, which(want == j), label = paste(t, nm[j]))
    expect_identical(b$.unknown$frame, which(is.na(want)), label = t)
    expect_equal(b$.unknown$type, types[is.na(want)], label = t)
  }
})

test_that("every reader of byte positions refuses the same positions and reads NA as missing", {
  x <- c(as.raw(1), as.raw(0x41), as.raw(0), as.raw(0x42), as.raw(0))
  fr <- list(offset = c(0, 2), size = c(2, 3))
  readers <- list(
    slices = function(o) dk_slices(x, c(0, o), 1),
    crc32 = function(o) dk_crc32(x, c(0, o), 1),
    cstrings = function(o) dk_cstrings(x, c(1, o)),
    pstrings = function(o) dk_pstrings(x, c(0, o)),
    varints = function(o) dk_varints(x, c(0, o)),
    tagged = function(o) dk_tagged(x, list(offset = c(0, o), size = c(2, 2)), "t:u8 v:u8", "t",
                                   list("1" = "b:u8")))
  # 2^53 + 2 is the first even double past 2^53; integer NA differs from NA_real_
  bad <- list(-1, -1L, 0.5, Inf, -Inf, 2^53 + 2)
  for (nm in names(readers)) {
    for (o in bad) {
      e <- expect_error(readers[[nm]](o), class = "dokav_error_invalid", label = paste(nm, o))
      expect_identical(e$index, 2, label = paste(nm, o))
    }
  }
  # NA (NaN too, as is.na() has it) is a missing position where a reader
  # has a missing value to give
  expect_identical(dk_cstrings(x, c(1, NA_integer_, NaN)), c("A", NA, NA))
  expect_identical(dk_pstrings(x, c(0, NA))[2], NA_character_)
  v <- dk_varints(x, c(NA, 0L, NA_integer_))
  expect_identical(v$value, c(NA, 1, NA))
  expect_identical(v$size, c(NA, 1L, NA))
  # and no position where a range must be known
  for (nm in c("slices", "crc32", "tagged"))
    for (o in list(NA_integer_, NaN))
      expect_error(readers[[nm]](o), class = "dokav_error_invalid", label = nm)
})
