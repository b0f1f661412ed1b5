# Parsed layouts, records at offsets, writes into place, and the R
# functions' argument and column rules.

hdr <- "magic:u32 ver:u16 n:u16 len:u32"
# Twelve-byte headers with readBin as the independent reader.
make_headers <- function(k) {
  set.seed(k)
  v <- list(magic = sample.int(1e9, k), ver = sample.int(65535L, k),
            n = sample.int(65535L, k), len = sample.int(1e9, k))
  bytes <- unlist(lapply(seq_len(k), function(i)
    c(writeBin(v$magic[i], raw(), size = 4), writeBin(v$ver[i], raw(), size = 2),
      writeBin(v$n[i], raw(), size = 2), writeBin(v$len[i], raw(), size = 4))))
  list(bytes = bytes, v = v)
}
read_header <- function(bytes, at) {
  r <- bytes[at + 1:12]
  u32 <- function(b) readBin(b, "integer", size = 4) %% 2^32
  list(magic = u32(r[1:4]),
       ver = readBin(r[5:6], "integer", size = 2, signed = FALSE),
       n = readBin(r[7:8], "integer", size = 2, signed = FALSE),
       len = u32(r[9:12]))
}

test_that("layout objects, strings and saved objects read the same records", {
  h <- make_headers(5)
  lay <- dk_layout(hdr)
  want <- read_header(h$bytes, 24)
  expect_identical(dk_unpack(h$bytes, lay, offset = 24, n = 1), want)
  expect_identical(dk_unpack(h$bytes, hdr, offset = 24, n = 1), want)
  # a saved object comes back without its native table and parses again
  f <- tempfile(fileext = ".rds")
  saveRDS(lay, f)
  back <- readRDS(f)
  expect_identical(dk_unpack(h$bytes, back, offset = 24, n = 1), want)
  expect_identical(dk_unpack(h$bytes, back, offset = 24, n = 1), want)
  # in a fresh session too (run only where R can start a child)
  out <- tempfile(fileext = ".rds")
  saveRDS(h$bytes, out <- tempfile(fileext = ".rds"))
  code <- sprintf("library(dokav); l <- readRDS('%s'); b <- readRDS('%s'); saveRDS(dk_unpack(b, l, offset = 24, n = 1), '%s')",
                  f, out, res <- tempfile(fileext = ".rds"))
  rc <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                stdout = FALSE, stderr = FALSE)
  if (rc == 0) expect_identical(readRDS(res), want)
  # an object whose handle is not a layout's is refused, not followed
  bad <- lay
  bad$ptr <- dk_buffer()
  expect_error(dk_unpack(h$bytes, bad), class = "dokav_error_invalid")
  # an object without a handle goes by its string
  old <- unclass(lay)[c("spec", "fields", "record_size", "align")]
  class(old) <- "dk_layout"
  expect_identical(dk_unpack(h$bytes, old, offset = 24, n = 1), want)
})

test_that("the string cache keys on content across collections", {
  # More distinct strings than the cache holds, built fresh each round and
  # dropped, so collected strings' addresses get reused by new ones.
  b <- as.raw(1:64)
  for (round in 1:3) {
    for (k in 1:40) {
      spec <- paste0("a:u8 x", k, " b:u8")
      r <- dk_unpack(b, spec, n = 1)
      expect_identical(r, list(a = 1L, b = as.integer(k + 2)), info = spec)
    }
    gc()
  }
})

