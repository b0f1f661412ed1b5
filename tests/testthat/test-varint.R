# Varints, varint-prefixed records and length-prefixed strings,
# against encoders written with Python's struct and zlib.

varint_py <- r"(
import struct, sys
out, want = sys.argv[1:3]
def uleb(v):
    b = bytearray()
    while True:
        c = v & 0x7f; v >>= 7
        if v: b.append(c | 0x80)
        else:
            b.append(c); return bytes(b)
def sleb(v):
    b = bytearray()
    while True:
        c = v & 0x7f; v >>= 7
        if (v == 0 and not c & 0x40) or (v == -1 and c & 0x40):
            b.append(c); return bytes(b)
        b.append(c | 0x80)
zig = lambda v: (v << 1) ^ (v >> 63)
twos = lambda v: v & (2**64 - 1)
cases = [0, 1, -1, 63, 64, -64, -65, 127, 128, 300, -300, 2**31 - 1, -2**31, 2**32,
         2**53, -2**53, 2**53 - 1, 2**62, -2**62, 2**63 - 1, -2**63 + 1]
data = bytearray()
with open(want, 'w') as f:
    for kind, enc in (('uleb128', lambda v: uleb(v)), ('sleb128', sleb),
                      ('zigzag', lambda v: uleb(zig(v))), ('twos', lambda v: uleb(twos(v)))):
        for v in cases:
            if kind == 'uleb128' and v < 0: continue
            b = enc(v)
            f.write('%s %d %d %d\n' % (kind, len(data), len(b), v))
            data += b
open(out, 'wb').write(data)
)"

test_that("LEB128, zigzag and two's-complement varints match an independent encoder, both int64 modes", {
  py <- skip_without_python()
  path <- tempfile()
  want <- tempfile()
  py_run(py, varint_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("type", "offset", "size", "value"),
                    colClasses = c("character", "numeric", "integer", "character"))
  for (ty in unique(exp$type)) {
    e <- exp[exp$type == ty, ]
    small <- abs(as.numeric(e$value)) <= 2^53
    got <- dk_varints(x, e$offset[small], ty)
    expect_identical(got$size, e$size[small], label = ty)
    expect_identical(got$value, as.numeric(e$value[small]), label = ty)
    # beyond 2^53 a double would round: an error naming the offset
    big <- which(!small)[1]
    err <- expect_error(dk_varints(x, e$offset[c(1, big)], ty), "beyond 2^53", fixed = TRUE,
                        class = "dokav_error_range")
    expect_identical(c(err$index, err$offset), c(2, e$offset[big]))
    # read as one packed run, the first value too large for a double is
    # named by its own position
    run <- dk_varints(x, e$offset[1], ty, n = big - 1)
    expect_identical(run$value, as.numeric(e$value[seq_len(big - 1)]))
    err <- expect_error(dk_varints(x, e$offset[1], ty, n = nrow(e)), class = "dokav_error_range")
    expect_identical(c(err$index, err$offset), c(big, e$offset[big]))
    if (requireNamespace("bit64", quietly = TRUE)) {
      g64 <- dk_varints(x, e$offset, ty, int64 = "integer64")
      expect_s3_class(g64$value, "integer64")
      expect_identical(as.character(g64$value), e$value, label = ty)
      expect_identical(g64$size, e$size)
      expect_identical(dk_varints(x, e$offset[1], ty, int64 = "integer64", n = nrow(e)), g64)
    }
  }
})

