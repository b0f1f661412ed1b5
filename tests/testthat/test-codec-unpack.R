# Independent decoding of one field with readBin (and plain arithmetic for
# the types readBin lacks): the expected column for `unpack(..., int64 = 1L,
# na_ok = TRUE)`.
oracle_column <- function(bytes, rs, n, off, f) {
  t <- f$type
  w <- codec_types[t, "width"]
  at <- function(start, len) {  # the len bytes at `start` of every record
    idx <- as.vector(outer(seq_len(len) - 1, (seq_len(n) - 1) * rs, "+")) + start + 1
    bytes[idx]
  }
  if (t == "b") return(lapply(seq_len(n), function(r) at(off, f$len)[(r - 1) * f$len + seq_len(f$len)]))
  if (t == "s") return(vapply(seq_len(n), function(r) {
    x <- at(off, f$len)[(r - 1) * f$len + seq_len(f$len)]
    z <- which(x == 0)
    rawToChar(if (length(z)) x[seq_len(z[1] - 1)] else x)
  }, ""))
  endian <- if (f$big) "big" else "little"
  col <- lapply(seq_len(f$count), function(j) {
    e <- at(off + (j - 1) * w, w)
    # Little-endian copy of every element, for the arithmetic decoders.
    le <- if (f$big) as.vector(apply(matrix(e, w), 2, function(v) {
      u <- codec_types[t, "unit"]
      unlist(lapply(split(v, ceiling(seq_along(v) / u)), rev))
    })) else e
    m <- matrix(as.integer(le), w)
    switch(t,
      u8 = readBin(e, "integer", n, size = 1, signed = FALSE),
      i8 = readBin(e, "integer", n, size = 1),
      u16 = readBin(e, "integer", n, size = 2, signed = FALSE, endian = endian),
      i16 = readBin(e, "integer", n, size = 2, endian = endian),
      i32 = readBin(e, "integer", n, size = 4, endian = endian),
      u32 = colSums(m * 256^(0:3)),
      bool = as.logical(m[1, ]),
      f32 = readBin(e, "double", n, size = 4, endian = endian),
      f64 = readBin(e, "double", n, size = 8, endian = endian),
      bf16 = readBin(as.vector(rbind(matrix(as.raw(0), 2, n), matrix(as.raw(le), 2))),
                     "double", n, size = 4),
      f16 = {
        h <- m[1, ] + 256 * m[2, ]
        s <- ifelse(h >= 32768, -1, 1); e5 <- (h %/% 1024) %% 32; fr <- h %% 1024
        s * ifelse(e5 == 0, fr * 2^-24, ifelse(e5 == 31, Inf, (1 + fr / 1024) * 2^(e5 - 15)))
      },
      u64 = , i64 = readBin(as.raw(m), "double", n, size = 8),
      u128 = , i128 = readBin(as.raw(m[1:8, , drop = FALSE]), "double", n, size = 8),
      c64 = complex(real = readBin(as.raw(m[1:4, , drop = FALSE]), "double", n, size = 4),
                    imaginary = readBin(as.raw(m[5:8, , drop = FALSE]), "double", n, size = 4)),
      c128 = complex(real = readBin(as.raw(m[1:8, , drop = FALSE]), "double", n, size = 8),
                     imaginary = readBin(as.raw(m[9:16, , drop = FALSE]), "double", n, size = 8)))
  })
  v <- do.call(c, col)
  if (f$count > 1) dim(v) <- c(n, f$count)
  v
}

# Bit-exact equality, so that -0, NaN payloads and 64-bit patterns count.
same_bits <- function(x, y) {
  if (is.list(x) || is.character(x) || is.logical(x) || is.integer(x)) return(identical(x, y))
  identical(dim(x), dim(y)) && identical(writeBin(as.vector(x), raw()), writeBin(as.vector(y), raw()))
}