test_that("offset vectors gather one record per start, in the given order", {
  h <- make_headers(50)
  offs <- c(12 * c(49, 0, 7, 7, 23, 0), 5)
  got <- dk_unpack(h$bytes, hdr, offset = offs)
  want <- lapply(offs, function(o) read_header(h$bytes, o))
  expect_identical(got, lapply(setNames(nm = names(want[[1]])),
                               function(nm) vapply(want, function(w) w[[nm]], want[[1]][[nm]])))
  expect_identical(dk_unpack(h$bytes, hdr, offset = as.integer(offs)), got)
  expect_identical(dk_unpack(h$bytes, hdr, offset = offs, n = length(offs)), got)
  # a single offset with n = length(offset) is the same rule
  expect_identical(dk_unpack(h$bytes, hdr, offset = 36, n = 1),
                   read_header(h$bytes, 36))
  expect_identical(dk_unpack(h$bytes, hdr, offset = numeric(0)),
                   lapply(got, `[`, 0))
  # bad starts name their position in `offset`
  cases <- list(
    list(c(0, -12), "dokav_error_invalid", 2, "`offset[2]` is -12"),
    list(c(0, 1.5, 12), "dokav_error_invalid", 2, "`offset[2]` is 1.5"),
    list(c(0, 12, NA), "dokav_error_invalid", 3, "`offset[3]` is NA"),
    list(c(12, 590, 0), "dokav_error_eof", 2, "`offset[2]` (byte 590) runs past the end"),
    list(c(0, 600), "dokav_error_eof", 2, "`offset[2]` (byte 600)"))
  for (cs in cases) {
    e <- expect_error(dk_unpack(h$bytes, hdr, offset = cs[[1]]), class = cs[[2]])
    expect_identical(e$position, cs[[3]])
    expect_match(conditionMessage(e), cs[[4]], fixed = TRUE)
  }
  expect_error(dk_unpack(h$bytes, hdr, offset = c(0, 12), n = 3), "length(offset)",
               fixed = TRUE, class = "dokav_error_invalid")
  expect_error(dk_unpack(h$bytes, hdr, offset = c(0, 12), stride = 24),
               class = "dokav_error_invalid")
  expect_error(dk_unpack(h$bytes, hdr, offset = "0"), class = "dokav_error_invalid")
})

test_that("columns are named after fields, V<k> when unnamed, and can be a data frame", {
  bytes <- as.raw(c(1, 0, 0, 2, 0, 3, 4, 0x61, 0x62, 7, 8,
                    5, 0, 0, 6, 0, 7, 8, 0x63, 0, 9, 10))
  lay <- "u8 x2 u16 v:u8[2] s2 b2"
  r <- dk_unpack(bytes, lay)
  expect_identical(names(r), c("V1", "V3", "v", "V5", "V6"))
  df <- dk_unpack(bytes, lay, as = "data.frame")
  expect_s3_class(df, "data.frame")
  expect_identical(dim(df), c(2L, 5L))
  expect_identical(df$V1, c(1L, 5L))
  expect_identical(df$v, matrix(c(3L, 7L, 4L, 8L), 2))
  expect_identical(df$V5, c("ab", "c"))
  expect_identical(df$V6, list(as.raw(7:8), as.raw(9:10)))
  expect_identical(df[2, "V3"], 6L)
  # unpacked columns pack back by those names, in any order
  expect_identical(dk_pack(rev(r), lay), bytes)
  expect_identical(dk_pack(df, lay), bytes)
  expect_identical(nrow(dk_unpack(raw(0), lay, as = "data.frame")), 0L)
})

test_that("named columns are matched by name only; unnamed lists by position", {
  lay <- "a:u8 b:u8"
  e <- expect_error(dk_pack(list(b = 1L, a_typo = 2L), lay), class = "dokav_error_invalid")
  expect_match(conditionMessage(e), "no column for field `a` (u8); `x` has columns `b`, `a_typo`",
               fixed = TRUE)
  expect_identical(e$field_name, "a")
  expect_identical(dk_pack(list(b = 1L, a = 2L, extra = "x"), lay), as.raw(c(2, 1)))
  expect_identical(dk_pack(list(2L, 1L, "x"), lay), as.raw(c(2, 1)))
  expect_error(dk_pack(list(2L), lay), class = "dokav_error_invalid")
  # put appends the same records
  b <- dk_buffer()
  dk_put(b, data.frame(b = 1:2, a = 3:4), lay)
  expect_identical(dk_take(b), as.raw(c(3, 1, 4, 2)))
})

test_that("repeated field names are refused by the R functions", {
  for (lay in c("a:u8 a:u16", "a:u8 b:u8 a:s2", "V2:u8 u8")) {
    rep_name <- if (lay == "V2:u8 u8") "V2" else "a"
    e <- expect_error(dk_layout(lay), class = "dokav_error_invalid")
    expect_match(conditionMessage(e), sprintf("two fields `%s`", rep_name), fixed = TRUE)
    expect_error(dk_unpack(raw(10), lay), sprintf("two fields `%s`", rep_name), fixed = TRUE,
                 class = "dokav_error_invalid")
    expect_error(dk_pack(list(1L, 2L, "a"), lay), class = "dokav_error_invalid")
  }
})

