new_buf <- function(cap = 0, max = Inf) {
  h <- .Call(dokav_builder_new, cap, max)
  expect_type(h, "externalptr")
  h
}
state <- function(h) .Call(dokav_builder_state, h)
expect_status <- function(x, name, index = NULL, field = NULL) {
  expect_s3_class(x, "dokav_status")
  expect_identical(as.vector(unclass(x)), name)
  expect_identical(attr(x, "index"), index)
  expect_identical(attr(x, "field"), field)
}

test_that("size arguments follow the conversion rules", {
  accepted <- list(1024L, 1024, 0, -0)
  for (v in accepted) {
    expect_identical(state(new_buf(v)), c(0, as.numeric(v), Inf), info = deparse(v))
    h <- new_buf()
    expect_null(.Call(dokav_builder_reserve, h, v))
    expect_gte(state(h)[2], as.numeric(v))
  }
  # 2^53 converts; only the allocation can refuse it
  r <- .Call(dokav_builder_new, 2^53, Inf)
  if (inherits(r, "dokav_status")) expect_status(r, "DK_ERR_MEMORY")
  expect_status(.Call(dokav_builder_reserve, new_buf(), 2^53), "DK_ERR_MEMORY")
  refused <- list(2^53 + 2, Inf, NaN, NA_real_, NA_integer_, -1L, -1, 1.5,
                  c(1, 2), numeric(0), "1", TRUE, NULL)
  for (v in refused) {
    expect_status(.Call(dokav_builder_new, v, Inf), "DK_ERR_INVALID")
    h <- new_buf(16)
    expect_status(.Call(dokav_builder_reserve, h, v), "DK_ERR_INVALID")
    expect_identical(state(h), c(0, 16, Inf))
  }
})

test_that("status values carry a class and a double index only when given", {
  s <- .Call(dokav_builder_new, 10, 5)
  expect_status(s, "DK_ERR_LIMIT")
  expect_false("index" %in% names(attributes(s)))
  s <- .Call(dokav_builder_put_str, new_buf(), c("a", "b", NA), -1L)
  expect_status(s, "DK_ERR_NA", index = 2)
  expect_type(attr(s, "index"), "double")
})

test_that("builder_new reads capacity and maximum", {
  expect_identical(state(new_buf(0, Inf)), c(0, 0, Inf))
  expect_identical(state(new_buf(10, 100L)), c(0, 10, 100))
  expect_identical(state(new_buf(10, 10)), c(0, 10, 10))
  expect_status(.Call(dokav_builder_new, 10, 5), "DK_ERR_LIMIT")
  for (m in list(0, 0L, -Inf, NA_real_, "Inf", c(Inf, Inf)))
    expect_status(.Call(dokav_builder_new, 10, m), "DK_ERR_INVALID")
  expect_status(.Call(dokav_builder_new, -1, Inf), "DK_ERR_INVALID")
})

test_that("put_raw grows by the shared rule and failures change nothing", {
  h <- new_buf()
  expect_null(.Call(dokav_builder_put_raw, h, raw(0)))
  expect_identical(state(h), c(0, 0, Inf))
  expect_null(.Call(dokav_builder_put_raw, h, as.raw(7)))
  expect_identical(state(h), c(1, 256, Inf))
  caps <- numeric(0)
  for (i in 1:10) {
    .Call(dokav_builder_put_raw, h, as.raw(seq_len(100) %% 256))
    caps <- c(caps, state(h)[2])
  }
  expect_identical(unique(caps), c(256, 512, 1024))
  expect_identical(.Call(dokav_builder_take, h, FALSE),
                   c(as.raw(7), rep(as.raw(1:100), 10)))

  h <- new_buf(0, 300)
  b <- as.raw(sample(0:255, 200, TRUE))
  expect_null(.Call(dokav_builder_put_raw, h, b))
  expect_status(.Call(dokav_builder_put_raw, h, b), "DK_ERR_LIMIT")
  expect_identical(state(h), c(200, 256, 300))
  expect_status(.Call(dokav_builder_reserve, h, 101), "DK_ERR_LIMIT")
  expect_null(.Call(dokav_builder_put_raw, h, b[1:100]))
  expect_identical(state(h), c(300, 300, 300))
  expect_identical(.Call(dokav_builder_take, h, FALSE), c(b, b[1:100]))
  expect_status(.Call(dokav_builder_put_raw, h, 1:3), "DK_ERR_INVALID")
})

