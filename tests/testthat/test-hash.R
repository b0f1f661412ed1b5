# Hashes of bytes against xxhsum over a file holding the same bytes: -H3 is
# XXH3-64, -H2 XXH128.
xxhsum_of <- function(bytes, algo) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(bytes, f)
  out <- system2("xxhsum", c(algo, f), stdout = TRUE, stderr = FALSE)  # no progress line in the log
  tok <- strsplit(out, " ")[[1]]
  grep(sprintf("^[0-9a-f]{%d}$", if (algo == "-H3") 16 else 32), tok, value = TRUE)[1]
}

test_that("hashes of raw vectors, buffers, mapped files and ranges equal xxhsum", {
  skip_if(Sys.which("xxhsum") == "", "xxhsum is not installed")
  set.seed(7)
  # lengths at the edges of XXH3's short, medium and long inputs, and one
  # past a 16 MiB piece, so the streamed state is checked too
  lens <- c(0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 100003, 2^24 + 5)
  pool <- as.raw(sample.int(256, 100003, replace = TRUE) - 1L)
  for (n in lens) {
    x <- rep_len(pool, n)
    want <- c(xxhsum_of(x, "-H3"), xxhsum_of(x, "-H2"))
    b <- dk_buffer()
    dk_put_raw(b, x)
    f <- tempfile()
    writeBin(c(as.raw(1:7), x), f)
    m <- if (n > 0) dk_mmap(f, offset = 7)
    for (bits in c(64, 128)) {
      w <- want[bits / 64]
      expect_identical(dk_hash_bytes(x, bits = bits), w, info = c(n, bits))
      expect_identical(dk_hash_bytes(b, bits = bits), w, info = c(n, bits))
      if (n > 0) expect_identical(dk_hash_bytes(m, bits = bits), w, info = c(n, bits))
      # the same bytes as a range of a larger file
      expect_identical(dk_hash_bytes(dk_mmap(f), offset = 7, length = n, bits = bits), w,
                       info = c(n, bits))
    }
    rm(m)
    unlink(f)
  }
  # ranges inside a buffer and a raw vector
  x <- as.raw(sample.int(256, 5000, replace = TRUE) - 1L)
  b <- dk_buffer()
  dk_put_raw(b, x)
  for (r in list(c(0, 5000), c(1, 0), c(4999, 1), c(300, 241), c(17, 4983))) {
    w <- xxhsum_of(x[r[1] + seq_len(r[2])], "-H2")
    expect_identical(dk_hash_bytes(x, r[1], r[2], bits = 128), w, info = r)
    expect_identical(dk_hash_bytes(b, r[1], r[2], bits = 128), w, info = r)
  }
  expect_identical(dk_hash_bytes(x, offset = 4000), xxhsum_of(x[4001:5000], "-H3"))
  expect_identical(dk_hash_bytes(x, offset = 5000), xxhsum_of(raw(0), "-H3"))
})

test_that("seeds are taken exactly, as doubles, integers and integer64 bit patterns", {
  exe <- xxhash_seeded_oracle()
  skip_if(is.null(exe), "no C compiler with xxHash")
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  x <- as.raw(0:255)
  f <- tempfile()
  writeBin(x[11:250], f)
  # the object hash covers the serialization after its header (18 bytes
  # and the native encoding's name, in format 3)
  obj <- list(a = 1:3, b = "z")
  s <- serialize(obj, NULL, xdr = TRUE, version = 3)
  skip_hdr <- 18 + sum(as.integer(s[15:18]) * 256^(3:0))
  g <- tempfile()
  writeBin(s[-seq_len(skip_hdr)], g)
  seeds <- list(list(1, "1"), list(7L, "7"), list(2^63, "8000000000000000"),
                list(2^64 - 2048, "fffffffffffff800"),
                # integer64 values are read as their unsigned bits: the
                # top seeds have no double
                list(i64(-1), "ffffffffffffffff"), list(i64(-2047), "fffffffffffff801"),
                list(i64("4611686018427387905"), "4000000000000001"))
  hex <- vapply(seeds, `[[`, "", 2)
  ref <- system2(exe, c(f, hex), stdout = TRUE)
  ref_obj <- system2(exe, c(g, hex), stdout = TRUE)
  unlink(c(f, g))
  for (i in seq_along(seeds)) {
    want <- strsplit(ref[i], " ")[[1]]
    want_obj <- strsplit(ref_obj[i], " ")[[1]]
    sd <- seeds[[i]][[1]]
    expect_identical(dk_hash_bytes(x, 10, 240, seed = sd), want[1], info = hex[i])
    expect_identical(dk_hash_bytes(x, 10, 240, bits = 128, seed = sd), want[2], info = hex[i])
    expect_identical(dk_hash(obj, seed = sd), want_obj[1], info = hex[i])
    expect_identical(dk_hash(obj, bits = 128, seed = sd), want_obj[2], info = hex[i])
  }
})

