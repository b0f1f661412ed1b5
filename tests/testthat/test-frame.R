# A chain of frames built with writeBin: each frame is its size value
# encoded by `enc`, then `body[i]` bytes, then zeros up to a multiple of
# `mult`. `value(i)` is what the size field holds for frame i.
build_chain <- function(body, value, enc, mult = 1, lead = raw()) {
  frames <- lapply(seq_along(body), function(i) {
    f <- c(enc(value(i)), as.raw(seq_len(body[i]) %% 256))
    c(f, raw((-length(f)) %% mult))
  })
  do.call(c, c(list(lead), frames))
}
int_enc <- function(width, endian = "little")
  function(v) writeBin(as.integer(v), raw(), size = width, endian = endian)

# A little-endian 64-bit integer from a whole double below 2^53 (readBin
# and writeBin stop at 32 bits for integers).
i64_le <- function(v) {
  lo <- v %% 2^32
  hi <- (v - lo) / 2^32
  c(writeBin(as.integer(if (lo >= 2^31) lo - 2^32 else lo), raw(), size = 4),
    writeBin(as.integer(hi), raw(), size = 4))
}

expect_frames <- function(fr, offset, size, end) {
  expect_s3_class(fr, "data.frame")
  expect_identical(names(fr), c("offset", "size"))
  expect_identical(fr$offset, as.double(offset))
  expect_identical(fr$size, as.double(size))
  expect_identical(attr(fr, "end"), as.double(end))
  expect_null(attr(fr, "error"))
}

test_that("size rules: value, add, inclusive headers, padding, byte order, start and limit", {
  cases <- list(
    list(type = "u16", width = 2, endian = "little", add = 0, inclusive = FALSE, mult = 1),
    list(type = "u32.be", width = 4, endian = "big", add = 0, inclusive = TRUE, mult = 1),
    list(type = "u8", width = 1, endian = "little", add = 4, inclusive = FALSE, mult = 1,
         body = c(4, 7, 5, 4, 12)),
    list(type = "i32", width = 4, endian = "little", add = 0, inclusive = FALSE, mult = 4, lead = as.raw(1:3)),
    list(type = "i16.be", width = 2, endian = "big", add = -2, inclusive = FALSE, mult = 2),
    list(type = "u16", width = 2, endian = "little", add = 1, inclusive = TRUE, mult = 8),
    list(type = "u64", width = 8, endian = "little", add = 0, inclusive = FALSE, mult = 2))
  for (cs in cases) {
    lead <- if (is.null(cs$lead)) raw() else cs$lead
    body <- if (is.null(cs$body)) c(3, 0, 5, 1, 8) else cs$body
    h <- cs$width
    value <- function(i) body[i] + (if (cs$inclusive) h else 0) - cs$add
    enc <- if (h == 8) i64_le else int_enc(h, cs$endian)
    x <- build_chain(body, value, enc, cs$mult, lead)
    span <- h + body
    step <- span + (-span) %% cs$mult
    off <- length(lead) + c(0, cumsum(step)[-length(step)])
    label <- paste(cs$type, cs$add, cs$inclusive, cs$mult)
    fr <- dk_frames(x, paste0("len:", cs$type), "len", add = cs$add, inclusive = cs$inclusive,
                    multiple = cs$mult, offset = length(lead))
    expect_frames(fr, off, span, length(x))
    # The same walk stopped after two frames ends where the third begins.
    fr2 <- dk_frames(x, paste0("len:", cs$type), "len", add = cs$add, inclusive = cs$inclusive,
                     multiple = cs$mult, offset = length(lead), n = 2)
    expect_frames(fr2, off[1:2], span[1:2], off[3])
    # Every frame's header holds the value the chain was built with.
    for (i in c(1, 3, 5))
      expect_equal(dk_unpack(x, paste0("len:", cs$type), n = 1, offset = off[i])$len, value(i),
                   label = label)
  }
  # The size field may sit anywhere in the header; data at the very end.
  x <- c(charToRaw("ab"), writeBin(3L, raw(), size = 2), as.raw(7:9),
         charToRaw("cd"), writeBin(0L, raw(), size = 2))
  expect_frames(dk_frames(x, "tag:s2 len:u16", "len"), c(0, 7), c(7, 4), 11)
  # Nothing to walk: offset at the end.
  expect_frames(dk_frames(x, "tag:s2 len:u16", "len", offset = 11), numeric(0), numeric(0), 11)
  expect_frames(dk_frames(raw(), "len:u8", "len"), numeric(0), numeric(0), 0)
})

