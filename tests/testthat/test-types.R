# Scalar encodings, checked against R's own readBin/writeBin and against
# narrow-float roundings computed independently with exact R arithmetic.

hex16 <- function(b, big = TRUE) {
  b <- as.integer(b)
  hi <- if (big) b[c(TRUE, FALSE)] else b[c(FALSE, TRUE)]
  lo <- if (big) b[c(FALSE, TRUE)] else b[c(TRUE, FALSE)]
  hi * 256L + lo
}
enc16 <- function(type, x) hex16(.Call(dokav_test_rw_write, type, "be", x))
f32_of <- function(x)  # the C compiler's double -> float, through writeBin
  readBin(writeBin(x, raw(), size = 4), "double", size = 4, n = length(x))
half_even <- function(q) {
  fl <- floor(q)
  d <- q - fl
  fl + (d > 0.5 | (d == 0.5 & fl %% 2 == 1))
}
exponent_of <- function(a) {  # floor(log2(a)) without log2's rounding slips
  e <- floor(log2(a))
  e - (a < 2^e) + (a >= 2^(e + 1))
}
# Rounds to f32 first, then to 11 significant bits with the exponent floor of
# f16 subnormals; the pattern is (e + 14) * 1024 + rounded significand.
f16_ref <- function(x) {
  y <- f32_of(x)
  neg <- y < 0 | (y == 0 & 1 / y < 0)
  a <- abs(y)
  e <- pmax(exponent_of(a), -14)
  e[a == 0] <- -14
  r <- half_even(a / 2^(e - 10))
  bits <- (e + 14) * 1024 + r
  bits[!is.finite(a) | bits >= 0x7C00] <- 0x7C00
  bits + 0x8000 * neg
}
bf16_ref <- function(x) {
  y <- f32_of(x)
  a <- abs(y)
  e <- pmax(exponent_of(a), -126)
  e[a == 0] <- -126
  v <- sign(y) * half_even(a / 2^(e - 7)) * 2^(e - 7)
  v[!is.finite(y)] <- y[!is.finite(y)]
  v[abs(v) >= 2^128] <- sign(v[abs(v) >= 2^128]) * Inf
  v[y == 0] <- y[y == 0]  # keep the sign of zero
  words <- readBin(writeBin(v, raw(), size = 4, endian = "big"), "integer",
                   size = 2, signed = FALSE, endian = "big", n = 2 * length(v))
  words[c(TRUE, FALSE)]
}
f16_decode_ref <- function(h) {
  s <- ifelse(h >= 0x8000, -1, 1)
  e <- (h %/% 1024) %% 32
  m <- h %% 1024
  s * ifelse(e == 0, m * 2^-24,
             ifelse(e == 31, ifelse(m == 0, Inf, NaN), (1 + m / 1024) * 2^(e - 15)))
}
sign_bit <- function(x) readBin(writeBin(x, raw(), endian = "big"), "integer",
                                size = 1, signed = FALSE, n = 8 * length(x))[c(TRUE, rep(FALSE, 7))] >= 128

test_that("all 65536 f16 patterns decode exactly", {
  h <- 0:65535
  got <- .Call(dokav_test_rw, "f16", "le", writeBin(h, raw(), size = 2, endian = "little"))
  want <- f16_decode_ref(h)
  expect_identical(is.nan(got), is.nan(want))
  expect_identical(got[!is.nan(got)], want[!is.nan(want)])
  expect_identical(sign_bit(got), h >= 0x8000)  # -0.0 and negative NaNs too
  # big-endian reads the same patterns byte-reversed
  expect_identical(.Call(dokav_test_rw, "f16", "be", writeBin(h, raw(), size = 2, endian = "big")), got)
})

test_that("doubles round to f16 twice, to nearest even each time", {
  set.seed(1)
  h <- 0:0x7BFF
  v <- f16_decode_ref(h)
  nxt <- f16_decode_ref(h + 1)  # 0x7C00 is infinity: use 65536 as the next step
  nxt[h == 0x7BFF] <- 65536
  mid <- (v + nxt) / 2
  f32_half_ulp <- 2^(exponent_of(pmax(mid, 2^-126)) - 24)
  x <- c(v, mid, mid + 0.4 * f32_half_ulp, mid + 4 * f32_half_ulp,
         mid - 4 * f32_half_ulp, mid * (1 + 2^-20), mid * (1 - 2^-20),
         2^runif(2e4, -30, 17), 2^runif(2e3, -50, 130), 65519.99999,
         1 + 2^-11 + 2^-30, 3.4028234663852886e38, 3.40282356779733e38,
         1e39, Inf, 0, 1e-300, .Machine$double.xmin)
  x <- c(x, -x)
  expect_identical(enc16("f16", x), as.integer(f16_ref(x)))
  # a double just above a tie but within half an f32 step of it rounds as the tie
  expect_identical(enc16("f16", c(1 + 2^-11 + 2^-30, 65519.99999, 1 + 3 * 2^-11)),
                   c(0x3C00L, 0x7C00L, 0x3C02L))
})

