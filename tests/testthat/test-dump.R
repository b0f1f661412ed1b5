hexdump <- function(x, offset = 0, length = -1, width = 16)
  .Call(dokav_hexdump, x, offset, length, width)
diff_raw <- function(a, b, max = 1e15) .Call(dokav_diff, a, b, max)
status_of <- function(x) if (inherits(x, "dokav_status")) unclass(x)[1] else NA

xxd_lines <- function(x, offset, length, width) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f)
  system2("/usr/bin/xxd", c("-g2", "-c", width, "-s", offset, "-l", length, f),
          stdout = TRUE)
}

test_that("hex dump lines match xxd -g2 for random data", {
  skip_if_not(file.exists("/usr/bin/xxd"), "xxd is not installed")
  set.seed(7)
  x <- as.raw(sample(0:255, 1000, replace = TRUE))
  cases <- list(c(0, 1000, 16), c(0, 1000, 1), c(0, 1000, 2), c(3, 500, 3),
                c(17, 611, 7), c(1, 999, 13), c(0, 1000, 256), c(5, 700, 255),
                c(999, 1, 9), c(0, 37, 64), c(100, 300, 32))
  for (cs in cases) {
    got <- hexdump(x, cs[1], cs[2], cs[3])
    expect_identical(got, xxd_lines(x, cs[1], cs[2], cs[3]),
                     info = paste(cs, collapse = " "))
  }
})

test_that("hex dump lines have the documented shape", {
  expect_identical(hexdump(charToRaw("Hello, World!\n")),
    "00000000: 4865 6c6c 6f2c 2057 6f72 6c64 210a       Hello, World!.")
  expect_identical(hexdump(charToRaw("abc"), width = 3), "00000000: 6162 63  abc")
  expect_identical(hexdump(as.raw(c(0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff)), width = 6),
                   "00000000: 1f20 7e7f 80ff  . ~...")
  # the address is the absolute position; a short last line is padded
  expect_identical(hexdump(as.raw(0:20), offset = 2, width = 8),
                   c("00000002: 0203 0405 0607 0809  ........",
                     "0000000a: 0a0b 0c0d 0e0f 1011  ........",
                     "00000012: 1213 14              ..."))
  expect_identical(Encoding(hexdump(as.raw(65:90))), rep("unknown", 2))
})

test_that("hex dump ranges and widths", {
  x <- as.raw(0:99)
  expect_length(hexdump(x, length = 0), 0)
  expect_identical(hexdump(x, offset = 100), character(0))
  expect_identical(hexdump(raw(0)), character(0))
  expect_identical(hexdump(x, offset = 90, length = 1e6), hexdump(x, offset = 90))
  expect_identical(hexdump(x, offset = 90, length = -5), hexdump(x, offset = 90, length = 10))
  expect_length(hexdump(x, width = 256), 1)
  expect_length(hexdump(x, width = 1L), 100)
  bad <- list(list(width = 0), list(width = 257), list(width = 1.5),
              list(width = NA_integer_), list(offset = -1), list(offset = c(1, 2)),
              list(length = NA), list(length = 2.5), list(length = 2^53 + 2),
              list(length = list()))
  for (b in bad) {
    args <- modifyList(list(x = x), b)
    expect_identical(status_of(do.call(hexdump, args)), "DK_ERR_INVALID",
                     info = deparse(b))
  }
  expect_identical(status_of(hexdump(1:3)), "DK_ERR_INVALID")
  expect_identical(status_of(hexdump(x, offset = 101)), "DK_ERR_EOF")
  # the offset is checked before the length
  expect_identical(status_of(hexdump(x, offset = 101, length = NA)), "DK_ERR_EOF")
  expect_null(attr(hexdump(x, width = 0), "index"))
})

