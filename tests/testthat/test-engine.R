# Records into engines: Parquet datasets and ADBC tables, read back by
# DuckDB (its official shared library, loaded through adbcdrivermanager)
# and SQLite. The oracle is dk_unpack() on the same bytes, with 64-bit
# fields read as their two 32-bit halves, so values beyond what R holds
# are compared exactly too.

duckdb_lib <- function() {
  env <- Sys.getenv("DOKAV_DUCKDB_LIB")
  if (nzchar(env)) return(env)
  file.path(test_path(), "..", "..", ".lib", "duckdb", "node_modules", "@duckdb",
            "node-bindings-linux-x64", "libduckdb.so")
}

skip_without_duckdb <- function() {
  skip_if_not_installed("nanoarrow")
  skip_if_not_installed("adbcdrivermanager")
  skip_if_not(file.exists(duckdb_lib()),
              "DuckDB's shared library is not installed (make test-deps fetches it)")
}

duck_con <- function() {
  drv <- adbcdrivermanager::adbc_driver(duckdb_lib(), entrypoint = "duckdb_adbc_init")
  db <- adbcdrivermanager::adbc_database_init(drv, path = ":memory:")
  adbcdrivermanager::adbc_connection_init(db)
}

sql <- function(con, q) {
  as.data.frame(adbcdrivermanager::read_adbc(con, q))
}

# Every field type, both byte orders, counts, padding and an unnamed field.
lay <- paste("id:u32 a:u8 b:i8 c:u16.be d:i16 e:u32 f:i32 g:u64 h:i64.be i:f16 j:bf16",
             "k:f32 l:f64.be m:bool n:b3 o:s5 p:u128 q:i128.be r:c64 s:c128 t:i16[3] x3 u16")
# The same bytes as the oracle reads them: 64-bit integers as halves,
# 128-bit ones as bytes, complex as their parts.
oracle_lay <- paste("id:u32 a:u8 b:i8 c:u16.be d:i16 e:u32 f:i32 g_lo:u32 g_hi:u32",
                    "h_hi:i32.be h_lo:u32.be i:f16 j:bf16 k:f32 l:f64.be m:bool n:b3 o:s5",
                    "p:b16 q:b16 r:f32[2] s:f64[2] t:i16[3] x3 V23:u16")

engine_data <- function(n, seed = 11) {
  set.seed(seed)
  big <- function(lo, hi) floor(runif(n, lo, hi) / 4096) * 4096
  cols <- list(
    id = seq_len(n), a = sample(0:255, n, TRUE), b = sample(-128:127, n, TRUE),
    c = sample(0:65535, n, TRUE), d = sample(-32768:32767, n, TRUE),
    e = c(0, 2^32 - 1, floor(runif(n - 2, 0, 2^32))),
    f = c(NA, 2147483647L, sample(-1e9:1e9, n - 2, TRUE)),       # NA packs as -2^31
    g = c(0, 2^64 - 4096, 2^63 + 4096, 2^63 - 1024, big(0, 2^64)[-(1:4)]),
    h = c(-2^63 + 4096, 2^63 - 1024, big(-2^63, 2^63)[-(1:2)]),
    i = c(65504, -2^-24, round(rnorm(n - 2) * 100, 1)),
    j = c(-2^100, 1.5, rnorm(n - 2)), k = rnorm(n) * 1e30,
    l = c(-0, 5e-324, 1.7e308, rnorm(n - 3)),
    m = sample(c(TRUE, FALSE), n, TRUE),
    n = lapply(seq_len(n), function(i) as.raw(sample(0:255, 3))),
    o = sample(c("", "abcde", "\u00e9t\u00e9", "\u65e5a", "zz"), n, TRUE),
    p = c(2^53, floor(runif(n - 1, 0, 2^53))), q = c(-2^53, floor(runif(n - 1, -2^53, 2^53))),
    r = complex(real = rnorm(n), imaginary = rnorm(n)),
    s = complex(real = rnorm(n) * 1e200, imaginary = -rnorm(n)),
    t = matrix(sample(-32768:32767, 3 * n, TRUE), n), V23 = sample(0:65535, n, TRUE))
  bytes <- dk_pack(cols, lay, na_ok = TRUE)
  o <- dk_unpack(bytes, oracle_lay, na_ok = TRUE)
  for (nm in c("f", "h_hi")) o[[nm]] <- ifelse(is.na(o[[nm]]), -2^31, o[[nm]])  # R's NA_integer_ bits
  list(bytes = bytes, oracle = o)
}

# The 16 bytes of a u128/i128 as the engines get them: little-endian.
le16 <- function(raws, big) lapply(raws, function(x) if (big) rev(x) else x)

