# The exported R functions: defaults, coercions and classed errors.

test_that("buffers append, report their state and raise classed errors", {
  b <- dk_buffer(max = 300)
  expect_s3_class(b, "dk_buffer")
  dk_put_raw(b, as.raw(1:3))
  dk_put_str(b, c("ab", "c"))
  dk_put_str(b, "xy", width = 3)
  expect_identical(dk_take(b), as.raw(c(1:3, 0x61, 0x62, 0, 0x63, 0, 0x78, 0x79, 0)))
  expect_identical(dk_state(b)[["length"]], 11)
  expect_output(print(b), "11 bytes, capacity 256, max 300")
  e <- expect_error(dk_put_raw(b, raw(290)), class = "dokav_error_limit")
  expect_identical(e$status, "DK_ERR_LIMIT")
  expect_identical(dk_state(b)[["length"]], 11)
  e <- expect_error(dk_put_str(b, c("ok", NA)), class = "dokav_error_na")
  expect_identical(e$index, 2)
  expect_match(conditionMessage(e), "string 2 is NA")
  expect_error(dk_put_str(b, "toolong", width = 3), class = "dokav_error_range")
  expect_error(dk_put_raw(b, 1:3), class = "dokav_error_invalid")
  expect_error(dk_put_raw("nope", raw(1)), class = "dokav_error")
  kept <- dk_take(b)
  expect_identical(dk_take(b, reset = TRUE), kept)
  expect_identical(dk_state(b)[["length"]], 0)
  expect_identical(dk_state(b)[["capacity"]], 256)
})

test_that("layouts parse into a field table and report the failing byte", {
  lay <- dk_layout("a:u8 b:u32 c:u16", align = TRUE)
  expect_s3_class(lay, "dk_layout")
  expect_identical(lay$fields$offset, c(0L, 4L, 8L))
  expect_identical(lay$fields$type, c("u8", "u32", "u16"))
  expect_identical(lay$record_size, 12L)
  expect_output(print(lay), "3 fields, 12 bytes per record, aligned")
  e <- expect_error(dk_layout("a:u8,"), class = "dokav_error_spec")
  expect_identical(e$position, 5)
  expect_match(conditionMessage(e), "at byte 5")
  expect_true(dk_layout("v:u16", big = TRUE)$fields$big)
})

test_that("pack coerces columns to the kernel a field needs and round-trips", {
  lay <- "ts:i64 price:f64 qty:u32 side:u8 ok:bool h:f16 z:c64 name:s5 id:b2"
  df <- data.frame(ts = c(1L, 2L), price = c(9.5, 10.25), qty = c(100L, 200L),
                   side = c(0L, 1L), ok = c(1, 0), h = c(1L, -2L),
                   z = c(1, 2), name = c("ab", "cde"))
  df$id <- list(as.raw(1:2), as.raw(3:4))
  bytes <- dk_pack(df, lay)
  expect_length(bytes, 2 * dk_layout(lay)$record_size)
  back <- dk_unpack(bytes, lay)
  expect_identical(back$ts, c(1, 2))
  expect_identical(back$qty, c(100, 200))
  expect_identical(back$ok, c(TRUE, FALSE))
  expect_identical(back$h, c(1, -2))
  expect_identical(back$z, complex(real = c(1, 2), imaginary = 0))
  expect_identical(back$name, c("ab", "cde"))
  expect_identical(back$id, df$id)
  # columns are matched by name when every field is named
  expect_identical(dk_pack(rev(df), lay), bytes)
  # integer columns into the example aligned layout
  expect_identical(dk_pack(list(1L, 2L, 3L), "a:u8 b:u32 c:u16", align = TRUE),
                   as.raw(c(1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0)))
})