test_that("damaged frames: classed errors naming frame and offset, or a walk that stops there", {
  u16 <- int_enc(2)
  good <- build_chain(c(2, 5), function(i) c(2, 5)[i], u16)     # frames at 0 and 4, 11 bytes
  neg <- build_chain(c(2, 1), function(i) c(2, -1)[i], int_enc(4))  # i32 -1 in frame 2
  cases <- list(
    # bytes, header, size, extra args, class, frame number, its offset
    list(c(good, as.raw(9)), "len:u16", "len", list(), "eof", 3, 11),
    list(c(good, writeBin(4L, raw(), size = 2), as.raw(1:3)), "len:u16", "len", list(), "eof", 3, 11),
    # data cut short, padding or not
    list(head(build_chain(c(2, 3), function(i) c(2, 3)[i], u16), -1), "len:u16", "len", list(multiple = 2), "eof", 2, 4),
    list(neg, "len:i32", "len", list(), "range", 2, 6),
    list(good, "len:u16", "len", list(add = -3), "range", 1, 0),
    list(good, "len:u16", "len", list(inclusive = TRUE, add = -2), "range", 1, 0),
    list(build_chain(c(2, 0), function(i) c(4, 1)[i], u16), "len:u16", "len", list(inclusive = TRUE), "range", 2, 4),
    list(build_chain(c(2, 0), function(i) c(4, 0)[i], u16), "len:u16", "len", list(inclusive = TRUE), "range", 2, 4),
    # u64 values at and beyond 2^63 cannot fit, and must not wrap around
    list(c(i64_le(0), as.raw(rep(0xff, 8)), raw(4)), "len:u64", "len", list(), "eof", 2, 8),
    list(c(i64_le(0), as.raw(c(rep(0, 7), 0x80)), raw(4)), "len:u64", "len", list(), "eof", 2, 8),
    list(good, "len:u16", function(h) if (h$len == 5) NA else h$len, list(), "na", 2, 4),
    list(good, "len:u16", function(h) if (h$len == 5) NA_integer_ else h$len, list(), "na", 2, 4),
    list(good, "len:u16", function(h) if (h$len == 5) -1 else h$len, list(), "range", 2, 4))
  for (cs in cases) {
    args <- c(list(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
    e <- tryCatch(do.call(dk_frames, args), error = function(e) e)
    label <- sprintf("frame %s at %s", cs[[6]], cs[[7]])
    expect_s3_class(e, paste0("dokav_error_", cs[[5]]))
    expect_identical(e$frame, cs[[6]], label = label)
    expect_identical(e$index, cs[[6]], label = label)
    expect_identical(e$offset, cs[[7]], label = label)
    expect_match(conditionMessage(e), sprintf("frame %s at offset %s", cs[[6]], cs[[7]]), fixed = TRUE)
    # Asked to stop, the walk keeps the frames before the damaged one.
    fr <- do.call(dk_frames, c(args, damaged = "stop"))
    expect_identical(nrow(fr), as.integer(cs[[6]] - 1), label = label)
    expect_identical(attr(fr, "end"), cs[[7]], label = label)
    expect_s3_class(attr(fr, "error"), paste0("dokav_error_", cs[[5]]))
    # the kept condition is worded as the raised one, whoever reads it
    expect_identical(attr(fr, "error")$message, conditionMessage(e), label = label)
    if (nrow(fr)) expect_identical(fr$offset[1], 0)
  }
  # A signed 64-bit size at its most negative is negative, not "huge".
  x <- c(as.raw(c(rep(0, 7), 0x80)), raw(8))
  expect_error(dk_frames(x, "len:i64", "len"), class = "dokav_error_range")
})

test_that("a last frame whose padding is cut short by the end is accepted", {
  u16 <- int_enc(2)
  cases <- list(
    # bodies, multiple: the last frame's data ends before its padding would
    list(c(2, 3), 2), list(c(4, 1), 4), list(c(6, 5, 2), 8), list(c(3), 512))
  for (cs in cases) {
    body <- cs[[1]]
    m <- cs[[2]]
    full <- build_chain(body, function(i) body[i], u16, m)
    span <- 2 + body
    step <- span + (-span) %% m
    off <- c(0, cumsum(step)[-length(step)])
    # the final padding cut by one byte, by half, or left out
    pad <- (-tail(span, 1)) %% m
    for (cut in unique(c(1, ceiling(pad / 2), pad))) {
      x <- head(full, -cut)
      label <- paste(paste(body, collapse = " "), m, cut)
      expect_frames(dk_frames(x, "len:u16", "len", multiple = m), off, span, length(x))
      fr <- dk_frames(x, "len:u16", "len", multiple = m, damaged = "stop")
      expect_identical(nrow(fr), length(body), label = label)
      expect_null(attr(fr, "error"))
    }
    # one byte of data less is damage
    x <- head(full, -pad - 1)
    e <- tryCatch(dk_frames(x, "len:u16", "len", multiple = m), error = function(e) e)
    expect_s3_class(e, "dokav_error_eof")
    expect_identical(e$frame, as.double(length(body)))
  }
})

test_that("a damaged frame reports its size value as it is", {
  u16 <- int_enc(2)
  cases <- list(
    # bytes, header, size, the value in the message and on the condition
    list(c(as.raw(rep(0xff, 8)), as.raw(1)), "len:u64", "len", "18446744073709551615", 2^64),
    list(c(as.raw(c(rep(0, 7), 0x80)), raw(2)), "len:u64", "len", "9223372036854775808", 2^63),
    list(c(as.raw(c(rep(0xff, 7), 0x7f)), raw(2)), "len:i64", "len", "9223372036854775807", 2^63),
    list(c(as.raw(c(rep(0, 7), 0x80)), raw(2)), "len:i64", "len", "-9223372036854775808", -2^63),
    list(as.raw(1:4), "len:u8", function(h) -5, "-5", -5),
    list(as.raw(1:4), "len:u8", function(h) -2^60, "-1152921504606846976", -2^60),
    list(as.raw(1:4), "len:u8", function(h) 2^70, "1180591620717411303424", 2^70),
    list(c(u16(9), raw(2)), "len:u16", "len", "9", 9))
  for (cs in cases) {
    e <- tryCatch(dk_frames(cs[[1]], cs[[2]], cs[[3]]), error = function(e) e)
    expect_s3_class(e, "dokav_error")
    expect_match(conditionMessage(e), paste0("size value ", cs[[4]], "\\b"), label = cs[[4]])
    expect_identical(e$value, cs[[5]], label = cs[[4]])
  }
})

test_that("a size function must take the header", {
  x <- as.raw(c(1, 0, 9))
  for (f in list(function() 1, function(...) NULL, sum, function(h, extra = 2) h$v)) {
    r <- tryCatch(dk_frames(x, "v:u8", f), error = function(e) e)
    if (length(formals(args(f)))) {
      expect_false(inherits(r, "dokav_error_invalid") &&
                   grepl("takes no argument", conditionMessage(r)))
    } else {
      expect_s3_class(r, "dokav_error_invalid")
      expect_match(conditionMessage(r), "size function takes no argument")
      expect_identical(conditionCall(r)[[1]], quote(dk_frames))
    }
  }
})

test_that("bad arguments are refused before any walk", {
  x <- as.raw(c(1, 0, 9))
  expect_error(dk_frames(x, "v:f32", "v"), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:s2", "v"), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16[2]", "v"), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", "w"), "no field named `w`", class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", 1), class = "dokav_error_invalid")
  expect_error(dk_frames(1:3, "v:u16", "v"), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", "v", multiple = 0), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", "v", add = 0.5), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", "v", offset = 4), class = "dokav_error_eof")
  expect_error(dk_frames(x, "v:u16 bad", "v"), class = "dokav_error_spec")
  expect_error(dk_frames(x, "v:u16", function(h) "3"), class = "dokav_error_invalid")
  expect_error(dk_frames(x, "v:u16", function(h) 1.5), class = "dokav_error_invalid")
  # The size function's own errors come through untouched.
  expect_error(dk_frames(x, "v:u16", function(h) stop("boom")), "boom")
})

