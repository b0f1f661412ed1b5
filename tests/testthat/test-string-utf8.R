utf8_str <- function(bytes) {
  s <- rawToChar(as.raw(bytes))
  Encoding(s) <- "UTF-8"
  s
}

# put_str as a validator: valid strings append exactly their bytes and a
# terminator; invalid ones give the encoding status at their index, field 0,
# and append nothing. Mismatches are listed by their bytes.
check_against_validUTF8 <- function(strings) {
  h <- .Call(dokav_builder_new, 0, Inf)
  outcome <- vapply(strings, function(s) {
    r <- .Call(dokav_builder_put_str, h, c("ok", s), -1L)
    got <- .Call(dokav_builder_take, h, TRUE)
    if (is.null(r) &&
        identical(got, c(charToRaw("ok"), as.raw(0), charToRaw(s), as.raw(0))))
      return("valid")
    if (identical(as.vector(unclass(r)), "DOKAV_ERR_ENCODING") &&
        identical(attr(r, "index"), 1) && identical(attr(r, "field"), 0L) &&
        identical(got, raw(0)))
      return("invalid")
    "wrong"
  }, "", USE.NAMES = FALSE)
  want <- ifelse(validUTF8(strings), "valid", "invalid")
  bad <- vapply(strings[outcome != want], function(s)
    paste(charToRaw(s), collapse = " "), "", USE.NAMES = FALSE)
  expect_identical(bad, character(0))
}

test_that("adversarial byte strings agree with validUTF8", {
  valid_seqs <- list(c(0xc2, 0x80), c(0xdf, 0xbf), c(0xe0, 0xa0, 0x80),
                     c(0xe2, 0x82, 0xac), c(0xed, 0x9f, 0xbf), c(0xef, 0xbf, 0xbf),
                     c(0xf0, 0x90, 0x80, 0x80), c(0xf4, 0x8f, 0xbf, 0xbf))
  bad_seqs <- list(c(0xc0, 0x80), c(0xc1, 0xbf), c(0xe0, 0x80, 0x80),
                   c(0xe0, 0x9f, 0xbf), c(0xf0, 0x80, 0x80, 0x80),
                   c(0xf0, 0x8f, 0xbf, 0xbf), c(0xed, 0xa0, 0x80),
                   c(0xed, 0xbf, 0xbf), c(0xf4, 0x90, 0x80, 0x80),
                   0x80, 0xbf, c(0x41, 0x80, 0x41), c(0xc2, 0x80, 0x80),
                   as.list(0xf5:0xff))
  # every proper prefix of a multi-byte sequence, at the end or before ASCII
  truncated <- unlist(lapply(valid_seqs, function(s)
    lapply(seq_len(length(s) - 1), function(k) list(s[1:k], c(s[1:k], 0x61)))),
    recursive = FALSE)
  truncated <- unlist(truncated, recursive = FALSE)
  cases <- c(valid_seqs, bad_seqs, truncated)
  runs <- c(0, 1, 7, 8, 9, 15, 16, 17, 31, 64)
  strings <- character(0)
  for (n in runs) for (s in cases) {
    pre <- rep(0x61, n)
    strings <- c(strings, utf8_str(c(pre, s)), utf8_str(c(pre, s, pre)))
  }
  strings <- c(strings, "", utf8_str(rep(0x7a, 1000)))
  expect_true(any(validUTF8(strings)) && any(!validUTF8(strings)))
  check_against_validUTF8(strings)
})

test_that("random byte strings agree with validUTF8", {
  set.seed(20240607)
  pieces <- list(0x61, c(0xc3, 0xa9), c(0xe2, 0x82, 0xac), c(0xf0, 0x9f, 0x98, 0x80),
                 rep(0x62, 8))
  strings <- vapply(1:1500, function(i) {
    if (i %% 2 == 0) {
      # mostly well-formed pieces with the odd random byte spliced in
      b <- unlist(sample(pieces, sample(1:12, 1), TRUE))
      if (i %% 4 == 0 && length(b)) b[sample(length(b), 1)] <- sample(1:255, 1)
    } else {
      b <- sample(1:255, sample(0:24, 1), TRUE)
    }
    utf8_str(b)
  }, "")
  check_against_validUTF8(strings)
})