test_that("pack and put failures name the field, record and value", {
  e <- expect_error(dk_pack(list(qty = c(1, 2, 300)), "qty:u8"),
                    class = "dokav_error_range")
  expect_match(conditionMessage(e), "value 300 does not fit field `qty` (u8) at record 3",
               fixed = TRUE)
  expect_identical(e$index, 3)
  expect_identical(e$field, 1L)
  expect_identical(e$field_name, "qty")
  expect_s3_class(e, "error")
  expect_error(dk_pack(list(a = 0.5), "a:bool"), "value 0.5 does not fit field `a` (bool) at record 1",
               fixed = TRUE, class = "dokav_error_range")
  expect_error(dk_pack(list(a = c(1, NA)), "a:i32"), class = "dokav_error_na")
  expect_error(dk_pack(list(a = 1:3, b = 1:2), "a:u8 b:u8"), "has 2 values, not 3")
  b <- dk_buffer()
  dk_put(b, c(1, 2), "u16.be")
  dk_put(b, 7L, "u32")
  expect_identical(dk_take(b), as.raw(c(0, 1, 0, 2, 7, 0, 0, 0)))
  e <- expect_error(dk_put(b, c(1, NA, 3), "i32"), class = "dokav_error_na")
  expect_identical(e$index, 2)
  expect_match(conditionMessage(e), "element 2 is NA, which type i32 cannot hold", fixed = TRUE)
  e <- expect_error(dk_put(b, c(1, 2.5), "u8"), class = "dokav_error_range")
  expect_match(conditionMessage(e), "value 2.5 (element 2) does not fit type u8", fixed = TRUE)
  expect_error(dk_put(b, "a", "s4"), class = "dokav_error_invalid")
  expect_identical(dk_state(b)[["length"]], 8)
})

test_that("unpack errors say which record and field failed", {
  bytes <- dk_pack(list(v = c(1L, NA, 3L)), "v:i32", na_ok = TRUE)
  e <- expect_error(dk_unpack(bytes, "v:i32"), class = "dokav_error_range")
  expect_match(conditionMessage(e), "field `v` (i32) at record 2", fixed = TRUE)
  expect_identical(dk_unpack(bytes, "v:i32", na_ok = TRUE)$v, c(1L, NA, 3L))
  expect_error(dk_unpack(bytes, "v:i32", n = 4), class = "dokav_error_eof")
  big <- dk_pack(list(v = 2^53 + 2), "v:u64")
  expect_error(dk_unpack(big, "v:u64"), class = "dokav_error_range")
})

test_that("64-bit columns can be integer64", {
  skip_if_not_installed("bit64")
  v <- bit64::as.integer64(c("9007199254740993", "-5"))
  bytes <- dk_pack(list(v = v), "v:i64")
  back <- dk_unpack(bytes, "v:i64", int64 = "integer64")$v
  expect_s3_class(back, "integer64")
  expect_identical(as.character(back), c("9007199254740993", "-5"))
  expect_error(dk_pack(list(v = v), "v:i32"), class = "dokav_error_invalid")
})

test_that("serialize, unserialize and hash wrap the routines", {
  b <- dk_buffer()
  dk_serialize(b, mtcars)
  bytes <- dk_take(b)
  expect_identical(bytes, serialize(mtcars, NULL))
  expect_identical(dk_unserialize(bytes), mtcars)
  expect_error(dk_unserialize(bytes[1:20]), class = "dokav_error_eof")
  expect_error(dk_serialize(b, 1, version = 1), class = "dokav_error_invalid")
  h <- dk_hash(mtcars)
  expect_match(h, "^[0-9a-f]{16}$")
  expect_match(dk_hash(mtcars, bits = 128), "^[0-9a-f]{32}$")
  expect_false(identical(h, dk_hash(mtcars, seed = 1)))
  expect_error(dk_hash(1, seed = -1), class = "dokav_error_invalid")
  expect_error(dk_hash(1, seed = NA), class = "dokav_error_invalid")
})

test_that("hex dumps print as text and diffs are data frames", {
  d <- dk_hexdump(charToRaw("abc"), width = 3)
  expect_s3_class(d, "dk_hexdump")
  expect_output(print(d), "00000000: 6162 63  abc", fixed = TRUE)
  expect_error(dk_hexdump(raw(4), offset = 5), class = "dokav_error_eof")
  a <- as.raw(1:10); b <- a; b[c(3, 7)] <- as.raw(0)
  expect_identical(dk_diff(a, b), data.frame(offset = c(2, 6), a = as.raw(c(3, 7)),
                                             b = as.raw(c(0, 0))))
  expect_identical(nrow(dk_diff(a, b, max = 1)), 1L)
})

