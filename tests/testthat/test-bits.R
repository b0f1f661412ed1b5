bitmap <- function(bytes, offset = 0, count = 0, msb = FALSE,
                   positions = numeric(0), values = logical(0))
  .Call(dokav_test_bitmap, bytes, offset, count, msb, positions, values)
bits <- function(bytes, offset = 0, count = 0, values = logical(0))
  .Call(dokav_test_bits, bytes, offset, count, values)
apply_mask <- function(mask, offset, values, fill = raw(0))
  .Call(dokav_test_validity_apply, mask, offset, values, fill)
mask_from <- function(values, offset = 0, pattern = raw(0))
  .Call(dokav_test_validity_from, values, offset, pattern)

# rawToBits gives each byte's bits least significant first
lsb_bits <- function(x) as.integer(rawToBits(x))
msb_bits <- function(x) as.integer(vapply(x, function(b) rev(rawToBits(b)), raw(8)))

test_that("single bits read in both orders agree with rawToBits", {
  set.seed(11)
  x <- as.raw(sample(0:255, 9, replace = TRUE))
  for (cs in list(c(0, 72), c(3, 60), c(13, 1), c(71, 1), c(5, 0))) {
    idx <- cs[1] + seq_len(cs[2])
    expect_identical(as.integer(bitmap(x, cs[1], cs[2])$bits), lsb_bits(x)[idx])
    expect_identical(as.integer(bitmap(x, cs[1], cs[2], TRUE)$bits), msb_bits(x)[idx])
  }
  one <- bitmap(as.raw(1), 0, 8)$bits
  expect_identical(one[c(1, 8)], c(TRUE, FALSE))
  expect_identical(bitmap(as.raw(1), 0, 8, msb = TRUE)$bits[c(1, 8)], c(FALSE, TRUE))
})

test_that("bit counts, including unaligned ends and long runs", {
  expect_identical(bitmap(as.raw(c(255, 255)), 3, 10)$count, 10)
  expect_identical(bitmap(as.raw(c(255, 255)), 16, 0)$count, 0)
  expect_identical(bitmap(as.raw(c(255, 255)), 3, 10, msb = TRUE)$count, NA_real_)
  set.seed(5)
  x <- as.raw(sample(0:255, 300, replace = TRUE))
  b <- lsb_bits(x)
  # ranges that start and end inside bytes and span whole 8-byte words
  for (cs in list(c(0, 2400), c(1, 2399), c(7, 2000), c(9, 130), c(64, 512),
                  c(67, 5), c(2399, 1), c(100, 0))) {
    expect_identical(bitmap(x, cs[1], cs[2])$count,
                     as.double(sum(b[cs[1] + seq_len(cs[2])])), info = toString(cs))
  }
})

test_that("nbytes rounds the bit span up", {
  x <- raw(4)
  for (cs in list(c(0, 0, 0), c(0, 1, 1), c(0, 8, 1), c(0, 9, 2), c(3, 6, 2),
                  c(8, 24, 4)))
    expect_identical(bitmap(x, cs[1], cs[2])$nbytes, cs[3])
})

test_that("setting bits touches only the addressed bit, in either order", {
  x <- as.raw(c(0x0f, 0xf0))
  got <- bitmap(x, positions = c(0, 4, 15, 9), values = c(FALSE, TRUE, FALSE, NA))$set
  expect_identical(got, as.raw(c(0x1e, 0x72)))
  got <- bitmap(x, msb = TRUE, positions = c(0, 4, 15, 9), values = c(TRUE, FALSE, TRUE, TRUE))$set
  expect_identical(got, as.raw(c(0x87, 0xf1)))
  # the input is not modified
  expect_identical(x, as.raw(c(0x0f, 0xf0)))
})

test_that("unpack and pack match rawToBits and packBits", {
  set.seed(2)
  x <- as.raw(sample(0:255, 6, replace = TRUE))
  r <- bits(x, 5, 30)
  expect_identical(as.integer(r$unpacked), lsb_bits(x)[5 + 1:30])
  v <- sample(c(TRUE, FALSE), 48, replace = TRUE)
  r <- bits(x, 0, 0, v)
  expect_identical(r$packed, packBits(v, "raw"))
  expect_identical(r[c("status", "bad")], list(status = "DK_OK", bad = NA_real_))
  # at an offset, bits outside the written run keep their value
  v <- c(1L, 0L, 5L, -2L, 0L)
  want <- lsb_bits(x)
  want[11 + 1:5] <- as.integer(v != 0)
  expect_identical(bits(x, 11, 0, v)$packed, packBits(as.integer(want), "raw"))
})