python_ok <- function() nzchar(Sys.which("python3"))

run_python <- function(code, ...) {
  f <- tempfile(fileext = ".py")
  on.exit(unlink(f))
  writeLines(code, f)
  out <- system2(Sys.which("python3"), c(f, ...), stdout = TRUE)
  read.csv(text = out)
}

read_all <- function(path) readBin(path, "raw", file.size(path))

test_that("a pcap capture written by Python's struct module walks to its records", {
  skip_if_not(python_ok(), "python3 is not installed")
  code <- c(
    "import random, struct, sys",
    "path, order = sys.argv[1], sys.argv[2]",
    "e = '<' if order == 'little' else '>'",
    "rnd = random.Random(7)",
    "print('offset,size,ts,us,incl,orig')",
    "with open(path, 'wb') as out:",
    "    out.write(struct.pack(e + 'IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))",
    "    off = 24",
    "    for i in range(300):",
    "        n = rnd.choice([0, 1, 13, 14, 60, 61, 1514])",
    "        ts, us, orig = 1700000000 + i, rnd.randrange(1000000), n + rnd.randrange(3)",
    "        out.write(struct.pack(e + 'IIII', ts, us, n, orig))",
    "        out.write(bytes(rnd.randrange(256) for _ in range(n)))",
    "        print('%d,%d,%d,%d,%d,%d' % (off, 16 + n, ts, us, n, orig))",
    "        off += 16 + n")
  for (order in c("little", "big")) {
    path <- tempfile(fileext = ".pcap")
    want <- run_python(code, path, order)
    x <- read_all(path)
    unlink(path)
    hdr <- dk_layout("ts:u32 us:u32 incl:u32 orig:u32", big = order == "big")
    fr <- dk_frames(x, hdr, "incl", offset = 24)
    expect_frames(fr, want$offset, want$size, length(x))
    for (i in c(1, 2, 150, 300)) {
      h <- dk_unpack(x, hdr, n = 1, offset = fr$offset[i])
      expect_equal(unlist(h), unlist(want[i, c("ts", "us", "incl", "orig")]), label = paste(order, i))
    }
    # One byte short: the last record runs past the end.
    e <- tryCatch(dk_frames(x[-length(x)], hdr, "incl", offset = 24), error = function(e) e)
    expect_s3_class(e, "dokav_error_eof")
    expect_identical(e$offset, as.double(want$offset[300]))
  }
})