test_that("a seed that is not a whole number from 0 to 2^64 - 1 is refused, never rounded", {
  x <- as.raw(1:10)
  bad <- list(0.5, 123456789.9, -1, -1L, 2^64, NA_real_, NaN, NA_integer_, c(1, 2),
              numeric(0), "1", TRUE, Inf)
  if (requireNamespace("bit64", quietly = TRUE)) bad <- c(bad, list(bit64::NA_integer64_))
  for (sd in bad) {
    for (f in list(function(s) dk_hash_bytes(x, seed = s), function(s) dk_hash(x, seed = s))) {
      e <- tryCatch(f(sd), error = identity)
      expect_s3_class(e, "dokav_error_invalid")
      expect_match(conditionMessage(e), "^`seed` must be a whole number from 0 to 2\\^64 - 1",
                   info = deparse(sd))
    }
  }
  e <- expect_error(dk_hash_bytes(x, seed = 0.5), class = "dokav_error_invalid")
  expect_match(conditionMessage(e), "not 0.5", fixed = TRUE)
})

test_that("bad arguments and ranges past the end are classed errors", {
  x <- as.raw(1:10)
  b <- dk_buffer()
  dk_put_raw(b, x)
  cases <- list(
    list(function() dk_hash_bytes("abc"), "invalid", "`x` must be a raw vector"),
    list(function() dk_hash_bytes(1:3), "invalid", "`x` must be a raw vector"),
    list(function() dk_hash_bytes(x, offset = -1), "invalid", "`offset`"),
    list(function() dk_hash_bytes(x, length = 1.5), "invalid", "`length`"),
    list(function() dk_hash_bytes(x, bits = 96), "invalid", "`bits`"),
    list(function() dk_hash_bytes(x, offset = 11), "eof", "offset 11"),
    list(function() dk_hash_bytes(x, offset = 4, length = 7), "eof", "7 bytes at offset 4.*10 bytes"),
    list(function() dk_hash_bytes(b, offset = 9, length = 2), "eof", "10 bytes"))
  for (cs in cases) {
    e <- tryCatch(cs[[1]](), error = function(e) e)
    expect_s3_class(e, paste0("dokav_error_", cs[[2]]))
    expect_match(conditionMessage(e), cs[[3]])
    expect_identical(conditionCall(e)[[1]], quote(dk_hash_bytes))
  }
  # a buffer read back from a file holds no bytes, and says so
  dead <- unserialize(serialize(b, NULL))
  expect_error(dk_hash_bytes(dead), "released or comes from another R session",
               class = "dokav_error_invalid")
})

test_that("dk_hash() refuses handles, whose serialization leaves out their content", {
  b1 <- dk_buffer()
  dk_put_raw(b1, as.raw(1:3))
  b2 <- dk_buffer()
  dk_put_raw(b2, as.raw(4:9))
  handles <- list(buffer = b1, in_list = list(1, list(a = b2)),
                  in_data_frame = structure(list(v = list(b1)), class = "data.frame",
                                            row.names = 1L),
                  layout_ptr = dk_layout("a:u8")$ptr)
  for (nm in names(handles)) {
    e <- tryCatch(dk_hash(handles[[nm]]), error = function(e) e)
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), "dk_hash_bytes", info = nm)
  }
  # objects that only carry a handle beside their content still hash, and
  # by their content
  expect_false(identical(dk_hash(dk_layout("a:u8")), dk_hash(dk_layout("a:u16"))))
  expect_identical(dk_hash(dk_layout("a:u8 b:f64")), dk_hash(dk_layout("a:u8 b:f64")))
  skip_if_not_installed("nanoarrow")
  arr <- nanoarrow::as_nanoarrow_array(1:3)
  expect_error(dk_hash(arr), class = "dokav_error_invalid")
})

test_that("a buffer changed by an interrupt handler stops the hash", {
  skip_on_os("windows")
  b <- dk_buffer()
  dk_put_raw(b, raw(2^24 + 10))
  for (try in 1:5) {
    res <- withCallingHandlers({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      .Call(dokav_hash_bytes, b, 0, NULL, 64L, 0)
    }, interrupt = function(e) {
      dk_reset(b)
      dk_put_raw(b, as.raw(1:3))
      invokeRestart("resume")
    })
    if (is_status(res)) break
    dk_reset(b)
    dk_put_raw(b, raw(2^24 + 10))
  }
  if (!is_status(res)) skip("the interrupt was taken before the hash started")
  expect_true(attr(res, "changed"))
  expect_identical(dk_take(b), as.raw(1:3))
})