test_that("random layouts unpack as readBin decodes them and pack back to the same bytes", {
  skip_if_not_installed("bit64")
  set.seed(20261215)
  for (iter in 1:120) {
    lay <- gen_codec_layout()
    align <- runif(1) < 0.5
    n <- sample(c(0:5, 17), 1)
    g <- gen_records(lay, n, align)
    info <- paste(lay$spec, "align", align, "n", n)
    # through what users call, and through a buffer as dk_put() writes it
    cols <- dk_unpack(g$bytes, lay$spec, align = align, int64 = "integer64", na_ok = TRUE)
    expect_identical(names(cols), sprintf("f%d", which(lay$fields$type != "x")), info = info)
    for (i in which(lay$fields$type != "x")) {
      want <- oracle_column(g$bytes, g$rs, n, g$offset[i], lay$fields[i, ])
      expect_true(same_bits(cols[[sprintf("f%d", i)]], want), info = paste(info, "field", i))
    }
    expect_identical(dk_pack(cols, lay$spec, n = n, align = align, na_ok = TRUE), g$bytes, info = info)
    # (a put counts records from its columns: padding alone has none)
    if (length(cols)) {
      b <- dk_buffer()
      dk_put_raw(b, as.raw(0xee))
      dk_put(b, cols, dk_layout(lay$spec, align = align), na_ok = TRUE)
      expect_identical(dk_take(b), c(as.raw(0xee), g$bytes), info = info)
    }
  }
})

test_that("64-bit and 128-bit fields are exact or refused, in both representations", {
  u64 <- function(hex) as.raw(strtoi(substring(hex, seq(15, 1, -2), seq(16, 2, -2)), 16L))
  two53 <- u64("0020000000000000")
  two53p1 <- u64("0020000000000001")
  two63 <- u64("8000000000000000")
  ones <- as.raw(rep(0xFF, 8))
  chk <- function(bytes, spec, int64, na_ok = FALSE) {
    r <- unpack(bytes, spec, int64 = int64, na_ok = na_ok)
    if (inherits(r, "dokav_status")) outcome_of(r) else r[[1]]
  }
  range0 <- list("DK_ERR_RANGE", 0, 0L)
  expect_identical(chk(two53, "v:u64", 0L), 2^53)
  expect_identical(chk(two53p1, "v:u64", 0L), range0)
  expect_identical(chk(two53p1, "v:u64", 1L), i64_bits(two53p1))
  expect_identical(chk(two63, "v:u64", 0L), range0)
  expect_identical(chk(two63, "v:u64", 1L), range0)
  # INT64_MIN is out of double range, and is the 64-bit NA pattern.
  expect_identical(chk(two63, "v:i64", 0L), range0)
  expect_identical(chk(two63, "v:i64", 1L), range0)
  expect_identical(chk(two63, "v:i64", 1L, TRUE), i64_bits(two63))
  expect_identical(chk(c(two63, ones), "v:i128", 1L), range0)
  expect_identical(chk(c(two63, ones), "v:i128", 1L, TRUE), i64_bits(two63))
  expect_identical(chk(rev(two53), "v:i64.be", 0L), 2^53)
  neg53 <- u64("FFE0000000000000")
  expect_identical(chk(neg53, "v:i64", 0L), -2^53)
  expect_identical(chk(c(ones, ones), "v:i128", 0L), -1)
  expect_identical(chk(c(ones, ones), "v:i128.be", 1L), i64_bits(ones))
  expect_identical(chk(c(raw(8), as.raw(1), raw(7)), "v:u128", 1L), range0)
  expect_identical(chk(c(raw(7), as.raw(1), raw(8)), "v:u128.be", 1L), range0)
  expect_identical(chk(c(as.raw(5), raw(15)), "v:u128.be", 0L), range0)
  expect_identical(chk(c(raw(15), as.raw(5)), "v:u128.be", 0L), 5)
  expect_identical(chk(c(two53p1, raw(8)), "v:i128", 0L), range0)
  # i128 whose low half is negative but high half zero is 2^64 - 1 > 2^63.
  expect_identical(chk(c(ones, raw(8)), "v:i128", 1L), range0)
})

