# A user interrupt inside a long call must leave every buffer as it was and
# every handle accounted for. The process sends itself SIGINT just before
# the call; the interrupt is then pending and taken at the first interrupt
# check, which for these inputs is the routine's own check between chunks.

live <- function() .Call(dokav_test_live_buffers)

# R also checks for interrupts between evaluations, so the interrupt may be
# taken before the routine starts. `call` runs the routine; `entered` tells
# from its effects whether it started. Up to five tries, then a skip.
interrupt_inside <- function(call, entered = function() TRUE) {
  for (try in 1:5) {
    got <- tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      call()
      "finished"
    }, interrupt = function(e) "interrupted")
    if (identical(got, "finished")) skip("the call finished before the interrupt")
    if (entered()) return(succeed())
  }
  skip("the interrupt never arrived inside the routine")
}

chunk <- 2^26  # bytes copied between two interrupt checks

test_that("an interrupted raw or typed append leaves length and bytes unchanged", {
  skip_on_os("windows")
  gc()
  before <- live()
  h <- .Call(dokav_builder_new, 0, Inf)
  .Call(dokav_builder_put_raw, h, as.raw(1:5))
  big <- raw(chunk + 1)
  # once the reserve happened the routine ran and stopped between chunks
  interrupt_inside(function() .Call(dokav_builder_put_raw, h, big),
                   function() .Call(dokav_builder_state, h)[2] >= chunk)
  expect_identical(.Call(dokav_builder_state, h)[1], 5)
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(1:5))

  # u64 values: 2^23 of them fill one chunk
  vals <- as.double(seq_len(chunk / 8 + 1))
  cap <- .Call(dokav_builder_state, h)[2]
  interrupt_inside(function() .Call(dokav_builder_put_typed, h, "u64", vals, FALSE),
                   function() .Call(dokav_builder_state, h)[2] > cap)
  expect_identical(.Call(dokav_builder_state, h)[1], 5)
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(1:5))
  # the buffer still works after both interrupts
  expect_null(.Call(dokav_builder_put_raw, h, as.raw(6)))
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(1:6))
  rm(h, big, vals)
  gc()
  expect_identical(live(), before)
})

test_that("an interrupted diff or put loop unwinds cleanly and frees its buffer", {
  skip_on_os("windows")
  gc()
  before <- live()
  a <- raw(chunk + 10)
  b <- a
  b[chunk + 5] <- as.raw(1)
  interrupt_inside(function() .Call(dokav_diff, a, b, 1e15))
  # the inputs are untouched and a later diff is complete
  expect_identical(.Call(dokav_diff, a, b, 1e15),
                   list(offset = chunk + 4, a = as.raw(0), b = as.raw(1)))
  rm(a, b)

  # the loop's own handle is left to the finalizer when the loop is cut short
  interrupt_inside(function() .Call(dokav_test_put_loop, 2^20, 1e6),
                   function() live() > before)
  gc()
  expect_identical(live(), before)
})

test_that("an append whose buffer R code changed at an interrupt check stops cleanly", {
  skip_on_os("windows")
  # A calling handler may change the buffer and resume the routine: the
  # append must notice instead of writing past the reserved room.
  h <- .Call(dokav_builder_new, 0, Inf)
  .Call(dokav_builder_put_raw, h, as.raw(1:5))
  big <- raw(chunk + 1)
  inside <- FALSE
  res <- withCallingHandlers({
    tools::pskill(Sys.getpid(), tools::SIGINT)
    .Call(dokav_builder_put_raw, h, big)
  }, interrupt = function(e) {
    # the room for `big` is reserved only once the routine runs
    inside <<- .Call(dokav_builder_state, h)[2] >= chunk
    .Call(dokav_builder_put_raw, h, as.raw(9))
    invokeRestart("resume")
  })
  if (!inside) skip("the interrupt was taken before the append started")
  expect_identical(unclass(res)[1], "DK_ERR_INVALID")
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(c(1:5, 9)))
})

test_that("a string append whose buffer R code changed at an interrupt check stops cleanly", {
  skip_on_os("windows")
  strs <- rep(strrep("a", 99), 7e5)  # 70 MB: one interrupt check on the way
  for (reserve in c(TRUE, FALSE)) {
    # with room reserved the check falls in the checking pass, without it in
    # the copying pass after the growth
    h <- .Call(dokav_builder_new, if (reserve) 8e7 else 0, Inf)
    .Call(dokav_builder_put_raw, h, as.raw(1:5))
    res <- withCallingHandlers({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      .Call(dokav_builder_put_str, h, strs, -1L)
    }, interrupt = function(e) {
      .Call(dokav_builder_put_raw, h, as.raw(9))
      invokeRestart("resume")
    })
    if (is.null(res)) {
      # taken before the call started: then the append ran whole, after the
      # handler's byte (a routine that wrote on regardless would differ)
      expect_identical(.Call(dokav_builder_take, h, FALSE),
                       c(as.raw(c(1:5, 9)), writeBin(strs, raw())))
      next
    }
    expect_identical(unclass(res)[1], "DK_ERR_INVALID")
    expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(c(1:5, 9)))
  }
})