test_that("columns that do not fit their fields are refused with the facts", {
  cases <- list(
    # x, layout, class, message, extra arguments
    list(list(a = factor(c("x", "y"))), "a:u8", "invalid", "not a factor"),
    list(list(a = c(0, 2)), "a:bool", "range", "value 2 does not fit field `a` (bool) at record 2"),
    list(list(a = matrix(1:6, 2)), "a:u8[2]", "invalid", "the matrix for field `a` (u8[2]) is 2 x 3"),
    list(list(a = matrix(1:6, 3)), "a:u8[2]", "invalid", "is 3 x 2", list(n = 2)),
    list(list(a = 1:5), "a:u8", "invalid", "has 5 values, not 1099511627776", list(n = 2^40)),
    list(list(a = "x"), "a:u8", "invalid", "a character column cannot be packed into field `a` (u8)"),
    list(list(a = list(raw(2))), "a:b3", "range", "element 1 has the wrong number of bytes"),
    list(list(a = 300L), "a:u8", "range", "value 300 does not fit field `a` (u8) at record 1"),
    list(list(a = c(1, NA)), "a:i32", "na", "field `a` (i32) at record 2 is NA (use na_ok"),
    list(list(a = "abcdef"), "a:s4", "range", "string 1 is longer than field `a` (s4)"))
  for (cs in cases) {
    args <- c(list(cs[[1]], cs[[2]]), if (length(cs) > 4) cs[[5]])
    e <- expect_error(do.call(dk_pack, args), class = paste0("dokav_error_", cs[[3]]))
    expect_match(conditionMessage(e), cs[[4]], fixed = TRUE)
    expect_no_match(conditionMessage(e), "dk_pack()", fixed = TRUE)
  }
  # factors are written as their labels into string fields
  expect_identical(dk_pack(list(a = factor(c("hi", "yo"))), "a:s2"), charToRaw("hiyo"))
  # the call is the user's dk_pack() call
  e <- tryCatch(dk_pack(list(a = factor("x")), "a:u8"), error = identity)
  expect_identical(e$call[[1]], as.name("dk_pack"))
})

test_that("integer64 values are formatted as integers and bit64 is loaded", {
  skip_if_not_installed("bit64")
  b <- dk_buffer()
  e <- expect_error(dk_put(b, bit64::as.integer64(-1), "u64"), class = "dokav_error_range")
  expect_match(conditionMessage(e), "value -1 (element 1) does not fit type u64", fixed = TRUE)
  e <- expect_error(dk_pack(list(v = bit64::as.integer64(c(1, -7))), "v:u128"),
                    class = "dokav_error_range")
  expect_match(conditionMessage(e), "value -7 does not fit", fixed = TRUE)
  # a fresh session has bit64's namespace loaded after asking for integer64
  code <- paste("library(dokav)",
                "v <- dk_unpack(as.raw(c(5, 0, 0, 0, 0, 0, 0, 0)), 'u64', int64 = 'integer64')$V1",
                "cat(isNamespaceLoaded('bit64'), format(v), v == 5L)", sep = "; ")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                 stdout = TRUE, stderr = FALSE))
  expect_identical(out, "TRUE 5 TRUE")
})