test_that("errors carry the call the user wrote, wherever the package raised them", {
  # four records, one holding i32's NA pattern, then part of a record
  path <- tempfile()
  writeBin(c(dk_pack(list(v = c(1:3, NA)), "v:i32", na_ok = TRUE), as.raw(1:2)), path)
  on.exit(unlink(path))
  rd <- dk_chunks(path, "v:i32", chunk = 2, na_ok = TRUE)
  dk_chunk_next(rd)
  dk_chunk_next(rd)
  read_in <- function(p) dk_read_records(p, "v:i32", n = 9)
  # (expression, the call the condition must carry)
  cases <- list(
    # exported functions that call others: the outer call, and its name
    # at the head of the message
    list(quote(dk_read_chunks(path, "v:i32", identity, chunk = 2)), NULL),
    list(quote(dk_read_chunks(file(path), "v:i32", identity)), NULL),
    list(quote(dk_write_records(list(v = c(1, 300)), "v:u8", tempfile(), chunk = 1)), NULL),
    list(quote(dk_read_records(path, "v:i32", n = 4)), NULL),
    # a call inside the user's own function
    list(quote(read_in(path)), quote(dk_read_records(p, "v:i32", n = 9))),
    # a call in a callback the package runs: the callback's own call
    list(quote(dk_read_chunks(path, "v:i32", function(cols) dk_pack(list(v = cols$v * 100), "v:u8"),
                              n = 3)),
         quote(dk_pack(list(v = cols$v * 100), "v:u8"))),
    # a reader's own functions, called by the user
    list(quote(dk_chunk_next(rd)), NULL),
    list(quote(dokav::dk_unpack(1, "u8")), NULL))
  if (requireNamespace("nanoarrow", quietly = TRUE))
    cases[[length(cases) + 1]] <- list(quote(dk_arrow_stream(file.path(path, "none"), "v:i32")), NULL)
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    want <- if (is.null(cs[[2]])) cs[[1]] else cs[[2]]
    expect_s3_class(e, "dokav_error")
    expect_identical(conditionCall(e), want, info = deparse(cs[[1]])[1])
    # the call names the function once: the message starts with the fault
    expect_no_match(conditionMessage(e), "^dk_[a-z0-9_]+\\(\\)", info = deparse(cs[[1]])[1])
  }
  dk_chunk_close(rd)
})

test_that("an error names its call once and counts fields, records and positions from 1", {
  bytes <- c(dk_pack(list(a = 1L, v = 7L), "x1 a:u8 v:i32"), as.raw(c(0, 2, 0, 0, 0, 0x80)))
  cases <- list(
    # call, message start, index, field, position
    list(quote(dk_pack(list(qty = c(1, 2, 300)), "qty:u8")), "value 300 does not fit", 3, 1L, NULL),
    list(quote(dk_unpack(bytes, "x1 a:u8 v:i32")), "field `v` (i32) at record 2", 2, 3L, NULL),
    list(quote(dk_bitfield_make(list(a = 1L, b = c(3L, 4L)), c(0, 4), c(4, 2), bits = 8)),
         "part `b` value 4 (element 2)", 2, 2L, NULL),
    list(quote(dk_layout("a:u8 b:u9")), "malformed layout at byte 8", NULL, NULL, 8),
    list(quote(dk_unpack(bytes, "u8", offset = c(0, 99))), "the record at `offset[2]`", NULL, NULL, 2),
    # a condition built whole and raised by its function
    list(quote(dk_frames(as.raw(c(10, 1, 2)), "len:u8", "len")), "frame 1 at offset 0", 1, NULL, NULL))
  for (cs in cases) {
    info <- deparse(cs[[1]])[1]
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "dokav_error")
    expect_identical(substr(conditionMessage(e), 1, nchar(cs[[2]])), cs[[2]], info = info)
    expect_identical(list(e$index, e$field, e$position), cs[3:5], info = info)
    # printed as R prints an error: the function appears once, in the call
    shown <- try(eval(cs[[1]]), silent = TRUE)
    fn <- as.character(cs[[1]][[1]])
    expect_identical(lengths(regmatches(shown, gregexpr(paste0(fn, "("), shown, fixed = TRUE))), 1L,
                     info = info)
    expect_match(shown, paste0("^Error in ", fn, "\\("), info = info)
  }
  # the function an internal call ran is not named either: the user's is
  path <- withr::local_tempfile()
  e <- tryCatch(dk_write_records(list(v = c(1, 300)), "v:u8", path), error = identity)
  expect_identical(conditionCall(e)[[1]], quote(dk_write_records))
  expect_match(conditionMessage(e), "^value 300 does not fit field `v` \\(u8\\) at record 2")
})

