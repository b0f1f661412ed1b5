# C strings read one at a time with base R: bytes from o + 1 up to the
# first NUL.
oracle_cstr <- function(x, o) {
  z <- which(x[(o + 1):length(x)] == 0)[1]
  rawToChar(x[o + seq_len(z - 1)])
}

test_that("strings at offsets, including suffixes and empty strings, match a base R reading", {
  set.seed(11)
  words <- c("", "a", ".text", ".rela.text", "main", strrep("x", 300),
             vapply(1:40, function(i) paste(sample(c(letters, 0:9, "_"), sample(1:20, 1), TRUE),
                                            collapse = ""), ""))
  x <- unlist(lapply(words, function(w) c(charToRaw(w), as.raw(0))))
  starts <- c(0, cumsum(nchar(words) + 1))[seq_along(words)]
  # Offsets into the middle of strings read their tails, as ELF string
  # tables share suffixes.
  offs <- c(starts, starts[nchar(words) > 2] + 2, length(x) - 1)
  offs <- sample(offs)
  got <- dk_cstrings(x, offs)
  expect_identical(got, vapply(offs, oracle_cstr, "", x = x))
  expect_identical(dk_cstrings(x, as.integer(offs)), got)
  expect_identical(dk_cstrings(x, c(offs[1], NA, NaN)), c(got[1], NA, NA))
  expect_identical(dk_cstrings(x, numeric(0)), character(0))
  # The longest string is accepted at exactly `max` bytes.
  long <- starts[words == strrep("x", 300)]
  expect_identical(dk_cstrings(x, long, max = 300), strrep("x", 300))
})

test_that("missing terminators and bad offsets are classed errors naming the string", {
  x <- c(charToRaw("ab"), as.raw(0), charToRaw("cdef"))   # "cdef" runs to the end
  cases <- list(
    # offsets, max, class, failing string (1-based), message
    list(c(0, 3), NULL, "eof", 2, "no NUL terminator before the end"),
    list(c(0, 6), NULL, "eof", 2, "no NUL terminator before the end"),
    list(c(0, 0, 7), NULL, "eof", 3, "at or past the end"),
    list(c(0, 8), NULL, "eof", 2, "at or past the end"),
    list(c(1, 0), 1, "range", 2, "within `max` + 1 (2) bytes"),
    list(c(2, 0), 0, "range", 2, "within `max` + 1 (1) bytes"),
    list(c(0, -1), NULL, "invalid", 2, "not a whole number"),
    list(c(0, 1.5), NULL, "invalid", 2, "not a whole number"),
    list(c(0, Inf), NULL, "invalid", 2, "not a whole number"))
  for (cs in cases) {
    e <- tryCatch(dk_cstrings(x, cs[[1]], max = cs[[2]]), error = function(e) e)
    expect_s3_class(e, paste0("dokav_error_", cs[[3]]))
    expect_identical(e$index, cs[[4]])
    expect_match(conditionMessage(e), cs[[5]], fixed = TRUE)
  }
  # Exactly at the limit passes; the data's last byte may be the NUL.
  expect_identical(dk_cstrings(x, 0, max = 2), "ab")
  expect_identical(dk_cstrings(c(x, as.raw(0)), 3, max = 4), "cdef")
  expect_error(dk_cstrings(raw(), 0), class = "dokav_error_eof")
  expect_error(dk_cstrings(x, "0"), class = "dokav_error_invalid")
  expect_error(dk_cstrings(as.integer(x), 0), class = "dokav_error_invalid")
  expect_error(dk_cstrings(x, 0, max = -1), class = "dokav_error_invalid")
})

test_that("encodings: UTF-8 validated, latin1 and bytes marked, unchecked passed", {
  utf <- charToRaw("gr\u00fc\u00df")                         # valid UTF-8
  lat <- as.raw(c(0x67, 0x72, 0xfc, 0xdf))                   # the same in latin1
  x <- c(utf, as.raw(0), lat, as.raw(0), charToRaw("plain"), as.raw(0))
  o <- c(0, length(utf) + 1, length(utf) + 6)
  expect_identical(dk_cstrings(x, o[c(1, 3)]), c("gr\u00fc\u00df", "plain"))
  expect_identical(Encoding(dk_cstrings(x, o[1])), "UTF-8")
  e <- tryCatch(dk_cstrings(x, o), error = function(e) e)
  expect_s3_class(e, "dokav_error_encoding")
  expect_identical(e$index, 2)
  l <- dk_cstrings(x, o, encoding = "latin1")
  expect_identical(Encoding(l[2]), "latin1")
  expect_identical(enc2utf8(l[2]), "gr\u00fc\u00df")
  b <- dk_cstrings(x, o, encoding = "bytes")
  expect_identical(Encoding(b[1:2]), c("bytes", "bytes"))
  expect_identical(charToRaw(b[2]), lat)
  u <- dk_cstrings(x, o[2], encoding = "unchecked")
  expect_identical(charToRaw(u), lat)
  expect_false(validUTF8(u))
})

test_that("ELF section names match readelf -S -W", {
  skip_if(!nzchar(Sys.which("readelf")), "readelf is not installed")
  path <- system.file("libs", "dokav.so", package = "dokav")
  skip_if(!nzchar(path), "the package's shared library is not at hand")
  x <- readBin(path, "raw", file.size(path))
  skip_if_not(elf_is64le(x), "not a 64-bit little-endian ELF file")
  rows <- readelf_rows(c("-S", "-W"), path)
  want <- ifelse(startsWith(rows, " "), "", sub(" .*", "", rows))
  got <- elf_sections(x)$label
  expect_identical(got, want)
  expect_true(all(c(".text", ".dynsym", ".shstrtab") %in% got))
})
