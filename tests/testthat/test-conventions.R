# What every exported function shares: help pages that render, argument
# names, numbers written in full, progress bars.

test_that("every installed help page renders as text without raw markdown", {
  db <- tools::Rd_db("dokav", lib.loc = dirname(system.file(package = "dokav")))
  skip_if(length(db) == 0, "help pages not installed")
  expect_true("dokav-package.Rd" %in% names(db))
  bad <- unlist(lapply(names(db), function(page) {
    txt <- capture.output(tools::Rd2txt(db[[page]], out = stdout(),
                                        options = list(underline_titles = FALSE)))
    hit <- grep("^\\s*\\||`|\\*\\*|\\]\\(", txt, value = TRUE)
    if (length(hit)) paste0(page, ": ", hit)
  }))
  expect_identical(bad, NULL)
})

test_that("`path` takes a path only and `file` a path or a connection, in every function", {
  fns <- mget(getNamespaceExports("dokav"), envir = asNamespace("dokav"))
  args <- unlist(lapply(Filter(is.function, fns), function(f) names(formals(f))))
  expect_false(any(c("source", "con", "filename", "connection") %in% args))

  path <- withr::local_tempfile()
  lay <- "a:u16 b:f64"
  cols <- list(a = 1:3, b = c(0.5, 1, 2))
  bytes <- dk_pack(cols, lay)
  writeBin(bytes, path)
  # path-only functions say so when given a connection
  con <- file(path)
  withr::defer(close(con))
  for (call in list(quote(dk_mmap(con)), quote(dk_read_records(con, lay)))) {
    e <- expect_error(eval(call), class = "dokav_error_invalid")
    expect_match(conditionMessage(e), "`path` must be a file path (one non-empty string)", fixed = TRUE)
    expect_no_match(conditionMessage(e), "connection")
  }
  # `file` takes both, under the same name, and refuses other values naming both
  rd <- dk_chunks(file = file(path), layout = lay)
  got <- list(
    read_path = dk_read_chunks(file = path, layout = lay, fun = identity)[[1]],
    read_con = dk_read_chunks(file = file(path), layout = lay, fun = identity)[[1]],
    next_con = dk_chunk_next(rd))
  dk_chunk_close(rd)
  for (g in got) expect_identical(g, dk_unpack(bytes, lay))
  e <- expect_error(dk_read_chunks(file = 1, layout = lay, fun = identity), class = "dokav_error_invalid")
  expect_match(conditionMessage(e), "`file` must be a file path (one non-empty string) or a connection",
               fixed = TRUE)
  out <- withr::local_tempfile()
  wcon <- file(out, "wb")
  dk_write_records(cols, lay, file = wcon)
  close(wcon)
  dk_write_records(cols, lay, file = out, append = TRUE)
  expect_identical(readBin(out, "raw", 100), c(bytes, bytes))
})