test_that("the smallest failing record is reported, across element columns", {
  rec <- matrix(as.raw(0), 16, 8)
  rec[8, 6] <- as.raw(0x80)   # record 5, element 0: 2^63
  rec[16, 3] <- as.raw(0x80)  # record 2, element 1: 2^63
  b <- as.vector(rec)
  expect_identical(outcome_of(unpack(b, "v:u64[2]", int64 = 1L)), list("DK_ERR_RANGE", 2, 0L))
  expect_identical(outcome_of(unpack(b, "v:u64[2]", int64 = 0L)), list("DK_ERR_RANGE", 2, 0L))
  expect_identical(outcome_of(unpack(b, "v:i64[2]", int64 = 1L)), list("DK_ERR_RANGE", 2, 0L))
  expect_identical(unpack(b, "v:i64[2]", int64 = 1L, na_ok = TRUE)$v[c(6, 11)],
                   i64_bits(as.raw(c(rep(0, 7), 0x80, rep(0, 7), 0x80))))

  # i128: a misfit (high half 1) and an NA collision (INT64_MIN) in
  # different element columns; whichever record comes first is reported.
  misfit <- c(raw(8), as.raw(1), raw(7))
  na <- c(raw(7), as.raw(0x80), as.raw(rep(0xFF, 8)))
  recs <- function(m_at, na_at) {
    r <- matrix(as.raw(0), 32, 6)
    r[1:16, m_at + 1] <- misfit
    r[17:32, na_at + 1] <- na
    as.vector(r)
  }
  expect_identical(outcome_of(unpack(recs(3, 1), "v:i128[2]", int64 = 1L)), list("DK_ERR_RANGE", 1, 0L))
  expect_identical(outcome_of(unpack(recs(2, 4), "v:i128[2]", int64 = 1L)), list("DK_ERR_RANGE", 2, 0L))
  expect_identical(outcome_of(unpack(recs(2, 4), "v:i128[2]", int64 = 1L, na_ok = TRUE)),
                   list("DK_ERR_RANGE", 2, 0L))
  expect_identical(outcome_of(unpack(recs(2, 4), "v:i128[2]", int64 = 0L)), list("DK_ERR_RANGE", 2, 0L))

  i32 <- writeBin(c(1:7, NA, 9L), raw())
  expect_identical(outcome_of(unpack(i32, "x4 v:i32")), list("DK_ERR_RANGE", 3, 1L))
  expect_identical(outcome_of(unpack(i32, "v:i32")), list("DK_ERR_RANGE", 7, 0L))
  expect_identical(unpack(i32, "v:i32", na_ok = TRUE)$v, c(1:7, NA, 9L))
  expect_identical(unpack(writeBin(c(-32768L, 65535L), raw(), size = 2), "a:i16 b:u16"),
                   list(a = -32768L, b = 65535L))
})

test_that("bool, floats and complex decode exactly", {
  expect_identical(unpack(as.raw(c(0, 1, 2, 255)), "v:bool")$v, c(FALSE, TRUE, TRUE, TRUE))
  f16 <- unpack(writeBin(c(1L, 0x7C00L, 0xFC00L, 0x8000L, 0x7E00L), raw(), size = 2), "v:f16")$v
  expect_identical(f16[1:3], c(5.9604644775390625e-08, Inf, -Inf))
  expect_identical(1 / f16[4], -Inf)
  expect_true(is.nan(f16[5]))
  # NA_real_ keeps its payload through an f64 field.
  expect_identical(writeBin(unpack(writeBin(NA_real_, raw()), "v:f64")$v, raw()),
                   writeBin(NA_real_, raw()))
  # Big-endian complex swaps each part by itself, not all 8 bytes.
  b <- c(writeBin(1.5, raw(), size = 4, endian = "big"),
         writeBin(-2, raw(), size = 4, endian = "big"))
  expect_identical(unpack(b, "z:c64.be")$z, complex(real = 1.5, imaginary = -2))
  expect_identical(unpack(b, "z:c64")$z,
                   complex(real = readBin(b[1:4], "double", size = 4),
                           imaginary = readBin(b[5:8], "double", size = 4)))
})

test_that("string columns stop at the first zero byte and validate in mode 0", {
  s5 <- function(...) as.raw(c(...))
  b <- c(s5(0x61, 0x62, 0, 0x63, 0x64), raw(5), s5(0x63, 0xC3, 0xA9, 0x64, 0x65))
  expect_identical(unpack(b, "v:s5")$v, c("ab", "", "c\u00e9de"))
  expect_identical(Encoding(unpack(b, "v:s5")$v[3]), "UTF-8")
  bad <- c(raw(5), as.raw(rep(0xFF, 5)))
  expect_identical(outcome_of(unpack(bad, "x1 v:s4")), list("DOKAV_ERR_ENCODING", 1, 1L))
  by <- unpack(bad, "v:s5", encoding = 2L)$v
  expect_identical(Encoding(by), c("unknown", "bytes"))
  expect_identical(charToRaw(by[2]), as.raw(rep(0xFF, 5)))
  lat <- unpack(as.raw(c(0xE9, 0)), "v:s2", encoding = 1L)$v
  expect_identical(lat, "\u00e9")
  expect_identical(Encoding(lat), "latin1")
  # Unchecked UTF-8 mark for other modes: bytes pass as they are.
  expect_identical(charToRaw(unpack(bad, "v:s5", encoding = 7L)$v[2]), as.raw(rep(0xFF, 5)))
  expect_identical(unpack(as.raw(1:6), "v:b3")$v, list(as.raw(1:3), as.raw(4:6)))
})