test_that("diff lists differing positions and bytes in order", {
  set.seed(3)
  a <- as.raw(sample(0:255, 5000, replace = TRUE))
  b <- a
  at <- sort(sample(5000, 40))
  b[at] <- as.raw((as.integer(a[at]) + 1L) %% 256L)
  d <- diff_raw(a, b)
  expect_named(d, c("offset", "a", "b"))
  expect_identical(d$offset, as.double(at - 1))
  expect_identical(d$a, a[at])
  expect_identical(d$b, b[at])
  # max keeps the first differences in position order
  expect_identical(diff_raw(a, b, 5L)$offset, as.double(at[1:5] - 1))
  expect_identical(diff_raw(a, b, 40)$offset, as.double(at - 1))
  # max 0 and identical inputs report nothing
  empty <- list(offset = numeric(0), a = raw(0), b = raw(0))
  expect_identical(diff_raw(a, b, 0), empty)
  expect_identical(diff_raw(a, a), empty)
  expect_identical(diff_raw(raw(0), b), empty)
})

test_that("diff compares only the common prefix", {
  a <- as.raw(1:10)
  expect_identical(diff_raw(a, c(a, as.raw(1:5)))$offset, numeric(0))
  b <- a
  b[c(2, 10)] <- as.raw(0)
  expect_identical(diff_raw(c(b, as.raw(7)), a)$offset, c(1, 9))
  expect_identical(diff_raw(a, b[1:9])$offset, 1)
})

test_that("diff finds differences on both sides of the interrupt stride", {
  n <- 2^26 + 70
  a <- raw(n)
  b <- a
  at <- c(1, 2^26 - 40, 2^26 - 1, 2^26, 2^26 + 1, 2^26 + 2, n - 1, n)
  b[at] <- as.raw(seq_along(at))
  expect_identical(diff_raw(a, b)$offset, at - 1)
  expect_identical(diff_raw(a, b, 4)$offset, at[1:4] - 1)
  expect_identical(diff_raw(a, b, 5)$b, as.raw(1:5))
})

test_that("diff refuses bad arguments with a status value", {
  for (args in list(list(1:3, raw(3), 1), list(raw(3), "a", 1),
                    list(raw(3), raw(3), -1), list(raw(3), raw(3), NA),
                    list(raw(3), raw(3), c(1, 2)))) {
    expect_identical(status_of(do.call(diff_raw, args)), "DK_ERR_INVALID")
  }
})

test_that("printing a long hex dump is bounded and says what it left out", {
  x <- as.raw(seq_len(2e6 + 5) %% 256)
  d <- dk_hexdump(x)
  out <- capture.output(print(d))
  expect_length(out, 101)
  expect_identical(out[1:100], unclass(d)[1:100])
  expect_identical(out[101], "... 124901 more lines (1998405 bytes) not shown; print(n = Inf) shows them all")
  expect_identical(capture.output(print(d, n = 3))[1:3], unclass(d)[1:3])
  expect_length(capture.output(print(dk_hexdump(x, length = 50), n = Inf)), 4)
  withr::local_options(dokav.print_lines = 5)
  out <- capture.output(print(dk_hexdump(x, offset = 3, width = 7)))
  expect_identical(out[6], sprintf("... %s more lines (%s bytes) not shown; print(n = Inf) shows them all",
                                   format(ceiling((length(x) - 3) / 7) - 5, scientific = FALSE),
                                   format(length(x) - 3 - 35, scientific = FALSE)))
  # a dump that fits is printed whole, with no note
  expect_identical(capture.output(print(dk_hexdump(x, length = 80))),
                   unclass(dk_hexdump(x, length = 80)))
  expect_error(print(d, n = -1), class = "dokav_error_invalid")
})

test_that("buffers print, format and str their sizes in full", {
  b <- dk_buffer(capacity = 1e6, max = 3e9)
  dk_put_raw(b, raw(1e6))
  s <- dk_state(b)
  want <- sprintf("<dk_buffer: 1,000,000 bytes, capacity %s, max 3,000,000,000>",
                  formatC(s[["capacity"]], format = "f", digits = 0, big.mark = ","))
  expect_identical(format(b), want)
  expect_identical(capture.output(print(b)), want)
  expect_identical(capture.output(str(b)), paste0(" ", want))
  expect_identical(capture.output(str(list(buf = b))),
                   c("List of 1", paste0(" $ buf: ", want)))
  expect_identical(format(dk_buffer()), "<dk_buffer: 0 bytes, capacity 0, max none>")
  dead <- unserialize(serialize(b, NULL))
  expect_match(format(dead), "^<dk_buffer: released")
  expect_identical(capture.output(print(dead)), format(dead))
})