test_that("DuckDB reads the Parquet dataset and the ADBC table as dk_unpack() decodes them", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("bit64")
  skip_without_duckdb()
  n <- 2500
  d <- engine_data(n)
  o <- d$oracle
  path <- tempfile()
  writeBin(d$bytes, path)
  dir <- tempfile()
  files <- dk_write_parquet(path, lay, dir, chunk = 1000)
  expect_identical(basename(files$file), sprintf("part-%05d.parquet", 0:2))
  expect_identical(files$records, c(1000, 1000, 500))
  expect_identical(files$first, c(1, 1001, 2001))
  con <- duck_con()
  expect_identical(dk_write_adbc(path, lay, con, "recs", chunk = 700), n)

  # column expressions per source: flat Parquet columns, arrays in the table
  srcs <- list(
    parquet = list(from = sprintf("read_parquet('%s/*.parquet')", dir),
                   r = c("r_re", "r_im"), s = c("s_re", "s_im"), t = sprintf("t_%d", 1:3)),
    table = list(from = "recs", r = c("r[1]", "r[2]"), s = c("s[1]", "s[2]"),
                 t = sprintf("t[%d]", 1:3)))
  hl <- function(x) c(sprintf("(%s >> 32)", x), sprintf("(%s & 4294967295)", x))
  for (src in names(srcs)) {
    S <- srcs[[src]]
    # name in the oracle = DuckDB expression
    exprs <- c(id = "id", a = "a", b = "b", c = "c", d = "d", e = "e", f = "f",
               g_hi = hl("g")[1], g_lo = hl("g")[2], h_hi = hl("h")[1], h_lo = hl("h")[2],
               i = "i", j = "j", k = "k", l = "l", u16 = "V23")
    ints <- c("id", "a", "b", "c", "d", "e", "f", "g_hi", "g_lo", "h_hi", "h_lo", "u16")
    want <- lapply(names(exprs), function(nm) {
      v <- o[[if (nm == "u16") "V23" else nm]]
      as.double(c(length(v), sum(v), min(v), max(v)))
    })
    q <- paste(vapply(exprs, function(e) sprintf("count(%1$s)::DOUBLE, sum(%1$s)::DOUBLE, min(%1$s)::DOUBLE, max(%1$s)::DOUBLE", e), ""),
               collapse = ", ")
    got <- unlist(sql(con, sprintf("SELECT %s FROM %s", q, S$from)), use.names = FALSE)
    for (k in seq_along(exprs)) {
      nm <- names(exprs)[k]
      g <- got[4 * (k - 1) + 1:4]
      if (nm %in% ints) expect_identical(g, want[[k]], info = paste(src, nm))
      else {
        expect_identical(g[-2], want[[k]][-2], info = paste(src, nm))
        expect_equal(g[2], want[[k]][2], tolerance = 1e-12, info = paste(src, nm))
      }
    }
    # min and max of the 64-bit columns whole, as halves
    mm <- unlist(sql(con, sprintf("SELECT %s FROM %s", paste(c(
      hl("min(g)"), hl("max(g)"), hl("min(h)"), hl("max(h)")), collapse = ", "), S$from)), use.names = FALSE)
    key_g <- o$g_hi * 2^32 + o$g_lo   # ordering only; ties impossible at this spacing
    key_h <- o$h_hi * 2^32 + o$h_lo
    ends <- function(hi, lo, key) c(hi[which.min(key)], lo[which.min(key)], hi[which.max(key)], lo[which.max(key)])
    expect_identical(mm, c(ends(o$g_hi, o$g_lo, key_g), ends(o$h_hi, o$h_lo, key_h)), info = src)
    # booleans, string lengths in bytes, complex parts, array elements
    agg <- unlist(sql(con, sprintf(
      "SELECT sum(m::INT)::DOUBLE, sum(strlen(o))::DOUBLE, %s, %s FROM %s",
      paste(sprintf("sum(%s)::DOUBLE", c(S$r, S$s)), collapse = ", "),
      paste(sprintf("sum(%s)::DOUBLE", S$t), collapse = ", "), S$from)), use.names = FALSE)
    expect_identical(agg[1:2], as.double(c(sum(o$m), sum(nchar(o$o, type = "bytes")))), info = src)
    expect_equal(agg[3:6], colSums(cbind(o$r, o$s)), tolerance = 1e-12, info = src)
    expect_identical(agg[7:9], colSums(o$t) + 0, info = src)

    # a sample of whole rows, every column
    rows <- sort(c(1, 2, 3, 4, n, sample(5:(n - 1), 30)))
    got <- sql(con, sprintf(
      "SELECT id, a, b, c, d, e, f::DOUBLE AS f, %s, %s, i, j, k, l, m, n, o, p, q, %s, %s, %s, V23 FROM %s WHERE id IN (%s) ORDER BY id",
      paste(hl("g"), collapse = ", "), paste(hl("h"), collapse = ", "),
      paste(S$r, collapse = ", "), paste(S$s, collapse = ", "), paste(S$t, collapse = ", "),
      S$from, paste(rows, collapse = ", ")))
    w <- lapply(o, function(v) if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows])
    expect_identical(as.vector(got[[1]]), as.double(w$id), info = src)
    for (nm in c("a", "b", "c", "d"))
      expect_identical(as.vector(got[[nm]]), w[[nm]], info = paste(src, nm))
    expect_identical(unname(as.matrix(got[8:11])) + 0, cbind(w$g_hi, w$g_lo, w$h_hi, w$h_lo) + 0,
                     info = src)
    for (nm in c("e", "f", "i", "j", "k", "l", "m", "o"))
      expect_identical(as.vector(got[[nm]]), w[[nm]], info = paste(src, nm))
    expect_identical(lapply(got$n, as.raw), w$n, info = src)
    expect_identical(lapply(got$p, as.raw), le16(w$p, FALSE), info = src)
    expect_identical(lapply(got$q, as.raw), le16(w$q, TRUE), info = src)
    expect_identical(unname(as.matrix(got[c(21:24)])), unname(cbind(w$r, w$s)), info = src)
    expect_identical(unname(as.matrix(got[25:27])), unname(w$t), info = src)
    expect_identical(got$V23, w$V23, info = src)
  }
  # The Parquet types the engine sees are the layout's: widths and signs kept.
  types <- sql(con, sprintf("DESCRIBE SELECT * FROM read_parquet('%s/*.parquet')", dir))
  expect_identical(setNames(types$column_type, types$column_name)[
    c("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "m", "n", "o", "p", "r_re", "s_im", "t_2")],
    c(a = "UTINYINT", b = "TINYINT", c = "USMALLINT", d = "SMALLINT", e = "UINTEGER",
      f = "INTEGER", g = "UBIGINT", h = "BIGINT", i = "FLOAT", j = "FLOAT", m = "BOOLEAN",
      n = "BLOB", o = "VARCHAR", p = "BLOB", r_re = "FLOAT", s_im = "DOUBLE", t_2 = "SMALLINT"))
  types <- sql(con, "DESCRIBE recs")
  expect_identical(setNames(types$column_type, types$column_name)[c("g", "i", "r", "t")],
                   c(g = "UBIGINT", i = "FLOAT", r = "FLOAT[2]", t = "SMALLINT[3]"))
  unlink(c(path, dir), recursive = TRUE)
})