test_that("f16 and bf16 encodings of listed values", {
  cases <- list(
    f16 = list(c(1, -2, 65504, 65519, 65520, 70000, 1e39, 3.4028234663852886e38,
                 -1e39, 2^-14, 2^-24, 2^-25, 1.5 * 2^-25, 3 * 2^-25, 1e-8, -0,
                 0.1, 1 / 3, NaN, NA),
               c(0x3C00, 0xC000, 0x7BFF, 0x7BFF, 0x7C00, 0x7C00, 0x7C00, 0x7C00,
                 0xFC00, 0x0400, 0x0001, 0x0000, 0x0001, 0x0002, 0x0000, 0x8000,
                 0x2E66, 0x3555, 0x7E00, 0x7E00)),
    bf16 = list(c(1, 1.00390625, 1.01171875, 3.4028234663852886e38, 3.3961e38,
                  0.1, -0, NaN, -Inf, -1e39),
                c(0x3F80, 0x3F80, 0x3F82, 0x7F80, 0x7F7F, 0x3DCD, 0x8000, 0x7FC0,
                  0xFF80, 0xFF80)))
  for (t in names(cases))
    expect_identical(enc16(t, cases[[t]][[1]]), as.integer(cases[[t]][[2]]), info = t)
  # byte order: one value, both orders
  expect_identical(.Call(dokav_test_rw_write, "f16", "le", 1), as.raw(c(0x00, 0x3C)))
  expect_identical(.Call(dokav_test_rw_write, "f16", "be", 1), as.raw(c(0x3C, 0x00)))
})

test_that("doubles round to bf16 to nearest even, subnormals and overflow included", {
  set.seed(2)
  x <- c(2^runif(2e4, -149, 128.5), 2^runif(2e3, -160, -120),
         f32_of(2^runif(2e3, -140, 127)) * (1 + 2^-8),  # ties
         0, 3.4028234663852886e38, 3.3961e38, 3.39e38, 1e39, Inf)
  x <- c(x, -x)
  expect_identical(enc16("bf16", x), as.integer(bf16_ref(x)))
  # decoding is exact: bf16 is the upper half of an f32
  h <- 0:65535
  b <- writeBin(h, raw(), size = 2, endian = "big")
  got <- .Call(dokav_test_rw, "bf16", "be", b)
  padded <- as.vector(rbind(matrix(b, 2), as.raw(0), as.raw(0)))  # hi lo 00 00
  f32 <- readBin(padded, "double", size = 4, endian = "big", n = length(h))
  expect_identical(is.nan(got), is.nan(f32))
  expect_identical(got[!is.nan(got)], f32[!is.nan(f32)])
})

test_that("doubles convert to f32 like the C compiler's conversion, overflow written out", {
  set.seed(3)
  big <- 3.4028234663852886e38
  x <- c(2^runif(2e4, -160, 129), big, 3.4028235e38, 3.40282356779733e38,
         3.4028235677973366e38, 1e39, 1.7e308, Inf, 0.1, 1e-46, 0, NaN, NA)
  x <- c(x, -x)
  want <- writeBin(x, raw(), size = 4, endian = "little")
  expect_identical(.Call(dokav_test_rw_write, "f32", "le", x), want)
  got <- .Call(dokav_test_rw_write, "f32", "be", c(3.4028235e38, 3.40282356779733e38,
               3.4028235677973366e38, 1e39, -3.4028235677973366e38, 0.1))
  expect_identical(readBin(got, "integer", size = 4, endian = "big", n = 6),
                   c(0x7F7FFFFFL, 0x7F7FFFFFL, 0x7F800000L, 0x7F800000L,
                     -0x00800000L, 0x3DCCCCCDL))
})