test_that("argument errors are classed and say how to put them right", {
  x <- as.raw(1:16)
  b <- dk_buffer()
  dk_put_raw(b, x)
  full <- dk_buffer(max = 10)
  dk_put_raw(full, as.raw(1:4))
  cases <- list(
    # call, class, message (fixed), or NA for a message that must not appear
    list(quote(dk_unpack(x, "u8", offset = NULL)), "invalid", "`offset` must be a whole number"),
    list(quote(dk_unpack(x, "u8", n = NULL, offset = list(1))), "invalid", "`offset` must be a whole number"),
    # a buffer where bytes are expected, in readers of every kind
    list(quote(dk_unpack(b, "u8")), "invalid", "`x` must be a raw vector, not a dokav buffer: take its bytes with dk_take(buf)"),
    list(quote(dk_hexdump(b)), "invalid", "not a dokav buffer: take its bytes with dk_take(buf)"),
    list(quote(dk_unserialize(b)), "invalid", "not a dokav buffer: take its bytes with dk_take(buf)"),
    list(quote(dk_unpack(1:3, "u8")), "invalid", c("`x` must be a raw vector", NA, "dk_take")),
    # a name and a type with a space for the colon
    list(quote(dk_unpack(x, "ts i64")), "spec", "unknown type; fields are written name:type, e.g. `ts:i64`"),
    list(quote(dk_layout("id:u8 ts i64[2]")), "spec", "e.g. `ts:i64[2]`"),
    list(quote(dk_layout("ts")), "spec", c("unknown type", NA, "name:type")),
    list(quote(dk_layout("ts qq")), "spec", c("unknown type", NA, "name:type")),
    # the capacity asked for (length + what is added) and the maximum
    list(quote(dk_put_raw(full, raw(100))), "limit", "a capacity of 104 bytes was asked for, the maximum is 10"),
    list(quote(dk_put(full, 1:25, "u32")), "limit", "a capacity of 104 bytes was asked for, the maximum is 10"),
    list(quote(dk_put(full, list(a = 1:7), "a:u8")), "limit", "a capacity of 11 bytes was asked for, the maximum is 10"),
    list(quote(dk_put_str(full, "abcdef")), "limit", "a capacity of 11 bytes was asked for, the maximum is 10"),
    list(quote(dk_reserve(full, 7)), "limit", "a capacity of 11 bytes was asked for, the maximum is 10"),
    list(quote(dk_buffer(capacity = 64, max = 10)), "limit", "a capacity of 64 bytes was asked for, the maximum is 10"),
    list(quote(dk_serialize(full, 1:3)), "limit", "the maximum is 10"),
    # choices are written in full
    list(quote(dk_unpack(x, "a:i64", int64 = "integer")), "invalid", "`int64` must be one of \"double\", \"integer64\""),
    list(quote(dk_unpack(x, "a:s2", encoding = "latin")), "invalid", "`encoding` must be one of"),
    list(quote(dk_unpack(x, "a:u8", as = "data")), "invalid", "`as` must be one of"),
    list(quote(dk_pack(list(a = "z"), "a:s2", encoding = "byte")), "invalid", "`encoding` must be one of"),
    list(quote(dk_bitfield(1L, 0, 1, bits = 8, order = "m")), "invalid", "`order` must be one of"),
    list(quote(dk_bitfield_make(list(1L), 0, 1, bits = 40, int64 = "int")), "invalid", "`int64` must be one of"))
  for (cs in cases) {
    info <- deparse(cs[[1]])[1]
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, paste0("dokav_error_", cs[[2]]))
    want <- cs[[3]]
    expect_match(conditionMessage(e), want[1], fixed = TRUE, info = info)
    if (length(want) == 3) expect_no_match(conditionMessage(e), want[3], fixed = TRUE, info = info)
  }
  # nothing was written by the refused appends
  expect_identical(dk_take(full), as.raw(1:4))
  expect_identical(dk_unpack(x, "a:u8", as = "data.frame")$a, 1:16)
})