test_that("values the Parquet writer cannot hold are refused or written as nulls, never changed", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("bit64")
  # layout, column values (packed with na_ok), nulls, refused record (or
  # NA), the Parquet values read back (integer64 shown as character)
  cases <- list(
    list("v:i32", c(1L, NA, 3L), "none", NA, c(1, -2^31, 3)),
    list("v:i32", c(1L, NA, 3L), "na", NA, c(1, NA, 3)),
    list("v:i64", c(5, NA, 7), "none", 2, NULL),
    list("v:i64", c(5, NA, 7), "na", NA, c("5", NA, "7")),
    list("v:u64", c(5, 2^63, 7), "none", 2, NULL),
    list("v:u64", c(5, 2^63, 7), "na", 2, NULL),
    list("v:u64", c(5, 2^64 - 2048, 2^63 + 2048), "none", NA, c("5", "-2048", "-9223372036854773760")),
    list("v:f64", c(1, NA, NaN), "none", 2, NULL),
    list("v:f64", c(1, NA, NaN), "na", NA, c(1, NA, NaN)),
    list("v:f32", c(1, NA, NaN), "none", NA, c(1, NaN, NaN)))
  for (cs in cases) {
    info <- paste(cs[[1]], cs[[3]], format(cs[[2]]), collapse = " ")
    path <- tempfile()
    v <- if (cs[[1]] == "v:i64") bit64::as.integer64(cs[[2]]) else cs[[2]]
    x <- dk_pack(list(v = v), cs[[1]], na_ok = TRUE)
    writeBin(x, path)
    dir <- tempfile()
    res <- tryCatch(dk_write_parquet(path, cs[[1]], dir, nulls = cs[[3]]), error = identity)
    if (!is.na(cs[[4]])) {
      expect_s3_class(res, "dokav_error_range")
      expect_identical(res$index, cs[[4]], info = info)
      expect_identical(res$field_name, "v", info = info)
      expect_match(conditionMessage(res), sprintf("record %d holds", cs[[4]]), info = info)
      expect_identical(res$records, 0, info = info)
      expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0)
    } else {
      expect_false(inherits(res, "error"), info = info)
      back <- nanoparquet::read_parquet(res$file,
                                        options = nanoparquet::parquet_options(read_int64_type = "integer64"))$v
      if (inherits(back, "integer64")) back <- as.character(back)
      if (cs[[1]] == "v:i32" && cs[[3]] == "none") {
        # nanoparquet reads -2^31 back as NA; the stored bits are the value
        sch <- nanoparquet::read_parquet_schema(res$file)
        expect_identical(sch$repetition_type[2], "REQUIRED")
        expect_identical(nanoparquet::read_parquet_metadata(res$file)$column_chunks$null_count, 0)
        back[is.na(back)] <- -2^31
      }
      if (is.numeric(back)) back <- as.double(back)
      expect_identical(as.vector(back), as.vector(cs[[5]]), info = info)
    }
    unlink(c(path, dir), recursive = TRUE)
  }
})

# Replaces an internal function of the package for the rest of the
# calling test.
mock_internal <- function(name, f, env = parent.frame()) {
  ns <- asNamespace("dokav")
  real <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, f, envir = ns)
  withr::defer({
    assign(name, real, envir = ns)
    lockBinding(name, ns)
  }, envir = env)
}

test_that("a failure midway keeps the finished files and says which records they hold", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("withr")
  lay1 <- "id:u32 v:f64"
  n <- 2500
  cols <- list(id = seq_len(n), v = sqrt(seq_len(n)))
  bytes <- dk_pack(cols, lay1)
  ok <- function(dir, e, recs, k) {
    expect_identical(e$records, recs)
    expect_identical(basename(e$files), sprintf("part-%05d.parquet", seq_len(k) - 1))
    expect_match(conditionMessage(e), sprintf("; %d records were written to %d files? in", recs, k))
    # nothing half-written is left for an engine to find
    expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), basename(e$files))
    back <- do.call(rbind, lapply(e$files, nanoparquet::read_parquet))
    expect_identical(back$id, seq_len(recs))
    expect_identical(back$v, cols$v[seq_len(recs)])
  }
  # data ending inside a record, from a file and from a compressed stream
  path <- tempfile()
  writeBin(c(bytes, as.raw(1:5)), path)
  gz <- tempfile(fileext = ".gz")
  con <- gzfile(gz, "wb")
  writeBin(c(bytes, as.raw(1:5)), con)
  close(con)
  for (src in list(path, gzfile(gz))) {
    dir <- tempfile()
    e <- tryCatch(dk_write_parquet(src, lay1, dir, chunk = 1000), error = identity)
    expect_s3_class(e, "dokav_error_eof")
    expect_match(conditionMessage(e), " ends inside a record")
    expect_identical(conditionCall(e)[[1]], quote(dk_write_parquet))
    ok(dir, e, 2500, 3)
    unlink(dir, recursive = TRUE)
  }
  # a value refused in the second chunk
  bad <- dk_pack(list(id = seq_len(n), v = replace(cols$v, 1500, NA)), lay1, na_ok = TRUE)
  writeBin(bad, path)
  dir <- tempfile()
  e <- tryCatch(dk_write_parquet(path, lay1, dir, chunk = 1000), error = identity)
  expect_s3_class(e, "dokav_error_range")
  expect_identical(e$index, 1500)
  ok(dir, e, 1000, 1)
  unlink(dir, recursive = TRUE)
  # the writer failing on the third file (a full disk) after leaving part
  # of it behind: a file error, the unfinished file removed
  writeBin(bytes, path)
  calls <- 0
  mock_internal("parquet_write_file", function(df, file, schema, compression) {
    calls <<- calls + 1
    if (calls == 3) {
      writeBin(as.raw(1:10), file)
      stop("No space left on device")
    }
    nanoparquet::write_parquet(df, file, schema = schema)
  })
  e <- tryCatch(dk_write_parquet(path, lay1, dir, chunk = 1000), error = identity)
  expect_s3_class(e, "dokav_error_file")
  expect_match(conditionMessage(e), "part-00002.parquet\" failed: No space left on device", fixed = FALSE)
  ok(dir, e, 2000, 2)
  unlink(c(path, gz, dir), recursive = TRUE)
})

