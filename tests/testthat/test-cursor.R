run_plan <- function(bytes, plan) .Call(dokav_test_cursor, as.raw(bytes), plan)

test_that("typed reads advance the cursor and a short read changes nothing", {
  got <- run_plan(1:5, c("u8", "u16be", "u16le", "u8"))
  expect_identical(got, list(status = c(0L, 0L, 0L, 2L), pos = c(1, 3, 5, 5),
                             value = c(1, 515, 1284, NA), untouched = c(NA, NA, NA, TRUE)))
  # a failing wide read in the middle leaves the position for the next step
  got <- run_plan(1:5, c("skip:2", "f32be", "u64", "u16", "i8", "f64"))
  expect_identical(got$status, c(0L, 2L, 2L, 0L, 0L, 2L))
  expect_identical(got$pos, c(2, 2, 2, 4, 5, 5))
  expect_identical(got$value, c(NA, NA, NA, 1027, 5, NA))
  expect_identical(got$untouched, c(NA, TRUE, TRUE, NA, NA, TRUE))
})

test_that("typed reads decode every type in both byte orders", {
  cases <- list(
    list("FF", "i8", -1), list("07", "u8be", 7), list("FFFE", "i16be", -2),
    list("FFFF", "u16", 65535), list("FFFFFFFF", "u32le", 4294967295),
    list("00000080", "i32", -2^31), list("FFFFFFFFFFFFFFFF", "i64", -1),
    list("FFFFFFFFFFFFFFFF", "u64", 2^64),  # rounded to the nearest double
    list("0100000000002000", "u64be", 2^56 + 2^13),
    list("3C00", "f16be", 1), list("007C", "f16", Inf), list("3F80", "bf16be", 1),
    list("0000803F", "f32", 1), list("3FF0000000000000", "f64be", 1))
  for (k in cases) {
    hex <- k[[1]]
    bytes <- as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L))
    got <- run_plan(bytes, k[[2]])
    expect_identical(got$value, k[[3]], info = k[[2]])
    expect_identical(got$pos, as.numeric(length(bytes)), info = k[[2]])
  }
  # each typed read agrees with readBin on random bytes
  set.seed(6)
  b <- as.raw(sample(0:255, 8, TRUE))
  for (e in c("little", "big")) {
    sfx <- if (e == "little") "le" else "be"
    rd <- function(what, size, signed = TRUE) readBin(b, what, size = size, signed = signed, endian = e)
    want <- c(u16 = rd("integer", 2, FALSE), i16 = rd("integer", 2), i32 = rd("integer", 4),
              f32 = rd("double", 4), f64 = rd("double", 8))
    got <- vapply(names(want), function(t) run_plan(b, paste0(t, sfx))$value, 0)
    expect_identical(got, want)
  }
})

test_that("seek, skip and bytes stay inside the run", {
  b <- 1:5
  got <- run_plan(b, c("seek:5", "seek:6", "seek:0", "seek:-1", "seek:2.9", "seek:-0.5", "seek:x"))
  expect_identical(got$status, c(0L, 2L, 0L, 2L, 0L, 0L, 0L))
  expect_identical(got$pos, c(5, 5, 0, 0, 2, 0, 0))
  expect_true(all(is.na(got$value)) && all(is.na(got$untouched)))
  got <- run_plan(b, c("skip:3", "skip:3", "skip:2", "skip:0"))
  expect_identical(got$status, c(0L, 2L, 0L, 0L))
  expect_identical(got$pos, c(3, 3, 5, 5))
  got <- run_plan(b, c("skip:1", "bytes:2", "bytes:9", "bytes:2", "bytes:0"))
  expect_identical(got, list(status = c(0L, 0L, 2L, 0L, 0L), pos = c(1, 3, 3, 5, 5),
                             value = c(NA, 1, NA, 3, 5), untouched = c(NA, NA, TRUE, NA, NA)))
  # requests that would wrap a pos + n test: -1 is 2^64 - 1, NaN and huge
  # numbers are requests beyond any run
  huge <- c("-1", "-9.3e18", "NaN", "1e300", "18446744073709551615", "Inf", "-Inf")
  for (op in c("skip:", "bytes:", "seek:")) {
    got <- run_plan(b, c("skip:2", paste0(op, huge)))
    expect_identical(got$status, c(0L, rep(2L, length(huge))), info = op)
    expect_identical(got$pos, rep(2, length(huge) + 1), info = op)
  }
  # an empty run
  got <- run_plan(raw(0), c("bytes:0", "seek:0", "u8", "skip:1"))
  expect_identical(got$status, c(0L, 0L, 2L, 2L))
  expect_identical(got$pos, c(0, 0, 0, 0))
  expect_identical(got$value, c(0, NA, NA, NA))
  expect_identical(run_plan(raw(0), character(0)),
                   list(status = integer(0), pos = numeric(0), value = numeric(0),
                        untouched = logical(0)))
})

test_that("the cursor probe refuses bad arguments and unknown steps", {
  for (s in c("float", "u128", "U16", "u16 be", "float32", "le", "bf16be2", "", NA))
    expect_error(run_plan(1:8, c("u8", s)), "unknown step", fixed = TRUE, info = s)
  expect_error(.Call(dokav_test_cursor, as.raw(1:4), 1), "`plan` must be character", fixed = TRUE)
  expect_error(.Call(dokav_test_cursor, 1:4, "u8"), "`bytes` must be raw", fixed = TRUE)
})
