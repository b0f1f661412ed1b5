# One column into a one-field layout: the bytes, or list(name, index, field).
pack1 <- function(spec, col, int64 = FALSE, na_ok = FALSE) {
  n <- if (is.matrix(col)) nrow(col) else length(col)
  r <- pack(spec, list(col), n, int64 = int64, na_ok = na_ok)
  if (inherits(r, "dokav_status")) outcome_of(r) else r
}
h <- function(...) as.raw(c(...))
fail <- function(name, index = 0) list(name, index, 0L)
le <- function(x, size, endian = "little") writeBin(x, raw(), size = size, endian = endian)

test_that("integer columns pack in range and refuse the rest", {
  cases <- list(
    list("v:u8", c(0L, 255L), h(0, 0xFF)),
    list("v:u8", c(1L, 2L, 256L), fail("DK_ERR_RANGE", 2)),
    list("v:u8", -1L, fail("DK_ERR_RANGE")),
    list("v:i8", c(-128L, 127L), h(0x80, 0x7F)),
    list("v:i8", 128L, fail("DK_ERR_RANGE")),
    list("v:u16", -1L, fail("DK_ERR_RANGE")),
    list("v:u16.be", c(258L, 65535L), h(1, 2, 0xFF, 0xFF)),
    list("v:i16", c(-32768L, 32767L), le(c(-32768L, 32767L), 2)),
    list("v:i16", 32768L, fail("DK_ERR_RANGE")),
    list("v:i32.be", c(-2L, .Machine$integer.max), le(c(-2L, .Machine$integer.max), 4, "big")),
    list("v:bool", c(TRUE, FALSE, TRUE), h(1, 0, 1)),
    list("v:bool", c(1L, 0L, 2L), fail("DK_ERR_RANGE", 2)),
    list("v:bool", c(TRUE, NA), fail("DK_ERR_NA", 1)),
    list("v:i32", c(5L, NA), fail("DK_ERR_NA", 1)),
    list("v:u8", c(NA, 5L), fail("DK_ERR_NA", 0)),
    list("v:u32", 1L, fail("DK_ERR_INVALID")),
    list("v:f64", 1L, fail("DK_ERR_INVALID")),
    list("v:u64", 1L, fail("DK_ERR_INVALID")))
  for (cs in cases) expect_identical(pack1(cs[[1]], cs[[2]]), cs[[3]], info = cs[[1]])
  # NA is kept only by an i32 field, and only with na_ok.
  expect_identical(pack1("v:i32", NA_integer_, na_ok = TRUE), h(0, 0, 0, 0x80))
  expect_identical(pack1("v:i32.be", NA_integer_, na_ok = TRUE), h(0x80, 0, 0, 0))
  expect_identical(pack1("v:i16", NA_integer_, na_ok = TRUE), fail("DK_ERR_NA"))
  expect_identical(pack1("v:bool", NA, na_ok = TRUE), fail("DK_ERR_NA"))
})