test_that("columns, names and matrices follow the layout", {
  b <- as.raw(0:35)
  r <- unpack(b, "x4 v:u8[3] w:i16 u8 u8")
  expect_identical(names(r), c("v", "w", NA, NA))
  expect_identical(r$v, matrix(as.integer(c(4, 15, 26, 5, 16, 27, 6, 17, 28)), 3))
  expect_identical(r$w, as.integer(c(7 + 8 * 256, 18 + 19 * 256, 29 + 30 * 256)))
  expect_identical(unpack(as.raw(1:2), "a:u8 a:u8"), list(a = 1L, a = 2L))
  # u32 column: doubles, exact above 2^31.
  expect_identical(unpack(as.raw(c(0xFF, 0xFF, 0xFF, 0xFF)), "v:u32")$v, 2^32 - 1)
  z <- unpack(raw(0), "a:u8 b:f64[2] c:s3 d:b2 e:c128 f:bool", int64 = 1L)
  expect_identical(lengths(z), c(a = 0L, b = 0L, c = 0L, d = 0L, e = 0L, f = 0L))
  expect_identical(dim(z$b), c(0L, 2L))
  expect_identical(vapply(z, typeof, ""), c(a = "integer", b = "double", c = "character",
                                          d = "list", e = "complex", f = "logical"))
})

test_that("arguments are checked before any record is read", {
  b12 <- as.raw(1:12)
  cases <- list(
    list(list(b12, "a:u32 b:u8"), "ok", 2L),
    list(list(b12, "a:u32 b:u8", align = TRUE), "ok", 1L),
    list(list(b12, "a:u32 b:u8", offset = 12), "ok", 0L),
    list(list(b12, "a:u32 b:u8", offset = 13, n = 0), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", offset = 8, n = 0), "ok", 0L),
    list(list(b12, "a:u32 b:u8", n = 2), "ok", 2L),
    list(list(b12, "a:u32 b:u8", n = 3), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = 2^53), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = 2, stride = 2^53), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = 2^53, stride = 2^53), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", offset = 2^53, n = 1), list("DK_ERR_EOF", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = NA), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = -Inf), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", n = 1.5), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", stride = NaN), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", stride = -Inf), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", stride = 4), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", offset = -1), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(b12, "a:u32 b:u8", offset = "0"), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(as.integer(b12), "a:u32 b:u8"), list("DK_ERR_INVALID", NULL, NULL)),
    list(list(as.raw(0:15), "v:u32", stride = 6), "ok", 3L),
    list(list(as.raw(0:15), "v:u32", stride = 6, n = 3), "ok", 3L),
    list(list(b12, "v:u8", n = -1L), "ok", 12L))
  for (cs in cases) {
    r <- do.call(unpack, cs[[1]])
    info <- deparse(cs[[1]][-1])
    expect_identical(outcome_of(r), cs[[2]], info = info)
    if (identical(cs[[2]], "ok")) expect_identical(length(r[[1]]), cs[[3]], info = info)
  }
  expect_identical(unpack(as.raw(0:15), "v:u32.be", stride = 6)$v,
                   c(0x00010203, 0x06070809, 0x0C0D0E0F))

  bad <- unpack(b12, "a:u8,")
  expect_identical(outcome_of(bad), list("DK_ERR_SPEC", NULL, NULL))
  expect_identical(attr(bad, "position"), 4)
  expect_identical(attr(unpack(b12, NA_character_), "position"), 0)
  expect_identical(as.character(unclass(unpack(b12, NA_character_))), "DK_ERR_INVALID")
})

# A Python interpreter that has numpy: `python3` on PATH may be a shim
# without it, so Debian's own is tried first.
numpy_python <- function() {
  for (py in unique(c("/usr/bin/python3", Sys.which("python3")))) {
    if (nzchar(py) && file.exists(py) &&
        suppressWarnings(system2(py, c("-c", shQuote("import numpy")),
                                 stdout = FALSE, stderr = FALSE)) == 0)
      return(py)
  }
  ""
}

