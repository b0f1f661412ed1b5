# Records to Arrow arrays and back, and files as Arrow streams. The record
# bytes are the oracle: a one-field little-endian layout's records are the
# Arrow data buffer itself, big-endian records must give the same arrays,
# and packing the arrays must give the records back bit for bit.

skip_without_nanoarrow <- function()
  skip_if_not_installed("nanoarrow", minimum_version = NULL)
has_bit64 <- requireNamespace("bit64", quietly = TRUE)

arrow_type <- function(a)
  nanoarrow::nanoarrow_schema_parse(nanoarrow::infer_nanoarrow_schema(a))$type

# Every buffer of an array and its descendants, as raw vectors.
arrow_buffers <- function(a) {
  own <- lapply(a$buffers, function(b) if (b$size_bytes == 0) raw(0) else as.raw(b))
  c(own, unlist(lapply(a$children, arrow_buffers), recursive = FALSE))
}

# The leaf array of a column (below its fixed-size lists).
arrow_leaf <- function(a) if (length(a$children)) arrow_leaf(a$children[[1]]) else a

test_that("functions name the missing nanoarrow package in a classed error", {
  # as if nanoarrow were not installed
  ns <- asNamespace("dokav")
  real <- ns$has_nanoarrow
  unlockBinding("has_nanoarrow", ns)
  assign("has_nanoarrow", function() FALSE, envir = ns)
  on.exit({
    assign("has_nanoarrow", real, envir = ns)
    lockBinding("has_nanoarrow", ns)
  })
  calls <- list(
    function() dk_arrow_unpack(raw(4), "a:u32"),
    function() dk_arrow_pack(list(), "a:u32"),
    function() dk_arrow_stream(tempfile(), "a:u32"))
  for (f in calls) {
    e <- tryCatch(f(), error = identity)
    expect_s3_class(e, "dokav_error_package")
    expect_identical(e$package, "nanoarrow")
    expect_match(conditionMessage(e), "nanoarrow", fixed = TRUE)
  }
})

# One row per field type: a column dk_pack() takes, the Arrow type expected,
# and whether nanoarrow converts it back to R (to compare with dk_unpack()).
types <- list(
  list("u8", c(0, 255, 7), "uint8", TRUE),
  list("i8", c(-128, 127, 0), "int8", TRUE),
  list("u16", c(0, 65535, 258), "uint16", TRUE),
  list("i16", c(-32768, 32767, -2), "int16", TRUE),
  list("u32", c(0, 4294967295, 16909060), "uint32", TRUE),
  list("i32", c(-2147483647L, NA, 2147483647L), "int32", TRUE),
  list("u64", c(0, 2^53, 2^64 - 2048), "uint64", FALSE),
  list("i64", c(-2^62, NA, 2^53), "int64", FALSE),
  list("f16", c(0.5, -65504, NA), "half_float", TRUE),
  list("bf16", c(1.5, -2^100, NA), "float", TRUE),
  list("f32", c(0.1, -Inf, NA), "float", TRUE),
  list("f64", c(NaN, NA, -0), "double", TRUE),
  list("bool", c(TRUE, FALSE, TRUE), "bool", TRUE),
  list("c64", c(1 + 2i, -3i, 0.5), "fixed_size_list", FALSE),
  list("c128", c(1 + 2i, NA, -1e300 + 0i), "fixed_size_list", FALSE),
  list("u128", c(0, 2^127, 3), "fixed_size_binary", FALSE),
  list("i128", c(-1, -2^126, 5), "fixed_size_binary", FALSE),
  list("b3", list(as.raw(1:3), as.raw(c(0, 0, 0)), as.raw(253:255)), "fixed_size_binary", FALSE),
  list("s4", c("", "ab", "wxyz"), "string", TRUE),
  list("i32[2]", matrix(c(1L, NA, 3L, 4L, 5L, 6L), 3), "fixed_size_list", FALSE),
  list("f16[2]", matrix(c(1, NA, 3, 4, -0, 6), 3), "fixed_size_list", FALSE))

test_that("every field type decodes to its Arrow type, the same in both byte orders, and packs back bit for bit", {
  skip_without_nanoarrow()
  for (row in types) {
    type <- row[[1]]
    col <- row[[2]]
    # R's NA in an i64 field needs integer64; without bit64 the NA is left out
    if (type == "i64") col <- if (has_bit64) bit64::as.integer64(col) else c(-2^62, 5, 2^53)
    lay_le <- paste0("<v:", type)
    lay_be <- paste0(">v:", type)
    le <- dk_pack(list(v = col), lay_le, na_ok = TRUE)
    be <- dk_pack(list(v = col), lay_be, na_ok = TRUE)
    for (nulls in c("none", "na")) {
      a_le <- dk_arrow_unpack(le, lay_le, nulls = nulls, as = "columns")$v
      a_be <- dk_arrow_unpack(be, lay_be, nulls = nulls, as = "columns")$v
      expect_identical(arrow_type(a_le), row[[3]], label = type)
      expect_identical(arrow_buffers(a_le), arrow_buffers(a_be), label = paste(type, nulls))
      # A little-endian record is its element's bytes, record after record.
      leaf <- as.raw(arrow_leaf(a_le)$buffers[[2]])
      if (!type %in% c("bool", "bf16", "s4")) expect_identical(leaf, le, label = type)
      if (type == "bf16") {
        expect_identical(leaf, as.vector(rbind(as.raw(0), as.raw(0), matrix(le, 2))), label = type)
      }
      for (bytes in list(le, be)) {
        lay <- if (identical(bytes, le)) lay_le else lay_be
        a <- dk_arrow_unpack(bytes, lay, nulls = nulls)
        expect_identical(dk_arrow_pack(a, lay, na_ok = TRUE), bytes, label = paste(type, nulls))
      }
      if (row[[4]]) {
        want <- dk_unpack(le, lay_le, na_ok = TRUE)$v
        got <- nanoarrow::convert_array(a_le)
        if (is.logical(want) || type == "u32") got <- as.vector(got)
        if (nulls == "none" && type %in% c("i32", "f16", "bf16", "f32")) {
          # without nulls the NA patterns are values (NA_integer_ for i32;
          # NaNs for narrow floats)
          expect_identical(is.na(got), is.na(want), label = type)
        } else {
          expect_identical(got, want, label = paste(type, nulls))
        }
      }
    }
  }
})

