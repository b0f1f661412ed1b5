hash <- function(x, bits = 64, version = 3, seed = 0)
  .Call(dokav_hash_object, x, bits, version, seed)

# Hex digests of files by the xxhsum command: -H3 is XXH3-64, -H2 XXH128.
xxhsum_files <- function(files, algo, digits) {
  out <- system2("xxhsum", c(algo, files), stdout = TRUE, stderr = FALSE)  # no progress line in the log
  vapply(strsplit(out, " "), function(tok) grep(sprintf("^[0-9a-f]{%d}$", digits),
                                                tok, value = TRUE)[1], "")
}

test_that("object hashes equal xxhsum over the header-less XDR stream", {
  skip_if(Sys.which("xxhsum") == "", "xxhsum is not installed")
  set.seed(1)
  corpus <- serial_corpus()
  for (version in 2:3) {
    files <- vapply(names(corpus), function(nm) {
      f <- tempfile(nm)
      writeBin(serial_body(serialize(corpus[[nm]], NULL, version = version), version), f)
      f
    }, "")
    on.exit(unlink(files))
    ours64 <- vapply(corpus, hash, "", bits = 64, version = version)
    ours128 <- vapply(corpus, hash, "", bits = 128, version = version)
    expect_identical(unname(ours64), xxhsum_files(files, "-H3", 16), info = version)
    expect_identical(unname(ours128), xxhsum_files(files, "-H2", 32), info = version)
  }
})

test_that("seeded hashes equal xxHash's one-shot functions", {
  exe <- xxhash_seeded_oracle()
  skip_if(is.null(exe), "no C compiler with xxHash")

  # seed as R gives it, and the 64-bit seed it stands for
  seeds <- list(
    list(0, "0"), list(1L, "1"), list(2.9, "2"), list(-0.5, "0"),
    list(123456789, "75bcd15"), list(-1, "ffffffffffffffff"),
    list(-2, "fffffffffffffffe"), list(2^63, "8000000000000000"),
    list(-2^63, "8000000000000000"), list(2^64 - 2048, "fffffffffffff800"),
    list(2^53 + 2, "20000000000002"))
  x <- list(1:10, mtcars)
  for (version in 2:3) {
    f <- tempfile()
    writeBin(serial_body(serialize(x, NULL, version = version), version), f)
    ref <- system2(exe, c(f, vapply(seeds, `[[`, "", 2)), stdout = TRUE)
    unlink(f)
    for (i in seq_along(seeds)) {
      want <- strsplit(ref[i], " ")[[1]]
      s <- seeds[[i]][[1]]
      expect_identical(hash(x, 64, version, s), want[1], info = c(version, s))
      expect_identical(hash(x, 128, version, s), want[2], info = c(version, s))
    }
  }
})

test_that("hash width, determinism, versions and seed errors", {
  x <- list(a = 1:10, b = "z")
  expect_match(hash(x, 64), "^[0-9a-f]{16}$")
  for (bits in list(128, 32, NA, "64x"))
    expect_match(suppressWarnings(hash(x, bits)), "^[0-9a-f]{32}$")
  expect_identical(hash(x, 64, 3, 7), hash(x, 64, 3, 7))
  expect_false(hash(x, 64, 3, 7) == hash(x, 64, 3, 8))
  # a compact sequence is written differently by the two versions
  expect_false(hash(1:10, 64, 2) == hash(1:10, 64, 3))
  # version 0 asks R for its default format, which is then hashed without
  # its whole header
  expect_identical(hash(x, 128, 0, 5), hash(x, 128, 3, 5))
  # ... also when R's default is version 2
  code <- sprintf(paste0("library(dokav, lib.loc = '%s'); h <- asNamespace('dokav')$dokav_hash_object;",
                         "cat(.Call(h, 1:10, 64L, 0L, 0) == .Call(h, 1:10, 64L, 2L, 0))"),
                  dirname(find.package("dokav")))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 env = "R_DEFAULT_SERIALIZE_VERSION=2", stdout = TRUE)
  expect_identical(out, "TRUE")
  expect_error(hash(x, 64, 1), "version")
  expect_error(hash(x, 64, 4), "version")
  for (s in list(NA, NaN, Inf, -Inf, 2^64, -2^63 - 2048, NA_integer_))
    expect_error(hash(x, 64, 3, s), "seed", info = s)
})

status_of <- function(x) if (inherits(x, "dokav_status")) as.vector(unclass(x)) else "not a status"