test_that("the headers of walked frames decode in one gather", {
  x <- build_chain(c(3, 0, 5, 1), function(i) c(3, 0, 5, 1)[i], int_enc(2))
  fr <- dk_frames(x, "len:u16", "len")
  expect_identical(dk_unpack(x, "len:u16", n = nrow(fr), offset = fr$offset)$len, c(3L, 0L, 5L, 1L))
})

test_that("a WAV file from Python's wave module, with extra and odd-sized chunks", {
  skip_if_not(python_ok(), "python3 is not installed")
  code <- c(
    "import io, struct, sys, wave",
    "path = sys.argv[1]",
    "samples = [(i * 997) % 65536 - 32768 for i in range(2 * 101)]",
    "buf = io.BytesIO()",
    "w = wave.open(buf, 'wb')",
    "w.setnchannels(2); w.setsampwidth(2); w.setframerate(8000)",
    "w.writeframes(struct.pack('<%dh' % len(samples), *samples))",
    "w.close()",
    "b = buf.getvalue()",
    "chunks, pos = [], 12",
    "while pos < len(b):",
    "    cid, size = struct.unpack_from('<4sI', b, pos)",
    "    chunks.append((cid, b[pos + 8:pos + 8 + size]))",
    "    pos += 8 + size + (size & 1)",
    "extra = [(b'LIST', b'INFOx'), (b'junk', bytes(12))]",
    "chunks = chunks[:1] + extra + chunks[1:] + [(b'odd ', b'abc')]",
    "out, rows = bytearray(b[:12]), []",
    "for cid, body in chunks:",
    "    rows.append('%s,%d,%d' % (cid.decode(), len(out), len(body)))",
    "    out += struct.pack('<4sI', cid, len(body)) + body + (b'\\0' if len(body) & 1 else b'')",
    "struct.pack_into('<I', out, 4, len(out) - 8)",
    "open(path, 'wb').write(out)",
    "r = wave.open(path, 'rb'); assert r.getnframes() == 101; r.close()",
    "print('id,offset,bytes')",
    "print('\\n'.join(rows))",
    "print('samples,0,' + ' '.join(map(str, samples)))")
  path <- tempfile(fileext = ".wav")
  out <- run_python(code, path)
  x <- read_all(path)
  unlink(path)
  want <- out[out$id != "samples", ]
  samples <- as.integer(strsplit(out$bytes[out$id == "samples"], " ")[[1]])
  fr <- dk_frames(x, "id:s4 size:u32", "size", multiple = 2, offset = 12)
  expect_frames(fr, want$offset, as.integer(want$bytes) + 8, length(x))
  ids <- vapply(fr$offset, function(o) dk_unpack(x, "id:s4", n = 1, offset = o)$id, "")
  expect_identical(ids, want$id)
  d <- which(ids == "data")
  pcm <- dk_unpack(x, "i16", n = (fr$size[d] - 8) / 2, offset = fr$offset[d] + 8)[[1]]
  expect_identical(pcm, samples)
  # Without the rounding the walk lands inside the odd chunk's padding.
  expect_error(dk_frames(x, "id:s4 size:u32", "size", offset = 12), class = "dokav_error")
})