test_that("a put larger than one copy chunk arrives whole", {
  n <- 0x4000000 + 4097
  x <- as.raw(rep_len(0:250, n))
  h <- new_buf(3)
  .Call(dokav_builder_put_raw, h, as.raw(1:3))
  expect_null(.Call(dokav_builder_put_raw, h, x))
  expect_identical(state(h)[1], n + 3)
  expect_identical(.Call(dokav_builder_take, h, TRUE), c(as.raw(1:3), x))
})

test_that("reserve, reset and take keep memory", {
  h <- new_buf(0)
  expect_null(.Call(dokav_builder_reserve, h, 1000))
  expect_identical(state(h), c(0, 1000, Inf))
  .Call(dokav_builder_put_raw, h, as.raw(1:5))
  expect_null(.Call(dokav_builder_reserve, h, 10))
  expect_identical(state(h), c(5, 1000, Inf))
  for (r in list(NA, FALSE, "x", list(1), NULL)) {
    expect_identical(.Call(dokav_builder_take, h, r), as.raw(1:5))
    expect_identical(state(h), c(5, 1000, Inf))
  }
  expect_identical(.Call(dokav_builder_take, h, TRUE), as.raw(1:5))
  expect_identical(state(h), c(0, 1000, Inf))
  expect_identical(.Call(dokav_builder_take, h, TRUE), raw(0))
  .Call(dokav_builder_put_raw, h, as.raw(9))
  expect_null(.Call(dokav_builder_reset, h))
  expect_identical(state(h), c(0, 1000, Inf))
})

test_that("put_str writes terminated and fixed-width slots", {
  cases <- list(
    list(c("ab", "c"), -1L, as.raw(c(0x61, 0x62, 0, 0x63, 0))),
    list(c("ab", "c"), NA_integer_, as.raw(c(0x61, 0x62, 0, 0x63, 0))),
    list(c("ab", "c"), 3L, as.raw(c(0x61, 0x62, 0, 0x63, 0, 0))),
    list(c("ab", "c"), 2L, as.raw(c(0x61, 0x62, 0x63, 0))),
    list(c("", ""), 0L, raw(0)),
    list(c("", ""), -1L, raw(2)),
    list(character(0), 4L, raw(0)),
    list(character(0), -1L, raw(0)),
    list("\u20ac", -1L, as.raw(c(0xe2, 0x82, 0xac, 0))))
  for (k in cases) {
    h <- new_buf()
    expect_null(.Call(dokav_builder_put_str, h, k[[1]], k[[2]]))
    expect_identical(.Call(dokav_builder_take, h, FALSE), k[[3]])
  }
  # latin1 is translated; bytes-marked strings are copied as they are
  lat <- "\xe9"; Encoding(lat) <- "latin1"
  byt <- "\xff\xfe"; Encoding(byt) <- "bytes"
  h <- new_buf()
  expect_null(.Call(dokav_builder_put_str, h, c(lat, byt), -1L))
  expect_identical(.Call(dokav_builder_take, h, FALSE),
                   as.raw(c(0xc3, 0xa9, 0, 0xff, 0xfe, 0)))
})