test_that("varints past the end, longer than ten bytes or wider than 64 bits are classed errors naming the offset", {
  cont <- function(k) as.raw(rep(0x80, k))
  cases <- list(
    list(x = c(as.raw(1), cont(3)), type = "uleb128", class = "dokav_error_eof", msg = "runs past the end"),
    list(x = c(as.raw(1), cont(10), as.raw(0)), type = "uleb128", class = "dokav_error_range", msg = "longer than 10 bytes"),
    list(x = c(as.raw(1), as.raw(rep(0xff, 9)), as.raw(0x02)), type = "uleb128", class = "dokav_error_range", msg = "more than 64 bits"),
    list(x = c(as.raw(1), cont(9), as.raw(0x01)), type = "sleb128", class = "dokav_error_range", msg = "more than 64 bits"),
    list(x = c(as.raw(1), as.raw(rep(0xff, 9)), as.raw(0x01)), type = "uleb128", class = "dokav_error_range", msg = "beyond 2^53"))
  for (cs in cases) {
    e <- expect_error(dk_varints(cs$x, c(0, 1), cs$type), cs$msg, fixed = TRUE, class = cs$class)
    expect_identical(e$index, 2)
    expect_identical(e$offset, 1)
    expect_match(conditionMessage(e), "offset 1 (element 2)", fixed = TRUE)
  }
  # u64 2^64 - 1 fits no integer64; as two's complement it is -1
  ones <- c(as.raw(rep(0xff, 9)), as.raw(0x01))
  expect_identical(dk_varints(ones, 0, "twos")$value, -1)
  # signed LEB128 wants the tenth byte's upper bits to copy the sign
  expect_error(dk_varints(ones, 0, "sleb128"), "more than 64 bits", class = "dokav_error_range")
  expect_identical(dk_varints(c(as.raw(rep(0xff, 9)), as.raw(0x7f)), 0, "sleb128")$value, -1)
  skip_if_not_installed("bit64")
  expect_error(dk_varints(ones, 0, int64 = "integer64"), "integer64 cannot hold", class = "dokav_error_range")
  # -2^63 is bit64's NA
  minus <- c(as.raw(rep(0x80, 9)), as.raw(0x7f))
  expect_error(dk_varints(minus, 0, "sleb128", int64 = "integer64"), "bit64's NA", class = "dokav_error_range")
})

test_that("varints: NA offsets give NA, bad offsets and arguments are refused", {
  x <- as.raw(c(0xac, 0x02, 0x05))
  v <- dk_varints(x, c(2, NA, 0))
  expect_identical(v$value, c(5, NA, 300))
  expect_identical(v$size, c(1L, NA, 2L))
  expect_error(dk_varints(x, 3), class = "dokav_error_eof")
  expect_error(dk_varints(x, -1), "not a whole number", class = "dokav_error_invalid")
  expect_error(dk_varints(x, 0.5), class = "dokav_error_invalid")
  expect_error(dk_varints(x, "0"), class = "dokav_error_invalid")
  expect_error(dk_varints(x, 0, "leb"), class = "dokav_error_invalid")
  expect_identical(nrow(dk_varints(x, numeric())), 0L)
  expect_identical(dk_varints(x, 0, n = 2)$value, c(300, 5))
  expect_identical(nrow(dk_varints(x, 3, n = 0)), 0L)
  expect_error(dk_varints(x, 0, n = 3), "offset 3 (element 3) runs past", fixed = TRUE, class = "dokav_error_eof")
  # a run longer than the data is refused at its end, not allocated
  e <- expect_error(dk_varints(x, 0, n = 2^52), class = "dokav_error_eof")
  expect_identical(c(e$index, e$offset), c(3, 3))
  expect_error(dk_varints(x, 5, n = 1), class = "dokav_error_eof")
  expect_error(dk_varints(x, c(0, 1), n = 2), class = "dokav_error_invalid")
  expect_error(dk_varints(x, NA_real_, n = 2), class = "dokav_error_invalid")
  # the start of a run is named as given
  for (o in list(-1, 0.5, 2^60)) {
    e <- expect_error(dk_varints(x, o, n = 2), class = "dokav_error_invalid")
    expect_match(conditionMessage(e), sprintf("offset 1 (%s) is not a whole number", format(o, scientific = FALSE)),
                 fixed = TRUE)
    expect_identical(e$offset, o)
  }
})

protobuf_py <- r"(
import struct, sys, random
random.seed(11)
out, want = sys.argv[1:3]
def uleb(v):
    b = bytearray()
    while True:
        c = v & 0x7f; v >>= 7
        if v: b.append(c | 0x80)
        else:
            b.append(c); return bytes(b)