test_that("integer and f32/f64 loads agree with readBin in both byte orders", {
  set.seed(4)
  bytes <- as.raw(sample(0:255, 64, TRUE))
  bytes[1:4] <- as.raw(c(0x80, 0, 0, 0))  # i32 NA in big-endian
  bytes[61:64] <- as.raw(c(0, 0, 0, 0x80))  # i32 NA in little-endian
  for (e in c("little", "big")) {
    en <- substr(e, 1, 1)
    en <- if (en == "l") "le" else "be"
    rd <- function(what, size, signed = TRUE)
      readBin(bytes, what, size = size, signed = signed, endian = e, n = 64 / size)
    i32 <- rd("integer", 4)
    expect_identical(.Call(dokav_test_rw, "u8", en, bytes), rd("integer", 1, FALSE))
    expect_identical(.Call(dokav_test_rw, "i8", en, bytes), rd("integer", 1))
    expect_identical(.Call(dokav_test_rw, "u16", en, bytes), rd("integer", 2, FALSE))
    expect_identical(.Call(dokav_test_rw, "i16", en, bytes), rd("integer", 2))
    expect_identical(.Call(dokav_test_rw, "i32", en, bytes), i32)
    expect_identical(.Call(dokav_test_rw, "u32", en, bytes),
                     ifelse(is.na(i32), 2^31, as.numeric(i32) %% 2^32))
    expect_identical(.Call(dokav_test_rw, "f32", en, bytes), rd("double", 4))
    expect_identical(.Call(dokav_test_rw, "f64", en, bytes), rd("double", 8))
    # 64-bit integers come back as the double holding the same 8 bytes
    for (t in c("u64", "i64"))
      expect_identical(writeBin(.Call(dokav_test_rw, t, en, bytes), raw(), endian = e), bytes)
  }
  expect_true(is.na(.Call(dokav_test_rw, "i32", "be", bytes)[1]))
  # trailing bytes that do not fill an element are ignored
  expect_identical(.Call(dokav_test_rw, "u16", "be", as.raw(1:3)), 258L)
  expect_identical(.Call(dokav_test_rw, "f64", "le", raw(7)), numeric(0))
  ones <- .Call(dokav_test_rw, "i64", "le", as.raw(rep(0xFF, 8)))
  expect_identical(writeBin(ones, raw()), as.raw(rep(0xFF, 8)))
})

test_that("stores agree with writeBin and cut integers to their width", {
  ints <- c(0L, 1L, -1L, -2L, 300L, 65535L, 70000L, -32769L,
            .Machine$integer.max, NA)
  dbls <- c(0, -0, 1, -2.5, 0.1, 1e300, -Inf, NaN, NA, 2^-1074)
  for (e in c("little", "big")) {
    en <- if (e == "little") "le" else "be"
    for (t in c("u8", "i8"))
      expect_identical(.Call(dokav_test_rw_write, t, en, ints), writeBin(ints, raw(), size = 1))
    for (t in c("u16", "i16"))
      expect_identical(.Call(dokav_test_rw_write, t, en, ints),
                       writeBin(ints, raw(), size = 2, endian = e), info = t)
    expect_identical(.Call(dokav_test_rw_write, "i32", en, ints),
                     writeBin(ints, raw(), size = 4, endian = e))
    for (t in c("u64", "i64", "f64"))
      expect_identical(.Call(dokav_test_rw_write, t, en, dbls),
                       writeBin(dbls, raw(), endian = e), info = t)
  }
  expect_identical(.Call(dokav_test_rw_write, "i16", "be", -2L), as.raw(c(0xFF, 0xFE)))
  expect_identical(.Call(dokav_test_rw_write, "u8", "le", 300L), as.raw(0x2C))
  # u32 truncates toward zero through a signed 64-bit value; NaN and values
  # beyond that range write 0
  x <- c(4294967295, -1, 2.9, -2.9, 2^32 + 5, NaN, NA, Inf, -Inf, 1e300, 2^63,
         -2^63, 2^63 - 1024)
  got <- .Call(dokav_test_rw_write, "u32", "be", x)
  expect_identical(readBin(got, "integer", size = 4, endian = "big", n = length(x)),
                   c(-1L, -1L, 2L, -2L, 5L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, -1024L))
  expect_identical(.Call(dokav_test_rw_write, "u32", "le", 4294967295), as.raw(rep(0xFF, 4)))
  # every type round-trips through its own encoding
  rt <- list(u8 = 0:255, i8 = -128:127, u16 = c(0L, 65535L), i16 = c(-32768L, 32767L),
             i32 = c(NA, -1L, .Machine$integer.max), u32 = c(0, 4294967295),
             f16 = c(65504, -2^-24), bf16 = c(-1, 2^-133), f32 = c(0.5, -3.4028234663852886e38),
             f64 = c(pi, -Inf), u64 = c(pi, -0), i64 = c(NaN, 1))
  for (t in names(rt))
    for (en in c("le", "be"))
      expect_identical(.Call(dokav_test_rw, t, en, .Call(dokav_test_rw_write, t, en, rt[[t]])),
                       rt[[t]], info = paste(t, en))
})