test_that("nulls = \"na\" marks R's missing-value patterns and nothing else", {
  # Narrow floats keep no NaN payload, so there R's NA and NaN share one
  # pattern; a NaN with its sign bit set stays a value.
  skip_without_nanoarrow()
  skip_if_not_installed("bit64")
  lay <- "i:i32 l:i64 h:f16 b:bf16 f:f32 d:f64 u:u8"
  x <- list(i = c(NA, 1L, -2147483647L), l = bit64::as.integer64(c(1, NA, -1)),
            h = c(-NaN, NA, 1), b = c(1, 2, NA), f = c(NA, -NaN, Inf), d = c(NaN, 0, NA),
            u = c(0, 255, 1))
  bytes <- dk_pack(x, lay, na_ok = TRUE)
  cols <- dk_arrow_unpack(bytes, lay, nulls = "na", as = "columns")
  want_null <- list(i = c(TRUE, FALSE, FALSE), l = c(FALSE, TRUE, FALSE),
                    h = c(FALSE, TRUE, FALSE), b = c(FALSE, FALSE, TRUE),
                    f = c(TRUE, FALSE, FALSE), d = c(FALSE, FALSE, TRUE),
                    u = c(FALSE, FALSE, FALSE))
  for (nm in names(want_null)) {
    a <- cols[[nm]]
    expect_identical(a$null_count, sum(want_null[[nm]]), label = nm)
    valid <- if (a$null_count) nanoarrow::convert_buffer(a$buffers[[1]])[1:3] else rep(TRUE, 3)
    expect_identical(!valid, want_null[[nm]], label = nm)
  }
  # without nulls nothing is null and no validity buffer is made
  for (a in dk_arrow_unpack(bytes, lay, as = "columns")) {
    expect_identical(a$null_count, 0L)
    expect_identical(a$buffers[[1]]$size_bytes, 0)
  }
})

test_that("u64 values at and above 2^63 keep every bit", {
  skip_without_nanoarrow()
  hex <- c("0000000000000080", "ffffffffffffffff", "0100000000000080", "0100000000000000")
  le <- as.raw(strtoi(substring(paste(hex, collapse = ""), seq(1, 63, 2), seq(2, 64, 2)), 16L))
  be <- as.vector(apply(matrix(le, 8), 2, rev))
  a <- dk_arrow_unpack(le, "v:u64", as = "columns")$v
  expect_identical(arrow_type(a), "uint64")
  expect_identical(as.raw(a$buffers[[2]]), le)
  expect_identical(arrow_buffers(dk_arrow_unpack(be, ">v:u64", as = "columns")$v), arrow_buffers(a))
  expect_identical(suppressWarnings(nanoarrow::convert_array(a))[1], 2^63)
  batch <- dk_arrow_unpack(le, "v:u64")
  expect_identical(dk_arrow_pack(batch, "v:u64"), le)
  expect_identical(dk_arrow_pack(batch, ">v:u64"), be)
  # into u128: zero-extended; into i64: the first value past 2^63 - 1 fails
  expect_identical(dk_arrow_pack(batch, "v:u128"),
                   as.vector(rbind(matrix(le, 8), matrix(as.raw(0), 8, 4))))
  e <- tryCatch(dk_arrow_pack(batch, "v:i64"), error = identity)
  expect_s3_class(e, "dokav_error_range")
  expect_identical(e$index, 1)
  # through an IPC file and back
  ipc <- withr::local_tempfile(fileext = ".arrows")
  nanoarrow::write_nanoarrow(batch, ipc)
  expect_identical(dk_arrow_pack(nanoarrow::read_nanoarrow(ipc), "v:u64"), le)
})

test_that("other Arrow columns pack as dk_pack() packs the same values", {
  skip_without_nanoarrow()
  cases <- list(
    list(data.frame(a = c(1L, -2L, 300L)), "a:i16"),
    list(data.frame(a = c(1L, 0L, 255L)), "a:u8"),
    list(data.frame(a = c(1L, 0L, 1L)), "a:bool"),
    list(data.frame(a = c(0.1, -2.5, 65504)), "a:f16"),
    list(data.frame(a = c(0.1, -2.5, 1e10)), "a:bf16.be"),
    list(data.frame(a = c(1, 2^53, 0)), "a:u64.be"),
    list(data.frame(a = c(-1, 2^100, 0)), "a:i128"),
    list(data.frame(a = c(3L, -7L, 0L)), "a:f32"),
    list(data.frame(a = c(-1L, 7L, 0L)), "a:i128.be"),
    list(data.frame(a = c("x", "", "yz"), b = c(1.5, NA, 3)), "b:f64 x2 a:s2"),
    list(data.frame(a = c(1L, NA, 3L), b = c(2L, NA, -3L)), "a:i32 b:f32"))
  cases[[length(cases) + 1]] <- list(data.frame(a = character(0), b = numeric(0)), "a:s3 b:f16")
  for (cs in cases) {
    df <- cs[[1]]
    lay <- cs[[2]]
    want <- dk_pack(df, lay, na_ok = TRUE)
    expect_identical(dk_arrow_pack(nanoarrow::as_nanoarrow_array(df), lay, na_ok = TRUE), want,
                     label = lay)
    expect_identical(dk_arrow_pack(df, lay, na_ok = TRUE), want, label = lay)
  }
})

