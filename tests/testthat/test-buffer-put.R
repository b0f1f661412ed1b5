put <- function(type, endian, values, bulk) .Call(dokav_test_buf_put, type, endian, values, bulk)
hexraw <- function(s) as.raw(strtoi(substring(s, seq(1, nchar(s), 2), seq(2, nchar(s), 2)), 16L))

test_that("typed puts encode each type like the scalar stores, in both forms", {
  cases <- list(
    list("u8", "le", c(1L, 2L, 300L, -1L), "01022cff"),
    list("f16", "be", c(1, 65520, NaN, 1.5 * 2^-25), "3c007c007e000001"),
    list("f16", "le", c(1, 65520, NaN, 1.5 * 2^-25), "003c007c007e0100"),
    list("u32", "be", c(4294967295, -1, 2.9), "ffffffffffffffff00000002"),
    list("i64", "le", 1, "000000000000f03f"))  # the double's bits, not the integer 1
  for (k in cases) for (bulk in c(FALSE, TRUE))
    expect_identical(put(k[[1]], k[[2]], k[[3]], bulk), hexraw(k[[4]]),
                     info = paste(k[[1]], k[[2]], bulk))
  set.seed(7)
  ints <- c(sample(-70000:70000, 1000, TRUE), NA, .Machine$integer.max, -.Machine$integer.max)
  dbls <- c(rnorm(1000) * 10^sample(-10:40, 1000, TRUE), NaN, NA, Inf, -Inf, -0, 2^63,
            4294967296.5, -2^-1074)
  for (t in c("u8", "i8", "u16", "i16", "i32", "u32", "u64", "i64", "f16", "bf16", "f32", "f64"))
    for (en in c("le", "be")) {
      v <- if (t %in% c("u8", "i8", "u16", "i16", "i32")) ints else dbls
      want <- .Call(dokav_test_rw_write, t, en, v)
      expect_identical(put(t, en, v, FALSE), want, info = paste(t, en))
      expect_identical(put(t, en, v, TRUE), want, info = paste(t, en, "bulk"))
      expect_identical(put(t, en, v[0], TRUE), raw(0))
      expect_identical(put(t, en, v[0], FALSE), raw(0))
    }
  # an independent oracle for the wide types
  for (e in c("little", "big")) {
    en <- if (e == "little") "le" else "be"
    expect_identical(put("i32", en, ints, TRUE), writeBin(ints, raw(), size = 4, endian = e))
    expect_identical(put("f32", en, dbls, TRUE), writeBin(dbls, raw(), size = 4, endian = e))
    expect_identical(put("f64", en, dbls, TRUE), writeBin(dbls, raw(), endian = e))
  }
  # bulk counts only when exactly TRUE
  for (bulk in list(NA, "yes", 1L, NULL))
    expect_identical(put("u16", "be", c(1L, 258L), bulk), hexraw("00010102"))
})

test_that("the put probe refuses bad arguments", {
  errs <- list(
    list(quote(put("u16", "le", 1, FALSE)), "`values` has the wrong type"),
    list(quote(put("f64", "le", 1L, FALSE)), "`values` has the wrong type"),
    list(quote(put("u8", "le", TRUE, TRUE)), "`values` has the wrong type"),
    list(quote(put("x", "le", 1L, FALSE)), "unknown type"),
    list(quote(put(3L, "le", 1L, FALSE)), "`type` must be a string"),
    list(quote(put("u8", c("le", "be"), 1L, FALSE)), "`endian` must be a string"),
    list(quote(put("u8", "little", 1L, FALSE)), "`endian` must be \"le\" or \"be\""))
  for (e in errs) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, info = deparse(e[[1]]))
})

test_that("the put probe frees its buffer", {
  before <- .Call(dokav_test_live_buffers)
  put("f64", "le", c(1, 2), TRUE)
  put("u8", "be", 1:3, FALSE)
  expect_identical(.Call(dokav_test_live_buffers), before)
})

# The probe only ever appends to a fresh buffer without a limit; the failure
# paths are driven by a small program built from the core sources.
test_that("puts into borrowed, capped and failing buffers are all or nothing", {
  core <- normalizePath(file.path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(core, "core", "buf_put.cpp")), "package sources not at hand")
  r <- file.path(R.home("bin"), "R")
  cxx <- suppressWarnings(system2(r, c("CMD", "config", "CXX17"), stdout = TRUE))
  skip_if(length(cxx) != 1 || !nzchar(cxx), "no C++17 compiler configured")
  exe <- tempfile("buf_put")
  srcs <- c(file.path("kernels", "buf_put.cpp"),
            file.path(core, "core", c("buf.cpp", "buf_put.cpp", "mem.cpp", "scalar.cpp", "types.cpp")))
  log <- suppressWarnings(system(paste(cxx, "-O2", paste0("-I", shQuote(core)),
                                       paste(shQuote(srcs), collapse = " "), "-o", shQuote(exe), "2>&1"),
                                 intern = TRUE))
  expect_true(file.exists(exe), info = paste(log, collapse = "\n"))
  out <- system2(exe, stdout = TRUE)
  unlink(exe)
  f <- strsplit(out, " ")
  rows <- setNames(lapply(f, `[`, -1), vapply(f, `[`, "", 1))
  row <- function(st, len, hex = "") c(as.character(c(st, len)), hex)
  want <- list(
    borrow_fill = row(0, 7, "01020304feff07"),
    borrow_full_u16 = row(1, 7, "01020304feff07"),      # DK_ERR_INVALID, len kept
    borrow_full_f64 = row(1, 7, "01020304feff07"),
    borrow_last_i8 = row(0, 8, "01020304feff07ff"),     # a put that fits still works
    borrow_full_array = row(1, 8, "01020304feff07ff"),
    borrow_full_empty_array = row(0, 8, "01020304feff07ff"),
    limit_flag = "1",
    limit_array3 = row(5, 4, "ffffffff"),               # DK_ERR_LIMIT, nothing appended
    limit_array2 = row(0, 12, "ffffffff0000000100000002"),
    overflow_u64 = row(4, 1, "09"),                     # n * 8 wraps: DK_ERR_MEMORY
    overflow_f16 = row(4, 1, "09"),
    overflow_u32 = row(4, 1, "09"),
    beyond_cap_limit = row(4, 1, "09"),
    alloc_fails = row(4, 1, "09"),
    after_failures = row(0, 3, "090102"))
  expect_identical(rows[names(want)], want)
  # array puts and single puts give the same bytes, and those are the
  # scalar stores' bytes
  for (en in c("le", "be")) {
    a <- rows[[paste0("arrays_", en)]]
    expect_identical(rows[[paste0("singles_", en)]], a)
    d <- c(1.5, -0, 65504)
    w <- function(t, v) .Call(dokav_test_rw_write, t, en, v)
    head <- c(w("f16", d), w("bf16", d), w("f32", c(1, -2.5)), w("f64", d))
    expect_identical(hexraw(a[[3]])[seq_along(head)], head)
  }
})