test_that("128-bit and odd-width integers", {
  one <- as.raw(c(rep(0, 15), 1))
  got <- .Call(dokav_test_rw_u128, "be", one)
  expect_identical(writeBin(got[[1]], raw()), as.raw(c(1, rep(0, 15))))  # lo 1, hi 0
  expect_identical(got[[2]], one)
  got <- .Call(dokav_test_rw_u128, "le", one)
  expect_identical(writeBin(got[[1]], raw(), endian = "big"),
                   as.raw(c(rep(0, 8), 1, rep(0, 7))))  # lo 0, hi 2^56
  expect_identical(got[[2]], one)
  # two values plus trailing bytes: halves in order lo, hi; big-endian is the
  # whole 16 bytes reversed
  set.seed(5)
  b <- as.raw(sample(0:255, 40, TRUE))
  le <- .Call(dokav_test_rw_u128, "le", b)
  be <- .Call(dokav_test_rw_u128, "be", b)
  expect_identical(writeBin(le[[1]], raw()), b[1:32])
  expect_identical(writeBin(be[[1]], raw()), c(rev(b[1:16]), rev(b[17:32])))
  expect_identical(be[[2]], b[1:32])
  expect_identical(.Call(dokav_test_rw_u128, "le", raw(15)), list(numeric(0), raw(0)))

  bits <- function(x, e = "big") writeBin(x, raw(), endian = e)
  u <- .Call(dokav_test_rw_uint, "le", 3L, as.raw(c(0xFF, 0xFF, 0xFF)))
  expect_identical(bits(u$u), as.raw(c(0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF)))
  expect_identical(bits(u$i), as.raw(rep(0xFF, 8)))
  expect_identical(u$back, as.raw(c(0xFF, 0xFF, 0xFF)))
  # every width from 1 to 8, both orders, against an R-side assembly
  for (w in 1:8) for (en in c("le", "be")) {
    x <- rep(as.raw(c(0x81, 0x02, 0x73, 0xF4, 0x05, 0x96, 0x07, 0xA8, 0x19)),
             length.out = 2 * w)
    got <- .Call(dokav_test_rw_uint, en, w, x)
    for (k in 1:2) {
      el <- x[(k - 1) * w + seq_len(w)]
      msb <- if (en == "be") el else rev(el)
      neg <- as.integer(msb[1]) >= 128
      want_u <- c(as.raw(rep(0, 8 - w)), msb)
      want_i <- c(as.raw(rep(if (neg) 0xFF else 0, 8 - w)), msb)
      expect_identical(bits(got$u[k]), want_u, info = paste(w, en))
      expect_identical(bits(got$i[k]), want_i, info = paste(w, en))
    }
    expect_identical(got$back, x)
  }
  wide <- .Call(dokav_test_rw_uint, "le", 9L, as.raw(1:9))
  expect_identical(wide, list(u = 0, i = 0, back = raw(9)))
  empty <- list(u = numeric(0), i = numeric(0), back = raw(0))
  expect_identical(.Call(dokav_test_rw_uint, "le", 0L, as.raw(1:9)), empty)
  expect_identical(.Call(dokav_test_rw_uint, "be", -1L, as.raw(1:9)), empty)
})