test_that("packing refuses what does not fit, naming field and record", {
  skip_without_nanoarrow()
  cases <- list(
    list(data.frame(a = c(1L, 300L)), "a:u8", "range", 1),
    list(data.frame(a = c(0L, -1L)), "x1 a:u32", "range", 1),
    list(data.frame(a = c(1, 1.5)), "a:i32", "range", 1),
    list(data.frame(a = c(1, 2^31)), "a:i32", "range", 1),
    list(data.frame(a = c(1L, 2L)), "a:bool", "range", 1),
    list(data.frame(a = c("abc", "abcde")), "a:s4", "range", 1),
    list(data.frame(a = c(1, NA)), "a:u8", "na", 1),
    list(data.frame(a = c(NA, 1L)), "a:i32", "na", 0),
    list(data.frame(a = c(TRUE, NA)), "a:bool", "na", 1),
    list(data.frame(a = c("x", NA)), "a:s4", "na", 1),
    list(data.frame(a = c("x", "y")), "a:u8", "invalid", NA),
    list(data.frame(a = c(TRUE, FALSE)), "a:u8", "invalid", NA),
    list(data.frame(a = 1:2), "a:s4", "invalid", NA),
    list(data.frame(a = 1:2), "a:i32[2]", "invalid", NA))
  for (cs in cases) {
    e <- tryCatch(dk_arrow_pack(cs[[1]], cs[[2]]), error = identity)
    expect_s3_class(e, paste0("dokav_error_", cs[[3]]))
    expect_identical(e$field_name, "a", label = cs[[2]])
    if (is.na(cs[[4]])) next
    expect_identical(e$index, cs[[4]] + 1, label = cs[[2]])
    expect_match(conditionMessage(e), sprintf("record %d|string %d", cs[[4]] + 1, cs[[4]] + 1))
  }
  # a null where the field has a pattern is written as R's NA with na_ok
  df <- data.frame(a = c(NA, 1L))
  expect_identical(dk_arrow_pack(df, ">a:i32", na_ok = TRUE), dk_pack(df, ">a:i32", na_ok = TRUE))
})

test_that("offsets of sliced batches, columns and lists are honoured", {
  skip_without_nanoarrow()
  df <- data.frame(a = c(1L, NA, 3L, 4L, 5L, NA), s = c("a", "bb", "ccc", "d", "", "f"),
                   f = c(0.5, 1, NA, 2, 4, 8))
  lay <- "a:i32 s:s3 f:f16"
  whole <- nanoarrow::as_nanoarrow_array(df)
  part <- nanoarrow::nanoarrow_array_modify(whole, list(offset = 2, length = 3))
  expect_identical(dk_arrow_pack(part, lay, na_ok = TRUE), dk_pack(df[3:5, ], lay, na_ok = TRUE))

  # a fixed-size list and its child, each with an offset, and a null record
  # on the list level
  bytes <- dk_pack(list(v = matrix(1:12, 4)), "v:i16[3]")
  batch <- dk_arrow_unpack(bytes, "v:i16[3]")
  col <- batch$children$v
  sliced <- nanoarrow::nanoarrow_array_modify(col, list(offset = 1, length = 2))
  b2 <- nanoarrow::nanoarrow_array_modify(batch, list(length = 2, children = list(v = sliced)))
  expect_identical(dk_arrow_pack(b2, "v:i16[3]"), bytes[7:18])
  masked <- nanoarrow::nanoarrow_array_modify(col, list(null_count = 1, buffers = list(as.raw(0x0B))))
  b3 <- nanoarrow::nanoarrow_array_modify(batch, list(children = list(v = masked)))
  e <- tryCatch(dk_arrow_pack(b3, "v:i16[3]"), error = identity)
  expect_s3_class(e, "dokav_error_na")
  expect_identical(e$index, 3)

  # a null record of the batch itself is null in every field
  df <- data.frame(a = 1:3, f = c(1, 2, 3))
  nullrec <- nanoarrow::nanoarrow_array_modify(nanoarrow::as_nanoarrow_array(df),
                                              list(null_count = 1, buffers = list(as.raw(0xFD))))
  e <- tryCatch(dk_arrow_pack(nullrec, "a:u8 f:f64"), error = identity)
  expect_s3_class(e, "dokav_error_na")
  expect_identical(e$index, 2)
  expect_identical(dk_arrow_pack(nullrec, "a:i32 f:f64", na_ok = TRUE),
                   dk_pack(list(a = c(1L, NA, 3L), f = c(1, NA, 3)), "a:i32 f:f64", na_ok = TRUE))
})

