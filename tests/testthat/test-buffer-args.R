# Scalar arguments of the buffer, serialization and inspection functions:
# every one is refused alike when it is not a value of its kind, and flags
# mean what they mean in base R.

test_that("sizes, counts and versions that are not whole numbers of their range are refused", {
  b <- dk_buffer()
  x <- as.raw(1:40)
  bad <- list("8", TRUE, c(8, 8), -0.5, 8i, as.raw(8), NA, NULL, factor("8"))
  calls <- list(
    capacity = function(v) dk_buffer(capacity = v),
    max = function(v) dk_buffer(max = v),
    extra = function(v) dk_reserve(b, v),
    hex_offset = function(v) dk_hexdump(x, offset = v),
    hex_length = function(v) dk_hexdump(x, length = if (is.null(v)) -2 else v),
    hex_width = function(v) dk_hexdump(x, width = v),
    diff_max = function(v) dk_diff(x, x, max = if (is.null(v)) -1 else v),
    ser_version = function(v) dk_serialize(b, 1, version = v),
    hash_version = function(v) dk_hash(1, version = v),
    hash_bits = function(v) dk_hash(1, bits = v),
    unser_offset = function(v) dk_unserialize(serialize(1, NULL), offset = v))
  for (nm in names(calls)) for (v in bad) {
    expect_error(calls[[nm]](v), class = "dokav_error_invalid",
                 info = paste(nm, deparse(v)))
  }
  # values of the right kind but out of range
  out <- list(function() dk_hexdump(x, width = 0), function() dk_hexdump(x, width = 257),
              function() dk_serialize(b, 1, version = 2.7), function() dk_serialize(b, 1, version = 4),
              function() dk_hash(1, bits = 96), function() dk_buffer(max = 0))
  for (f in out) expect_error(f(), class = "dokav_error_invalid")
  expect_identical(dk_state(b)[["length"]], 0)
  # -1 and NULL both mean "to the end"; integers and doubles are alike
  expect_identical(dk_hexdump(x, length = -1), dk_hexdump(x))
  expect_identical(dk_hexdump(x, 8L, 16L, 8L), dk_hexdump(x, 8, 16, 8))
})

test_that("flags are read as base R reads them", {
  for (flag in list(1, 0, 1L, TRUE, FALSE, 2)) {
    b <- dk_buffer()
    dk_serialize(b, 1:3, xdr = flag)
    expect_identical(dk_take(b), serialize(1:3, NULL, xdr = flag), info = deparse(flag))
    dk_reset(b)
    dk_put_raw(b, as.raw(1))
    dk_take(b, reset = flag)
    expect_identical(dk_state(b)[["length"]], if (flag != 0) 0 else 1, info = deparse(flag))
  }
  b <- dk_buffer()
  for (v in list(NA, "TRUE", c(TRUE, FALSE), NULL)) {
    expect_error(dk_serialize(b, 1, xdr = v), class = "dokav_error_invalid")
    expect_error(dk_take(b, reset = v), class = "dokav_error_invalid")
  }
  expect_error(dk_serialize(b, 1, refhook = "f"), class = "dokav_error_invalid")
})

test_that("a buffer read back from a file says it is not usable", {
  b <- dk_buffer()
  dk_put_raw(b, as.raw(1:3))
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(b, f)
  back <- readRDS(f)
  expect_output(print(back), "not usable in this session")
  for (call in list(function() dk_put_raw(back, as.raw(1)), function() dk_take(back),
                    function() dk_state(back), function() dk_reserve(back, 1),
                    function() dk_reset(back), function() dk_serialize(back, 1),
                    function() dk_put_str(back, "a"), function() dk_put(back, 1, "u8"),
                    function() dk_put_at(back, 0, 1, "u8"))) {
    expect_error(call(), "comes from another R session", class = "dokav_error_invalid")
  }
  # the original is untouched
  expect_identical(dk_take(b), as.raw(1:3))
})