test_that("unserialize reads what R serialized, in both formats and versions", {
  set.seed(2)
  corpus <- serial_corpus()
  for (version in 2:3) for (xdr in c(TRUE, FALSE)) for (nm in names(corpus)) {
    s <- serialize(corpus[[nm]], NULL, version = version, xdr = xdr)
    got <- .Call(dokav_unserialize, s, 0, NULL)
    info <- paste(nm, version, xdr)
    expect_true(is.list(got) && length(got) == 1 && is.null(names(got)), info = info)
    # re-serializing compares environments and closures by content
    expect_identical(serialize(got[[1]], NULL), serialize(unserialize(s), NULL), info = info)
  }
  expect_identical(.Call(dokav_unserialize, serialize(NULL, NULL), 0, NULL), list(NULL))
})

test_that("unserialize starts at the offset and stops at the end of the stream", {
  s <- serialize(list(1:5, "x"), NULL)
  n <- serialize(1:5 + 0.5, NULL, xdr = FALSE)
  for (stream in list(s, n)) {
    v <- c(as.raw(1:7), stream, as.raw(c(0xff, 0, 9)))
    expect_identical(.Call(dokav_unserialize, v, 7, NULL), list(unserialize(stream)))
    expect_identical(.Call(dokav_unserialize, v, 7L, NULL)[[1]], unserialize(stream))
    p <- .Call(dokav_test_unserialize_cursor, v, 7)
    expect_identical(p, list(value = unserialize(stream), status = "DK_OK",
                             pos = 7 + length(stream)))
  }
})

test_that("a stream that ends early is DK_ERR_EOF, at every cut", {
  s <- serialize(list(a = 1:3, b = "hello", c = c(x = 2.5)), NULL)
  got <- vapply(seq_along(s) - 1L, function(k)
    status_of(.Call(dokav_unserialize, s[seq_len(k)], 0, NULL)), "")
  expect_identical(which(got != "DK_ERR_EOF"), integer(0))
  v <- c(as.raw(0:2), s)
  cut <- v[-length(v)]
  expect_identical(.Call(dokav_test_unserialize_cursor, cut, 3),
                   list(value = NULL, status = "DK_ERR_EOF", pos = 3))
  expect_identical(.Call(dokav_test_unserialize_cursor, v, length(v)),
                   list(value = NULL, status = "DK_ERR_EOF", pos = as.double(length(v))))
  expect_error(.Call(dokav_test_unserialize_cursor, v, length(v) + 1), "offset past the end")
  expect_identical(status_of(.Call(dokav_unserialize, v, length(v), NULL)), "DK_ERR_EOF")
  expect_identical(status_of(.Call(dokav_unserialize, v, length(v) + 1, NULL)), "DK_ERR_EOF")
  expect_identical(status_of(.Call(dokav_unserialize, raw(0), 0, NULL)), "DK_ERR_EOF")
  expect_identical(.Call(dokav_test_unserialize_cursor, raw(0), 0)$status, "DK_ERR_EOF")
})

test_that("unserialize refuses bad arguments", {
  s <- serialize(1, NULL)
  for (args in list(list(as.integer(s), 0), list(s, -1), list(s, NA), list(s, 1.5),
                    list(s, "0"), list(s, c(0, 1)), list(NULL, 0))) {
    r <- .Call(dokav_unserialize, args[[1]], args[[2]], NULL)
    expect_identical(status_of(r), "DK_ERR_INVALID")
    expect_null(attributes(r)$index)
    expect_error(.Call(dokav_test_unserialize_cursor, args[[1]], args[[2]]), "bad arguments")
  }
  # malformed content is R's own error, not a status
  expect_error(.Call(dokav_unserialize, as.raw(c(0x58, 0x0a, 0, 0, 0, 9, rep(0, 20))), 0, NULL))
})

test_that("the reference hook restores named objects and its conditions reach the caller", {
  target <- new.env()
  assign("v", 42, envir = target)
  s <- serialize(list(target, 1), NULL,
                 refhook = function(e) if (identical(e, target)) "tgt" else NULL)
  got <- .Call(dokav_unserialize, s, 0, function(name) {
    expect_identical(name, "tgt")
    target
  })[[1]]
  expect_identical(got[[1]], target)
  expect_error(.Call(dokav_unserialize, s, 0, function(name) stop("hook says no")),
               "hook says no")
  # a condition of the library's class signalled by R code is not taken
  # for the end of this stream
  foreign <- structure(class = c("dk_int_stream_eof", "error", "condition"),
                       list(message = "from the hook", call = NULL))
  expect_error(.Call(dokav_unserialize, s, 0, function(name) stop(foreign)),
               "from the hook", class = "dk_int_stream_eof")
  # an end of stream inside a nested call stays inside it
  inner <- NULL
  got <- .Call(dokav_unserialize, s, 0, function(name) {
    inner <<- .Call(dokav_unserialize, serialize(1:3, NULL)[1:20], 0, NULL)
    target
  })
  expect_identical(status_of(inner), "DK_ERR_EOF")
  expect_identical(got[[1]][[2]], 1)
})