test_that("double columns pack exact integers only", {
  two63 <- 2^63; two64 <- 2^64; two127 <- 2^127
  cases <- list(
    list("v:u8", c(-0, 255), h(0, 0xFF)),
    list("v:u32", 4294967295, h(0xFF, 0xFF, 0xFF, 0xFF)),
    list("v:u32", c(1, 4294967296), fail("DK_ERR_RANGE", 1)),
    list("v:i32", c(-2147483648, 2147483647), le(c(NA, .Machine$integer.max), 4)),
    list("v:i32", 2147483648, fail("DK_ERR_RANGE")),
    list("v:u8", NaN, fail("DK_ERR_NA")),
    list("v:i64", c(0, NA), fail("DK_ERR_NA", 1)),
    list("v:i64", -Inf, fail("DK_ERR_RANGE")),
    list("v:u64", Inf, fail("DK_ERR_RANGE")),
    list("v:i128", Inf, fail("DK_ERR_RANGE")),
    list("v:i64", two63, fail("DK_ERR_RANGE")),
    list("v:i64", -two63, h(rep(0, 7), 0x80)),
    list("v:i64.be", -2, h(rep(0xFF, 7), 0xFE)),
    list("v:u64", two63, h(rep(0, 7), 0x80)),
    list("v:u64", two64 - 2048, h(0, 0xF8, rep(0xFF, 6))),
    list("v:u64", two64, fail("DK_ERR_RANGE")),
    list("v:u64", -1, fail("DK_ERR_RANGE")),
    list("v:i128", -1, h(rep(0xFF, 16))),
    list("v:i128.be", -1, h(rep(0xFF, 16))),
    list("v:u128", two64, h(rep(0, 8), 1, rep(0, 7))),
    list("v:u128.be", two64, h(rep(0, 7), 1, rep(0, 8))),
    list("v:i128", 2^100, h(rep(0, 12), 0x10, 0, 0, 0)),
    list("v:i128", -2^100, h(rep(0, 12), 0xF0, 0xFF, 0xFF, 0xFF)),
    list("v:i128", -two127, h(rep(0, 15), 0x80)),
    list("v:i128", two127, fail("DK_ERR_RANGE")),
    list("v:u128", 2^128, fail("DK_ERR_RANGE")),
    list("v:u128", -1, fail("DK_ERR_RANGE")),
    list("v:u128", 2^128 - 2^75, h(rep(0, 9), 0xF8, rep(0xFF, 6))),
    list("v:i128", 2^52 - 0.5, fail("DK_ERR_RANGE")),
    list("v:u16", c(1, 2, 3.25), fail("DK_ERR_RANGE", 2)),
    list("v:bool", 1, fail("DK_ERR_INVALID")))
  for (cs in cases) expect_identical(pack1(cs[[1]], cs[[2]]), cs[[3]],
                                     info = paste(cs[[1]], format(cs[[2]], digits = 17)))
  for (t in c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u128", "i128"))
    expect_identical(pack1(paste0("v:", t), c(0, 1.5)), fail("DK_ERR_RANGE", 1), info = t)
  expect_identical(pack1("v:i32", c(1, NA), na_ok = TRUE), c(le(1L, 4), h(0, 0, 0, 0x80)))
  expect_identical(pack1("v:u32", NA_real_, na_ok = TRUE), fail("DK_ERR_NA"))
  # Round trip through the 64-bit bit patterns of u128 and i128 halves.
  expect_identical(unpack(pack1("v:i128", -2^50), "v:i128")$v, -2^50)
})

test_that("float targets round as the scalar conversions do", {
  expect_identical(pack1("v:f16", c(65504, 65520, 65519.99999, 1e-8, -0)),
                   h(0xFF, 0x7B, 0, 0x7C, 0, 0x7C, 0, 0, 0, 0x80))
  expect_true(is.nan(unpack(pack1("v:f16", NA_real_), "v:f16")$v))
  expect_identical(pack1("v:f32.be", c(3.4028235e38, 1e39)), h(0x7F, 0x7F, 0xFF, 0xFF, 0x7F, 0x80, 0, 0))
  x <- c(0.1, -3.75, 1e-40, 123456.789)
  expect_identical(pack1("v:f32", x), le(x, 4))
  expect_identical(pack1("v:bf16", c(1, 0.1)), h(0x80, 0x3F, 0xCD, 0x3D))
  expect_identical(pack1("v:f64.be", c(NA, pi)), le(c(NA, pi), 8, "big"))
  expect_identical(pack1("v:f64", NA_real_, na_ok = FALSE), le(NA_real_, 8))
})

test_that("64-bit bit-pattern columns keep their NA only where a pattern exists", {
  bits <- function(...) i64_bits(as.raw(c(...)))
  na64 <- bits(rep(0, 7), 0x80)
  m1 <- bits(rep(0xFF, 8))
  big <- bits(rep(0xFF, 7), 0x7F)  # INT64_MAX
  expect_identical(pack1("v:i64", c(m1, big), int64 = TRUE), h(rep(0xFF, 15), 0x7F))
  expect_identical(pack1("v:u64", big, int64 = TRUE), h(rep(0xFF, 7), 0x7F))
  expect_identical(pack1("v:u64", c(big, m1), int64 = TRUE), fail("DK_ERR_RANGE", 1))
  expect_identical(pack1("v:i64", na64, int64 = TRUE), fail("DK_ERR_NA"))
  expect_identical(pack1("v:i64", na64, int64 = TRUE, na_ok = TRUE), h(rep(0, 7), 0x80))
  expect_identical(pack1("v:u64", na64, int64 = TRUE, na_ok = TRUE), fail("DK_ERR_NA"))
  expect_identical(pack1("v:i128", na64, int64 = TRUE, na_ok = TRUE), fail("DK_ERR_NA"))
  expect_identical(pack1("v:i128.be", m1, int64 = TRUE), h(rep(0xFF, 16)))
  expect_identical(pack1("v:u128.be", big, int64 = TRUE), h(rep(0, 8), 0x7F, rep(0xFF, 7)))
  expect_identical(pack1("v:u128", m1, int64 = TRUE), fail("DK_ERR_RANGE"))
  expect_identical(pack1("v:f64", m1, int64 = TRUE), fail("DK_ERR_INVALID"))
})

test_that("complex columns write each part in its own byte order", {
  z <- complex(real = c(1.5, NA), imaginary = c(-2, 0.1))
  expect_identical(pack1("v:c64.be", z[1]), c(le(1.5, 4, "big"), le(-2, 4, "big")))
  expect_identical(pack1("v:c128", z), le(as.vector(rbind(Re(z), Im(z))), 8))
  expect_identical(pack1("v:c128", NA_complex_), writeBin(NA_complex_, raw()))
  expect_identical(pack1("v:f64", z), fail("DK_ERR_INVALID"))
})

test_that("element columns are column-major and fail in column order", {
  expect_identical(pack1("v:u16[2]", matrix(1:4, 2)), le(c(1L, 3L, 2L, 4L), 2))
  expect_identical(pack1("v:u16[2]", matrix(1:4, 2)), pack("v:u16[2]", list(1:4), 2))
  m <- matrix(c(1, 2, 3, 4, 300, 6, 300, 8, 9, 10), 5)
  expect_identical(pack1("v:u8[2]", m), fail("DK_ERR_RANGE", 4))
})

test_that("string and raw-list columns", {
  bad_utf8 <- "\xff"; Encoding(bad_utf8) <- "UTF-8"
  as_bytes <- "\xff"; Encoding(as_bytes) <- "bytes"
  latin <- "\xe9"; Encoding(latin) <- "latin1"
  expect_identical(pack1("v:s5", c("abc", "", "hello")),
                   c(charToRaw("abc"), raw(7), charToRaw("hello")))
  expect_identical(pack1("v:s5", c("abc", "sixsix")), fail("DK_ERR_RANGE", 1))
  expect_identical(pack1("v:s5", c("a", NA)), fail("DK_ERR_NA", 1))
  expect_identical(pack1("v:s5", bad_utf8), fail("DOKAV_ERR_ENCODING"))
  expect_identical(pack1("v:s2", c(as_bytes, latin)), h(0xFF, 0, 0xC3, 0xA9))
  expect_identical(pack1("v:u8", "1"), fail("DK_ERR_INVALID"))
  expect_identical(pack1("v:s3", list(charToRaw("abc"))), fail("DK_ERR_INVALID"))

  expect_identical(pack1("v:b2", list(h(1, 2), h(3, 4))), h(1, 2, 3, 4))
  expect_identical(pack1("v:b2", list(h(1, 2), h(3, 4), h(5))), fail("DK_ERR_RANGE", 2))
  expect_identical(pack1("v:b2", list(h(1, 2), "ab")), fail("DK_ERR_INVALID", 1))
  expect_identical(pack1("v:b2", h(1, 2)), fail("DK_ERR_INVALID"))
  expect_identical(pack1("v:u8", list(h(1))), fail("DK_ERR_INVALID"))
})

test_that("layouts, column lists and sizes are checked", {
  # Alignment gaps and pad fields are zero.
  expect_identical(pack("a:u8 b:u32 c:u16", list(1L, 2, 3L), 1, align = TRUE),
                   h(1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0))
  expect_identical(pack("a:u8 x2 b:u8", list(c(1L, 2L), c(3L, 4L)), 2), h(1, 0, 0, 3, 2, 0, 0, 4))
  # Integer columns go to the int32 kernel, which refuses u32 fields.
  expect_identical(outcome_of(pack("a:u8 b:u32 c:u16", list(1L, 2L, 3L), 1, align = TRUE)),
                   list("DK_ERR_INVALID", 0, 1L))
  expect_identical(outcome_of(pack("x1 a:u8 b:f64", list(1L, 1L), 1)), list("DK_ERR_INVALID", 0, 2L))
  expect_identical(pack("a:i32", list(7), 1), le(7L, 4))
  expect_identical(outcome_of(pack("x2 a:u8", list(c(1, 2, 300)), 3)), list("DK_ERR_RANGE", 2, 1L))
  expect_identical(outcome_of(pack("a:u8 b:u8", list(1:2, 1:3), 2)), list("DK_ERR_INVALID", 0, 1L))
  expect_identical(outcome_of(pack("a:u8 b:u8", list(1:2, raw(2)), 2)), list("DK_ERR_INVALID", 0, 1L))

  # n = 0: columns still need length 0 and a type the field accepts.
  expect_identical(pack("a:u8 b:f64 c:s2", list(integer(0), numeric(0), character(0)), 0), raw(0))
  expect_identical(outcome_of(pack("a:u8 b:f64", list(integer(0), integer(0)), 0)),
                   list("DK_ERR_INVALID", 0, 1L))

  none <- list("DK_ERR_INVALID", NULL, NULL)
  expect_identical(outcome_of(pack("a:u8 b:u8", list(1L), 1)), none)
  expect_identical(pack("a:u8 b:u8", list(1L, 2L, "ignored"), 1), h(1, 2))
  expect_identical(outcome_of(.Call(dokav_pack, "a:u8", FALSE, 1L, FALSE, 1, FALSE)), none)
  expect_identical(outcome_of(.Call(dokav_pack, "a:u8", FALSE, list(1L), 0L, 1, FALSE)), none)
  expect_identical(outcome_of(.Call(dokav_pack, "a:u8", FALSE, list(1L), c(FALSE, FALSE), 1, FALSE)), none)
  for (bad_n in list(-1, NA, 1.5, "1", c(1, 1)))
    expect_identical(outcome_of(.Call(dokav_pack, "a:u8", FALSE, list(1L), FALSE, bad_n, FALSE)), none)
  expect_identical(outcome_of(pack("a:u16", list(numeric(0)), 2^52)), list("DK_ERR_MEMORY", NULL, NULL))
  expect_identical(outcome_of(pack("a:u8[1000000]", list(numeric(0)), 2^53)), list("DK_ERR_MEMORY", NULL, NULL))
  bad <- pack("a:u8 b:u9", list(1L, 1L), 1)
  expect_identical(outcome_of(bad), list("DK_ERR_SPEC", NULL, NULL))
  expect_identical(attr(bad, "position"), 7)
})

test_that("typed appends write every value or leave the buffer's length alone", {
  new_buf <- function(cap = 0, max = Inf) .Call(dokav_builder_new, cap, max)
  put <- function(b, spec, values, int64 = FALSE) .Call(dokav_builder_put_typed, b, spec, values, int64)
  take <- function(b) .Call(dokav_builder_take, b, FALSE)
  b <- new_buf()
  expect_null(put(b, "u16", c(1, 2)))
  expect_null(put(b, "u16.be", c(1, 2)))
  expect_null(put(b, "bool", c(TRUE, FALSE)))
  expect_null(put(b, "i8", -1L))
  expect_null(put(b, "c64", complex(real = 1, imaginary = -1)))
  expect_null(put(b, "i64", i64_bits(as.raw(rep(0xFF, 8))), int64 = TRUE))
  expect_null(put(b, "b2", list(h(7, 8), h(9, 10))))
  expect_null(put(b, "f64", numeric(0)))
  expect_null(put(b, "s3", character(0)))
  want <- c(h(1, 0, 2, 0, 0, 1, 0, 2, 1, 0, 0xFF), le(c(1, -1), 4), h(rep(0xFF, 8), 7:10))
  expect_identical(take(b), want)

  # Failures: nothing is counted, earlier content stays.
  fails <- list(
    list("i32", c(1, NA, 3), FALSE, list("DK_ERR_NA", 1, 0L)),
    list("i32", c(1L, NA), FALSE, list("DK_ERR_NA", 1, 0L)),
    list("i64", i64_bits(as.raw(c(rep(0, 7), 0x80))), TRUE, list("DK_ERR_NA", 0, 0L)),
    list("u8", c(1, 2, 256), FALSE, list("DK_ERR_RANGE", 2, 0L)),
    list("u8", h(1, 2), FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("u8", "a", FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("f64", 1L, FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("s3", "abc", FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("s3", list(), FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("u8", list(h(1)), FALSE, list("DK_ERR_INVALID", 0, 0L)),
    list("b2", list(h(1, 2), h(3, 4), h(5)), FALSE, list("DK_ERR_RANGE", 2, 0L)),
    list("b2", list(h(1, 2), 1:2), FALSE, list("DK_ERR_INVALID", 1, 0L)),
    list("u8[2]", 1, FALSE, list("DK_ERR_INVALID", NULL, NULL)),
    list("a:u8 b:u8", 1, FALSE, list("DK_ERR_INVALID", NULL, NULL)),
    list("x2", 1, FALSE, list("DK_ERR_INVALID", NULL, NULL)),
    list("u9", 1, FALSE, list("DK_ERR_INVALID", NULL, NULL)),
    list(NA_character_, 1, FALSE, list("DK_ERR_INVALID", NULL, NULL)))
  for (cs in fails) {
    expect_identical(outcome_of(put(b, cs[[1]], cs[[2]], cs[[3]])), cs[[4]], info = cs[[1]])
    expect_identical(take(b), want, info = cs[[1]])
  }
  expect_identical(outcome_of(put(raw(1), "u8", 1)), list("DK_ERR_INVALID", NULL, NULL))

  small <- new_buf(4, 6)
  expect_null(put(small, "u16", c(1, 2)))
  st <- put(small, "u16", c(3, 4))
  expect_identical(outcome_of(st), list("DK_ERR_LIMIT", NULL, NULL))
  expect_identical(take(small), h(1, 0, 2, 0))
})

test_that("typed appends index failures across 64 MiB chunks", {
  per <- 67108864 / 16
  x <- as.numeric(seq_len(per + 2))
  b <- .Call(dokav_builder_new, 0, Inf)
  expect_null(.Call(dokav_builder_put_typed, b, "u128.be", x, FALSE))
  expect_identical(.Call(dokav_builder_take, b, TRUE), pack("v:u128.be", list(x), length(x)))
  x[per + 2] <- -1
  expect_identical(outcome_of(.Call(dokav_builder_put_typed, b, "u128", x, FALSE)),
                   list("DK_ERR_RANGE", per + 1, 0L))
  expect_identical(.Call(dokav_builder_state, b)[1], 0)
})

test_that("a NULL or non-vector column is a wrong-length status, not an R error", {
  expect_identical(outcome_of(pack("a:u8 b:u8", list(1:2, NULL), 2)),
                   list("DK_ERR_INVALID", 0, 1L))
  expect_identical(outcome_of(pack("a:u8", list(sum), 1)), list("DK_ERR_INVALID", 0, 0L))
  b <- .Call(dokav_builder_new, 0, Inf)
  expect_null(.Call(dokav_builder_put_typed, b, "u8", NULL, FALSE))
  expect_identical(outcome_of(.Call(dokav_builder_put_typed, b, "u8", sum, FALSE)),
                   list("DK_ERR_INVALID", 0, 0L))
  expect_identical(.Call(dokav_builder_state, b)[1], 0)
})

test_that("a matrix of values for one element type is written in storage order, as writeBin() does", {
  set.seed(4)
  pcm <- matrix(sample(-32768:32767, 2 * 7), 7, 2)       # 7 frames, 2 channels
  cases <- list(
    # values, type, writeBin's size and endianness
    list(t(pcm), "i16", 2, "little"),
    list(t(pcm), "i16.be", 2, "big"),
    list(array(as.double(1:24), c(2, 3, 4)), "f64", 8, "little"),
    list(matrix(c(0.5, -2, 1e10, 3), 2), "f32.be", 4, "big"),
    list(matrix(1:6, 1), "u8", 1, "little"))
  for (cs in cases) {
    label <- paste(cs[[2]], paste(dim(cs[[1]]), collapse = "x"))
    want <- writeBin(as.vector(cs[[1]]), raw(), size = cs[[3]], endian = cs[[4]])
    b <- dk_buffer()
    dk_put(b, cs[[1]], cs[[2]])
    expect_identical(dk_take(b, reset = TRUE), want, label = label)
    # over bytes already there, too
    dk_put_raw(b, raw(length(want)))
    dk_put_at(b, 0, cs[[1]], cs[[2]])
    expect_identical(dk_take(b), want, label = label)
  }
  # records still need one row per record and one column per element
  b <- dk_buffer()
  expect_error(dk_put(b, list(v = t(pcm)), "v:i16"), "matrix for field", class = "dokav_error_invalid")
  expect_error(dk_pack(list(v = t(pcm)), "v:i16"), "matrix for field", class = "dokav_error_invalid")
  expect_error(dk_put(b, list(v = matrix(1:6, 2)), "v:i16[2]"), "matrix for field",
               class = "dokav_error_invalid")
  expect_identical(dk_pack(list(v = matrix(1:6, 3)), "v:u8[2]"), as.raw(c(1, 4, 2, 5, 3, 6)))
  expect_identical(dk_state(b)[["length"]], 0)
})

test_that("the registered dokav_pack keeps its own column rules and status values", {
  # Its rules: columns by position (names unread), one int64 flag each, the
  # kernel of the R type whatever the field (so integers into a float field
  # and doubles into bool are refused), no class or dimension checks, and
  # columns packed in order: a column fails only after those before it.
  st <- function(name, ...) structure(name, class = "dokav_status", ...)
  bad8 <- rawToChar(as.raw(c(0x61, 0xff)))
  i64 <- function(r) readBin(as.raw(r), "double", length(r) / 8)
  cases <- list(
    #              layout, columns, int64, n, na_ok, result
    not_list     = list("a:u8", 1:2, FALSE, 2, FALSE, st("DK_ERR_INVALID")),
    int64_len    = list("a:u8", list(1:2), c(FALSE, FALSE), 2, FALSE, st("DK_ERR_INVALID")),
    n_frac       = list("a:u8", list(1:2), FALSE, 1.5, FALSE, st("DK_ERR_INVALID")),
    bad_layout   = list("a:u8 oops", list(1:2), FALSE, 2, FALSE, st("DK_ERR_SPEC", position = 5)),
    too_big      = list("a:u8[1000000]", list(1:2), FALSE, 2^50, FALSE, st("DK_ERR_MEMORY")),
    few_cols     = list("a:u8 b:u8", list(1:2), FALSE, 2, FALSE, st("DK_ERR_INVALID")),
    short_col    = list("x2 a:u8", list(1:3), FALSE, 2, FALSE, st("DK_ERR_INVALID", index = 0, field = 1L)),
    chr_to_num   = list("a:u8", list(c("1", "2")), FALSE, 2, FALSE, st("DK_ERR_INVALID", index = 0, field = 0L)),
    na_u8        = list("a:u8 b:u8", list(1:2, c(1L, NA)), c(FALSE, FALSE), 2, FALSE,
                        st("DK_ERR_NA", index = 1, field = 1L)),
    na_ok        = list("a:u8 b:i32", list(1:2, c(1L, NA)), c(FALSE, FALSE), 2, TRUE,
                        as.raw(c(1, 1, 0, 0, 0, 2, 0, 0, 0, 0x80))),
    big_u8       = list("a:u8", list(c(1L, 300L)), FALSE, 2, FALSE, st("DK_ERR_RANGE", index = 1, field = 0L)),
    frac_i32     = list("a:i32", list(c(1, 1.5)), FALSE, 2, FALSE, st("DK_ERR_RANGE", index = 1, field = 0L)),
    int_to_f64   = list("a:f64", list(c(1L, NA)), FALSE, 2, TRUE, st("DK_ERR_INVALID", index = 0, field = 0L)),
    int_none     = list("a:f64", list(integer()), FALSE, 0, FALSE, st("DK_ERR_INVALID", index = 0, field = 0L)),
    dbl_to_bool  = list("a:bool", list(c(1, 2)), FALSE, 2, FALSE, st("DK_ERR_INVALID", index = 0, field = 0L)),
    int_to_bool  = list("a:bool", list(c(1L, 2L)), FALSE, 2, FALSE, st("DK_ERR_RANGE", index = 1, field = 0L)),
    str_long     = list("a:s2", list(c("ab", "abc")), FALSE, 2, FALSE, st("DK_ERR_RANGE", index = 1, field = 0L)),
    str_na       = list("a:s2", list(c("ab", NA)), FALSE, 2, FALSE, st("DK_ERR_NA", index = 1, field = 0L)),
    str_utf8     = list("a:s4", list(c("ab", bad8)), FALSE, 2, FALSE, st("DOKAV_ERR_ENCODING", index = 1, field = 0L)),
    raw_len      = list("a:b2", list(list(as.raw(1:2), as.raw(1))), FALSE, 2, FALSE,
                        st("DK_ERR_RANGE", index = 1, field = 0L)),
    raw_type     = list("a:b2", list(list(as.raw(1:2), 1:2)), FALSE, 2, FALSE,
                        st("DK_ERR_INVALID", index = 1, field = 0L)),
    i64_bits     = list("a:i64", list(i64(c(1:8, 8:1))), TRUE, 2, FALSE, as.raw(c(1:8, 8:1))),
    i64_na_bits  = list("a:i64", list(i64(c(1:8, rep(0, 7), 0x80))), TRUE, 2, FALSE,
                        st("DK_ERR_NA", index = 1, field = 0L)),
    int_to_cplx  = list("a:c64", list(1:2), FALSE, 2, FALSE, st("DK_ERR_INVALID", index = 0, field = 0L)),
    factor_codes = list("a:u8", list(factor(c("b", "a"))), FALSE, 2, FALSE, as.raw(2:1)),
    # elements in storage order, whatever the dimensions; the first failing
    # record of the first failing element
    matrix_any   = list("m:u8[2]", list(matrix(1:6, 2)), FALSE, 3, FALSE, as.raw(c(1, 4, 2, 5, 3, 6))),
    matrix_bad   = list("m:u8[2]", list(matrix(c(1L, 2L, 300L, 4L, 300L, 6L), 3)), FALSE, 3, FALSE,
                        st("DK_ERR_RANGE", index = 2, field = 0L)),
    by_position  = list("a:u8 b:u8", list(b = 1:2, a = 3:4), c(FALSE, FALSE), 2, FALSE, as.raw(c(1, 3, 2, 4))),
    pads         = list("a:u8 x3 b:u16", list(1:2, 3:4), c(FALSE, FALSE), 2, FALSE,
                        as.raw(c(1, 0, 0, 0, 3, 0, 2, 0, 0, 0, 4, 0))),
    # a value failure before a short column or a missing one wins
    value_first  = list("a:u8 b:u8", list(c(1L, 300L), 1L), c(FALSE, FALSE), 2, FALSE,
                        st("DK_ERR_RANGE", index = 1, field = 0L)),
    value_first2 = list("a:u8 b:u8 c:u8", list(1:2, c(NA, 1L)), c(FALSE, FALSE), 2, FALSE,
                        st("DK_ERR_NA", index = 0, field = 1L)),
    short_first  = list("a:u8 b:u8", list(1L, c(1L, 300L)), c(FALSE, FALSE), 2, FALSE,
                        st("DK_ERR_INVALID", index = 0, field = 0L)))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    got <- .Call(dokav_pack, a[[1]], FALSE, a[[2]], a[[3]], a[[4]], a[[5]])
    expect_identical(status_core(got), a[[6]], label = nm)
  }
})