test_that("numbers in messages are written in full", {
  skip_if_not_installed("withr")
  wide <- withr::local_tempfile()
  writeBin(raw(100000), wide)
  cases <- list(
    list(quote(dk_pack(list(a = 100000), "a:u16")), "value 100000 does not fit"),
    list(quote(dk_put(dk_buffer(), 1e5, "u8")), "value 100000 (element 1)"),
    list(quote(dk_bitfield(100000, 0, 4, bits = 16)), "value 100000 (element 1)"),
    list(quote(dk_bitfield_make(list(v = 100000), 0, 4, bits = 16)), "value 100000 (element 1)"),
    list(quote(dk_read_chunks(wide, "b:b200000", identity)), "(100000 bytes after 0 whole records)"),
    list(quote(dk_pack(list(a = 2^63), "a:i64")), "value 9223372036854775808 does not fit"),
    # the element and the offset a user gave, as given: 1e6, a fraction
    # past 7 digits, a whole number past 15
    list(quote(dk_read_records(wide, "v:u8", offset = c(rep(0, 999999), 1e9))),
         "the record at offset 1000000000 (element 1000000) runs past"),
    list(quote(dk_read_records(wide, "v:u8", offset = c(0, 1234567.5))), "offset 1234567.5 (element 2) is not"),
    list(quote(dk_read_records(wide, "v:u8", offset = 1e15 + 2)), "1000000000000002"),
    list(quote(dk_varints(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_pstrings(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_cstrings(raw(10), 1234567.5)), "offset 1 (1234567.5) is not a whole number"),
    list(quote(dk_slices(raw(10), 1234567.5, 1)), "`offset` (1234567.5) and `length` (1)"),
    list(quote(dk_tagged(raw(10), data.frame(offset = 1234567.5, size = 1), "t:u8", "t", list(`1` = "v:u8"))),
         "frame 1 has the offset 1234567.5"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = "dokav_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_no_match(conditionMessage(e), "[0-9]e[+-][0-9]", info = deparse(case[[1]]))
  }
})

test_that("print methods write counts, sizes and offsets in full", {
  skip_if_not_installed("withr")
  path <- withr::local_tempfile()
  writeBin(as.raw(seq_len(1e6) %% 256), path)
  rd <- dk_chunks(path, "v:u8", chunk = 1e6)
  dk_chunk_next(rd)
  wide <- dk_chunks(path, "v:b1000000")
  buf <- dk_buffer(max = 2^53)
  dk_put_raw(buf, raw(1e6))
  x <- as.raw(seq_len(1e6 + 16) %% 256)
  cases <- list(
    list(rd, "1,000,000 read"),
    list(wide, "1,000,000-byte records, 0 read"),
    list(buf, "<dk_buffer: 1,000,000 bytes, capacity"),
    list(buf, "max 9,007,199,254,740,992>"),
    list(dk_layout("a:u8 b:s1000000 c:u8[1000000]"), "2000001 bytes per record"),
    list(dk_layout("a:u8 b:s1000000 c:u8[1000000]"), "1000000 1000001"),
    list(dk_hexdump(x, length = 1e6 + 16), "... 62500 more lines (1000000 bytes) not shown"),
    list(dk_annotate(x, "v:u8", records = 1e6), "<dk_annotated: record 1000000, 1-byte record>"))
  for (case in cases) {
    out <- paste(capture.output(print(case[[1]], n = 1)), collapse = "\n")
    expect_match(out, case[[2]], fixed = TRUE, info = class(case[[1]])[1])
    expect_no_match(out, "[0-9]e[+-][0-9]", info = class(case[[1]])[1])
  }
  dk_chunk_close(rd)
  dk_chunk_close(wide)
})

test_that("writing many records shows a progress bar with counts in full, and the same bytes", {
  skip_if_not_installed("cli")
  lay <- "a:u8 b:u32"
  n <- 300000
  cols <- list(a = seq_len(n) %% 256, b = seq_len(n))
  quiet <- withr::local_tempfile()
  shown <- withr::local_tempfile()
  expect_silent(dk_write_records(cols, lay, quiet, chunk = 100000, progress = FALSE))
  expect_error(dk_write_records(cols, lay, shown, progress = NA), class = "dokav_error_invalid")
  # cli redraws a bar at most once per tick (200 ms unless CLI_TICK_TIME
  # says otherwise when cli loads), so the bars are drawn in a child R
  # that redraws on every update.
  code <- sprintf(paste(
    "library(dokav); options(cli.progress_show_after = 0, cli.dynamic = FALSE)",
    "cols <- list(a = seq_len(%d) %%%% 256, b = seq_len(%d))",
    "dk_write_records(cols, '%s', '%s', chunk = 100000, progress = TRUE)",
    "invisible(dk_read_chunks('%s', '%s', function(x) NULL, chunk = 100000, progress = TRUE))",
    sep = "; "), n, n, lay, shown, shown, lay)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 stderr = TRUE, env = c("CLI_TICK_TIME=1",
                                        paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  # a redraw can be skipped when a chunk takes less than a tick, so any
  # count out of the whole, written in full, shows the bar
  for (want in c("^Writing (100,000|200,000|300,000)/300,000 records",
                 "^Reading (100,000|200,000|300,000)/300,000 records"))
    expect_true(any(grepl(want, out)), info = paste(c(want, out), collapse = "\n"))
  expect_false(any(grepl("[0-9]e[+-][0-9]", out)))
  expect_identical(readBin(shown, "raw", 5 * n + 1), readBin(quiet, "raw", 5 * n + 1))
  expect_identical(readBin(shown, "raw", 5 * n + 1), dk_pack(cols, lay))
})

test_that("native messages write numbers as R code writes them", {
  v <- c(0, -0, 1, -1, 100000, 1e15 + 2, 2^53, 2^63, 2^64, 1e21, 1e22, 1e300, -2^63,
         0.1, 1 / 3, 1234567.5, 2.5e-7, 1e-5, 123456789.123, 5e-324, .Machine$double.xmax,
         pi * 1e16, Inf, -Inf, NaN, NA)
  mine <- .Call(dokav_test_fmt_num, v, FALSE)
  expect_identical(mine, vapply(v, fmt_num, ""))
  # non-whole numbers read back exactly, with no more digits than needed
  frac <- is.finite(v) & v != trunc(v)
  expect_identical(as.numeric(mine[frac]), v[frac])
  expect_identical(mine[v == 0.1 & !is.na(v)], "0.1")
  # bounds of refused arguments by the powers of two they are
  b <- c(0, 1, 2^31 - 1, 2^31, 2^52, 2^53, 2^53 - 1, 2^63, 2^64, 255, Inf, -Inf, 1e15)
  expect_identical(.Call(dokav_test_fmt_num, b, TRUE),
                   c("0", "1", "2^31 - 1", "2^31", "2^52", "2^53", "2^53 - 1", "2^63", "2^64", "255",
                     "Inf", "-Inf", "1000000000000000"))
})

test_that("native words name the field, the element, the position and the sizes", {
  cases <- list(
    list(list(code = 3), "value out of range"),
    list(list(code = 3, reason = "none of the areas", index = 0), "value out of range (element 1)"),
    list(list(code = 7, index = 99999, flags = 1), "missing value where none is allowed (record 100000)"),
    list(list(code = 3, field = 1, field_name = "qty", field_type = "u8", index = 4),
         "value out of range in field `qty` (u8) (element 5)"),
    list(list(code = 3, field = 2, field_type = "f32[3]"), "value out of range in field 3 (f32[3])"),
    list(list(code = 6, detail = "unknown type"), "malformed layout: unknown type"),
    list(list(code = 6, position = 4, detail = "unknown type"), "malformed layout at byte 5: unknown type"),
    # a position is a byte of a layout only for a malformed layout
    list(list(code = 2, position = 4, size = 2^53), "the data ends before what was asked for; 9007199254740992 bytes needed"),
    list(list(code = 5), "the buffer's maximum capacity would be exceeded"),
    list(list(code = 5, asked = 1e6, max = 65536),
         "the buffer's maximum capacity would be exceeded: a capacity of 1000000 bytes was asked for, the maximum is 65536"),
    list(list(code = 5, size = 100, max = 10),
         "the buffer's maximum capacity would be exceeded: a capacity of 100 bytes was asked for, the maximum is 10"),
    list(list(code = 8), "string is not valid UTF-8"),
    list(list(code = 12), "the buffer was changed while the call was running"),
    list(list(code = 12, reason = "changed", text = "dk_put_at()"),
         "the buffer was changed while dk_put_at() was running"),
    list(list(code = 99), "unknown failure"),
    list(list(code = 1, arg = "n", want = 1, lo = 0, hi = 2^53), "`n` must be a whole number from 0 to 2^53"),
    list(list(code = 1, arg = "width", want = 1, lo = 0, hi = 2^31 - 1, flags = 2),
         "`width` must be a whole number from 0 to 2^31 - 1 or NULL"),
    list(list(code = 1, arg = "align", want = 2), "`align` must be TRUE or FALSE"),
    list(list(code = 1, arg = "as", want = 3, choices = c("list", "data.frame")),
         "`as` must be one of \"list\", \"data.frame\""),
    list(list(code = 1, arg = "x", want = 4, want_text = "a raw vector"), "`x` must be a raw vector"),
    list(list(code = 1, arg = "buf", detail = "was released"), "`buf` was released"))
  for (case in cases)
    expect_identical(as.vector(.Call(dokav_test_fail_words, case[[1]], 512)), case[[2]],
                     info = case[[2]])
})

test_that("native words cut to the room given still report their length", {
  facts <- list(code = 5, asked = 1e6, max = 65536)
  full <- as.vector(.Call(dokav_test_fail_words, facts, 512))
  for (cap in c(0, 1, 10, nchar(full), nchar(full) + 1)) {
    cut <- .Call(dokav_test_fail_words, facts, cap)
    expect_identical(attr(cut, "need"), as.double(nchar(full)))
    expect_identical(as.vector(cut), substr(full, 1, max(cap - 1, 0)))
  }
  # a field name longer than any fixed buffer is kept whole
  long <- strrep("n", 5000)
  w <- .Call(dokav_test_fail_words, list(code = 3, field = 0, field_name = long), 6000)
  expect_identical(as.vector(w), sprintf("value out of range in field `%s`", long))
})

test_that("a status value raises as its condition: kinds, words and fields", {
  f <- function(x) fail_raise(.Call(dokav_fail_arg, "x", "choice", c("a", "b")), call = sys.call())
  e <- expect_error(f(1), class = "dokav_error_invalid")
  expect_identical(conditionMessage(e), "`x` must be one of \"a\", \"b\"")
  expect_identical(conditionCall(e), quote(f(1)))
  expect_identical(e$status, "DK_ERR_INVALID")
  expect_null(e$index)
  # fields only R knows are added as given
  g <- function() fail_raise(.Call(dokav_fail_arg, "n", "whole", c(1, 2^31 - 1, 1)), path = "a.bin")
  e <- expect_error(g(), class = "dokav_error_invalid")
  expect_identical(e$path, "a.bin")
  expect_identical(conditionMessage(e), "`n` must be a whole number from 1 to 2^31 - 1 or NULL")
  # a record names its field and record as users count them, from 1
  e <- expect_error(dk_pack(list(a = 1:3, b = c(1, 2, 300)), "a:u8 b:u8"), class = "dokav_error_range")
  expect_identical(list(e$index, e$field, e$field_name, e$status), list(3, 2L, "b", "DK_ERR_RANGE"))
  expect_identical(attr(.Call(dokav_record_pack, list(a = 1:3, b = c(1, 2, 300)), "a:u8 b:u8",
                              FALSE, NULL, FALSE, NULL, FALSE, NULL), "kind"), "range")
})

test_that("record, layout and buffer failures are worded where they are found, in full", {
  skip_if_not_installed("bit64")
  b <- dk_buffer()
  dead <- unserialize(serialize(dk_buffer(), NULL))
  mod <- dk_layout("a:u8")
  mod$record_size <- 5
  # call, its whole message, its kind
  cases <- list(
    list(quote(dk_unpack(as.raw(1:3), "a:u8", n = 5)),
         "the raw vector ends before the requested records (record 4 does not fit)", "eof"),
    list(quote(dk_unpack(as.raw(1:3), "a:u8", offset = 9)),
         "`offset` (9) is past the end of the raw vector", "eof"),
    list(quote(dk_unpack(as.raw(1:9), "a:u16", offset = c(0, 8))),
         "the record at `offset[2]` (byte 8) runs past the end of the raw vector (9 bytes)", "eof"),
    list(quote(dk_unpack(as.raw(1:9), "a:u16", offset = c(0, NA))),
         "`offset[2]` is NA; record starts must be whole numbers from 0", "invalid"),
    list(quote(dk_unpack(as.raw(1:9), "a:u16", offset = c(0, 2), n = 3)),
         "`n` must be NULL or length(offset) when `offset` holds several record starts", "invalid"),
    list(quote(dk_unpack(as.raw(1:9), "a:u16", offset = c(0, 2), stride = 4)),
         "`stride` must be NULL when `offset` holds several record starts", "invalid"),
    list(quote(dk_unpack(as.raw(1:9), "a:u16", stride = 1)),
         "`stride` must be at least the record size", "invalid"),
    list(quote(dk_unpack(as.raw(1:3), "a:u8 a:u8")),
         "the layout names two fields `a`; field names must differ", "invalid"),
    list(quote(dk_unpack(as.raw(1:3), "a:u8 ts i64")),
         "malformed layout at byte 6: unknown type; fields are written name:type, e.g. `ts:i64`; the types are u8 i8 u16 i16 u32 i32 u64 i64 f16 bf16 f32 f64 bool u128 i128 c64 c128 bN sN xN\n  a:u8 ts i64\n       ^", "spec"),
    list(quote(dk_unpack(as.raw(1:3), "a:u8[0]")),
         "malformed layout at byte 6: an element count must be at least 1\n  a:u8[0]\n       ^", "spec"),
    list(quote(dk_unpack(as.raw(1:3), mod)),
         "`layout` is a dk_layout object whose parts were changed after dk_layout() made it (its string, fields and record size no longer agree); make the layout again with dk_layout()", "invalid"),
    list(quote(dk_unpack(as.raw(c(0, 0, 0, 128)), "a:i32")),
         "field `a` (i32) at record 1 holds -2147483648, which is R's NA_integer_ (use na_ok = TRUE to read it as NA)", "range"),
    list(quote(dk_unpack(as.raw(c(rep(255, 8))), "a:u64")),
         "field `a` (u64) at record 1 holds a value beyond 2^53 in magnitude, which a double cannot hold exactly (int64 = \"integer64\" reads values below 2^63; from 2^63 up, read the field as i64 for its two's-complement bits)", "range"),
    list(quote(dk_unpack(as.raw(c(rep(255, 8))), "a:u64", int64 = "integer64")),
         "field `a` (u64) at record 1 holds a value at or above 2^63, which integer64 cannot hold (read the field as i64 for its two's-complement bits)", "range"),
    list(quote(dk_unpack(as.raw(c(rep(0, 7), 128)), "a:i64", int64 = "integer64")),
         "field `a` (i64) at record 1 holds -2^63, the 64-bit NA pattern (use na_ok = TRUE to read it as NA)", "range"),
    list(quote(dk_unpack(as.raw(c(rep(0, 7), 64)), "a:i64", na_ok = TRUE)),
         "field `a` (i64) at record 1 holds a value beyond 2^53 in magnitude, which a double cannot hold exactly (use int64 = \"integer64\")", "range"),
    list(quote(dk_unpack(as.raw(c(rep(255, 16))), "a:u128", int64 = "integer64")),
         "field `a` (u128) at record 1 holds a value beyond the signed 64-bit range", "range"),
    list(quote(dk_unpack(as.raw(c(rep(0, 15), 64)), "a:i128", int64 = "integer64")),
         "field `a` (i128) at record 1 holds a value beyond the signed 64-bit range, or -2^63, the 64-bit NA pattern (na_ok = TRUE reads that as NA)", "range"),
    list(quote(dk_unpack(as.raw(c(97, 255)), "s:s2")),
         "field `s` (s2) at record 1 holds a string that is not valid UTF-8 (use encoding = \"bytes\" or \"latin1\")", "encoding"),
    list(quote(dk_pack(list(a = NA), "a:i32")),
         "field `a` (i32) at record 1 is NA (use na_ok = TRUE to write R's NA pattern)", "na"),
    list(quote(dk_pack(list(a = 1), "b:u8")),
         "no column for field `b` (u8); `x` has columns `a`", "invalid"),
    list(quote(dk_pack(list(1), "a:u8 b:u8")),
         "the layout has more fields to fill than `x` has columns (1)", "invalid"),
    list(quote(dk_pack(list(a = factor("x")), "a:u8")),
         "field `a` (u8) takes numbers, not a factor (factors fit only sN fields, where their labels are written)", "invalid"),
    list(quote(dk_pack(list(a = bit64::as.integer64(1)), "a:u8")),
         "integer64 values only fit 64- and 128-bit integer fields, not field `a` (u8)", "invalid"),
    list(quote(dk_pack(list(a = matrix(1:6, 3)), "a:u8[3]")),
         "the matrix for field `a` (u8[3]) is 3 x 2; it must have one row per record and one column per element", "invalid"),
    list(quote(dk_pack(list(a = 1:2, b = 1:3), "a:u8 b:u8")),
         "the column for field `b` (u8) has 3 values, not 2", "invalid"),
    list(quote(dk_pack(list(a = 1 + (0+1i)), "a:u8")),
         "a complex column cannot be packed into field `a` (u8)", "invalid"),
    list(quote(dk_pack(list(a = list(as.raw(1:3))), "a:b2")),
         "element 1 has the wrong number of bytes for field `a` (b2)", "range"),
    list(quote(dk_pack(list(a = list(1:3)), "a:b2")),
         "element 1 of the column for field `a` (b2) is not a raw vector", "invalid"),
    list(quote(dk_pack(list(a = "abcd"), "a:s3")),
         "string 1 is longer than field `a` (s3)", "range"),
    list(quote(dk_pack(list(a = "€"), "a:s3", encoding = "latin1")),
         "string 1 of field `a` (s3) cannot be written in latin1", "encoding"),
    list(quote(dk_put(b, 300, "u8")),
         "value 300 (element 1) does not fit type u8", "range"),
    list(quote(dk_put(b, NA, "u8")),
         "element 1 is NA, which type u8 cannot hold", "na"),
    list(quote(dk_put(b, list(as.raw(1:3)), "b2")),
         "element 1 is not 2 bytes long", "range"),
    list(quote(dk_put(b, 1, "a:u8 b:u8")),
         "`type` must name one element type, not \"a:u8 b:u8\" (strings go through dk_put_str(); records take a list or data frame)", "invalid"),
    list(quote(dk_put(b, "x", "s3")),
         "`type` must name one element type, not \"s3\" (strings go through dk_put_str(); records take a list or data frame)", "invalid"),
    list(quote(dk_put_at(b, 100, 1, "u8")),
         "writing at byte 100 would pass the end of the buffer (0 bytes)", "eof"),
    list(quote(dk_put_at(b, 0, list(a = 300), "a:u8")),
         "writing at byte 0 would pass the end of the buffer (0 bytes)", "eof"),
    list(quote(dk_put(dk_buffer(max = 4), 1:5, "u8")),
         "the buffer's maximum capacity would be exceeded: a capacity of 5 bytes was asked for, the maximum is 4", "limit"),
    list(quote(dk_put(dk_buffer(max = 4), list(a = 1:5), "a:u8")),
         "the buffer's maximum capacity would be exceeded: a capacity of 5 bytes was asked for, the maximum is 4", "limit"),
    list(quote(dk_put_str(b, c("a", NA))),
         "string 2 is NA", "na"),
    list(quote(dk_put_str(b, c("a", "abcdef"), width = 3)),
         "string 2 is longer than width 3", "range"),
    list(quote(dk_put_str(b, c("a", rawToChar(as.raw(c(97, 255)))))),
         "string 2 is not valid UTF-8", "encoding"),
    list(quote(dk_put_str(b, c("a", "€"), encoding = "latin1")),
         "string 2 cannot be written in latin1", "encoding"),
    list(quote(dk_put_str(dead, "a")),
         "`buf` was released or comes from another R session (a buffer read back with readRDS() or load() is not usable)", "invalid"),
    list(quote(dk_put_raw(b, 1:3)),
         "`x` must be a raw vector", "invalid"),
    list(quote(dk_put_raw(dead, as.raw(1))),
         "`buf` was released or comes from another R session (a buffer read back with readRDS() or load() is not usable)", "invalid"),
    list(quote(dk_reserve(b, -1)),
         "`extra` must be a whole number from 0 to 2^53", "invalid"),
    list(quote(dk_reserve(b, 1.5)),
         "`extra` must be a whole number from 0 to 2^53", "invalid"),
    list(quote(dk_state(dead)),
         "`buf` was released or comes from another R session (a buffer read back with readRDS() or load() is not usable)", "invalid"),
    list(quote(dk_buffer(max = 0)),
         "`max` must be a whole number from 1 to 2^53", "invalid"),
    list(quote(dk_buffer(max = NA)),
         "`max` must be a whole number from 1 to 2^53", "invalid"),
    # refusals R makes itself are worded by the same code
    list(quote(dk_hexdump(b)),
         "`x` must be a raw vector, not a dokav buffer: take its bytes with dk_take(buf)", "invalid"),
    list(quote(dk_npy_read(b)),
         "`x` must be a raw vector or a path, not a dokav buffer: take its bytes with dk_take(buf)", "invalid"),
    list(quote(dk_npy_read(1L)), "`x` must be a raw vector or a path", "invalid"))
  for (case in cases) {
    e <- expect_error(eval(case[[1]]), class = paste0("dokav_error_", case[[3]]))
    expect_identical(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    # the call is the user's, whichever routine found the failure
    expect_identical(conditionCall(e), case[[1]], info = deparse(case[[1]]))
  }
  # the facts as fields, counted as the messages count them
  e <- expect_error(dk_unpack(as.raw(1:9), "a:u16", offset = c(0, 8)), class = "dokav_error_eof")
  expect_identical(e$position, 2)
  e <- expect_error(dk_pack(list(a = 1:2, b = c(1, 2e5)), "a:u8 x2 b:u16"), class = "dokav_error_range")
  expect_identical(list(e$index, e$field, e$field_name), list(2, 3L, "b"))
  e <- expect_error(dk_unpack(as.raw(1:3), "a:u8 ts i64"), class = "dokav_error_spec")
  expect_identical(e$position, 6)
})