test_that("the chunked sink returns R's stream, whole or header-less, for any chunk size", {
  x <- list(1:10, c(a = 1.5), "\u00e9t\u00e9", mtcars)
  for (version in 2:3) for (xdr in c(TRUE, FALSE)) {
    full <- serialize(x, NULL, version = version, xdr = xdr)
    body <- serial_body(full, version, xdr)
    for (chunk in list(1, 3L, 4096, length(full), length(body), 1e6)) {
      info <- paste(version, xdr, chunk)
      expect_identical(.Call(dokav_test_sink, x, version, xdr, FALSE, chunk), full, info = info)
      expect_identical(.Call(dokav_test_sink, x, version, xdr, TRUE, chunk), body, info = info)
    }
  }
  # NA flags count as FALSE; version 0 is R's default and drops its whole header
  expect_identical(.Call(dokav_test_sink, x, 3L, NA, NA, 7), serialize(x, NULL, xdr = FALSE))
  expect_identical(.Call(dokav_test_sink, x, 0L, TRUE, TRUE, 7), serial_body(serialize(x, NULL), 3))
  for (chunk in list(0, -1, NA, 1.5, "8", c(1, 2)))
    expect_error(.Call(dokav_test_sink, x, 3L, TRUE, FALSE, chunk), "bad chunk")
  expect_error(.Call(dokav_test_sink, x, 4L, TRUE, FALSE, 8), "version")
})

test_that("serializing into an owned buffer gives R's XDR version 3 stream", {
  set.seed(3)
  corpus <- serial_corpus()
  for (nm in names(corpus))
    expect_identical(.Call(dokav_test_serialize_owned, corpus[[nm]], NULL),
                     serialize(corpus[[nm]], NULL), info = nm)
  e <- new.env()
  hook <- function(obj) if (identical(obj, e)) "named" else NULL
  expect_identical(.Call(dokav_test_serialize_owned, list(e, globalenv()), hook),
                   serialize(list(e, globalenv()), NULL, refhook = hook))
  expect_error(.Call(dokav_test_serialize_owned, list(e), function(obj) stop("hook failed")),
               "hook failed")
})

new_buf <- function(cap = 0, max = Inf) .Call(dokav_builder_new, cap, max)
buf_len <- function(h) .Call(dokav_builder_state, h)[1]
buf_bytes <- function(h) .Call(dokav_builder_take, h, FALSE)
ser <- function(h, x, version = 3L, xdr = TRUE, hook = NULL)
  .Call(dokav_serialize, h, x, version, xdr, hook)

test_that("serialize appends exactly R's stream after the bytes already there", {
  set.seed(4)
  corpus <- serial_corpus()
  for (version in 2:3) for (xdr in c(TRUE, FALSE)) {
    h <- new_buf()
    prefix <- as.raw(c(1, 2, 3))
    .Call(dokav_builder_put_raw, h, prefix)
    want <- list(prefix)
    for (nm in names(corpus)) {
      expect_null(ser(h, corpus[[nm]], version, xdr), info = nm)
      want[[nm]] <- serialize(corpus[[nm]], NULL, version = version, xdr = xdr)
    }
    expect_identical(buf_bytes(h), do.call(c, unname(want)), info = paste(version, xdr))
  }
  x <- list(1:10, "a")
  h <- new_buf()
  ser(h, x, 3L, TRUE)
  expect_identical(buf_bytes(h), .Call(dokav_test_serialize_owned, x, NULL))
  # only TRUE selects XDR; version given as a double is coerced
  for (flag in list(NA, FALSE, "yes")) {
    h <- new_buf()
    expect_null(ser(h, x, 2, flag))
    expect_identical(buf_bytes(h), serialize(x, NULL, version = 2, xdr = FALSE))
  }
})