test_that("put_str appends all strings or none", {
  h <- new_buf()
  .Call(dokav_builder_put_raw, h, as.raw(1:2))
  before <- state(h)
  bad <- "\xe2\x82"; Encoding(bad) <- "UTF-8"
  expect_status(.Call(dokav_builder_put_str, h, c("ab", "c"), 1L),
                "DK_ERR_RANGE", index = 0)
  expect_status(.Call(dokav_builder_put_str, h, c("a", NA), -1L),
                "DK_ERR_NA", index = 1)
  expect_status(.Call(dokav_builder_put_str, h, c("a", "b", bad), 8L),
                "DOKAV_ERR_ENCODING", index = 2, field = 0L)
  for (w in list(3, c(1L, 2L), integer(0), "3"))
    expect_status(.Call(dokav_builder_put_str, h, "a", w), "DK_ERR_INVALID")
  expect_status(.Call(dokav_builder_put_str, h, 1:3, -1L), "DK_ERR_INVALID")
  h2 <- new_buf(0, 260)
  .Call(dokav_builder_put_raw, h2, as.raw(1:2))
  expect_status(.Call(dokav_builder_put_str, h2, rep("abcdefg", 40), 8L),
                "DK_ERR_LIMIT")
  expect_identical(state(h2), c(2, 256, 260))
  expect_identical(state(h), before)
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(1:2))
})

test_that("put_str matches writeBin whether strings fit spare room or not", {
  set.seed(7)
  strings <- vapply(1:60, function(i) strrep(letters[i %% 26 + 1], sample(0:9, 1)), "")
  for (used in c(0, 1, 200, 250, 255, 256, 300)) {
    for (cap in unique(c(used, 256, 512))) {
      if (cap < used) next
      h <- new_buf(cap)
      head <- as.raw(seq_len(used) %% 256)
      .Call(dokav_builder_put_raw, h, head)
      # a failing call may use the spare room but must not count it
      expect_status(.Call(dokav_builder_put_str, h, c(strings, NA), -1L),
                    "DK_ERR_NA", index = 60)
      expect_identical(state(h)[1:2], c(used, cap))
      expect_null(.Call(dokav_builder_put_str, h, strings, -1L))
      expect_null(.Call(dokav_builder_put_str, h, strings[1:5], 9L))
      fixed <- unlist(lapply(strings[1:5], function(s)
        c(charToRaw(s), raw(9 - nchar(s)))))
      expect_identical(.Call(dokav_builder_take, h, FALSE),
                       c(head, writeBin(strings, raw()), fixed))
    }
  }
})

test_that("every routine refuses what is not a live buffer handle", {
  others <- list(NULL, raw(4), 1L, "x", new("externalptr"),
                 .Call(dokav_test_extbuf_new, 2))
  for (x in others) {
    expect_status(.Call(dokav_builder_state, x), "DK_ERR_INVALID")
    expect_status(.Call(dokav_builder_put_raw, x, raw(1)), "DK_ERR_INVALID")
    expect_status(.Call(dokav_builder_put_str, x, "a", -1L), "DK_ERR_INVALID")
    expect_status(.Call(dokav_builder_reserve, x, 1), "DK_ERR_INVALID")
    expect_status(.Call(dokav_builder_reset, x), "DK_ERR_INVALID")
    expect_status(.Call(dokav_builder_take, x, TRUE), "DK_ERR_INVALID")
  }
})

test_that("handles are counted while alive and freed once by the collector", {
  gc()
  live <- .Call(dokav_test_live_buffers)
  hs <- lapply(1:5, function(i) new_buf(64))
  expect_identical(.Call(dokav_test_live_buffers), live + 5)
  rm(hs)
  gc()
  expect_identical(.Call(dokav_test_live_buffers), live)
})