test_that("packing stops at the first NA and keeps the bits before it", {
  r <- bits(as.raw(0), 0, 0, c(TRUE, NA, TRUE))
  expect_identical(r$status, "DK_ERR_NA")
  expect_null(attributes(r$status))
  expect_identical(r$bad, 1)
  expect_identical(r$packed, as.raw(1))
  r <- bits(as.raw(0xff), 4, 0, c(0L, NA))
  expect_identical(r[c("status", "bad", "packed")],
                   list(status = "DK_ERR_NA", bad = 1, packed = as.raw(0xef)))
})

test_that("validity masks blank missing elements", {
  r <- apply_mask(as.raw(5), 0, 1:4)
  expect_identical(r, list(values = c(1L, NA, 3L, NA), nulls = 2))
  expect_identical(apply_mask(NULL, 0, 1:4), list(values = 1:4, nulls = 0))
  expect_identical(apply_mask(as.raw(0), 0, integer(0))$nulls, 0)
  # offset 3 into 0x5a (bits 1, 3, 4, 6 set) marks elements 0, 1, 3 valid
  r <- apply_mask(as.raw(0x5a), 3, c(1.5, -2, 3, NaN, 5))
  expect_identical(r$values[c(1, 2, 4)], c(1.5, -2, NaN))
  expect_true(is.na(r$values[3]) && !is.nan(r$values[3]))
  expect_identical(r$nulls, 2)
  # raw elements take the fill; the trailing partial element is untouched
  r <- apply_mask(as.raw(2), 0, as.raw(1:7), fill = as.raw(c(0xee, 0xff)))
  expect_identical(r$values, as.raw(c(0xee, 0xff, 3, 4, 0xee, 0xff, 7)))
  expect_identical(r$nulls, 2)
})

test_that("masks built from a column mark exactly R's NA", {
  r <- mask_from(c(1L, NA, 3L), offset = 2)
  expect_identical(r$valid, as.raw(0xf7))
  expect_identical(r$nulls, 1)
  r <- mask_from(c(NA, NaN, 1, -NA_real_, Inf))
  expect_identical(lsb_bits(r$valid)[1:5], c(0L, 1L, 1L, 0L, 1L))
  expect_identical(r$nulls, 2)
  r <- mask_from(as.raw(c(0, 0, 1, 0, 9)), pattern = as.raw(c(0, 0)))
  expect_identical(r, list(valid = as.raw(0xfe), nulls = 1))
  expect_identical(mask_from(integer(0), 0), list(valid = raw(0), nulls = 0))
  # a mask built from a column restores it when applied to clean values
  set.seed(9)
  v <- sample(c(1:5, NA), 40, replace = TRUE)
  m <- mask_from(v, 7)$valid
  expect_identical(apply_mask(m, 7, ifelse(is.na(v), 0L, v))$values, v)
})

test_that("probes refuse arguments that would reach outside their vectors", {
  x <- raw(2)
  refused <- list(
    quote(bitmap(x, 10, 7)), quote(bitmap(x, 16, 1)), quote(bitmap(x, 2^64, 1)),
    quote(bitmap(x, 0, 2^63)), quote(bitmap(x, -1, 1)), quote(bitmap(x, NA, 1)),
    quote(bitmap(x, 0, NaN)), quote(bitmap(x, positions = 16, values = TRUE)),
    quote(bitmap(x, positions = c(1, NA), values = c(TRUE, TRUE))),
    quote(bitmap(x, positions = -1, values = TRUE)),
    quote(bitmap(x, positions = c(1, 2), values = TRUE)),
    quote(bitmap(1:2, 0, 1)), quote(bitmap(x, positions = 1L, values = TRUE)),
    quote(bits(x, 9, 8)), quote(bits(x, 0, 17)), quote(bits(x, 14, 0, c(1L, 0L, 1L))),
    quote(bits(x, Inf, 0)), quote(bits(x, 0, 0, c(1, 0))),
    quote(apply_mask(as.raw(1), 0, 1:9)), quote(apply_mask(as.raw(1), 1, 1:8)),
    quote(apply_mask(NULL, -1, 1:3)), quote(apply_mask(1L, 0, 1:3)),
    quote(apply_mask(NULL, 0, as.raw(1:3))), quote(apply_mask(NULL, 0, as.raw(1:3), 1L)),
    quote(apply_mask(NULL, 0, c(TRUE, FALSE))),
    quote(mask_from(as.raw(1:3))), quote(mask_from(as.raw(1:3), 0, "a")),
    quote(mask_from(1:3, 2^64 - 2^11)), quote(mask_from(1:3, NA)),
    quote(mask_from(list(1))))
  for (e in refused) expect_error(eval(e), info = deparse(e))
  # empty ranges read nothing and are allowed anywhere
  expect_identical(bitmap(x, 100, 0)$bits, logical(0))
  expect_identical(bits(x, 100, 0)$packed, x)
  expect_identical(apply_mask(raw(0), 50, integer(0))$nulls, 0)
})