test_that("aligned, big-endian and layout-object forms give the columns dk_unpack() gives", {
  skip_if_not_installed("nanoparquet")
  n <- 300
  cases <- list(
    list(layout = "a:u8 b:u32 c:i16 d:f64", align = TRUE),
    list(layout = ">a:u16 b:i32 c:f32 d:u8", align = FALSE),
    list(layout = dk_layout("a:i8 x3 b:u16[2] c:s6", big = TRUE), align = FALSE))
  for (cs in cases) {
    lay1 <- dk_layout(cs$layout, align = cs$align)
    set.seed(3)
    bytes <- as.raw(sample(0:255, n * lay1$record_size, TRUE))
    # strings of printable bytes, so that they are valid UTF-8
    if (any(lay1$fields$type == "s")) {
      k <- which(lay1$fields$type == "s")
      at <- outer(lay1$fields$offset[k] + seq_len(lay1$fields$size[k]), (seq_len(n) - 1) * lay1$record_size, `+`)
      bytes[at] <- as.raw(sample(c(0, 65:90), length(at), TRUE))
    }
    path <- tempfile()
    writeBin(bytes, path)
    dir <- tempfile()
    res <- dk_write_parquet(gzcon(file(path, "rb")), cs$layout, dir, chunk = 128, align = cs$align)
    back <- do.call(rbind, lapply(res$file, nanoparquet::read_parquet))
    want <- dk_unpack(bytes, cs$layout, align = cs$align, na_ok = TRUE)
    if (is.matrix(want$b)) want <- c(want[names(want) != "b"], list(b_1 = want$b[, 1], b_2 = want$b[, 2]))
    for (nm in names(want)) {
      got <- back[[nm]]
      # nanoparquet reads UINT32 into R integers, wrapping past 2^31
      if (is.integer(got) && is.double(want[[nm]])) got <- as.double(got) %% 2^32
      expect_identical(as.vector(got), as.vector(want[[nm]]), info = paste(format(cs$layout), nm))
    }
    unlink(c(path, dir), recursive = TRUE)
  }
})

test_that("Parquet columns are read from the record's own bytes, the layout parsed once", {
  skip_if_not_installed("nanoparquet")
  scans <- function() .Call(dokav_test_layout_scans)
  n <- 40
  set.seed(11)
  # big-endian 128-bit fields travel little-endian; complex parts and
  # elements of a count each become a column at their own offset
  lay1 <- dk_layout(">w:u128 x1 c:c64[2] v:i16 z:c128")
  bytes <- as.raw(sample(0:255, n * lay1$record_size, TRUE))
  path <- tempfile()
  writeBin(bytes, path)
  rec <- matrix(bytes, nrow = lay1$record_size)
  at <- function(off, w) rec[off + seq_len(w), , drop = FALSE]
  num <- function(off, w, what) readBin(as.vector(at(off, w)), what, n = n, size = w, endian = "big")
  want <- list(w = lapply(seq_len(n), function(i) rev(at(0, 16)[, i])),
               c_1_re = num(17, 4, "double"), c_1_im = num(21, 4, "double"),
               c_2_re = num(25, 4, "double"), c_2_im = num(29, 4, "double"),
               v = num(33, 2, "integer"),
               z_re = num(35, 8, "double"), z_im = num(43, 8, "double"))
  dir <- tempfile()
  parsed <- scans()
  res <- dk_write_parquet(path, lay1, dir, chunk = 16, nulls = "na")
  # a layout object is never parsed again, whatever the chunk count
  expect_identical(scans() - parsed, 0)
  # the files' columns joined by hand: rbind() of data frames with blob
  # columns fails where vctrs is loaded
  parts <- lapply(res$file, nanoparquet::read_parquet)
  back <- lapply(setNames(nm = names(parts[[1]])), function(nm) {
    cols <- lapply(parts, `[[`, nm)
    if (is.list(cols[[1]])) unlist(lapply(cols, unclass), recursive = FALSE) else unlist(cols)
  })
  expect_identical(names(back), names(want))
  for (nm in names(want)) {
    got <- back[[nm]]
    if (is.list(got)) got <- lapply(got, as.vector)
    # NaN payloads aside, every value is the one the bytes hold
    if (is.double(got)) expect_identical(is.na(got), is.na(want[[nm]]), info = nm)
    else expect_identical(got, want[[nm]], info = nm)
    if (is.double(got)) expect_identical(got[!is.na(got)], want[[nm]][!is.na(got)], info = nm)
  }
  unlink(c(path, dir), recursive = TRUE)
})

test_that("a refused source or chunk size leaves no dataset directory behind", {
  skip_if_not_installed("nanoparquet")
  src <- tempfile()
  writeBin(dk_pack(list(a = 1:4), "a:u8"), src)
  cases <- list(
    list(file = tempfile(), chunk = 10, class = "dokav_error_file"),
    list(file = src, chunk = 0, class = "dokav_error_invalid"),
    list(file = src, chunk = 2.5, class = "dokav_error_invalid"))
  for (cs in cases) {
    dir <- tempfile()
    e <- tryCatch(dk_write_parquet(cs$file, "a:u8", dir, chunk = cs$chunk), error = identity)
    expect_s3_class(e, cs$class)
    expect_identical(deparse(conditionCall(e)[[1]]), "dk_write_parquet")
    expect_false(dir.exists(dir))
  }
  expect_match(conditionMessage(e), "^`chunk` must be a whole number from 1")
  unlink(src)
})