test_that("decoding checks its input and reports bad strings by field and record", {
  skip_without_nanoarrow()
  bytes <- c(charToRaw("ok"), as.raw(c(0xFF, 0xFE)))
  e <- tryCatch(dk_arrow_unpack(bytes, "a:s2"), error = identity)
  expect_s3_class(e, "dokav_error_encoding")
  expect_identical(e$index, 2)
  expect_match(conditionMessage(e), "`a` (s2) at record 2", fixed = TRUE)
  a <- dk_arrow_unpack(bytes, "a:s2", encoding = "bytes", as = "columns")$a
  expect_identical(arrow_type(a), "binary")
  expect_identical(as.raw(a$buffers[[3]]), bytes)
  expect_s3_class(tryCatch(dk_arrow_unpack(bytes, "a:s2", n = 3), error = identity), "dokav_error_eof")
  expect_s3_class(tryCatch(dk_arrow_unpack(1:4, "a:s2"), error = identity), "dokav_error_invalid")
  expect_s3_class(tryCatch(dk_arrow_unpack(bytes, "a:s2", nulls = "all"), error = identity), "dokav_error_invalid")
  # `n`, `offset` and `stride` are refused as dk_unpack() refuses them
  # (a negative `n` is not "all records")
  for (arg in list(list(n = -1), list(n = 1.5), list(n = NA), list(n = "1"), list(offset = -1),
                   list(offset = "0"), list(stride = -2), list(stride = TRUE), list(stride = 1))) {
    e <- tryCatch(do.call(dk_arrow_unpack, c(list(bytes, "a:s2"), arg)), error = identity)
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), sprintf("`%s` must", names(arg)), fixed = TRUE)
    e2 <- tryCatch(do.call(dk_unpack, c(list(bytes, "a:s2"), arg)), error = identity)
    expect_s3_class(e2, "dokav_error_invalid")
    expect_identical(conditionMessage(e), conditionMessage(e2))
  }
  # offset, n and stride pick records as dk_unpack() does; unnamed fields get
  # the names dk_unpack() gives them, and pack back under those names
  x <- as.raw(0:29)
  got <- as.data.frame(dk_arrow_unpack(x, "u8 x1 b:u16.be", offset = 2, n = 3, stride = 7))
  want <- dk_unpack(x, "u8 x1 b:u16.be", offset = 2, n = 3, stride = 7)
  expect_identical(names(got), names(want))
  expect_identical(names(got), c("V1", "b"))
  expect_identical(got$V1, want$V1)
  expect_identical(as.vector(got$b), want$b)
  expect_identical(dk_arrow_pack(dk_arrow_unpack(x, "u8 b:u16.be", n = 10), "u8 b:u16.be"), x)
})

test_that("a file larger than a chunk streams as several batches and survives an IPC file", {
  skip_without_nanoarrow()
  lay <- "ts:i64 price:f64 qty:i32 side:u8 tag:s3 big:u64"
  n <- 1000
  cols <- list(ts = seq_len(n) * 1e9, price = seq_len(n) / 8,
               qty = seq_len(n), side = rep(0:1, n / 2), tag = rep(c("a", "xyz"), n / 2),
               big = 2^63 + seq_len(n) * 2048)
  bytes <- dk_pack(cols, lay)
  path <- withr::local_tempfile()
  writeBin(bytes, path)
  whole <- suppressWarnings(as.data.frame(dk_arrow_unpack(bytes, lay)))

  batches <- nanoarrow::collect_array_stream(dk_arrow_stream(path, lay, chunk = 64))
  expect_length(batches, ceiling(n / 64))
  expect_identical(vapply(batches, function(b) b$length, 0L), as.integer(c(rep(64, 15), n - 15 * 64)))
  expect_identical(suppressWarnings(as.data.frame(dk_arrow_stream(path, lay, chunk = 64))), whole)
  # the whole file packs back from the stream, into memory or batch by batch
  # into a connection or a path
  expect_identical(dk_arrow_pack(dk_arrow_stream(path, lay, chunk = 100), lay), bytes)
  out <- withr::local_tempfile()
  con <- file(out, "wb")
  expect_identical(dk_arrow_pack(dk_arrow_stream(path, lay, chunk = 128), lay, file = con), n)
  close(con)
  expect_identical(readBin(out, "raw", length(bytes) + 1), bytes)
  out2 <- withr::local_tempfile()
  expect_identical(dk_arrow_pack(dk_arrow_stream(path, lay, chunk = 128), lay, file = out2), n)
  expect_identical(readBin(out2, "raw", length(bytes) + 1), bytes)

  ipc <- withr::local_tempfile(fileext = ".arrows")
  nanoarrow::write_nanoarrow(dk_arrow_stream(path, lay, chunk = 300), ipc)
  back <- nanoarrow::read_nanoarrow(ipc)
  expect_identical(dk_arrow_pack(back, lay), bytes)

  # a gzip connection (short reads) and a chunk function give the same batches
  gz <- withr::local_tempfile(fileext = ".gz")
  con <- gzfile(gz, "wb")
  writeBin(bytes, con)
  close(con)
  con <- gzfile(gz, "rb")
  expect_identical(dk_arrow_pack(dk_arrow_stream(con, lay, chunk = 77), lay), bytes)
  close(con)
  rs <- length(bytes) / n
  at <- 0
  next_chunk <- function() {
    if (at >= n) return(NULL)
    k <- min(333, n - at)
    on.exit(at <<- at + k)
    bytes[seq_len(k * rs) + at * rs]
  }
  expect_identical(dk_arrow_pack(dk_arrow_stream(next_chunk, lay), lay), bytes)
})