test_that("Python's wave module writes odd-length audio without a pad byte, and it walks", {
  skip_if_not(python_ok(), "python3 is not installed")
  path <- tempfile(fileext = ".wav")
  on.exit(unlink(path))
  run_python(c(
    "import sys, wave",
    "w = wave.open(sys.argv[1], 'wb')",
    "w.setnchannels(1); w.setsampwidth(1); w.setframerate(8000)",
    "w.writeframes(bytes(range(101)))",
    "w.close()",
    "print('done')"), path)
  x <- read_all(path)
  expect_identical(length(x) %% 2L, 1L)    # no pad byte after the odd data chunk
  fr <- dk_frames(x, "id:s4 size:u32", "size", multiple = 2, offset = 12)
  ids <- dk_unpack(x, "id:s4", n = nrow(fr), offset = fr$offset)$id
  expect_identical(ids, c("fmt ", "data"))
  expect_identical(attr(fr, "end"), as.double(length(x)))
  d <- fr$offset[2] + 8
  expect_identical(x[d + 1:101], as.raw(0:100))
})

test_that("a tar archive from the tar command walks with a size function", {
  tar <- Sys.which("tar")
  skip_if(!nzchar(tar), "tar is not installed")
  skip_if_not(any(grepl("GNU tar", system2(tar, "--version", stdout = TRUE))),
              "block numbers need GNU tar")
  dir <- tempfile("tardir")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  sizes <- c(0, 1, 511, 512, 513, 2000)
  files <- sprintf("f%d.bin", seq_along(sizes))
  set.seed(3)
  contents <- lapply(sizes, function(n) as.raw(sample(0:255, n, TRUE)))
  for (i in seq_along(files)) writeBin(contents[[i]], file.path(dir, files[i]))
  arch <- file.path(dir, "a.tar")
  system2(tar, c("--format=ustar", "-C", dir, "-cf", arch, files))
  listing <- system2(tar, c("-tvRf", arch), stdout = TRUE)
  block <- as.numeric(sub("^block ([0-9]+):.*", "\\1", listing))
  x <- read_all(arch)

  hdr <- paste("name:s100 mode:s8 uid:s8 gid:s8 size:s12 mtime:s12 chksum:s8 type:s1",
               "link:s100 magic:s6 version:s2 uname:s32 gname:s32 major:s8 minor:s8",
               "prefix:s155 x12")
  octal <- function(h) if (h$name == "") NULL else strtoi(trimws(h$size), 8L)
  fr <- dk_frames(x, hdr, octal, multiple = 512)
  expect_identical(fr$offset, head(block, -1) * 512)   # the last line is the end marker
  expect_identical(attr(fr, "end"), tail(block, 1) * 512)
  expect_identical(fr$size, 512 + sizes)
  for (i in seq_along(files)) {
    expect_identical(dk_unpack(x, hdr, n = 1, offset = fr$offset[i])$name, files[i])
    expect_identical(x[fr$offset[i] + 512 + seq_len(sizes[i])], contents[[i]])
  }
})