test_that("serialize refuses bad handles and versions, touching nothing", {
  h <- new_buf()
  .Call(dokav_builder_put_raw, h, as.raw(1:5))
  for (v in list(1L, 4L, NA, 0L, "x")) {
    r <- suppressWarnings(ser(h, 1:3, v))
    expect_identical(status_of(r), "DK_ERR_INVALID", info = v)
    expect_null(attributes(r)$size)
  }
  stale <- unserialize(serialize(h, NULL))  # tag kept, address gone
  for (bad in list(NULL, 1, stale, .Call(dokav_test_extbuf_new, 4)))
    expect_identical(status_of(ser(bad, 1:3)), "DK_ERR_INVALID")
  expect_identical(buf_bytes(h), as.raw(1:5))
})

test_that("a stream beyond the maximum capacity is DK_ERR_LIMIT with the size it needed", {
  x <- runif(100)
  n <- length(serialize(x, NULL))
  h <- new_buf(0, 300)
  .Call(dokav_builder_put_raw, h, as.raw(1:10))
  before <- .Call(dokav_builder_state, h)
  r <- ser(h, x)
  expect_identical(status_of(r), "DK_ERR_LIMIT")
  expect_identical(attr(r, "size"), 10 + n)
  expect_identical(.Call(dokav_builder_state, h)[c(1, 3)], before[c(1, 3)])
  expect_identical(buf_bytes(h), as.raw(1:10))
  # the buffer still works for a stream that fits
  expect_null(ser(h, 1L))
  expect_identical(buf_bytes(h), c(as.raw(1:10), serialize(1L, NULL)))
})

test_that("serialization failures reach R as conditions with their words, kinds and fields", {
  x <- runif(100)
  n <- length(serialize(x, NULL))
  full <- dk_buffer(max = 300)
  dk_put_raw(full, as.raw(1:10))
  released <- unserialize(serialize(dk_buffer(), NULL))  # its memory is not read back
  s <- serialize(list(a = 1:3), NULL)
  cases <- list(
    list(quote(dk_serialize(full, x)), c("dokav_error_limit", "dokav_error"),
         sprintf("the buffer's maximum capacity would be exceeded: a capacity of %d bytes was asked for, the maximum is 300",
                 10L + n),
         list(status = "DK_ERR_LIMIT", size = 10 + n)),
    list(quote(dk_serialize(released, 1)), c("dokav_error_invalid", "dokav_error"),
         "`buf` was released", list(status = "DK_ERR_INVALID")),
    list(quote(dk_unserialize(s[1:30])), c("dokav_error_eof", "dokav_error_corrupt", "dokav_error"),
         "the serialization stream ends early", list(status = "DK_ERR_EOF")),
    list(quote(dk_unserialize(replace(s, 6, as.raw(9)))), c("dokav_error_corrupt", "dokav_error"),
         paste("the serialization stream is damaged:",
               tryCatch(unserialize(replace(s, 6, as.raw(9))), error = conditionMessage)),
         list(status = "DOKAV_ERR_CORRUPT")),
    # refused arguments, in the order the routine checks them
    list(quote(dk_unserialize(1:3, offset = 0.5, refhook = 1)), c("dokav_error_invalid", "dokav_error"),
         "`x` must be a raw vector", list(status = "DK_ERR_INVALID")),
    list(quote(dk_unserialize(s, offset = 0.5, refhook = 1)), c("dokav_error_invalid", "dokav_error"),
         "`offset` must be a whole number from 0 to 2^53", list(status = "DK_ERR_INVALID")),
    list(quote(dk_unserialize(s, offset = sum)), c("dokav_error_invalid", "dokav_error"),
         "`offset` must be a whole number from 0 to 2^53", list(status = "DK_ERR_INVALID")),
    list(quote(dk_unserialize(s, offset = length(s) + 1, refhook = 1)), c("dokav_error_invalid", "dokav_error"),
         "`refhook` must be a function or NULL", list(status = "DK_ERR_INVALID")),
    list(quote(dk_unserialize(s, offset = length(s) + 1)), c("dokav_error_eof", "dokav_error"),
         "`offset` is beyond the end of `x`", list(status = "DK_ERR_EOF")))
  for (case in cases) {
    info <- deparse(case[[1]])
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(head(class(e), -2), case[[2]], info = info)
    expect_identical(conditionCall(e), case[[1]], info = info)
    expect_true(startsWith(conditionMessage(e), case[[3]]), info = info)
    expect_identical(e[names(case[[4]])], case[[4]], info = info)
  }
  # the limit refusal leaves the buffer as it was
  expect_identical(dk_take(full), as.raw(1:10))
  # the words come with the routines' values, which keep their status and
  # fields, so the first-fifty routines' callers read what the R functions say
  r <- .Call(dokav_unserialize, s[1:30], 0, NULL)
  expect_identical(status_of(r), "DK_ERR_EOF")
  expect_identical(attr(r, "message"), "the serialization stream ends early")
  expect_identical(attr(r, "kind"), c("eof", "corrupt"))
  r <- ser(new_buf(0, 300), x)
  expect_identical(c(status_of(r), attr(r, "message")),
                   c("DK_ERR_LIMIT", sprintf("the buffer's maximum capacity would be exceeded: a capacity of %d bytes was asked for, the maximum is 300", n)))
  expect_identical(attr(r, "size"), as.double(n))
})