test_that("batches of a stream keep their data after later batches and collections", {
  # A consumer holds every batch while the next ones are made (as
  # as.data.frame() on a stream does); collections between batches run the
  # finalizers of whatever the stream let go and reuse the memory. The
  # columns of a batch (nested ones too) must not lose their buffers when
  # the struct they came in is released before them.
  skip_without_nanoarrow()
  lay <- "ts:i64 price:f64 qty:i32 side:u8 v:i16[3] tag:s4"
  n <- 300
  cols <- list(ts = 1765800000000 + seq_len(n), price = 100 + seq_len(n) / 8,
               qty = seq_len(n) %% 500L, side = seq_len(n) %% 2L,
               v = matrix(seq_len(3 * n) - 400L, ncol = 3),
               tag = rep(c("ab", "wxyz", ""), n / 3))
  bytes <- dk_pack(cols, lay)
  path <- withr::local_tempfile()
  writeBin(bytes, path)
  s <- dk_arrow_stream(path, lay, chunk = 64)
  held <- list()
  while (!is.null(b <- s$get_next())) {
    held[[length(held) + 1L]] <- b
    rm(b)
    invisible(gc())
    invisible(gc())
    junk <- lapply(1:40, function(i) rep(as.raw(0xA5), 100 * i))
  }
  rm(junk)
  expect_length(held, 5)
  # the record bytes are the oracle: each held batch packs back to its own
  # records, and its plain columns read as the values packed
  rs <- length(bytes) / n
  at <- 0
  for (b in held) {
    k <- b$length
    got <- tryCatch(dk_arrow_pack(b, lay), error = conditionMessage)
    expect_identical(got, bytes[seq_len(k * rs) + at * rs])
    df <- as.data.frame(b)
    i <- at + seq_len(k)
    expect_identical(df$ts, cols$ts[i])
    expect_identical(df$price, cols$price[i])
    expect_identical(df$qty, cols$qty[i])
    expect_identical(df$side, cols$side[i])
    expect_identical(df$tag, cols$tag[i])
    at <- at + k
  }
  expect_identical(at, n)
})

test_that("streams report a cut record, a missing file and bad arguments", {
  skip_without_nanoarrow()
  path <- withr::local_tempfile()
  writeBin(as.raw(1:11), path)
  expect_error(as.data.frame(dk_arrow_stream(path, "a:u32", chunk = 2)),
               "ends inside a record (3 bytes after 2 whole records)", fixed = TRUE)
  # a source function's chunk cut inside a record loses no bytes silently
  left <- list(as.raw(1:8), as.raw(1:11))
  src <- function() { x <- left[1][[1]]; left <<- left[-1]; x }
  expect_error(as.data.frame(dk_arrow_stream(src, "a:u32")),
               "ends inside a record (3 bytes after 2 whole records)", fixed = TRUE)
  # an empty file is an empty stream
  writeBin(raw(0), path)
  expect_identical(nrow(as.data.frame(dk_arrow_stream(path, "a:u32"))), 0L)
  e <- tryCatch(dk_arrow_stream(file.path(path, "nope"), "a:u32"), error = identity)
  expect_s3_class(e, "dokav_error_file")
  expect_identical(conditionCall(e)[[1]], quote(dk_arrow_stream))
  expect_match(conditionMessage(e), "nope", fixed = TRUE)
  # batches that could pass 2^31 bytes of strings take 64-bit offsets in the
  # schema and in every batch, however short
  writeBin(charToRaw("abcdef"), path)
  s <- dk_arrow_stream(path, "s:s2", chunk = 2^31 - 1)
  expect_identical(nanoarrow::nanoarrow_schema_parse(s$get_schema()$children$s)$type, "large_string")
  expect_identical(as.data.frame(s)$s, c("ab", "cd", "ef"))
  for (bad in list(0, 1.5, NA, "10"))
    expect_s3_class(tryCatch(dk_arrow_stream(path, "a:u32", chunk = bad), error = identity),
                    "dokav_error_invalid")
})

test_that("a column of another type is named by the type nanoarrow gives it", {
  skip_without_nanoarrow()
  na <- asNamespace("nanoarrow")
  types <- list(na$na_int8(), na$na_uint64(), na$na_half_float(), na$na_large_string(),
                na$na_binary(), na$na_fixed_size_binary(3), na$na_date32(), na$na_date64(),
                na$na_timestamp("us", "UTC"), na$na_time32("ms"), na$na_time64("ns"),
                na$na_duration("s"), na$na_decimal128(10, 2), na$na_decimal256(40, 3),
                na$na_list(na$na_int32()), na$na_large_list(na$na_int32()),
                na$na_struct(list(x = na$na_int32())), na$na_bool(), na$na_string_view(),
                na$na_interval_month_day_nano(), na$na_dense_union(list(a = na$na_int32())))
  for (t in types) {
    want <- nanoarrow::nanoarrow_schema_parse(t)$type
    # a field of two elements takes only a fixed-size list of two
    for (lay1 in c("a:i32[2]", "a:f64[3]")) {
      e <- tryCatch(dk_arrow_pack(nanoarrow::nanoarrow_array_init(nanoarrow::na_struct(list(a = t))),
                                  lay1), error = identity)
      expect_s3_class(e, "dokav_error_invalid")
      expect_identical(e$field_name, "a")
      expect_identical(conditionMessage(e),
                       sprintf("an Arrow %s array cannot be packed into field `a` (%s)", want,
                               sub("^a:", "", lay1)))
    }
  }
  # below a list, the level that does not fit is named: lists of two
  # int32 values hold half of what a field of four takes
  nested <- nanoarrow::na_struct(list(a = nanoarrow::na_fixed_size_list(nanoarrow::na_int32(), 2)))
  e <- tryCatch(dk_arrow_pack(nanoarrow::nanoarrow_array_init(nested), "a:i32[4]"), error = identity)
  expect_identical(conditionMessage(e), "an Arrow int32 array cannot be packed into field `a` (i32[4])")
})