test_that("the dataset directory never mixes in files of another run", {
  skip_if_not_installed("nanoparquet")
  lay1 <- "id:u16"
  path <- tempfile()
  writeBin(dk_pack(list(id = 1:30), lay1), path)
  dir <- tempfile()
  dk_write_parquet(path, lay1, dir, chunk = 10)
  e <- tryCatch(dk_write_parquet(path, lay1, dir, chunk = 10), error = identity)
  expect_s3_class(e, "dokav_error_file")
  expect_match(conditionMessage(e), "overwrite = TRUE")
  # overwrite replaces the parts, fewer of them now
  res <- dk_write_parquet(path, lay1, dir, chunk = 20, overwrite = TRUE)
  expect_identical(sort(list.files(dir)), c("part-00000.parquet", "part-00001.parquet"))
  expect_identical(res$records, c(20, 10))
  # a Parquet file that is not a part is never deleted
  file.copy(res$file[1], file.path(dir, "other.parquet"))
  e <- tryCatch(dk_write_parquet(path, lay1, dir, overwrite = TRUE), error = identity)
  expect_s3_class(e, "dokav_error_file")
  expect_true(file.exists(file.path(dir, "other.parquet")))
  # a path that is a file
  e <- tryCatch(dk_write_parquet(path, lay1, path), error = identity)
  expect_s3_class(e, "dokav_error_file")
  # no records: one empty file keeps the columns
  empty <- tempfile()
  file.create(empty)
  d2 <- tempfile()
  res <- dk_write_parquet(empty, "a:u8 b:s4", d2)
  expect_identical(res$records, 0)
  sch <- nanoparquet::read_parquet_schema(res$file)
  expect_identical(sch$name[-1], c("a", "b"))
  unlink(c(path, dir, empty, d2), recursive = TRUE)
})

test_that("dk_write_adbc() raises what DuckDB's driver swallows, with the records handed over", {
  skip_without_duckdb()
  path <- tempfile()
  writeBin(c(dk_pack(list(a = 1:2500), "a:u16"), as.raw(9)), path)
  con <- duck_con()
  e <- tryCatch(dk_write_adbc(path, "a:u16", con, "t1", chunk = 1000), error = identity)
  expect_s3_class(e, "dokav_error_eof")
  expect_identical(e$records, 2500)
  expect_match(conditionMessage(e), "ends inside a record.*; 2500 records were handed")
  expect_identical(conditionCall(e)[[1]], quote(dk_write_adbc))
  # the same stream through write_adbc() alone reports success
  adbcdrivermanager::write_adbc(dk_arrow_stream(path, "a:u16", chunk = 1000), con, "t2")
  expect_identical(sql(con, "SELECT count(*)::DOUBLE AS n FROM t2")$n, 2500)
  # modes: append adds, create refuses an existing table (the driver's error)
  writeBin(dk_pack(list(a = 1:10), "a:u16"), path)
  dk_write_adbc(path, "a:u16", con, "t3")
  dk_write_adbc(path, "a:u16", con, "t3", mode = "append")
  expect_identical(sql(con, "SELECT count(*)::DOUBLE AS n, sum(a)::DOUBLE AS s FROM t3"),
                   data.frame(n = 20, s = 110))
  expect_error(dk_write_adbc(path, "a:u16", con, "t3"))
  unlink(path)
})

test_that("SQLite takes the records through dk_write_adbc(), half floats widened", {
  skip_if_not_installed("nanoarrow")
  skip_if_not_installed("adbcsqlite")
  lay1 <- "id:u32 h:f16 v:i64 s:s4 b:b2"
  n <- 1500
  cols <- list(id = seq_len(n), h = c(NaN, 65504, -2^-24, (4:n) / 8),
               v = c(-2^53, 2^53, seq_len(n - 2) * 1e9), s = rep(c("ab", "\u00e9"), n / 2),
               b = rep(list(as.raw(c(0, 255))), n))
  path <- tempfile()
  writeBin(dk_pack(cols, lay1), path)
  db <- adbcdrivermanager::adbc_database_init(adbcsqlite::adbcsqlite(), uri = ":memory:")
  con <- adbcdrivermanager::adbc_connection_init(db)
  expect_identical(dk_write_adbc(path, lay1, con, "recs", chunk = 400), n)
  got <- sql(con, "SELECT id, h, v, s, b FROM recs ORDER BY id")
  o <- dk_unpack(dk_pack(cols, lay1), lay1)
  expect_identical(got$id, as.double(o$id))
  expect_identical(is.na(got$h), c(TRUE, rep(FALSE, n - 1)))  # SQLite stores NaN as NULL
  expect_identical(got$h[-1], o$h[-1])
  expect_identical(got$v, o$v)
  expect_identical(got$s, o$s)
  expect_identical(lapply(got$b, as.raw), o$b)
  # a u64 beyond SQLite's integers: refused by field and record, over
  # chunks, and no row of it kept
  writeBin(dk_pack(list(v = c(1, 2, 3, 2^63 + 2048, 5)), "v:u64"), path)
  e <- tryCatch(dk_write_adbc(path, "v:u64", con, "big", chunk = 2), error = identity)
  expect_s3_class(e, "dokav_error_range")
  expect_identical(c(e$index, e$field), c(4, 1))
  expect_identical(e$field_name, "v")
  expect_match(conditionMessage(e), "^field `v` \\(u64\\) at record 4 holds a value at or above 2\\^63")
  expect_identical(e$records, 0)
  expect_equal(as.double(sql(con, "SELECT count(*) AS n FROM big")$n), 0)
  # an element of a field with a count names its record, also in a later
  # batch, before the driver sees the batch
  writeBin(dk_pack(list(a = 1:3, v = cbind(c(1, 2, 3), c(4, 2^63, 6))), "a:u8 v:u64[2]"), path)
  e <- tryCatch(dk_write_adbc(path, "a:u8 v:u64[2]", con, "big3", chunk = 1), error = identity)
  expect_s3_class(e, "dokav_error_range")
  expect_identical(c(e$index, e$field), c(2, 2))
  expect_match(conditionMessage(e), "^field `v` \\(u64\\[2\\]\\) at record 2 holds a value at or above 2\\^63, which SQLite")
  expect_identical(e$handed, 1)
  writeBin(dk_pack(list(v = c(1, 2, 3, 2^63 + 2048, 5)), "v:u64"), path)
  # the same from a connection the call opened: closed after the refusal
  cn <- file(path)
  e <- tryCatch(dk_write_adbc(cn, "v:u64", con, "big2", chunk = 2), error = identity)
  expect_s3_class(e, "dokav_error_range")
  # closed, which destroys it
  expect_false(tryCatch(isOpen(cn), error = function(e) FALSE))
  unlink(path)
})