test_that("strings round-trip byte for byte in every encoding", {
  bytes <- as.raw(c(0x63, 0x61, 0x66, 0xe9, 0xc3, 0xa9, 0, 0))
  for (enc in c("latin1", "bytes", "unchecked")) {
    s <- dk_unpack(bytes, "a:s8", encoding = enc)
    expect_identical(dk_pack(s, "a:s8", encoding = enc), bytes, info = enc)
    b <- dk_buffer()
    dk_put_str(b, s$a, width = 8, encoding = enc)
    expect_identical(dk_take(b), bytes, info = enc)
  }
  utf8 <- as.raw(c(0x63, 0x61, 0x66, 0xc3, 0xa9, 0))
  s <- dk_unpack(utf8, "a:s6")
  expect_identical(dk_pack(s, "a:s6"), utf8)
  # latin1 conversion of UTF-8 text, and what does not convert
  expect_identical(dk_pack(list(a = "caf\u00e9"), "a:s4", encoding = "latin1"),
                   as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  expect_error(dk_pack(list(a = "\u20ac"), "a:s4", encoding = "latin1"),
               "cannot be written in latin1", class = "dokav_error_encoding")
})

test_that("dk_put_str appends as writeBin does when the strings outgrow their first room", {
  # the first strings are short, so the room first asked for runs out
  long <- strrep("xyz", 400)
  lat <- "caf\u00e9"
  cases <- list(short_then_long = c(rep("a", 64), rep(long, 300)),
                converted_at_growth = c(rep("a", 64), rep(enc2native(lat), 50), long),
                empty = character(0), one = "solo",
                # R makes these strings one at a time as they are asked for
                deferred = as.character(c(1:100, 1e5:1e5 + 0.5)))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    b <- dk_buffer()
    dk_put(b, 7L, "u8")
    dk_put_str(b, x)
    expect_identical(dk_take(b), c(as.raw(7), writeBin(enc2utf8(x), raw())), info = nm)
    # fixed width: the same strings zero padded
    b <- dk_buffer()
    dk_put_str(b, x, width = 1300)
    want <- unlist(lapply(enc2utf8(x), function(s) { r <- charToRaw(s); c(r, raw(1300 - length(r))) }))
    expect_identical(dk_take(b), if (is.null(want)) raw(0) else want, info = nm)
  }
  # a failure after the room grew leaves length and bytes as they were
  b <- dk_buffer()
  dk_put_str(b, "keep")
  for (bad in list(c(cases$short_then_long, NA), c(cases$short_then_long, strrep("y", 2000))))
    expect_error(dk_put_str(b, bad, width = if (is.na(bad[length(bad)])) NULL else 1300),
                 class = "dokav_error")
  expect_identical(dk_take(b), writeBin("keep", raw()))
  # a buffer whose maximum the strings fill exactly
  x <- rep("abcdefg", 1000)
  b <- dk_buffer(max = 8000)
  dk_put_str(b, x)
  expect_identical(dk_take(b), writeBin(x, raw()))
  expect_error(dk_put_str(dk_buffer(max = 7999), x), class = "dokav_error_limit")
})

test_that("native strings that are not valid UTF-8 are refused, bytes excepted", {
  skip_if_not(l10n_info()[["UTF-8"]], "needs a UTF-8 session")
  bad <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  expect_identical(Encoding(bad), "unknown")
  b <- dk_buffer()
  for (enc in c("UTF-8", "latin1")) {
    expect_error(dk_put_str(b, bad, encoding = enc), class = "dokav_error_encoding")
    expect_error(dk_pack(list(a = bad), "a:s8", encoding = enc), class = "dokav_error_encoding")
  }
  # the routine of the original put refuses them too
  expect_error(dk_put_str(b, c("ok", bad)), "string 2 is not valid UTF-8",
               class = "dokav_error_encoding")
  expect_identical(dk_state(b)[["length"]], 0)
  dk_put_str(b, bad, encoding = "bytes")
  marked <- bad
  Encoding(marked) <- "bytes"
  dk_put_str(b, marked)
  expect_identical(dk_take(b), as.raw(c(0x63, 0x61, 0x66, 0xe9, 0, 0x63, 0x61, 0x66, 0xe9, 0)))
})