test_that("a stream's batch that does not pack counts its record from the stream's start", {
  skip_without_nanoarrow()
  batches <- list(data.frame(a = 1:3), data.frame(a = c(4L, 300L)), data.frame(a = 5L))
  for (file in list(NULL, tempfile())) {
    st <- nanoarrow::basic_array_stream(lapply(batches, nanoarrow::as_nanoarrow_array))
    e <- tryCatch(dk_arrow_pack(st, "a:u8", file = file), error = identity)
    expect_s3_class(e, "dokav_error_range")
    expect_identical(e$index, 5)
    expect_match(conditionMessage(e), "field `a` (u8) at record 5 does not fit", fixed = TRUE)
    if (!is.null(file)) {
      expect_identical(e$records, 3)
      expect_match(conditionMessage(e), "(3 records were written before it)", fixed = TRUE)
      expect_identical(file.size(file), 3)
      unlink(file)
    }
  }
})

test_that("packing refuses binary columns of another width or past their buffers, and packs whole ones", {
  skip_without_nanoarrow()
  m <- function(a, ...) nanoarrow::nanoarrow_array_modify(a, list(...), validate = FALSE)
  b4 <- dk_arrow_unpack(dk_pack(list(a = list(as.raw(1:4), as.raw(5:8))), "a:b4"), "a:b4")
  b3 <- dk_arrow_unpack(dk_pack(list(a = list(as.raw(1:3), as.raw(5:7))), "a:b3"), "a:b3")
  u <- dk_arrow_unpack(dk_pack(list(a = 1:2), "a:u32"), "a:u32")
  cases <- list(
    width = list(b3, "a:b4", "does not fit its type"),
    # 2^52 elements of 4 bytes: a byte offset that must not wrap
    huge_offset = list(m(b4, children = list(a = m(b4$children$a, offset = 2^52))), "a:b4",
                       "data buffer is shorter"),
    one_short = list(m(u, children = list(a = m(u$children$a, buffers = list(NULL, as.raw(1:4))))),
                     "a:u32", "data buffer is shorter"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    e <- tryCatch(dk_arrow_pack(cs[[1]], cs[[2]]), error = identity)
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = nm)
    expect_identical(e$field_name, "a", label = nm)
  }
  # and the same columns pack when they are whole
  expect_identical(dk_arrow_pack(u, "a:u32"), dk_pack(list(a = 1:2), "a:u32"))
  expect_identical(dk_arrow_pack(b4, "a:b4"), as.raw(1:8))
})

# Runs R code in a child R with this package, so that a crash fails one
# test instead of the run; returns its exit status and output lines.
arrow_child <- function(code) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(dokav))",
               sprintf("source(%s)", deparse(normalizePath(test_path("helper-arrow-fuzz.R")))),
               code), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

test_that("malformed arrays are refused before their buffers are read, naming the column", {
  skip_without_nanoarrow()
  # the checks know the buffer records of the installed nanoarrow (a
  # version that changed them would fail here, not lose the checks quietly)
  expect_true(dokav:::arrow_learn())
  # in a child R: the huge last offset crashed R, the rest read past their
  # buffers; each case also goes through a stream of two batches
  res <- arrow_child(c(
    "for (nm in names(cases <- arrow_bad_batches())) {",
    "  cs <- cases[[nm]]",
    "  e <- tryCatch(dk_arrow_pack(cs[[1]], cs[[2]]), error = identity)",
    "  st <- nanoarrow::basic_array_stream(list(cs[[1]], cs[[1]]), validate = FALSE)",
    "  e2 <- tryCatch(dk_arrow_pack(st, cs[[2]]), error = identity)",
    "  cat(nm, class(e)[1], if (is.null(e$field_name)) NA else e$field_name,",
    "      class(e2)[1], conditionMessage(e), sep = '|'); cat('\\n')",
    "}"))
  expect_identical(res$status, 0L)
  cases <- arrow_bad_batches()
  rows <- strsplit(grep("|", res$out, fixed = TRUE, value = TRUE), "|", fixed = TRUE)
  expect_identical(vapply(rows, `[`, "", 1), names(cases))
  for (r in rows) {
    cs <- cases[[r[1]]]
    expect_identical(r[2], "dokav_error_invalid", label = r[1])
    expect_identical(r[3], if (is.na(cs[[3]])) "NA" else cs[[3]], label = r[1])
    expect_identical(r[4], "dokav_error_invalid", label = r[1])
    expect_match(r[5], cs[[4]], fixed = TRUE, label = r[1])
    if (!is.na(cs[[3]])) expect_match(r[5], sprintf("column `%s` for field `%s`", cs[[3]], cs[[3]]),
                                      fixed = TRUE, label = r[1])
  }
})