test_that("a hook that changes the buffer stops the call, which keeps the hook's write", {
  e <- new.env()
  x <- list(1:3, e, "tail")
  prefix <- as.raw(c(9, 8, 7))
  full <- serialize(x, NULL, refhook = function(o) NULL)
  fresh <- function() {
    h <- new_buf()
    .Call(dokav_builder_put_raw, h, prefix)
    h
  }
  changed <- function(r) {
    identical(status_of(r), "DK_ERR_INVALID") && isTRUE(attr(r, "changed"))
  }
  # What the hook wrote is the buffer's tail; before it, the part of the
  # stream written before the hook ran. Nothing is rolled back over it.
  hook_writes <- list(
    append = function(h) .Call(dokav_builder_put_raw, h, as.raw(1)),
    nested = function(h) ser(h, "inner"))
  tails <- list(append = as.raw(1), nested = serialize("inner", NULL))
  for (nm in names(hook_writes)) {
    h <- fresh()
    # e's enclosures are reference objects too: write at the first call only
    done <- FALSE
    r <- ser(h, x, hook = function(o) {
      if (!done) hook_writes[[nm]](h)
      done <<- TRUE
      NULL
    })
    expect_true(changed(r), info = nm)
    got <- buf_bytes(h)
    tail <- tails[[nm]]
    expect_identical(got[seq(length(got) - length(tail) + 1, length(got))], tail, info = nm)
    mid <- got[seq(4, length(got) - length(tail))]
    expect_identical(got[1:3], prefix, info = nm)
    expect_identical(mid, full[seq_along(mid)], info = nm)
  }
  # emptied and refilled to the same length: the counter sees it
  h <- fresh()
  r <- ser(h, x, hook = function(o) {
    n <- .Call(dokav_builder_state, h)[1]
    .Call(dokav_builder_reset, h)
    .Call(dokav_builder_put_raw, h, as.raw(rep(5, n)))
    NULL
  })
  expect_true(changed(r))
  expect_true(all(buf_bytes(h) == as.raw(5)))
  # taking and resetting the buffer is noticed too, and stays done
  h <- fresh()
  expect_true(changed(ser(h, x, hook = function(o) {
    .Call(dokav_builder_take, h, TRUE); NULL
  })))
  expect_identical(buf_bytes(h), raw(0))
  # growing the capacity alone changes nothing the stream depends on
  h <- fresh()
  expect_null(ser(h, x, hook = function(o) { .Call(dokav_builder_reserve, h, 1e5); NULL }))
  expect_identical(buf_bytes(h), c(prefix, serialize(x, NULL)))
  # an error in the hook unwinds through the call; the length goes back
  h <- fresh()
  expect_error(ser(h, x, hook = function(o) stop("hook failed")), "hook failed")
  expect_identical(buf_bytes(h), prefix)
  expect_null(ser(h, 1L))
  expect_identical(buf_bytes(h), c(prefix, serialize(1L, NULL)))
  # the R function names what happened, with its own class
  b <- dk_buffer()
  expect_error(dk_serialize(b, x, refhook = function(o) { dk_put_raw(b, as.raw(1)); NULL }),
               "the buffer was changed while dk_serialize() was running",
               fixed = TRUE, class = "dokav_error_changed")
})

test_that("objects named by the hook come back through the unserialize hook", {
  e <- new.env()
  assign("v", "payload", envir = e)
  h <- new_buf()
  expect_null(ser(h, list(e, 2), 2L, FALSE, function(o) if (identical(o, e)) "the-env" else NULL))
  bytes <- buf_bytes(h)
  got <- .Call(dokav_unserialize, bytes, 0, function(name) if (name == "the-env") e)
  expect_identical(got[[1]][[1]], e)
  expect_identical(got[[1]][[2]], 2)
})