test_that("i64 NA pattern is numpy's NaT: na_ok reads it as NA and writes NA as it, in double mode", {
  py <- numpy_python()
  skip_if(!nzchar(py), "no python3 with numpy")
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  # write: NaT among values, in both byte orders; read: which of our
  # values numpy sees as NaT, and the others' integers
  writeLines(c(
    "import sys, numpy as np",
    "mode, path, order = sys.argv[1], sys.argv[2], sys.argv[3]",
    "dt = np.dtype(order + 'M8[ns]')",
    "if mode == 'write':",
    "    a = np.array([5, 'NaT', -7, 2**53, 'NaT', -2**53], dtype='M8[ns]')",
    "    a.astype(dt).tofile(path)",
    "else:",
    "    a = np.fromfile(path, dtype=dt)",
    "    print(','.join('NaT' if np.isnat(v) else str(int(v.astype(np.int64))) for v in a))"),
    script)
  want <- c(5, NA, -7, 2^53, NA, -2^53)
  for (order in c("<", ">")) {
    type <- if (order == "<") "t:i64" else "t:i64.be"
    f <- tempfile()
    system2(py, c(script, "write", f, shQuote(order)))
    x <- readBin(f, "raw", file.size(f))
    got <- dk_unpack(x, type, na_ok = TRUE)$t
    expect_identical(got, want, info = order)
    expect_false(any(is.nan(got)))          # R's NA, not some other NaN
    expect_identical(dk_read_records(f, type, na_ok = TRUE)$t, want, info = order)
    # the same bytes read as integer64 agree
    if (requireNamespace("bit64", quietly = TRUE))
      expect_identical(as.character(dk_unpack(x, type, int64 = "integer64", na_ok = TRUE)$t),
                       as.character(want))
    # without na_ok the pattern is refused at its record, in every reader
    for (read in list(function() dk_unpack(x, type), function() dk_read_records(f, type))) {
      e <- tryCatch(read(), error = function(e) e)
      expect_s3_class(e, "dokav_error_range")
      expect_match(conditionMessage(e), "record 2 .*na_ok = TRUE")
    }
    unlink(f)

    # packed from doubles and from integers, NA is what numpy reads as NaT
    for (col in list(c(5, NA, -7, 2^53, NaN, -2^53), c(5L, NA, -7L))) {
      f <- tempfile()
      writeBin(dk_pack(list(t = col), type, na_ok = TRUE), f)
      out <- system2(py, c(script, "read", f, shQuote(order)), stdout = TRUE)
      unlink(f)
      expect_identical(out, paste(ifelse(is.na(col), "NaT", format(col, scientific = FALSE, trim = TRUE)),
                                  collapse = ","), info = order)
    }
    e <- tryCatch(dk_pack(list(t = c(5, NA)), type), error = function(e) e)
    expect_s3_class(e, "dokav_error_na")
    expect_match(conditionMessage(e), "na_ok = TRUE")
  }
  # a buffer append takes the same rule
  b <- dk_buffer()
  dk_put(b, c(1, NA), "i64", na_ok = TRUE)
  expect_identical(dk_take(b), as.raw(c(1, rep(0, 7), rep(0, 7), 0x80)))
  # other wide types have no NA pattern in double mode
  expect_error(dk_pack(list(t = NA), "t:u64", na_ok = TRUE), class = "dokav_error_na")
  expect_error(dk_unpack(as.raw(c(rep(0, 7), 0x80)), "t:u64", na_ok = TRUE), class = "dokav_error_range")
})

