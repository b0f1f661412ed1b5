live <- function() .Call(dokav_test_live_buffers)

test_that("the buffer kernel passes its self-checks", {
  r <- .Call(dokav_test_buf_misc)
  expect_identical(names(r), c("add_overflow", "mul_overflow", "mul_zero",
    "alloc_over_max", "reserve_overflow", "grow_rule", "put_raw_empty",
    "detach", "detach_borrowed", "release_twice", "n_overflow", "fill_to_max",
    "max_cap", "size_public", "adopt_detach", "adopt_invalid", "adopt_grow",
    "put_raw"))
  expect_true(all(r), label = paste(names(r)[!r], collapse = ", "))
})

test_that("growth passes through the capacities of the growth rule", {
  expect_identical(.Call(dokav_test_buf_growth, 100, 1000), c(256, 512, 1024))
  expect_identical(.Call(dokav_test_buf_growth, 1, 0), numeric(0))
  expect_identical(.Call(dokav_test_buf_growth, 1000L, 1000L), 1000)
  # doubling up to 64 MiB, then by half
  expect_identical(.Call(dokav_test_buf_growth, 2^26, 2^27 + 1),
                   c(2^26, 2^27, 2^27 + 2^26))
  for (a in list(list(0, 10), list(-1, 10), list(1, NA), list(1, "1")))
    expect_error(.Call(dokav_test_buf_growth, a[[1]], a[[2]]), "bad sizes")
  # an append that cannot be satisfied comes back as a status value
  s <- .Call(dokav_test_buf_growth, 2^53, 1)
  expect_s3_class(s, "dokav_status")
  expect_identical(as.vector(unclass(s)), "DK_ERR_MEMORY")
})

test_that("appends against a maximum report status, length and limit flag", {
  r <- .Call(dokav_test_buf_cap, 0, 300, c(200, 200, 100))
  expect_identical(r$alloc, "DK_OK")
  expect_identical(r$status, c(0L, 5L, 0L))
  expect_identical(r$len, c(200, 200, 300))
  expect_identical(r$cap, c(256, 256, 300))
  expect_identical(r$hit_limit, c(FALSE, TRUE, TRUE))
  expect_identical(r$bytes, as.raw(c(0:199, 0:99)))
  r <- .Call(dokav_test_buf_cap, 10, 0, c(300, 0))
  expect_identical(r$status, c(0L, 0L))
  expect_identical(r$cap, c(300, 300))
  expect_identical(r$bytes, as.raw((0:299) %% 251))
  r <- .Call(dokav_test_buf_cap, 10, 5, 1)
  expect_identical(r$alloc, "DK_ERR_LIMIT")
  expect_null(r$bytes)
  expect_error(.Call(dokav_test_buf_cap, 0, 0, 1L), "bad arguments")
  expect_error(.Call(dokav_test_buf_cap, -1, 0, 1), "bad arguments")
  for (p in list(1.5, -1, NA_real_, c(1, Inf)))
    expect_error(.Call(dokav_test_buf_cap, 0, 0, p), "bad put")
})

test_that("borrowed memory takes appends until full and is never grown", {
  x <- raw(8)
  r <- .Call(dokav_test_buf_borrow, x, c(4L, 4L, 1L))
  expect_identical(r$status, c(0L, 0L, 1L))
  expect_identical(r$len, c(4, 8, 8))
  expect_identical(r$bytes, rep(as.raw(0xee), 8))
  expect_true(r$released)
  expect_identical(x, raw(8))
  r <- .Call(dokav_test_buf_borrow, as.raw(1:10), c(3L, 0L, 8L, 7L))
  expect_identical(r$status, c(0L, 0L, 1L, 0L))
  expect_identical(r$bytes, c(rep(as.raw(0xee), 10)))
  r <- .Call(dokav_test_buf_borrow, raw(0), c(0L, 1L))
  expect_identical(r$status, c(0L, 1L))
  expect_identical(r$bytes, raw(0))
  for (p in list(65L, -1L, NA_integer_))
    expect_error(.Call(dokav_test_buf_borrow, raw(8), p), "bad put")
  expect_error(.Call(dokav_test_buf_borrow, 1:8, 1L), "bad arguments")
  expect_error(.Call(dokav_test_buf_borrow, raw(8), 1), "bad arguments")
})

test_that("the live counter returns after errors, failures and collection", {
  gc()
  before <- live()
  expect_error(.Call(dokav_test_put_then_error, function() stop("boom")), "boom")
  expect_null(.Call(dokav_test_put_then_error, function() 1))
  gc()
  expect_identical(live(), before)
  expect_identical(.Call(dokav_test_buf_new_fail), list("DK_ERR_MEMORY", TRUE))
  expect_identical(live(), before)
  expect_identical(.Call(dokav_test_put_loop, 1000, 5), 5)
  # lengths restart past 64 MiB, so many large chunks stay bounded
  expect_identical(.Call(dokav_test_put_loop, 2^25, 6), 6)
  expect_identical(live(), before)
  expect_error(.Call(dokav_test_put_loop, 1.5, 1), "bad sizes")
  expect_error(.Call(dokav_test_put_loop, 2^53, 1), "put failed")
  gc()
  expect_identical(live(), before)
})

test_that("external buffers release their memory exactly once", {
  gc()
  before <- live()
  rel <- .Call(dokav_test_extbuf_released)
  h <- .Call(dokav_test_extbuf_new, 3)
  expect_identical(live(), before + 1)
  expect_identical(.Call(dokav_test_extbuf_bytes, h), as.raw(c(0xab, 0xab, 0xab)))
  expect_null(.Call(dokav_test_extbuf_release, h))
  expect_null(.Call(dokav_test_extbuf_bytes, h))
  expect_identical(.Call(dokav_test_extbuf_released), rel + 1L)
  .Call(dokav_test_extbuf_release, h)
  rm(h)
  gc()
  expect_identical(.Call(dokav_test_extbuf_released), rel + 1L)
  expect_identical(live(), before)

  h <- .Call(dokav_test_extbuf_new, 2.9)
  expect_identical(.Call(dokav_test_extbuf_bytes, h), as.raw(c(0xab, 0xab)))
  expect_identical(.Call(dokav_test_extbuf_bytes, .Call(dokav_test_extbuf_new, 0)),
                   raw(0))
  rm(h)
  gc()
  expect_identical(.Call(dokav_test_extbuf_released), rel + 3L)
  expect_identical(live(), before)

  for (x in list(raw(3), NULL, new("externalptr"), .Call(dokav_builder_new, 8, Inf))) {
    expect_null(.Call(dokav_test_extbuf_bytes, x))
    expect_null(.Call(dokav_test_extbuf_release, x))
  }
  rm(x)
  for (n in list(-1, NaN, NA, 2^64))
    expect_error(.Call(dokav_test_extbuf_new, n), "malloc")
  expect_identical(.Call(dokav_test_extbuf_misc),
                   list(twice = "DK_ERR_INVALID", not_handle = "DK_ERR_INVALID",
                        ptr_of_raw = TRUE, empty_ptr = TRUE))
  gc()
  expect_identical(live(), before)
})