test_that("scalar arguments get the shared checks", {
  x <- as.raw(1:8)
  bad <- list(-5, -3, 1.5, NA, "2", TRUE, as.raw(2), c(1, 2), 2i)
  for (v in bad) {
    for (arg in c("n", "stride")) {
      e <- expect_error(do.call(dk_unpack, setNames(list(x, "u8", v), c("x", "layout", arg))),
                        class = "dokav_error_invalid")
      expect_match(conditionMessage(e), sprintf("^`%s` must be", arg))
    }
    expect_error(dk_pack(list(1L), "u8", n = v), class = "dokav_error_invalid")
    if (!is.logical(v) && !identical(v, 2i) && !identical(v, 1.5) && !identical(v, "2"))
      expect_error(dk_put_at(dk_buffer(), v, 1L, "u8"), class = "dokav_error_invalid")
  }
  for (v in list(NA, "yes", c(TRUE, FALSE), NULL)) {
    expect_error(dk_unpack(x, "u8", na_ok = v), "`na_ok` must be TRUE or FALSE",
                 class = "dokav_error_invalid")
    expect_error(dk_pack(list(1L), "u8", align = v), class = "dokav_error_invalid")
  }
  expect_error(dk_unpack(x, "u8", encoding = "utf8"), "`encoding` must be one of",
               class = "dokav_error_invalid")
  expect_error(dk_unpack(x, "u8", as = "matrix"), class = "dokav_error_invalid")
  expect_error(dk_unpack(x, "u8", as = "d"), "`as` must be one of", class = "dokav_error_invalid")
  expect_error(dk_put_str(dk_buffer(), "a", width = -1), class = "dokav_error_invalid")
  expect_error(dk_layout("u8", align = NA), class = "dokav_error_invalid")
  # the wrong kind of `x` or `buf` is named for each function
  expect_error(dk_put_str(dk_buffer(), 1), "`x` must be a character vector",
               class = "dokav_error_invalid")
  expect_error(dk_unpack(1:3, "u8"), "`x` must be a raw vector", class = "dokav_error_invalid")
  expect_error(dk_pack(1:3, "u8"), "`x` must be a list", class = "dokav_error_invalid")
  expect_error(dk_put("b", 1, "u8"), "`buf` must be a buffer", class = "dokav_error_invalid")
  expect_error(dk_unpack(x, 3), "`layout` must be", class = "dokav_error_invalid")
  pb <- dk_buffer()
  dk_put(pb, NULL, "u8")
  expect_identical(dk_state(pb)[["length"]], 0)
  e <- tryCatch(dk_unpack(x, "u8", n = -5), error = identity)
  expect_identical(e$call[[1]], as.name("dk_unpack"))
})

test_that("layout errors say what is wrong and keep the caret", {
  cases <- list(
    c("a:u7", "unknown type; the types are u8 i8", 3),
    c("a:u8.be", "one-byte type takes no byte-order suffix", 5),
    c("u8[3", "missing `]`", 5),
    c("u8[0]", "element count must be at least 1", 4),
    c("a:u8,,b:u8", "empty field between separators", 6),
    c("a:u8 b:", "field name without a type", 8),
    c("a: u8", "field name without a type", 3),
    c("s0", "byte length", 2),
    c("p:x2", "padding (xN) takes no name", 1))
  for (cs in cases) {
    e <- expect_error(dk_layout(cs[1]), class = "dokav_error_spec")
    msg <- conditionMessage(e)
    expect_match(msg, cs[2], fixed = TRUE)
    expect_match(msg, sprintf("at byte %s", cs[3]), fixed = TRUE)
    lines <- strsplit(msg, "\n")[[1]]
    expect_identical(lines[2], paste0("  ", cs[1]))
    expect_identical(lines[3], paste0("  ", strrep(" ", as.integer(cs[3]) - 1), "^"))
    expect_error(dk_unpack(raw(4), cs[1]), cs[2], fixed = TRUE, class = "dokav_error_spec")
  }
})

