prepared <- function(buf) .Call(dokav_test_buf_prepared, buf)

with_hugepages <- function(on, code) {
  old <- options(dokav.hugepages = on)
  on.exit(options(old))
  code
}

# Kernel memory counters of this process, in KiB.
proc_kib <- function(file, field) {
  lines <- readLines(file)
  line <- grep(paste0("^", field, ":"), lines, value = TRUE)
  as.numeric(gsub("[^0-9]", "", line[1]))
}

thp_mode <- function() {
  f <- "/sys/kernel/mm/transparent_hugepage/enabled"
  if (!file.exists(f)) return("")
  sub(".*\\[(.*)\\].*", "\\1", readLines(f, warn = FALSE)[1])
}

test_that("the prepare bit is set on request, kept by adopt, cleared on release", {
  r <- .Call(dokav_test_buf_prepared, NULL)
  expect_identical(names(r), c("init_sets", "init_plain", "init_fail_clears",
    "adopt_keeps", "detach_clears", "release_clears"))
  expect_true(all(r), label = paste(names(r)[!r], collapse = ", "))
})

test_that("dokav.hugepages reaches the buffer when it is created", {
  cases <- list(list(NULL, TRUE), list(TRUE, TRUE), list(FALSE, FALSE))
  for (cs in cases) {
    b <- with_hugepages(cs[[1]], dk_buffer())
    expect_identical(prepared(b), cs[[2]], label = format(cs[[1]]))
  }
  # the setting at creation holds for the buffer's life
  b <- with_hugepages(FALSE, dk_buffer())
  dk_put(b, as.double(1:1e6), "f64")
  expect_false(prepared(b))
  # the first routine keeps its behaviour: never prepared
  expect_false(prepared(.Call(dokav_builder_new, 0, Inf)))
  expect_identical(prepared(raw(1)), NA)
  for (bad in list(NA, 1L, c(TRUE, TRUE), "yes"))
    expect_s3_class(.Call(dokav_buffer_new, 0, Inf, bad), "dokav_status")
  expect_s3_class(.Call(dokav_buffer_new, -1, Inf, TRUE), "dokav_status")
  expect_s3_class(.Call(dokav_buffer_new, 10, 5, TRUE), "dokav_status")
})

test_that("prepared and plain buffers give the same bytes as base R", {
  set.seed(17)
  x <- runif(1.5e6)                          # 12 MB, past the 4 MiB threshold
  s <- vapply(1:4e5, function(i) paste(letters[1 + (i %% 26)], i), "")
  obj <- list(x = x, s = s[1:1000])
  pieces <- lapply(c(1, 4e6, 3, 5e6 + 7, 2^22, 9e6), function(n)
    as.raw(sample.int(256, n, replace = TRUE) - 1L))
  for (on in c(TRUE, FALSE)) {
    lab <- paste("hugepages", on)
    with_hugepages(on, {
      b <- dk_buffer()
      dk_put(b, x, "f64")
      expect_identical(dk_take(b, reset = TRUE), writeBin(x, raw()), label = lab)
      dk_put(b, x, "f32.be")
      expect_identical(dk_take(b, reset = TRUE),
                       writeBin(x, raw(), size = 4, endian = "big"), label = lab)
      dk_put_str(dk_buffer(), s) -> b2
      expect_identical(dk_take(b2), writeBin(s, raw()), label = lab)
      b3 <- dk_serialize(dk_buffer(), obj, xdr = FALSE)
      expect_identical(dk_take(b3), serialize(obj, NULL, xdr = FALSE), label = lab)
      # growth by many reallocations, from an initial prepared block
      b4 <- dk_buffer(capacity = 5e6)
      for (p in pieces) dk_put_raw(b4, p)
      expect_identical(dk_take(b4), do.call(c, pieces), label = lab)
    })
  }
})

test_that("huge pages back prepared buffers only", {
  skip_if_not(thp_mode() %in% c("madvise", "always"),
              "the kernel offers no transparent huge pages on request")
  rollup <- "/proc/self/smaps_rollup"
  skip_if_not(file.exists(rollup), "no smaps_rollup")
  x <- as.double(seq_len(8e6))               # 64 MB
  huge_after <- function(on) {
    gc()
    before <- proc_kib(rollup, "AnonHugePages")
    b <- with_hugepages(on, dk_buffer())
    dk_put(b, x, "f64")
    r <- dk_take(b)
    after <- proc_kib(rollup, "AnonHugePages")
    stopifnot(length(r) == 64e6)
    after - before
  }
  # buffer and result are 2 x 64 MB; allow for ragged ends and a kernel
  # short of free huge pages
  expect_gt(huge_after(TRUE), 32 * 1024)
  # The sanitizer build replaces malloc with an allocator that places (and
  # may advise) memory itself, so the unprepared side says nothing there.
  if (thp_mode() == "madvise" && !nzchar(Sys.getenv("ASAN_OPTIONS")))
    expect_lt(huge_after(FALSE), 8 * 1024)
})

test_that("a prepared buffer's unwritten capacity stays unresident", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  for (on in c(TRUE, FALSE)) {
    gc()
    before <- proc_kib("/proc/self/status", "VmRSS")
    b <- with_hugepages(on, dk_buffer(capacity = 256e6))
    dk_put_raw(b, as.raw(rep(1:255, length.out = 1e6)))
    dk_reserve(b, 200e6)
    grew <- proc_kib("/proc/self/status", "VmRSS") - before
    # 1 MB written (plus the raw vector above); huge pages may round that
    # up by 2 MiB at each end, never to the 256 MB capacity
    expect_lt(grew, 16 * 1024, label = paste("hugepages", on))
    rm(b)
  }
})