test_that("the routines give status values for arguments the wrappers never pass", {
  w <- function(bytes = as.raw(c(1, 9)), spec = "len:u8", field = 0L, fn = NULL, add = 0,
                multiple = 1, offset = 0, max = NULL)
    .Call(dokav_frame_walk, bytes, spec, FALSE, field, fn, add, FALSE, multiple, offset, max, FALSE)
  bad <- list(w(bytes = 1:2), w(spec = NA_character_), w(field = 1L), w(field = -1L), w(field = NA_integer_),
              w(spec = "len:f32"), w(spec = "len:u8[2]"), w(fn = function(p) "1"), w(fn = function(p) 1:2),
              w(add = 0.5), w(add = NaN), w(add = 2^60), w(multiple = 0), w(offset = -1), w(offset = 3),
              w(max = -1), .Call(dokav_cstrings, as.raw(0), "0", 1, 0L),
              .Call(dokav_cstrings, as.raw(0), 0, -1, 0L), .Call(dokav_cstrings, as.raw(0), 0, 1, 9L),
              .Call(dokav_bitfield_get, 1L, FALSE, 8L, 4L, 5L), .Call(dokav_bitfield_get, "1", FALSE, 8L, 0L, 1L),
              .Call(dokav_bitfield_get, 1L, TRUE, 8L, 0L, 1L),
              .Call(dokav_bitfield_make, list(1L), FALSE, 8L, 0L, 4L, FALSE, 0L, 2),
              .Call(dokav_bitfield_make, list(1L), FALSE, 65L, 0L, 4L, FALSE, 0L, 1),
              .Call(dokav_bitfield_make, list(1L), "no", 8L, 0L, 4L, FALSE, 0L, 1))
  for (r in bad) expect_s3_class(r, "dokav_status")
  expect_identical(w()$offset, 0)
})