test_that("a missing package is named in a classed error", {
  e <- tryCatch(dokav:::need_package("dokavNoSuchPackage", "dk_write_parquet()", NULL),
                error = identity)
  expect_s3_class(e, "dokav_error_package")
  expect_identical(e$package, "dokavNoSuchPackage")
})

test_that("a Parquet dataset on a disk that fills keeps its finished files", {
  skip_if_not_installed("nanoparquet")
  skip_if(Sys.info()[["sysname"]] != "Linux" || Sys.info()[["effective_user"]] != "root",
          "mounting a small tmpfs needs root on Linux")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  if (system2("mount", c("-t", "tmpfs", "-o", "size=256k", "tmpfs", dir),
              stdout = FALSE, stderr = FALSE) != 0)
    skip("cannot mount a small tmpfs here")
  on.exit(system2("umount", dir), add = TRUE, after = FALSE)
  lay <- "id:u32 v:f64"
  n <- 60000
  set.seed(11)
  cols <- list(id = seq_len(n), v = runif(n))
  src <- tempfile()
  on.exit(unlink(src), add = TRUE)
  writeBin(dk_pack(cols, lay), src)
  out <- file.path(dir, "ds")
  e <- tryCatch(dk_write_parquet(src, lay, out, chunk = 5000), error = identity)
  expect_s3_class(e, "dokav_error_file")
  # what the error counts is what the finished files hold, in order, and
  # nothing half-written is left beside them
  files <- sort(list.files(out, full.names = TRUE, all.files = TRUE, no.. = TRUE))
  expect_identical(basename(files), basename(e$files))
  got <- do.call(rbind, lapply(files, nanoparquet::read_parquet))
  expect_identical(nrow(got) + 0, e$records)
  expect_lt(e$records, n)
  expect_equal(as.numeric(got$id), as.numeric(seq_len(e$records)))
  expect_identical(got$v, cols$v[seq_len(e$records)])
  # the disk still full, the writer's lock cannot be written, or the first
  # part fails: a file error either way, and no lock left behind
  for (more in c("ds", "ds2")) {
    e2 <- tryCatch(dk_write_parquet(src, lay, file.path(dir, more), chunk = 5000, overwrite = TRUE),
                   error = identity)
    expect_s3_class(e2, "dokav_error_file")
    expect_false(dir.exists(file.path(dir, more, ".dokav-writer.lock")))
  }
})

test_that("one writer at a time per dataset directory, in another process too", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("withr")
  skip_on_os("windows")
  lay1 <- "id:u32 v:f64"
  n <- 200000
  src <- tempfile()
  writeBin(dk_pack(list(id = seq_len(n), v = sqrt(seq_len(n))), lay1), src)
  dir <- tempfile()
  done <- tempfile()
  # the other writer: a second R process reading a pipe that delivers a
  # part's records every 100 ms
  script <- tempfile(fileext = ".R")
  feed <- sprintf("for i in $(seq 40); do head -c 60000; sleep 0.1; done < %s", shQuote(src))
  writeLines(c("library(dokav)",
               sprintf("con <- pipe(%s)", deparse(feed)),
               sprintf("r <- tryCatch(dk_write_parquet(con, %s, %s, chunk = 5000), error = identity)",
                       deparse(lay1), deparse(dir)),
               sprintf("saveRDS(r, %s)", deparse(paste0(done, ".tmp"))),
               sprintf("file.rename(%s, %s)", deparse(paste0(done, ".tmp")), deparse(done))), script)
  lib <- dirname(find.package("dokav"))
  withr::local_envvar(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  lock <- file.path(dir, ".dokav-writer.lock")
  t0 <- Sys.time()
  first <- file.path(dir, "part-00000.parquet")
  while (!file.exists(first) && !file.exists(done) && Sys.time() - t0 < 30) Sys.sleep(0.02)
  skip_if_not(file.exists(first) && !file.exists(done), "the other writer did not start in time")
  # refused, with or without overwrite, and nothing of the other run touched
  for (ow in c(FALSE, TRUE)) {
    e <- tryCatch(dk_write_parquet(src, lay1, dir, chunk = 7000, overwrite = ow), error = identity)
    expect_s3_class(e, "dokav_error_file")
    expect_identical(e$reason, "locked")
    expect_match(conditionMessage(e), sprintf("another writer \\(process [0-9]+ on %s\\)",
                                              Sys.info()[["nodename"]]))
  }
  while (!file.exists(done) && Sys.time() - t0 < 60) Sys.sleep(0.05)
  r <- readRDS(done)
  expect_s3_class(r, "data.frame")
  # the directory holds that run alone, whole and in order, and no lock
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), basename(r$file))
  back <- do.call(rbind, lapply(r$file, nanoparquet::read_parquet))
  expect_identical(back$id, seq_len(n))
  # a lock left by a process that is gone is taken over; one from another
  # host is not
  dead <- as.integer(system2("sh", c("-c", shQuote("echo $$")), stdout = TRUE))
  for (host in c(Sys.info()[["nodename"]], "another-host.invalid")) {
    dir.create(lock)
    writeLines(paste(host, dead), file.path(lock, "owner"))
    writeBin(as.raw(1:3), file.path(dir, ".part-00001.parquet.tmp"))
    res <- tryCatch(dk_write_parquet(src, lay1, dir, chunk = 1e5, overwrite = TRUE), error = identity)
    if (host == "another-host.invalid") {
      expect_s3_class(res, "dokav_error_file")
      expect_match(conditionMessage(res), "another-host.invalid")
      expect_true(dir.exists(lock))
    } else {
      expect_identical(res$records, c(1e5, 1e5))
      expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), basename(res$file))
    }
    unlink(lock, recursive = TRUE)
  }
  unlink(c(src, dir, done, script), recursive = TRUE)
})