test_that("writes into place overwrite in range and change nothing otherwise", {
  b <- dk_buffer()
  dk_put_raw(b, as.raw(0:15))
  dk_put_at(b, 2, 0x0102, "u16.be")
  dk_put_at(b, 8, list(len = 7, tag = "ok"), "len:u32 tag:s2")
  want <- as.raw(0:15)
  want[3:4] <- as.raw(1:2)
  want[9:14] <- as.raw(c(7, 0, 0, 0, 0x6f, 0x6b))
  expect_identical(dk_take(b), want)
  # fills the last bytes exactly; one more is past the end
  dk_put_at(b, 12, 0x04030201, "u32")
  e <- expect_error(dk_put_at(b, 13, 1, "u32"), class = "dokav_error_eof")
  expect_identical(e$position, 13)
  # a failing value anywhere writes nothing
  before <- dk_take(b)
  expect_error(dk_put_at(b, 0, c(1, 2, 300), "u8"), class = "dokav_error_range")
  expect_error(dk_put_at(b, 0, data.frame(a = 1:2, b = c(1, NA)), "a:u8 b:u8"),
               class = "dokav_error_na")
  expect_error(dk_put(b, data.frame(a = 1:2, b = c(1, NA)), "a:u8 b:u8"),
               class = "dokav_error_na")
  expect_identical(dk_take(b), before)
  # records appended straight into the buffer match dk_pack()
  df <- data.frame(id = 1:3, v = c(0.5, -2, 1e10), s = c("a", "bb", ""))
  lay <- dk_layout("id:u16.be v:f64 s:s3", align = TRUE)
  dk_reset(b)
  dk_put(b, df, lay)
  expect_identical(dk_take(b), dk_pack(df, lay))
})

test_that("compact sequences are read in pieces, never expanded", {
  # a double sequence of 3e9 values would need 24 GB expanded
  b <- dk_buffer()
  e <- expect_error(dk_put(b, seq(1, 3e9), "u8"), class = "dokav_error_range")
  expect_identical(e$index, 256)
  expect_match(conditionMessage(e), "value 256 (element 256)", fixed = TRUE)
  expect_identical(dk_state(b)[["length"]], 0)
  e <- expect_error(dk_put(b, 1:1e9, "u8"), class = "dokav_error_range")
  expect_identical(e$index, 256)
  e <- expect_error(dk_pack(list(a = 1:1e9), "a:u8"), class = "dokav_error_range")
  expect_identical(e$index, 256)
  # a sequence that fits is written through the same pieces
  dk_put(b, 0:5000, "u16")
  expect_identical(dk_take(b), writeBin(0:5000, raw(), size = 2))
})

test_that("the type catalogue reaches R from the native table", {
  t <- dokav:::dk_types()
  expect_identical(t$name[t$column %in% "integer"], c("u8", "i8", "u16", "i16", "i32"))
  # each type's column is what unpack returns for it
  for (i in seq_along(t$name)) {
    nm <- t$name[i]
    if (nm == "x") next
    spec <- if (nm %in% c("b", "s")) paste0("v:", nm, "2") else paste0("v:", nm)
    col <- dk_unpack(raw(16), spec, n = 1)$v
    expect_identical(if (t$column[i] == "wide") "double" else t$column[i], typeof(col), info = nm)
    expect_identical(t$width[i] * (if (nm %in% c("b", "s")) 2L else 1L),
                     dk_layout(spec)$record_size, info = nm)
  }
})

test_that("the new routines agree with the original ones on random layouts", {
  set.seed(15)
  types <- c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f16", "bf16",
             "f32", "f64", "bool", "u128", "i128", "c64", "c128", "b3", "s4", "x2")
  for (round in 1:150) {
    k <- sample(1:6, 1)
    tt <- sample(types, k, TRUE)
    cnt <- ifelse(tt %in% c("b3", "s4", "x2") | runif(k) < 0.7, "", "[2]")
    ord <- ifelse(tt %in% c("u8", "i8", "bool", "b3", "s4", "x2") | runif(k) < 0.5, "",
                  sample(c(".le", ".be"), k, TRUE))
    nm <- ifelse(tt == "x2" | runif(k) < 0.3, "", paste0("f", seq_len(k), ":"))
    spec <- paste0(nm, tt, cnt, ord, collapse = " ")
    al <- runif(1) < 0.5
    rs <- dk_layout(spec, align = al)$record_size
    n <- sample(0:5, 1)
    # bytes with strings that are ASCII and floats that are not signalling
    bytes <- as.raw(sample(c(0:127, 0:127, 128:255), rs * n + 3, TRUE))
    old <- unpack(bytes, spec, align = al, offset = 3, int64 = 1L, na_ok = TRUE,
                  encoding = 2L)
    new64 <- .Call(dokav_record_unpack, bytes, spec, al, 3, NULL, NULL, "integer64",
                   TRUE, "bytes", NULL, FALSE, FALSE)
    if (inherits(old, "dokav_status")) {
      expect_true(is.character(new64), info = spec)
      expect_identical(as.character(unclass(new64))[1], as.character(unclass(old))[1], info = spec)
      next
    }
    unnamed <- is.na(names(old))
    k_of <- which(!grepl("^x", strsplit(spec, " ")[[1]]))
    names(old)[unnamed] <- paste0("V", k_of[unnamed])
    wide <- vapply(new64, inherits, NA, "integer64")
    expect_identical(lapply(new64, unclass), old, info = spec)
    # columns read back pack to the same bytes by both routes
    flags <- wide
    expect_identical(dk_pack(new64, spec, align = al, na_ok = TRUE, encoding = "bytes"),
                     pack(spec, lapply(new64, unclass), n, int64 = flags, align = al,
                          na_ok = TRUE), info = spec)
  }
})

