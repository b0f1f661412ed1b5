swap <- function(x, width, in_place = FALSE)
  .Call(dokav_test_swap_copy, x, width, in_place)

# each element of width w reversed, written in R as an independent oracle
swap_oracle <- function(x, w) {
  used <- length(x) %/% w * w
  if (used == 0) return(x)
  c(as.vector(matrix(x[seq_len(used)], nrow = w)[w:1, , drop = FALSE]),
    x[-seq_len(used)])
}

test_that("elements are reversed for every width, in place or not", {
  set.seed(4)
  # lengths that leave whole 32-byte blocks, single words and loose elements
  for (n in c(103, 47)) {
    x <- as.raw(sample(0:255, n, replace = TRUE))
    for (w in c(2, 3, 4, 5, 7, 8, 16, 17, 103)) {
      used <- length(x) %/% w * w
      want <- swap_oracle(x, w)
      expect_identical(swap(x, w, TRUE), want, info = c(n, w))
      want[seq_len(n) > used] <- as.raw(0)
      expect_identical(swap(x, w), want, info = c(n, w))
    }
  }
  expect_identical(swap(as.raw(1:6), 2L), as.raw(c(2, 1, 4, 3, 6, 5)))
  expect_identical(swap(as.raw(1:6), 4), as.raw(c(4:1, 0, 0)))
  expect_identical(swap(as.raw(1:6), 4, TRUE), as.raw(c(4:1, 5, 6)))
  # in place works on the copy, never on the argument
  y <- as.raw(1:6)
  swap(y, 2, TRUE)
  expect_identical(y, as.raw(1:6))
})

test_that("swapped words read back as the opposite byte order", {
  v <- c(1L, -2L, .Machine$integer.max, NA)
  x <- writeBin(v, raw(), size = 4, endian = "little")
  expect_identical(readBin(swap(x, 4), "integer", 4, size = 4, endian = "big"), v)
  d <- c(pi, -1e300, 5e-324)
  x <- writeBin(d, raw(), endian = "little")
  expect_identical(swap(x, 8), writeBin(d, raw(), endian = "big"))
  s <- c(1L, 65535L, 258L)
  x <- writeBin(s, raw(), size = 2, endian = "big")
  expect_identical(readBin(swap(x, 2, TRUE), "integer", 3, size = 2,
                           signed = FALSE, endian = "little"), s)
})

test_that("widths with no elements copy nothing", {
  x <- as.raw(1:5)
  for (w in list(1, 1L)) {
    expect_identical(swap(x, w), x)
    expect_identical(swap(x, w, TRUE), x)
  }
  for (w in list(0, -1L, NA_integer_, 6L, -2^31 + 1)) {
    expect_identical(swap(x, w), raw(5), info = deparse(w))
    expect_identical(swap(x, w, TRUE), x, info = deparse(w))
  }
  expect_identical(swap(raw(0), 4), raw(0))
  expect_identical(swap(raw(0), 1, TRUE), raw(0))
  expect_error(swap(1:4, 2))
})