test_that("the registered dokav_unpack refuses -2^63 in double mode whatever na_ok says", {
  # records of i64 then i128: 1, -2^63 (the NaT pattern), -5
  i128 <- function(lo) c(lo, if (lo[8] >= 0x80) rep(0xff, 8) else rep(0, 8))
  vals <- list(c(1, rep(0, 7)), c(rep(0, 7), 0x80), c(0xfb, rep(0xff, 7)))
  recs <- as.raw(unlist(lapply(vals, function(v) c(v, i128(v)))))
  for (na_ok in c(FALSE, TRUE)) {
    for (k in 1:2) {
      spec <- c("v:i64 x16", "x8 v:i128")[k]
      # double mode: the smallest failing record, 1 (from 0), at the
      # field's layout position (from 0)
      expect_identical(outcome_of(unpack(recs, spec, int64 = 0L, na_ok = na_ok)),
                       list("DK_ERR_RANGE", 1, k - 1L), info = c(spec, na_ok))
      # 64-bit mode keeps the pattern when na_ok is set
      want <- if (na_ok) "ok" else list("DK_ERR_RANGE", 1, k - 1L)
      expect_identical(outcome_of(unpack(recs, spec, int64 = 1L, na_ok = na_ok)), want,
                       info = c(spec, na_ok))
    }
  }
  expect_identical(unpack(recs, "v:i64 x16", int64 = 1L, na_ok = TRUE)$v,
                   i64_bits(as.raw(unlist(vals))))
  # the R functions read the i64 pattern as NA with na_ok, in both modes
  expect_identical(dk_unpack(recs, "v:i64 x16", na_ok = TRUE)$v, c(1, NA, -5))
  if (requireNamespace("bit64", quietly = TRUE))
    expect_identical(as.character(dk_unpack(recs, "v:i64 x16", na_ok = TRUE, int64 = "integer64")$v),
                     c("1", NA, "-5"))
  # the condition counts the record and the field from 1
  e <- expect_error(dk_unpack(recs, "x8 v:i128"), class = "dokav_error_range")
  expect_identical(list(e$index, e$field), list(2, 2L))
})

test_that("a wide value R cannot hold gets only the advice that applies to it", {
  skip_if_not_installed("bit64")
  le <- function(hex) as.raw(strtoi(substring(hex, seq(15, 1, -2), seq(16, 2, -2)), 16L))
  two63 <- le("8000000000000000")
  cases <- list(
    # bytes, type, int64, na_ok, advice given, advice that would not help
    list(as.raw(rep(0xFF, 8)), "u64", "integer64", FALSE, "read the field as i64", "int64 =|na_ok"),
    list(two63, "u64", "integer64", TRUE, "read the field as i64", "int64 =|na_ok"),
    list(le("0020000000000001"), "u64", "double", FALSE, "int64 = \"integer64\".*as i64", "na_ok"),
    list(two63, "i64", "integer64", FALSE, "na_ok = TRUE", "int64 ="),
    list(two63, "i64", "double", FALSE, "int64 = \"integer64\".*na_ok = TRUE", "as i64"),
    list(le("1000000000000000"), "i64", "double", TRUE, "int64 = \"integer64\"", "na_ok|as i64"),
    list(c(raw(8), as.raw(1), raw(7)), "u128", "integer64", FALSE, "beyond the signed 64-bit range",
         "int64 =|na_ok|as i64"),
    list(c(raw(8), as.raw(1), raw(7)), "i128", "integer64", TRUE, "beyond the signed 64-bit range",
         "int64 =|na_ok|as i64"))
  for (cs in cases) {
    label <- paste(cs[[2]], cs[[3]], cs[[4]])
    e <- tryCatch(dk_unpack(cs[[1]], paste0("v:", cs[[2]]), int64 = cs[[3]], na_ok = cs[[4]]),
                  error = function(e) e)
    expect_s3_class(e, "dokav_error_range")
    expect_match(conditionMessage(e), cs[[5]], label = label)
    expect_no_match(conditionMessage(e), cs[[6]], label = label)
  }
})