test_that("integer64 results without bit64 installed are a classed error", {
  lib <- dirname(find.package("dokav"))
  # a child that sees only dokav's library and base R's
  code <- paste0("assign('.lib.loc', c('", lib, "', .Library), envir = environment(.libPaths)); ",
                 "library(dokav); ",
                 "e <- tryCatch(dk_unpack(raw(8), 'u64', int64 = 'integer64'), error = identity); ",
                 "cat(class(e)[1], grepl('install.packages', conditionMessage(e)))")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(!length(out), "could not start a child R")
  expect_identical(out, "dokav_error_package TRUE")
})

test_that("a refused argument comes back named, with what it must be", {
  unpack <- function(x = raw(8), offset = 0, n = NULL, stride = NULL, align = FALSE,
                     encoding = NULL)
    .Call(dokav_record_unpack, x, "a:u16", align, offset, n, stride, NULL, FALSE,
          encoding, NULL, FALSE, FALSE)
  rows <- list(
    list(unpack(x = 1:4), "x", "raw", NULL),
    list(unpack(align = NA), "align", "flag", NULL),
    list(unpack(n = -1), "n", "whole_or_null", c(0, 2^53)),
    list(unpack(n = 1.5), "n", "whole_or_null", c(0, 2^53)),
    list(unpack(stride = 1), "stride", "stride_short", NULL),
    list(unpack(offset = c(0, 2), n = 3), "n", "n_several", NULL),
    list(unpack(offset = c(0, 2), stride = 4), "stride", "stride_several", NULL),
    list(unpack(offset = "0"), "offset", "whole", c(0, 2^53)),
    list(unpack(offset = c("0", "2")), "offset", "offset_starts", NULL),
    list(unpack(encoding = "ascii"), "encoding", "choice", dokav:::string_encodings),
    list(.Call(dokav_record_pack, list(a = 1L), "a:u8", FALSE, NULL, FALSE, "x", FALSE, NULL),
         "encoding", "choice", dokav:::string_encodings),
    # the records a chunked writer packed before: a count, never a position
    list(.Call(dokav_record_pack, list(a = 1L), "a:u8", FALSE, NULL, FALSE, NULL, FALSE, -1),
         "first", "whole_or_null", c(0, 2^53)),
    list(.Call(dokav_record_pack, list(a = 1L), "a:u8", FALSE, NULL, FALSE, NULL, FALSE, 0.5),
         "first", "whole_or_null", c(0, 2^53)))
  for (r in rows) {
    res <- r[[1]]
    expect_s3_class(res, "dokav_status")
    expect_identical(c(attr(res, "reason"), attr(res, "arg"), attr(res, "want")),
                     c("arg", r[[2]], r[[3]]), info = r[[2]])
    expect_identical(attr(res, "value"), r[[4]], info = r[[2]])
  }
  # the encodings every exported function offers are the routines' own
  for (fn in c("dk_unpack", "dk_pack", "dk_put", "dk_put_at", "dk_put_str",
               "dk_read_records", "dk_read_chunks", "dk_chunks", "dk_cstrings")) {
    f <- formals(getExportedValue("dokav", fn))
    if (!is.null(f$encoding)) expect_identical(eval(f$encoding), dokav:::string_encodings, info = fn)
  }
})
