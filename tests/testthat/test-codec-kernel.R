probe <- function(bytes, spec, n = -1, stride = -1)
  .Call(dokav_test_unpack_kernel, bytes, spec, n, stride)

test_that("each kernel accepts exactly its types and leaves refused output alone", {
  r <- .Call(dokav_test_kernel_types)
  types <- c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f16", "bf16",
             "f32", "f64", "bool", "b", "s", "x", "u128", "i128", "c64", "c128")
  small <- c("u8", "i8", "u16", "i16", "i32", "bool")
  wide <- c("u64", "i64", "u128", "i128")
  accepts <- list(
    unpack_i32 = small, unpack_f64 = c("u32", "f16", "bf16", "f32", "f64"),
    unpack_i64 = wide, unpack_f64x = wide, unpack_bytes = c("b", "s"),
    unpack_cplx = c("c64", "c128"), unpack_native = setdiff(types, "x"),
    pack_i32 = small, pack_f64 = setdiff(types, c("bool", "b", "s", "x", "c64", "c128")),
    pack_i64 = wide, pack_bytes = c("b", "s"), pack_cplx = c("c64", "c128"),
    pack_native = setdiff(types, "x"))
  want <- t(vapply(accepts, function(ok) ifelse(types %in% ok, "DK_OK", "DK_ERR_INVALID"),
                   character(20)))
  dimnames(want) <- list(names(accepts), types)
  expect_identical(r$status, want)
  expect_true(r$untouched)
})

test_that("the unpack probe reports primary and secondary kernels per field", {
  r <- probe(as.raw(1:7), "a:u8 b:u8 c:u8")
  expect_length(r, 3)
  expect_identical(lapply(r, `[[`, "values"), list(c(1L, 4L), c(2L, 5L), c(3L, 6L)))
  expect_true(all(vapply(r, `[[`, NA, "roundtrip")))

  r <- probe(as.raw(c(0, 0, 0, 0x80)), "a:i32")[[1]]
  expect_identical(r[c("values", "status", "bad", "status2", "bad2")],
                   list(values = NA_integer_, status = "DK_OK", bad = NA_real_,
                        status2 = "DK_ERR_RANGE", bad2 = 0))

  ff <- as.raw(rep(0xFF, 8))
  r <- probe(ff, "a:u64")[[1]]
  expect_identical(r[c("status", "bad", "status2", "bad2")],
                   list(status = "DK_ERR_RANGE", bad = 0, status2 = "DK_ERR_RANGE", bad2 = 0))
  r <- probe(ff, "a:i64")[[1]]
  expect_identical(r[c("values", "status", "values2", "native")],
                   list(values = i64_bits(ff), status = "DK_OK", values2 = -1, native = ff))

  r <- probe(as.raw(c(1, 2)), "v:u16.be")[[1]]
  expect_identical(r[c("type", "values", "native", "roundtrip")],
                   list(type = "u16", values = 258L, native = as.raw(c(2, 1)), roundtrip = TRUE))

  # Whole 16 bytes reverse for a 128-bit integer; each half for c128.
  b16 <- as.raw(1:16)
  expect_identical(probe(b16, "v:i128.be")[[1]]$native, rev(b16))
  expect_identical(probe(b16, "v:c128.be")[[1]]$native, c(rev(b16[1:8]), rev(b16[9:16])))
  expect_identical(probe(b16, "v:c64.be")[[1]]$values,
                   c(readBin(b16[1:4], "double", size = 4, endian = "big"),
                     readBin(b16[5:8], "double", size = 4, endian = "big"),
                     readBin(b16[9:12], "double", size = 4, endian = "big"),
                     readBin(b16[13:16], "double", size = 4, endian = "big")))

  r <- probe(as.raw(1:18), "raw:b7 v:bf16")
  expect_identical(r[[1]]$values, as.raw(c(1:7, 10:16)))
  expect_identical(r[[2]]$values, readBin(as.raw(c(0, 0, 8, 9, 0, 0, 17, 18)), "double", 2, size = 4))

  r <- probe(as.raw(1:5), "a:u8 x3 b:u8")[[2]]
  expect_identical(names(Filter(Negate(is.null), r)), c("type", "status", "bad", "status2", "bad2"))
  expect_identical(r$type, "x")

  # Stride smaller than the record: overlapping records still round-trip.
  r <- probe(as.raw(1:6), "v:u16[2]", n = 3, stride = 1)[[1]]
  expect_identical(r$values, c(0x0201L, 0x0302L, 0x0403L, 0x0403L, 0x0504L, 0x0605L))
  expect_true(r$roundtrip)
  expect_identical(probe(raw(0), "v:u32")[[1]][c("values", "roundtrip")],
                   list(values = numeric(0), roundtrip = TRUE))
})

test_that("the unpack probe refuses bad layouts and requests before reading", {
  expect_error(probe(as.raw(1:3), "a:u8 a:u16"), "bad spec")
  expect_error(probe(as.raw(1:3), "a:u9"), "bad spec")
  expect_error(probe(1:3, "a:u8"), "raw")
  expect_error(probe(as.raw(1:8), "v:u32", n = 3), "records do not fit")
  expect_error(probe(as.raw(1:8), "v:u32", n = 2, stride = 2^63), "records do not fit")
  expect_error(probe(as.raw(1:8), "v:u32", n = 1e30), "records do not fit")
  expect_error(probe(as.raw(1:8), "v:u32", n = 3, stride = 1e300), "records do not fit")
  for (args in list(list(n = -1, stride = 0), list(n = Inf), list(n = NaN),
                    list(stride = -Inf), list(stride = NA), list(n = 2^60, stride = 0)))
    expect_error(do.call(probe, c(list(as.raw(1:8), "v:u32"), args)), "bad sizes",
                 info = deparse(args))
  # Stride 0 with an explicit count repeats one record.
  expect_identical(probe(as.raw(1:4), "v:u8[2]", n = 3, stride = 0)[[1]]$values, c(1L, 1L, 1L, 2L, 2L, 2L))
})