test_that("walks and readers refuse an argument by its name and what it must be", {
  x <- as.raw(c(1, 0, 2, 0, 0))
  w53 <- "a whole number from 0 to 2^53"
  cases <- list(
    list(quote(dk_frames(1:3, "len:u8", "len")), "`x` must be a raw vector"),
    list(quote(dk_frames(dk_buffer(), "len:u8", "len")), "`x` must be a raw vector, not a dokav buffer"),
    list(quote(dk_frames(x, "len:u8", "len", add = 0.5)), "`add` must be a whole number from -9007199254740992 to 2^53"),
    list(quote(dk_frames(x, "len:u8", "len", add = -2^54)), "`add` must be a whole number from -9007199254740992 to 2^53"),
    list(quote(dk_frames(x, "len:u8", "len", inclusive = NA)), "`inclusive` must be TRUE or FALSE"),
    list(quote(dk_frames(x, "len:u8", "len", multiple = 0)), "`multiple` must be a whole number from 1 to 2^53"),
    list(quote(dk_frames(x, "len:u8", "len", offset = c(0, 1))), paste("`offset` must be", w53)),
    list(quote(dk_frames(x, "len:u8", "len", n = -1)), paste("`n` must be", w53, "or NULL")),
    list(quote(dk_frames(x, "len:u8", "len", offset = 6)), "`offset` (6) is past the end of the data (5 bytes)", "eof"),
    list(quote(dk_frames_within(x, "len:u8", "len", 0, 2, inclusive = "yes")), "`inclusive` must be TRUE or FALSE"),
    list(quote(dk_frames_within(x, "len:u8", "len", 0, 2, multiple = 1.5)), "`multiple` must be a whole number from 1 to 2^53"),
    list(quote(dk_varint_frames(x, offset = NA)), paste("`offset` must be", w53)),
    list(quote(dk_varint_frames(x, end = 2.5)), paste("`end` must be", w53, "or NULL")),
    list(quote(dk_varint_frames(x, offset = 3, end = 2)),
         "`offset` (3) and `end` (2) must lie within the data (5 bytes), offset first", "eof"),
    list(quote(dk_varints(x, "0")), "`offset` must be a numeric vector of byte positions"),
    list(quote(dk_varints(x, 0, n = 2^53)), "`n` must be a whole number from 0 to 2^52 or NULL"),
    list(quote(dk_varints(x, c(0, 1), n = 2)), "with `n`, `offset` must be the one position where the run starts"),
    list(quote(dk_cstrings(x, factor(0))), "`offset` must be a numeric vector of byte positions"),
    list(quote(dk_cstrings(x, 0, max = -1)), paste("`max` must be", w53, "or NULL")),
    list(quote(dk_pstrings(list(x), 0)), "`x` must be a raw vector"),
    list(quote(dk_frames_write(list(a = 1), "a:u8", list(as.raw(1)), pad = 256)), "`pad` must be a whole number from 0 to 255"))
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = function(e) e)
    label <- deparse(cs[[1]])
    expect_s3_class(e, paste0("dokav_error_", if (length(cs) > 2) cs[[3]] else "invalid"))
    expect_true(startsWith(conditionMessage(e), cs[[2]]), label = label)
    # the call is the user's, named once
    expect_identical(conditionCall(e), cs[[1]], label = label)
  }
  # NULL is what the default stands for: the whole data, every record
  expect_identical(nrow(dk_frames(x, "len:u8", "len", n = NULL)), 2L)
  expect_identical(attr(dk_varint_frames(x, end = NULL), "end"), 5)
})

test_that("walks of any length keep every frame across the growth of their results", {
  # sizes 0..6 cycling: offsets and sizes by cumsum, independent of the walk
  frames_of <- function(n) {
    sz <- rep_len(0:6, n)
    x <- unlist(lapply(sz, function(k) c(writeBin(k, raw(), size = 2, endian = "little"),
                                         as.raw(seq_len(k)))), use.names = FALSE)
    list(x = x, offset = c(0, cumsum(sz + 2))[seq_len(n)], size = as.double(sz + 2))
  }
  for (n in c(1, 32, 33, 256, 257, 40000, 100003)) {
    f <- frames_of(n)
    got <- dk_frames(f$x, "len:u16", "len")
    expect_identical(got$offset, f$offset, info = n)
    expect_identical(got$size, f$size, info = n)
    # a count that stops inside a block
    if (n > 300) expect_identical(dk_frames(f$x, "len:u16", "len", n = 300)$offset,
                                  f$offset[1:300], info = n)
  }
  for (n in c(31, 32, 33, 64, 65, 3000)) {
    f <- frames_of(n)
    got <- dk_frames(f$x, "len:u16", function(h) h$len)
    expect_identical(got$offset, f$offset, info = n)
    expect_identical(got$size, f$size, info = n)
  }
})