# Runs `lines` in a new Rscript process with this package's library first
# on its path; returns what the code saved with `out(x)`.
in_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  res <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, res)))
  writeLines(c("library(dokav)", sprintf("out <- function(x) saveRDS(x, %s)", deparse(res)),
               lines), script)
  lib <- dirname(find.package("dokav"))
  withr::local_envvar(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  if (file.exists(res)) readRDS(res)
}

test_that("an interrupt in the Parquet writer or its footer check leaves no descriptor behind", {
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("withr")
  skip_if_not(file.exists("/proc/self/fd"), "needs /proc/self/fd")
  # In a child process, as testthat takes interrupts for itself. R takes a
  # pending interrupt when a garbage collection ends, so an interrupt that
  # arrives while nanoparquet's writer or footer reader allocates R vectors
  # leaves it by a long jump, with its file still open. Its native call is
  # made to collect at every allocation, and the interrupt is sent from
  # outside as the call starts.
  for (target in c("write_parquet", "read_parquet_metadata")) {
    got <- in_child(c(
      "lay1 <- 'id:u32 v:f64 s:s4'",
      "src <- tempfile()",
      "writeBin(dk_pack(list(id = 1:3000, v = sqrt(1:3000), s = rep(c('ab', 'cd'), 1500)), lay1), src)",
      "pid <- Sys.getpid()",
      sprintf("f <- get('%s', asNamespace('nanoparquet'))", target),
      "at <- which(vapply(as.list(body(f)), function(e) any(grepl('.Call', deparse(e), fixed = TRUE)), NA))[1]",
      sprintf("suppressMessages(trace('%s', at = at + 0:1, where = asNamespace('nanoparquet'), print = FALSE,", target),
      "  tracer = quote(if (!gctorture(FALSE)) {",
      "    system(sprintf('(sleep 0.03; kill -INT %d) &', pid)); gctorture(TRUE) })))",
      "res <- lapply(1:4, function(i) {",
      "  dir <- tempfile()",
      "  got <- tryCatch({ dk_write_parquet(src, lay1, dir, chunk = 1000); Sys.sleep(2); 'finished' },",
      "                  interrupt = function(e) { gctorture(FALSE); 'interrupted' })",
      "  links <- Sys.readlink(list.files('/proc/self/fd', full.names = TRUE))",
      "  list(got = got, fds = sum(startsWith(links, normalizePath(dir, mustWork = FALSE)), na.rm = TRUE),",
      "       dir = dir, left = list.files(dir, all.files = TRUE, no.. = TRUE))",
      "})",
      sprintf("suppressMessages(untrace('%s', where = asNamespace('nanoparquet')))", target),
      "for (i in seq_along(res)) res[[i]]$rows <- vapply(file.path(res[[i]]$dir, res[[i]]$left),",
      "  function(f) as.double(nanoparquet::read_parquet_info(f)$num_rows), 0, USE.NAMES = FALSE)",
      "out(res)"))
    expect_length(got, 4)
    for (r in got) {
      expect_identical(r$got, "interrupted", info = target)
      expect_identical(r$fds, 0L, info = target)
      # no unfinished part and no lock; a part the interrupt was taken
      # after is whole
      expect_true(all(grepl("^part-[0-9]+\\.parquet$", r$left)), info = target)
      expect_identical(r$rows, rep(1000, length(r$left)), info = target)
    }
  }
})

test_that("a decoding error names the user's field, whatever padding comes before it", {
  skip_if_not_installed("nanoparquet")
  # records of "id:u8 x1 s:s2": the second's string is not UTF-8
  bytes <- as.raw(c(1, 0, 0x61, 0x62, 2, 0, 0xff, 0xfe, 3, 0, 0x63, 0x64))
  src <- tempfile()
  writeBin(bytes, src)
  for (lay1 in c("id:u8 x1 s:s2", "u8 x1 s2", "id:u8 pad:u8 s:s2")) {
    dir <- tempfile()
    e <- tryCatch(dk_write_parquet(src, lay1, dir, chunk = 1), error = identity)
    p <- dk_layout(lay1)$fields
    k <- which(p$type == "s")
    expect_s3_class(e, "dokav_error_encoding")
    expect_identical(e$field, k, info = lay1)
    expect_identical(e$field_name, p$name[k], info = lay1)
    expect_match(conditionMessage(e), sprintf("^field %s at record 2 ",
                                              if (is.na(p$name[k])) sprintf("%d \\(s2\\)", k) else "`s` \\(s2\\)"),
                 info = lay1)
    expect_identical(e$records, 1)
    unlink(dir, recursive = TRUE)
  }
  unlink(src)
})

