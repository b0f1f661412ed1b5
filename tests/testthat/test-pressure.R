# Buffer memory lives outside R's heap; the library counts it and runs a
# collection when it has grown past a threshold, so that buffers dropped
# without dk_take() are freed before more is allocated. The 100 MB loop
# with its memory target is bench/pressure.R (make bench-pressure).

pressure <- function(threshold = NULL) {
  p <- .Call(dokav_buffer_pressure, threshold)
  setNames(p, c("held", "grown", "threshold", "runs"))
}

test_that("held bytes follow the capacity of live buffers", {
  gc()
  h0 <- pressure()[["held"]]
  b <- dk_buffer(1000)
  expect_identical(pressure()[["held"]], h0 + 1000)
  dk_put_raw(b, raw(5000))
  expect_identical(pressure()[["held"]], h0 + dk_state(b)[["capacity"]])
  dk_take(b, reset = TRUE)  # a copy: the buffer keeps its memory
  expect_identical(pressure()[["held"]], h0 + dk_state(b)[["capacity"]])
  rm(b)
  gc()
  expect_identical(pressure()[["held"]], h0)
})

test_that("dropped buffers are collected once their memory passes the threshold", {
  old <- pressure()[["threshold"]]
  on.exit(pressure(old))
  gc()
  live0 <- .Call(dokav_test_live_buffers)
  p0 <- pressure(2^20)
  for (i in 1:40) {
    b <- dk_buffer()
    dk_put_raw(b, raw(2^18))  # 256 KiB each, dropped at the next assignment
  }
  p1 <- pressure()
  # about one collection per 1 MiB of buffers: 10 for 10 MiB
  expect_gte(p1[["runs"]] - p0[["runs"]], 5)
  # so at most a few MiB were ever waiting for the collector
  expect_lt(.Call(dokav_test_live_buffers) - live0, 10)
  expect_lt(p1[["held"]] - p0[["held"]], 3 * 2^20)
  # a bad threshold is refused and changes nothing
  expect_identical(as.vector(unclass(.Call(dokav_buffer_pressure, -1))), "DK_ERR_INVALID")
  expect_identical(pressure()[["threshold"]], 2^20)
})