test_that("arrays and buffers whose owner was released or moved are refused, never read", {
  skip_without_nanoarrow()
  # A child handed out by nanoarrow points into its parent's record, and a
  # buffer borrowed from it keeps that child's R object, not the memory:
  # once the parent is released, or moved into an array that is then
  # collected, both are freed. In a child R, since reading them is a
  # use-after-free (an abort under the sanitizer).
  res <- arrow_child(c(
    "m <- function(a, ...) nanoarrow::nanoarrow_array_modify(a, list(...), validate = FALSE)",
    "df <- function() { d <- data.frame(x = 1:3); d$s <- data.frame(v = 4:6); d }",
    "gone <- function(a, how) {",
    "  if (how == 'release') nanoarrow::nanoarrow_pointer_release(a)",
    "  else { dest <- nanoarrow::nanoarrow_allocate_array(); nanoarrow::nanoarrow_pointer_move(a, dest) }",
    "  invisible(gc())",
    "}",
    "with_buf <- function(buf) { t <- nanoarrow::as_nanoarrow_array(data.frame(v = 1:3))",
    "  m(t, children = list(v = m(t$children$v, buffers = list(NULL, buf)))) }",
    "show <- function(nm, x, lay) {",
    "  e <- tryCatch(dk_arrow_pack(x, lay), error = identity)",
    "  cat(nm, class(e)[1], if (is.raw(e)) paste(e, collapse = '') else",
    "      c(if (is.null(e$field_name)) NA else e$field_name, conditionMessage(e)), sep = '|'); cat('\\n')",
    "}",
    "for (how in c('release', 'move')) {",
    "  a <- nanoarrow::as_nanoarrow_array(data.frame(v = 7:9))",
    "  buf <- a$children$v$buffers[[2]]",
    "  b <- nanoarrow::as_nanoarrow_array(df())",
    "  inner <- b$children$s",
    "  gone(a, how); gone(b, how)",
    "  show(paste0('buffer_', how), with_buf(buf), 'v:i32')",
    "  show(paste0('batch_', how), inner, 'v:i32')",
    "}",
    # the same borrowings from arrays still alive pack as before
    "a <- nanoarrow::as_nanoarrow_array(data.frame(v = 7:9))",
    "kid <- a$children$v",
    "x <- with_buf(kid$buffers[[2]])",
    "invisible(gc())",
    "show('buffer_alive', x, 'v:i32')",
    "show('batch_alive', nanoarrow::as_nanoarrow_array(df())$children$s, 'v:i32')"))
  expect_identical(res$status, 0L, label = paste(res$out, collapse = "\n"))
  rows <- strsplit(grep("|", res$out, fixed = TRUE, value = TRUE), "|", fixed = TRUE)
  names(rows) <- vapply(rows, `[`, "", 1)
  expect_setequal(names(rows), c("buffer_release", "batch_release", "buffer_move", "batch_move",
                                 "buffer_alive", "batch_alive"))
  for (nm in c("buffer_release", "buffer_move")) {
    expect_identical(rows[[nm]][2:3], c("dokav_error_invalid", "v"), label = nm)
    expect_match(rows[[nm]][4], "column `v` for field `v`", fixed = TRUE, label = nm)
    expect_match(rows[[nm]][4], "belongs to an array that was released or changed", fixed = TRUE, label = nm)
  }
  for (nm in c("batch_release", "batch_move")) {
    expect_identical(rows[[nm]][2:3], c("dokav_error_invalid", "NA"), label = nm)
    expect_match(rows[[nm]][4], "belongs to an array that was released or changed", fixed = TRUE, label = nm)
  }
  expect_identical(rows$buffer_alive[2:3], c("raw", paste(dk_pack(list(v = 7:9), "v:i32"), collapse = "")))
  expect_identical(rows$batch_alive[2:3], c("raw", paste(dk_pack(list(v = 4:6), "v:i32"), collapse = "")))
})

test_that("random malformed batches give records or a dokav error, never a crash", {
  skip_without_nanoarrow()
  # a fixed set of seeds; make fuzz-arrow runs many in the sanitizer build
  res <- arrow_child(c("got <- vapply(1:300, arrow_fuzz_run, '')",
                       "cat(sprintf('%s=%d', names(table(got)), table(got)), sep = '\\n')"))
  expect_identical(res$status, 0L)
  kinds <- sub("=.*", "", res$out)
  expect_true(all(kinds %in% c("ok", "dokav_error_invalid", "dokav_error_na", "dokav_error_range")),
              label = paste(res$out, collapse = "; "))
  # both outcomes occur: the edits are not all fatal, and not all harmless
  expect_true(all(c("ok", "dokav_error_invalid") %in% kinds))
})

test_that("string offsets are one decision per field in schema and data", {
  # a long string field takes 64-bit offsets, a short one beside it keeps
  # 32-bit ones, in the stream's schema and in each of its batches
  skip_without_nanoarrow()
  lay <- "tag:s4 body:s40000"
  cols <- list(tag = c("ab", "cde", "", "wxyz"), body = c("x", strrep("y", 40000), "", "zz"))
  path <- withr::local_tempfile()
  writeBin(dk_pack(cols, lay), path)
  for (chunk in c(65536, 3)) {
    s <- dk_arrow_stream(path, lay, chunk = chunk)
    kids <- s$get_schema()$children
    types <- vapply(kids, function(k) nanoarrow::nanoarrow_schema_parse(k)$type, "")
    wide <- chunk * 40000 > 2^31 - 1
    expect_identical(unname(types), c("string", if (wide) "large_string" else "string"))
    expect_identical(as.data.frame(s), as.data.frame(cols), label = chunk)
  }
  # dk_arrow_unpack() decides for the records it decodes
  a <- dk_arrow_unpack(dk_pack(cols, lay), lay, as = "columns")
  expect_identical(nanoarrow::convert_array(a$body), cols$body)
})

