# Buffer memory lives outside R's heap; the library counts it and runs a
# collection when it has grown past a threshold (256 MiB), so that buffers
# dropped without dk_take() are freed before more is allocated. The 100 MB
# loop with its memory target is bench/pressure.R (make bench-pressure).

test_that("a dropped buffer is freed by the next collection, a taken one keeps its memory", {
  gc()
  live0 <- .Call(dokav_test_live_buffers)
  b <- dk_buffer(1000)
  dk_put_raw(b, raw(5000))
  expect_identical(.Call(dokav_test_live_buffers), live0 + 1L)
  out <- dk_take(b, reset = TRUE)  # a copy: the buffer stays live
  expect_identical(length(out), 5000L)
  expect_identical(.Call(dokav_test_live_buffers), live0 + 1L)
  rm(b)
  gc()
  expect_identical(.Call(dokav_test_live_buffers), live0)
})

test_that("dropped buffers are collected once their memory passes the threshold", {
  gc()
  live0 <- .Call(dokav_test_live_buffers)
  chunk <- raw(2^25)
  waiting <- 0L
  # 1.25 GiB of 32 MiB buffers, each dropped at the next assignment and
  # never collected by R on its own (R's heap hardly grows): without the
  # trigger all 40 would wait for the collector
  for (i in 1:40) {
    b <- dk_buffer()
    dk_put_raw(b, chunk)
    waiting <- max(waiting, .Call(dokav_test_live_buffers) - live0)
  }
  # at most the threshold's worth (8) plus the one being filled
  expect_lte(waiting, 10L)
  expect_gte(waiting, 1L)
  rm(b)
  gc()
  expect_identical(.Call(dokav_test_live_buffers), live0)
})