test_that("the registered typed put keeps its rules, status values and untouched content on failure", {
  # Its rules: one element type (not a padding, not an array), no na_ok,
  # the kernel of the R type whatever the field, a bad layout always
  # DK_ERR_INVALID with its position; the room is reserved before a type
  # the kernel refuses is found, so a limit is reported first.
  st <- function(name, ...) structure(name, class = "dokav_status", ...)
  i64 <- function(r) readBin(as.raw(r), "double", length(r) / 8)
  ok <- function(...) list(NULL, as.raw(c(9, ...)))
  no <- function(...) list(st(...), as.raw(9))
  cases <- list(
    #            layout, values, int64, max, result and content after
    bad_layout = list("u8 oops", 1:2, FALSE, Inf, no("DK_ERR_INVALID", position = 3)),
    not_layout = list(1, 1:2, FALSE, Inf, no("DK_ERR_INVALID", position = 0)),
    two        = list("u8 u8", 1:2, FALSE, Inf, no("DK_ERR_INVALID")),
    pad        = list("x1", 1:2, FALSE, Inf, no("DK_ERR_INVALID")),
    array      = list("u8[2]", 1:2, FALSE, Inf, no("DK_ERR_INVALID")),
    named_be   = list("a:u16.be", 1:2, FALSE, Inf, ok(0, 1, 0, 2)),
    strings    = list("s4", c("a", "b"), FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    strings_lim = list("s4", c("a", "b"), FALSE, 4, no("DK_ERR_LIMIT", asked = 9, max = 4)),
    no_strings = list("s4", character(), FALSE, Inf, ok()),
    int_to_f64 = list("f64", 1:2, FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    int_to_u32 = list("u32", 1:5, FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    u32_lim    = list("u32", 1:5, FALSE, 8, no("DK_ERR_LIMIT", asked = 21, max = 8)),
    big        = list("u8", c(1L, 300L), FALSE, Inf, no("DK_ERR_RANGE", index = 1, field = 0L)),
    na         = list("i32", c(1L, NA), FALSE, Inf, no("DK_ERR_NA", index = 1, field = 0L)),
    nan_i32    = list("i32", NaN, FALSE, Inf, no("DK_ERR_NA", index = 0, field = 0L)),
    list_u8    = list("u8", list(1, 2), FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    empty_list = list("u8", list(), FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    list_lim   = list("u8", list(1), FALSE, 2, no("DK_ERR_INVALID", index = 0, field = 0L)),
    raw_len    = list("b2", list(as.raw(1:2), raw(3)), FALSE, Inf, no("DK_ERR_RANGE", index = 1, field = 0L)),
    raw_type   = list("b2", list(as.raw(1:2), 1:2), FALSE, Inf, no("DK_ERR_INVALID", index = 1, field = 0L)),
    raw_ok     = list("b2", list(as.raw(1:2), raw(2)), FALSE, Inf, ok(1, 2, 0, 0)),
    i64_bits   = list("i64", i64(c(1:8, 8:1)), 1L, Inf, ok(1:8, 8:1)),
    i64_na     = list("i64", i64(c(1:8, rep(0, 7), 0x80)), TRUE, Inf, no("DK_ERR_NA", index = 1, field = 0L)),
    bits_to_u8 = list("u8", c(1, 2), TRUE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    dbl_bool   = list("bool", c(1, 2), FALSE, Inf, no("DK_ERR_INVALID", index = 0, field = 0L)),
    factor     = list("u8", factor(c("b", "a")), FALSE, Inf, ok(2, 1)),
    matrix     = list("u16", matrix(1:4, 2), FALSE, Inf, ok(1, 0, 2, 0, 3, 0, 4, 0)),
    null       = list("u8", NULL, FALSE, Inf, ok()))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    h <- .Call(dokav_builder_new, 0, a[[4]])
    .Call(dokav_builder_put_raw, h, as.raw(9))
    r <- .Call(dokav_builder_put_typed, h, a[[1]], a[[2]], a[[3]])
    expect_identical(list(status_core(r), .Call(dokav_builder_take, h, FALSE)), a[[5]], label = nm)
  }
  expect_identical(status_core(.Call(dokav_builder_put_typed, raw(1), "u8", 1:2, FALSE)), st("DK_ERR_INVALID"))
})

test_that("the registered string put checks every string before the buffer grows", {
  # Its rules: an integer width, NA or negative for terminated strings;
  # UTF-8 checked, bytes as they are; a failure names the string (and field
  # 0 for an encoding), leaves length, capacity and bytes as they were, and
  # the room is asked for once, for exactly the strings' size.
  st <- function(name, ...) structure(name, class = "dokav_status", ...)
  bad8 <- rawToChar(as.raw(c(0x61, 0xff)))
  lat <- "caf\xe9"
  Encoding(lat) <- "latin1"
  byt <- "a\xffb"
  Encoding(byt) <- "bytes"
  long <- strrep("x", 20)  # past the spare room of 3 bytes
  cases <- list(
    #              strings, width, max, result, state (length, capacity, max), bytes after the 09
    term       = list(c("ab", "c"), -1L, Inf, NULL, c(6, 256, Inf), c(0x61, 0x62, 0, 0x63, 0)),
    na_width   = list(c("ab", "c"), NA_integer_, Inf, NULL, c(6, 256, Inf), c(0x61, 0x62, 0, 0x63, 0)),
    fixed      = list(c("ab", "c"), 3L, Inf, NULL, c(7, 256, Inf), c(0x61, 0x62, 0, 0x63, 0, 0)),
    zero_width = list(c("", ""), 0L, Inf, NULL, c(1, 4, Inf), NULL),
    too_long   = list(c(long, "abcd"), 3L, Inf, st("DK_ERR_RANGE", index = 0), c(1, 4, Inf), NULL),
    na_late    = list(c(long, NA), -1L, Inf, st("DK_ERR_NA", index = 1), c(1, 4, Inf), NULL),
    enc        = list(c("ab", bad8), -1L, Inf, st("DOKAV_ERR_ENCODING", index = 1, field = 0L), c(1, 4, Inf), NULL),
    enc_late   = list(c(long, bad8), -1L, Inf, st("DOKAV_ERR_ENCODING", index = 1, field = 0L), c(1, 4, Inf), NULL),
    latin1     = list(c(lat, "a"), -1L, Inf, NULL, c(9, 256, Inf), c(0x63, 0x61, 0x66, 0xc3, 0xa9, 0, 0x61, 0)),
    bytes      = list(c(byt, "a"), -1L, Inf, NULL, c(7, 256, Inf), c(0x61, 0xff, 0x62, 0, 0x61, 0)),
    limit      = list(c("abcdef", "g"), -1L, 6, st("DK_ERR_LIMIT", asked = 10, max = 6), c(1, 4, 6), NULL),
    exact_fit  = list(c("ab", "c"), -1L, 6, NULL, c(6, 6, 6), c(0x61, 0x62, 0, 0x63, 0)),
    none       = list(character(), -1L, Inf, NULL, c(1, 4, Inf), NULL),
    not_chr    = list(1:2, -1L, Inf, st("DK_ERR_INVALID"), c(1, 4, Inf), NULL),
    dbl_width  = list("a", 2, Inf, st("DK_ERR_INVALID"), c(1, 4, Inf), NULL),
    factor     = list(factor("a"), -1L, Inf, st("DK_ERR_INVALID"), c(1, 4, Inf), NULL))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    h <- .Call(dokav_builder_new, 4, a[[3]])
    .Call(dokav_builder_put_raw, h, as.raw(9))
    r <- .Call(dokav_builder_put_str, h, a[[1]], a[[2]])
    expect_identical(status_core(r), a[[4]], label = nm)
    expect_identical(.Call(dokav_builder_state, h), a[[5]], label = nm)
    expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(c(9, a[[6]])), label = nm)
  }
  expect_identical(status_core(.Call(dokav_builder_put_str, raw(1), "a", -1L)), st("DK_ERR_INVALID"))
  # many strings past the spare room: one reservation, and every byte
  h <- .Call(dokav_builder_new, 4, Inf)
  x <- sprintf("s%05d", 1:20000)
  expect_null(.Call(dokav_builder_put_str, h, x, -1L))
  expect_identical(.Call(dokav_builder_take, h, FALSE),
                   unlist(lapply(x, function(s) c(charToRaw(s), as.raw(0)))))
})