test_that("scalar probes refuse bad arguments", {
  errs <- list(
    list(quote(.Call(dokav_test_rw, 1, "le", raw(2))), "`type` must be a string"),
    list(quote(.Call(dokav_test_rw, c("u8", "u8"), "le", raw(2))), "`type` must be a string"),
    list(quote(.Call(dokav_test_rw, "u24", "le", raw(2))), "unknown type"),
    list(quote(.Call(dokav_test_rw, "U8", "le", raw(2))), "unknown type"),
    list(quote(.Call(dokav_test_rw, "u128", "le", raw(2))), "unknown type"),
    list(quote(.Call(dokav_test_rw, NA_character_, "le", raw(2))), "unknown type"),
    list(quote(.Call(dokav_test_rw, "u8", NULL, raw(2))), "`endian` must be a string"),
    list(quote(.Call(dokav_test_rw, "u8", "LE", raw(2))), "`endian` must be \"le\" or \"be\""),
    list(quote(.Call(dokav_test_rw, "u8", NA_character_, raw(2))), "`endian` must be \"le\" or \"be\""),
    list(quote(.Call(dokav_test_rw, "u8", "le", 1:2)), "`bytes` must be raw"),
    list(quote(.Call(dokav_test_rw_write, "u8", "le", 1.5)), "`values` has the wrong type"),
    list(quote(.Call(dokav_test_rw_write, "u32", "le", 1L)), "`values` has the wrong type"),
    list(quote(.Call(dokav_test_rw_write, "f64", "le", "1")), "`values` has the wrong type"),
    list(quote(.Call(dokav_test_rw_u128, "big", raw(16))), "`endian` must be \"le\" or \"be\""),
    list(quote(.Call(dokav_test_rw_uint, 0L, 2L, raw(2))), "`endian` must be a string"))
  for (e in errs) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, info = deparse(e[[1]]))
})

test_that("the type table's widths, ranges and NA patterns hold in every kernel", {
  t <- dokav:::dk_types()
  expect_false(anyDuplicated(t$code) > 0 || anyDuplicated(t$name) > 0)
  for (i in seq_along(t$name)) {
    nm <- t$name[i]
    spec <- if (t$run[i]) paste0(nm, "3") else nm
    # a field of the type is `width` bytes, 3 for a run; two of them laid
    # out aligned put the second at the type's alignment
    expect_identical(dk_layout(spec)$record_size, if (t$run[i]) 3L else t$width[i], info = nm)
    if (!t$run[i])
      expect_identical(dk_layout(paste("u8", spec), align = TRUE)$fields$offset[2], t$align[i], info = nm)
    # byte order only for multi-byte units
    ordered <- !inherits(try(dk_layout(paste0(spec, ".be")), silent = TRUE), "try-error")
    expect_identical(ordered, t$unit[i] > 1L, info = nm)
  }
  # Integer ranges from bits and signedness alone: the edges pack and read
  # back; one past either edge is refused.
  for (i in which(t$bits > 0L & t$bits <= 32L)) {
    b <- t$bits[i]
    lo <- if (t$signed[i]) -2^(b - 1) else 0
    hi <- if (t$signed[i]) 2^(b - 1) - 1 else 2^b - 1
    spec <- paste0("v:", t$name[i])
    na_ok <- !is.na(t$na[i])
    got <- dk_unpack(dk_pack(list(v = c(lo, hi)), spec, na_ok = na_ok), spec, na_ok = na_ok)$v
    expect_equal(as.double(got), c(if (na_ok) NA else lo, hi), info = t$name[i])
    for (v in c(lo - 1, hi + 1))
      expect_error(dk_pack(list(v = v), spec), class = "dokav_error_range", info = t$name[i])
  }
  # NA patterns: the bytes R's own writer gives for NA, or none at all
  # (a double NA has no i64 pattern; bit64's NA has, below)
  na_bytes <- list(i32 = writeBin(NA_integer_, raw()), f64 = writeBin(NA_real_, raw()),
                   f32 = writeBin(NA_real_, raw(), size = 4))
  for (nm in names(na_bytes))
    expect_identical(dk_pack(list(v = NA_real_), paste0("v:", nm), na_ok = TRUE), na_bytes[[nm]],
                     info = nm)
  expect_identical(sort(t$name[t$na %in% "int_min"]), c("i32", "i64"))
  for (nm in t$name[is.na(t$na) & t$bits > 0L & t$bits <= 64L])
    expect_error(dk_pack(list(v = NA_real_), paste0("v:", nm), na_ok = TRUE),
                 class = "dokav_error_na", info = nm)
  skip_if_not_installed("bit64")
  expect_identical(dk_pack(list(v = bit64::NA_integer64_), "v:i64", na_ok = TRUE),
                   as.raw(c(0, 0, 0, 0, 0, 0, 0, 0x80)))
})