test_that("64-bit and unsigned values reach PostgreSQL exactly", {
  con <- pg_connection()
  withr::defer({
    adbcdrivermanager::adbc_connection_release(con)
  })
  # layout, values (packed with na_ok), the text PostgreSQL gives back, type
  top <- "18446744073709549568"
  cases <- list(
    list("g:u64", c(1, 2^63, 2^64 - 2048), c("1", "9223372036854775808", top), "numeric"),
    list("g:u32", c(1, 2^31, 2^32 - 1), c("1", "2147483648", "4294967295"), "bigint"),
    list("g:u16", c(0, 65535), c("0", "65535"), "integer"),
    list("g:u8", c(0, 255), c("0", "255"), "smallint"),
    list("g:i64", c("-9223372036854775807", "9223372036854775807"),
         c("-9223372036854775807", "9223372036854775807"), "bigint"))
  path <- tempfile()
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    v <- if (is.character(cs[[2]])) bit64::as.integer64(cs[[2]]) else cs[[2]]
    writeBin(dk_pack(list(g = v), cs[[1]]), path)
    tb <- sprintf("w%d", i)
    # one record a chunk: every batch goes through the conversion
    expect_identical(dk_write_adbc(path, cs[[1]], con, tb, chunk = 1), length(cs[[3]]) + 0, info = cs[[1]])
    got <- sql(con, sprintf("SELECT g::text AS g, pg_typeof(g)::text AS t FROM %s", tb))
    expect_identical(sort(got$g), sort(cs[[3]]), info = cs[[1]])
    expect_identical(unique(got$t), cs[[4]], info = cs[[1]])
  }
  # the bits of -2^63 (bit64's NA) are a value with nulls = "none" and a
  # null with nulls = "na", as the other engines have them
  writeBin(dk_pack(list(g = bit64::as.integer64(c(NA, 5))), "g:i64", na_ok = TRUE), path)
  dk_write_adbc(path, "g:i64", con, "na1")
  dk_write_adbc(path, "g:i64", con, "na2", nulls = "na")
  expect_identical(sql(con, "SELECT g::text AS g FROM na1 ORDER BY g")$g, c("-9223372036854775808", "5"))
  expect_identical(sql(con, "SELECT g::text AS g FROM na2 ORDER BY g")$g, c("5", NA))
  # A stream that fails midway: PostgreSQL's COPY keeps nothing, and the
  # error says so
  writeBin(c(dk_pack(list(g = c(1, 2, 3)), "g:u64"), as.raw(1)), path)
  e <- tryCatch(dk_write_adbc(path, "g:u64", con, "cut", chunk = 2), error = identity)
  expect_s3_class(e, "dokav_error_eof")
  expect_identical(e$handed, 3)
  expect_identical(e$records, as.double(sql(con, "SELECT count(*)::float8 AS n FROM cut")$n %||% 0))
  unlink(path)
})

test_that("a failing source is raised as its own error, with the records the table kept", {
  skip_without_duckdb()
  # three s2 records, the second not UTF-8; one to three records a chunk
  bytes <- c(charToRaw("ab"), as.raw(c(0xff, 0xfe)), charToRaw("cd"))
  path <- tempfile()
  writeBin(bytes, path)
  con <- duck_con()
  for (chunk in 1:3) {
    tb <- sprintf("u%d", chunk)
    e <- tryCatch(dk_write_adbc(path, "s:s2", con, tb, chunk = chunk), error = identity)
    expect_s3_class(e, "dokav_error_encoding")
    expect_identical(e$index, 2, info = chunk)
    expect_identical(e$field_name, "s")
    n <- sql(con, sprintf("SELECT count(*)::DOUBLE AS n FROM %s", tb))$n
    expect_identical(e$records, n, info = chunk)
    expect_identical(e$handed, if (chunk == 1) 1 else 0, info = chunk)
    expect_match(conditionMessage(e), sprintf(
      "^field `s` \\(s2\\) at record 2 holds a string that is not valid UTF-8.*table `%s` keeps %d$",
      tb, n), info = chunk)
  }
  # appended to rows already there, only this call's are counted
  writeBin(charToRaw("xyzw"), path)
  dk_write_adbc(path, "s:s2", con, "u4")
  writeBin(bytes, path)
  e <- tryCatch(dk_write_adbc(path, "s:s2", con, "u4", mode = "append", chunk = 1), error = identity)
  expect_identical(e$records, 1)
  expect_identical(sql(con, "SELECT count(*)::DOUBLE AS n FROM u4")$n, 3)
  # SQLite rolls the insert back: none kept
  skip_if_not_installed("adbcsqlite")
  db <- adbcdrivermanager::adbc_database_init(adbcsqlite::adbcsqlite(), uri = ":memory:")
  lite <- adbcdrivermanager::adbc_connection_init(db)
  e <- tryCatch(dk_write_adbc(path, "s:s2", lite, "u", chunk = 1), error = identity)
  expect_s3_class(e, "dokav_error_encoding")
  expect_identical(e$handed, 1)
  expect_identical(e$records, if (nrow(sql(lite, "SELECT name FROM sqlite_master WHERE name = 'u'")))
    as.double(sql(lite, "SELECT count(*) AS n FROM u")$n) else 0)
  unlink(path)
})

test_that("dk_write_adbc() takes what its help page says, and refuses the rest by name", {
  skip_without_duckdb()
  con <- duck_con()
  # a function source: whole records from each call, NULL at the end
  bytes <- dk_pack(list(a = 1:10), "a:u16")
  pieces <- list(bytes[1:6], bytes[7:20])
  i <- 0
  src <- function() {
    i <<- i + 1
    if (i <= length(pieces)) pieces[[i]]
  }
  expect_identical(dk_write_adbc(src, "a:u16", con, "f1"), 10)
  expect_identical(sql(con, "SELECT sum(a)::DOUBLE AS s FROM f1")$s, 55)
  # an ADBC database as well as a connection
  drv <- adbcdrivermanager::adbc_driver(duckdb_lib(), entrypoint = "duckdb_adbc_init")
  dbfile <- tempfile(fileext = ".duckdb")
  db <- adbcdrivermanager::adbc_database_init(drv, path = dbfile)
  path <- tempfile()
  writeBin(bytes, path)
  expect_identical(dk_write_adbc(path, "a:u16", db, "f2"), 10)
  c2 <- adbcdrivermanager::adbc_connection_init(db)
  expect_identical(sql(c2, "SELECT sum(a)::DOUBLE AS s FROM f2")$s, 55)
  adbcdrivermanager::adbc_connection_release(c2)
  adbcdrivermanager::adbc_database_release(db)
  # anything else as `db`: a classed error naming it
  for (bad in list(42, "duckdb", list(), NULL)) {
    e <- tryCatch(dk_write_adbc(path, "a:u16", bad, "f3"), error = identity)
    expect_s3_class(e, "dokav_error_invalid")
    expect_match(conditionMessage(e), "^`db` must be an ADBC connection")
  }
  unlink(c(path, dbfile, paste0(dbfile, ".wal")))
})