test_that("the registered dokav_unpack keeps its own status values on every failure", {
  # Its rules: negative n or stride mean "as many as fit" / "the record
  # size", non-finite ones are refused; int64 is 0/1 with no class; a
  # failure carries index and field (the layout position) and nothing else,
  # a layout failure only its position; unnamed fields have NA names.
  st <- function(name, ...) structure(name, class = "dokav_status", ...)
  i32 <- function(x) writeBin(as.integer(x), raw(), size = 4)
  na64 <- as.raw(c(rep(0, 7), 0x80))
  rec <- c(as.raw(1), i32(5), as.raw(2), i32(NA), as.raw(3), i32(7))  # 3 records of x:u8 v:i32
  lay <- "x:u8 v:i32"
  ff <- rawToChar(as.raw(0xff))
  Encoding(ff) <- "bytes"
  cases <- list(
    #              bytes, layout, offset, n, stride, int64, na_ok, encoding, result
    not_raw      = list(1:3, "a:u8", 0, -1, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    bad_layout   = list(rec, "a:u8 oops", 0, -1, -1, 0L, FALSE, 0L, st("DK_ERR_SPEC", position = 5)),
    not_string   = list(rec, 1, 0, -1, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID", position = 0)),
    offset_past  = list(rec, lay, 16, -1, -1, 0L, FALSE, 0L, st("DK_ERR_EOF")),
    offset_neg   = list(rec, lay, -1, -1, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    offset_frac  = list(rec, lay, 0.5, -1, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    n_inf        = list(rec, lay, 0, Inf, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    n_minf       = list(rec, lay, 0, -Inf, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    n_na         = list(rec, lay, 0, NA_real_, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    n_frac       = list(rec, lay, 0, 1.5, -1, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    n_over       = list(rec, lay, 0, 4, -1, 0L, FALSE, 0L, st("DK_ERR_EOF")),
    n_over_off   = list(rec, lay, 5, 3, -1, 0L, FALSE, 0L, st("DK_ERR_EOF")),
    stride_short = list(rec, lay, 0, -1, 4, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    stride_inf   = list(rec, lay, 0, -1, Inf, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    stride_frac  = list(rec, lay, 0, -1, 5.5, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    stride_huge  = list(raw(0), "a:u8", 0, -1, 2^60, 0L, FALSE, 0L, st("DK_ERR_INVALID")),
    stride_past  = list(rec, lay, 0, 3, 6, 0L, FALSE, 0L, st("DK_ERR_EOF")),
    na_i32       = list(rec, lay, 0, -1, -1, 0L, FALSE, 0L, st("DK_ERR_RANGE", index = 1, field = 1L)),
    na_after_pad = list(c(raw(2), i32(1), raw(2), i32(NA)), "x2 v:i32", 0, -1, -1, 0L, FALSE, 0L,
                        st("DK_ERR_RANGE", index = 1, field = 1L)),
    na_matrix    = list(c(i32(1:3), i32(c(4, NA, 6))), "m:i32[3]", 0, -1, -1, 0L, FALSE, 0L,
                        st("DK_ERR_RANGE", index = 1, field = 0L)),
    nat_double   = list(c(raw(8), na64), "t:i64", 0, -1, -1, 0L, TRUE, 0L,
                        st("DK_ERR_RANGE", index = 1, field = 0L)),
    nat_int64    = list(c(raw(8), na64), "t:i64", 0, -1, -1, 1L, FALSE, 0L,
                        st("DK_ERR_RANGE", index = 1, field = 0L)),
    u64_big      = list(c(raw(8), as.raw(rep(0xff, 8))), "x1 t:u64", 0, -1, -1, 0L, FALSE, 0L,
                        st("DK_ERR_RANGE", index = 0, field = 1L)),
    bad_utf8     = list(c(charToRaw("ab"), as.raw(c(0xff, 0x41))), "s:s1 x1", 0, -1, -1, 0L, FALSE, 0L,
                        st("DOKAV_ERR_ENCODING", index = 1, field = 0L)),
    as_bytes     = list(c(charToRaw("ab"), as.raw(c(0xff, 0x41))), "s:s1 x1", 0, -1, -1, 0L, FALSE, 2L,
                        list(s = c("a", ff))),
    names        = list(as.raw(1:6), "a:u8 u8 x1 c:u16 u8", 0, -1, -1, 0L, FALSE, 0L,
                        setNames(list(1L, 2L, 1284L, 6L), c("a", NA, "c", NA))),
    int64_plain  = list(c(as.raw(1:8), na64), "t:i64", 0, -1, -1, 1L, TRUE, 0L,
                        list(t = readBin(c(as.raw(1:8), na64), "double", 2))),
    auto_counts  = list(as.raw(1:10), "a:u8 b:u8", 1, -5, -3, 0L, FALSE, 0L,
                        list(a = c(2L, 4L, 6L, 8L), b = c(3L, 5L, 7L, 9L))),
    stride       = list(as.raw(1:10), "a:u8", 0, -1, 4, 0L, FALSE, 0L, list(a = c(1L, 5L, 9L))))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    got <- .Call(dokav_unpack, a[[1]], a[[2]], FALSE, a[[3]], a[[4]], a[[5]], a[[6]], a[[7]], a[[8]])
    expect_identical(status_core(got), a[[9]], label = nm)
  }
})