zig = lambda v: (v << 1) ^ (v >> 63)
# message M { uint64 id = 1; sint64 delta = 2; string name = 3; }, written
# as a stream of length-delimited messages
data = bytearray()
with open(want, 'w') as f:
    for i in range(200):
        mid = random.choice([0, 1, 150, 2**20, 2**40 + i])
        delta = random.randrange(-2**40, 2**40)
        name = ''.join(random.choice('abcxyz') for _ in range(random.randrange(0, 140)))
        nb = name.encode()
        msg = uleb(1 << 3 | 0) + uleb(mid) + uleb(2 << 3 | 0) + uleb(zig(delta)) + uleb(3 << 3 | 2) + uleb(len(nb)) + nb
        data += uleb(len(msg)) + msg
        f.write('%d %d %s\n' % (mid, delta, name or '-'))
open(out, 'wb').write(data)
)"

test_that("protobuf: a delimited message stream walks, and each field decodes vectorized over messages", {
  py <- skip_without_python()
  path <- tempfile()
  want <- tempfile()
  py_run(py, protobuf_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("id", "delta", "name"), colClasses = c("numeric", "numeric", "character"))
  exp$name[exp$name == "-"] <- ""
  msg <- dk_varint_frames(x)
  expect_identical(nrow(msg), 200L)
  expect_identical(attr(msg, "end"), as.double(length(x)))
  # each field: a one-byte key, then its value
  pos <- msg$body
  k <- dk_varints(x, pos)
  expect_true(all(k$value == 8))
  id <- dk_varints(x, pos + 1)
  expect_identical(id$value, exp$id)
  pos <- pos + 1 + id$size
  expect_true(all(dk_varints(x, pos)$value == 16))
  delta <- dk_varints(x, pos + 1, "zigzag")
  expect_identical(delta$value, exp$delta)
  pos <- pos + 1 + delta$size
  expect_true(all(dk_varints(x, pos)$value == 26))
  len <- dk_varints(x, pos + 1)
  name <- vapply(dk_slices(x, pos + 1 + len$size, len$value), rawToChar, "")
  expect_identical(name, exp$name)
  expect_identical(pos + 1 + len$size + len$value, msg$offset + msg$size)
  # the same strings through dk_varint_frames() of one message's fields
  f3 <- dk_varint_frames(x, offset = pos[1] + 1, end = msg$offset[1] + msg$size[1])
  expect_identical(rawToChar(unlist(dk_slices(x, f3$body, f3$length))), exp$name[1])
})

test_that("varint-prefixed walks: damaged records stop with the records before them", {
  x <- c(as.raw(2), as.raw(1:2), as.raw(0), as.raw(5), as.raw(1:3))
  e <- expect_error(dk_varint_frames(x), "record 3 at offset 4: a body of 5 bytes runs past the end",
                    class = "dokav_error_eof")
  expect_identical(c(e$index, e$offset), c(3, 4))
  fr <- dk_varint_frames(x, damaged = "stop")
  expect_identical(fr$offset, c(0, 3))
  expect_identical(fr$length, c(2, 0))
  expect_identical(attr(fr, "end"), 4)
  expect_s3_class(attr(fr, "error"), "dokav_error_eof")
  expect_identical(attr(fr, "error")$message, conditionMessage(e))
  expect_identical(nrow(dk_varint_frames(x, end = 4)), 2L)
  expect_identical(nrow(dk_varint_frames(x, n = 1)), 1L)
  expect_identical(attr(dk_varint_frames(x, n = 1), "end"), 3)
  expect_error(dk_varint_frames(as.raw(c(1, 0, 0x80))), "record 2 at offset 2: the length prefix runs past",
               class = "dokav_error_eof")
  # a whole prefix whose body is cut is no cut prefix, however long the body
  # claims to be (here 2^56 + 1 bytes, beyond what a double holds exactly)
  e <- expect_error(dk_varint_frames(c(as.raw(c(0x81, rep(0x80, 7), 0x01)), as.raw(1:3))),
                    "record 1 at offset 0: a body of 72057594037927937 bytes runs past the end (3 bytes left after its 9-byte prefix)",
                    fixed = TRUE, class = "dokav_error_eof")
  expect_error(dk_varint_frames(as.raw(rep(0x80, 11))), "longer than 10 bytes", class = "dokav_error_range")
  expect_error(dk_varint_frames(x, offset = 3, end = 2), class = "dokav_error_eof")
  expect_identical(nrow(dk_varint_frames(raw(0))), 0L)
})