test_that("an append whose buffer was emptied and refilled to the same length notices", {
  skip_on_os("windows")
  # The length alone cannot tell; the change counter can. The refill stays.
  big <- raw(chunk + 1)
  for (try in 1:5) {
    h <- .Call(dokav_builder_new, 0, Inf)
    .Call(dokav_builder_put_raw, h, as.raw(1:5))
    inside <- FALSE
    res <- withCallingHandlers({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      .Call(dokav_builder_put_raw, h, big)
    }, interrupt = function(e) {
      inside <<- .Call(dokav_builder_state, h)[2] >= chunk
      .Call(dokav_builder_reset, h)
      .Call(dokav_builder_put_raw, h, as.raw(11:15))
      invokeRestart("resume")
    })
    if (inside) break
  }
  if (!inside) skip("the interrupt was taken before the append started")
  expect_identical(unclass(res)[1], "DK_ERR_INVALID")
  expect_true(attr(res, "changed"))
  expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(11:15))
})

# Runs call() with SIGINT pending, up to three times; TRUE when one run was
# interrupted rather than finishing. A routine without its own interrupt
# checks finishes (R checks between evaluations only now and then).
interrupted_once <- function(call) {
  for (try in 1:3) {
    got <- tryCatch({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      call()
      "finished"
    }, interrupt = function(e) "interrupted")
    if (got == "interrupted") return(TRUE)
  }
  FALSE
}

test_that("serialize, unserialize and hash take interrupts, and serialize restores the length", {
  skip_on_os("windows")
  big <- raw(chunk + 4096)
  h <- .Call(dokav_builder_new, 0, Inf)
  .Call(dokav_builder_put_raw, h, as.raw(1:5))
  for (xdr in c(TRUE, FALSE)) {
    expect_true(interrupted_once(function() .Call(dokav_serialize, h, big, 3L, xdr, NULL)))
    expect_identical(.Call(dokav_builder_take, h, FALSE), as.raw(1:5))
  }
  # the buffer still takes a whole stream afterwards
  expect_null(.Call(dokav_serialize, h, 1:3, 3L, TRUE, NULL))
  expect_identical(.Call(dokav_builder_take, h, FALSE), c(as.raw(1:5), serialize(1:3, NULL)))
  s <- serialize(big, NULL, xdr = FALSE)
  expect_true(interrupted_once(function() .Call(dokav_unserialize, s, 0, NULL)))
  expect_true(interrupted_once(function() .Call(dokav_hash_object, big, 64L, 3L, 0)))
  expect_identical(dk_unserialize(s), big)
})

test_that("an interrupted append of string records leaves the buffer as it was", {
  skip_on_os("windows")
  b <- dk_buffer()
  dk_put_raw(b, as.raw(1:5))
  # 24 bytes of work a string: the check comes after 2^26 / 24 of them
  recs <- list(s = rep("abcdefgh", 3e6))
  interrupt_inside(function() dk_put(b, recs, "s:s8"),
                   function() dk_state(b)[["capacity"]] >= 8 * 3e6)
  expect_identical(dk_state(b)[["length"]], 5)
  expect_identical(dk_take(b), as.raw(1:5))
  dk_put(b, list(s = c("ab", "c")), "s:s2")
  expect_identical(dk_take(b), as.raw(c(1:5, 0x61, 0x62, 0x63, 0)))
})

test_that("a connection reader interrupted while it feeds refuses to go on", {
  skip_on_os("windows")
  # A socket delivers what has arrived: a writer in another R process sends
  # small pieces, so the reader goes round its read-and-feed loop many
  # times, and an interrupt sent meanwhile is taken inside it.
  lay <- "a:i32 b:f64 c:u32"
  n <- 20000
  data <- tempfile()
  writeBin(dk_pack(list(a = seq_len(n), b = seq_len(n) / 2, c = rep(7, n)), lay), data)
  port <- 30000L + sample.int(20000, 1)
  srv <- tryCatch(serverSocket(port), error = function(e) NULL)
  skip_if(is.null(srv), "no local socket")
  on.exit(close(srv))
  script <- tempfile(fileext = ".R")
  writeLines(sprintf('
    b <- readBin("%s", "raw", 1e7)
    con <- socketConnection(port = %d, blocking = TRUE, open = "wb")
    for (i in seq(1, length(b), by = 7)) {
      writeBin(b[i:min(i + 6, length(b))], con)
      flush(con)
      if (i %%%% 14000 == 1) Sys.sleep(0.05)  # the read lasts about a second
    }
    close(con)', data, port), script)
  # the writer fails once the reader lets go of the socket: it is silent
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  con <- socketAccept(srv, blocking = TRUE, open = "rb", timeout = 20)
  on.exit(close(con), add = TRUE)
  rd <- dk_chunks(con, lay, chunk = n)
  # a read blocked in the system may let an interrupt go by: several are
  # sent, and those left over are taken while waiting below
  system(sprintf("for k in 1 2 3 4 5 6; do sleep 0.1; kill -INT %d; done", Sys.getpid()), wait = FALSE)
  got <- tryCatch({ dk_chunk_next(rd); Sys.sleep(2); "finished" },
                  interrupt = function(e) "interrupted")
  for (k in 1:6) tryCatch(Sys.sleep(0.2), interrupt = function(e) NULL)
  # taken after the chunk came, the interrupt cut nothing short
  if (got != "interrupted" || rd$records == n) skip("the interrupt was not taken inside the read")
  expect_identical(.Call(dokav_chunk_state, rd$native)[5], 1)
  e <- expect_error(dk_chunk_next(rd), class = "dokav_error_invalid")
  expect_match(conditionMessage(e), "was interrupted and may have lost bytes; open a new reader", fixed = TRUE)
  expect_identical(e$records, 0)
  expect_identical(e$call[[1]], quote(dk_chunk_next))
  dk_chunk_close(rd)
  unlink(c(data, script))
})