test_that("failing streams and unusable inputs give classed errors", {
  skip_without_nanoarrow()
  # the stream's source gives chunks from a list (a function in it is
  # called), so the second batch fails
  run <- function(src, con = NULL) {
    k <- 0
    f <- function() {
      k <<- k + 1
      if (is.function(src[[k]])) src[[k]]() else src[[k]]
    }
    tryCatch(dk_arrow_pack(dk_arrow_stream(f, "a:u16", chunk = 2), "a:u16", file = con),
             error = identity)
  }
  ok <- as.raw(1:4)
  cases <- list(
    list(list(ok, "no", NULL), "dokav_error_invalid", "returned a character vector"),
    list(list(ok, list(1), NULL), "dokav_error_invalid", "returned a list"),
    list(list(ok, as.raw(1:3), NULL), "dokav_error_eof", "ends inside a record \\(1 bytes after 1 whole records\\)"),
    list(list(ok, function() stop("boom")), "dokav_error_invalid", "failed after 2 records:.*boom"))
  for (cs in cases) {
    e <- run(cs[[1]])
    expect_s3_class(e, cs[[2]])
    expect_identical(conditionCall(e)[[1]], quote(dk_arrow_pack))
    expect_match(conditionMessage(e), cs[[3]])
  }
  # with a connection the first batch stays written, and the error says so
  out <- withr::local_tempfile()
  con <- file(out, "wb")
  e <- run(list(ok, ok, "no", NULL), con)
  close(con)
  expect_s3_class(e, "dokav_error_invalid")
  expect_identical(e$records, 4)
  expect_match(conditionMessage(e), "4 records were written before it", fixed = TRUE)
  expect_identical(readBin(out, "raw", 100), c(ok, ok))
  for (x in list(NULL, list(a = 1:2), list(), 1:3, environment())) {
    e <- tryCatch(dk_arrow_pack(x, "a:i32"), error = identity)
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), "`x` must", fixed = TRUE)
  }
})

test_that("a string that does not decode deep in a stream is numbered from the start of the data", {
  skip_without_nanoarrow()
  lay <- "id:u32 s:s4"
  n <- 250000
  bytes <- dk_pack(list(id = seq_len(n), s = rep("abcd", n)), lay)
  bad <- 200000  # in the fourth batch of 60000; a round count shows 2e+05 formatting too
  bytes[(bad - 1) * 8 + 5] <- as.raw(0xff)
  path <- withr::local_tempfile()
  writeBin(bytes, path)
  want <- tryCatch(dk_arrow_unpack(bytes, lay), error = identity)
  expect_identical(want$index, bad)
  pieces <- split(bytes, ceiling(seq_along(bytes) / (60000 * 8)))
  from_fun <- function() {
    i <- 0
    function() if (i < length(pieces)) pieces[[i <<- i + 1]]
  }
  sources <- list(path = function() path, connection = function() file(path),
                  fun = from_fun)
  for (nm in names(sources)) {
    e <- tryCatch(dk_arrow_pack(dk_arrow_stream(sources[[nm]](), lay, chunk = 60000), lay),
                  error = identity)
    expect_s3_class(e, "dokav_error_encoding")
    expect_identical(e$index, bad, label = nm)
    expect_identical(e$records, 180000, label = nm)
    expect_match(conditionMessage(e), "field `s` (s4) at record 200000 holds", fixed = TRUE)
    # a consumer other than dk_arrow_pack() sees the same words
    msg <- tryCatch(as.data.frame(dk_arrow_stream(sources[[nm]](), lay, chunk = 60000)),
                    error = conditionMessage)
    expect_match(msg, "dk_arrow_stream(): field `s` (s4) at record 200000 holds", fixed = TRUE)
  }
})

test_that("a stream dropped before its end closes its file when collected", {
  skip_without_nanoarrow()
  skip_if_not(dir.exists("/proc/self/fd"))
  fds <- function() length(list.files("/proc/self/fd"))
  path <- withr::local_tempfile()
  writeBin(dk_pack(list(a = 1:10), "a:u32"), path)
  gc()
  before <- fds()
  for (i in 1:100) {
    s <- dk_arrow_stream(path, "a:u32", chunk = 2)
    s$get_next()
  }
  # one never read, and one whose connection the stream opened itself
  s <- dk_arrow_stream(path, "a:u32", chunk = 2)
  s <- dk_arrow_stream(gzfile(path), "a:u32", chunk = 2)
  s$get_next()
  expect_gt(fds(), before + 100)
  rm(s)
  gc()
  expect_identical(fds(), before)
  # a consumer that releases the stream early closes it too
  s <- dk_arrow_stream(path, "a:u32", chunk = 2)
  s$get_next()
  s$release()
  expect_identical(fds(), before)
  # the batches of a released stream stay intact
  s <- dk_arrow_stream(path, "a:u32", chunk = 4)
  b <- s$get_next()
  rm(s)
  gc()
  expect_identical(as.data.frame(b)$a, c(1, 2, 3, 4))
})