pstr_py <- r"(
import struct, sys
out, want = sys.argv[1:3]
words = ['', 'a', 'h\u00e9llo', 'x' * 300, '\u20ac\u00fc']
data = bytearray()
with open(want, 'w') as f:
    for fmt, name in (('B', 'u8'), ('<H', 'u16'), ('>H', 'u16.be'), ('<I', 'u32.le'), ('>I', 'u32.be')):
        for w in words:
            b = w.encode('utf-8')
            if fmt == 'B' and len(b) > 255: continue
            f.write('%s %d\n' % (name, len(data)))
            data += struct.pack(fmt, len(b)) + b
open(out, 'wb').write(data)
)"

test_that("length-prefixed strings: every prefix type and byte order against struct.pack", {
  py <- skip_without_python()
  path <- tempfile()
  want <- tempfile()
  py_run(py, pstr_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("prefix", "offset"), stringsAsFactors = FALSE)
  words <- c("", "a", "h\u00e9llo", strrep("x", 300), "\u20ac\u00fc")
  for (pr in unique(exp$prefix)) {
    o <- exp$offset[exp$prefix == pr]
    s <- dk_pstrings(x, o, pr)
    w <- if (pr == "u8") words[-4] else words
    expect_identical(as.vector(s), w, label = pr)
    width <- c(u8 = 1, u16 = 2, u32 = 4)[[sub("\\..*", "", pr)]]
    expect_identical(attr(s, "end"), o + width + nchar(w, "bytes"))
  }
  # bytes and latin1 keep the bytes; NA offsets give NA
  s <- dk_pstrings(x, c(exp$offset[3], NA), encoding = "bytes")
  expect_identical(charToRaw(s[1]), charToRaw(enc2utf8("h\u00e9llo")))
  expect_identical(Encoding(s[1]), "bytes")
  expect_identical(s[2], NA_character_)
  expect_identical(attr(s, "end")[2], NA_real_)
  l1 <- c(as.raw(2), as.raw(c(0x68, 0xe9)))
  expect_identical(dk_pstrings(l1, 0, encoding = "latin1")[1], "h\u00e9")
})

test_that("length-prefixed strings: damaged input is refused, naming the string", {
  cases <- list(
    list(x = c(as.raw(5), charToRaw("abc")), p = "u8", class = "dokav_error_eof", msg = "runs past the end"),
    list(x = as.raw(c(0, 1)), p = "u32", class = "dokav_error_eof", msg = "runs past the end"),
    list(x = c(as.raw(2), as.raw(c(0xc3, 0x28))), p = "u8", class = "dokav_error_encoding", msg = "not valid UTF-8"),
    list(x = c(as.raw(3), as.raw(c(0x61, 0, 0x62))), p = "u8", class = "dokav_error_encoding", msg = "NUL byte"))
  for (cs in cases) {
    # an empty string first, then the damaged one
    w <- c(u8 = 1, u32 = 4)[[cs$p]]
    e <- expect_error(dk_pstrings(c(raw(w), cs$x), c(0, w), cs$p), cs$msg, class = cs$class)
    expect_identical(e$index, 2)
    expect_match(conditionMessage(e), sprintf("string 2 at offset %d", w), fixed = TRUE)
  }
  expect_error(dk_pstrings(as.raw(0), 0, "u24"), class = "dokav_error_invalid")
  expect_error(dk_pstrings(as.raw(0), -1), class = "dokav_error_invalid")
  expect_error(dk_pstrings(as.raw(0), 1), class = "dokav_error_eof")
})

