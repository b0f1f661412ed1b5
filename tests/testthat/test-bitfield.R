# Bits shift .. shift + width - 1 by double arithmetic, exact for every
# value up to 2^53: flooring division is an arithmetic shift, and the
# non-negative remainder keeps the low bits of the two's-complement pattern.
oracle_field <- function(x, shift, width) (x %/% 2^shift) %% 2^width

test_that("bit ranges of integer and double values match arithmetic, in both bit orders", {
  set.seed(5)
  for (bits in c(8, 16, 31, 32, 53, 64)) {
    hi <- min(2^bits - 1, 2^53)
    lo <- -min(2^(bits - 1), 2^53)
    xd <- c(0, 1, hi, lo, -1, round(runif(200, lo, hi)))
    xi <- as.integer(xd[xd >= -2^31 + 1 & xd <= 2^31 - 1])
    for (k in 1:12) {
      width <- sample(seq_len(min(31, bits)), 1)
      start <- sample(0:(bits - width), 1)
      label <- sprintf("bits %s start %s width %s", bits, start, width)
      want <- oracle_field(xd, start, width)
      got <- dk_bitfield(xd, start, width, bits = bits)
      expect_type(got, "integer")
      expect_identical(got, as.integer(want), label = label)
      if (bits >= 32)
        expect_identical(dk_bitfield(xi, start, width, bits = bits),
                         as.integer(oracle_field(xi, start, width)), label = label)
      # Counted from the top, the same range starts at bits - start - width.
      expect_identical(dk_bitfield(xd, bits - start - width, width, bits = bits, order = "msb"),
                       got, label = label)
    }
  }
  # Integer columns default to 32 bits, doubles to 64.
  expect_identical(dk_bitfield(-1L, 28, 4), 15L)
  expect_identical(dk_bitfield(-1, 60, 4), 15L)
  expect_identical(dk_bitfield(c(4294967295, 2^31, NA), 31, 1), c(1L, 1L, NA))
  expect_identical(dk_bitfield(c(NA_integer_, 6L), 1, 2), c(NA, 3L))
})

test_that("integer64 columns give all 64 bits, matching bit64's bit strings", {
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("0", "-1", "9223372036854775807", "-9223372036854775807",
                             "1234567890123456789", "-42", NA))
  bs <- bit64::as.bitstring(x)                  # most significant bit first
  for (rng in list(c(0, 31), c(33, 31), c(60, 4), c(63, 1), c(17, 9))) {
    s <- rng[1]; w <- rng[2]
    want <- ifelse(is.na(x), NA_integer_,
                   strtoi(substr(bs, 64 - s - w + 1, 64 - s), base = 2))
    expect_identical(dk_bitfield(x, s, w), want, label = paste(s, w))
    expect_identical(dk_bitfield(x, 64 - s - w, w, bits = 64, order = "msb"), want)
  }
  expect_error(dk_bitfield(bit64::as.integer64(256), 0, 4, bits = 8), class = "dokav_error_range")
})

test_that("every container width from 1 to 64 bits holds its edges, by bit64's bit strings", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  max64 <- i64("9223372036854775807")
  for (bits in 1:64) {
    # -2^(bits - 1) .. 2^bits - 1, as far as integer64 reaches (its -2^63 is NA)
    lo <- if (bits < 64) -(i64(2)^(bits - 1)) else -max64
    hi <- if (bits < 63) i64(2)^bits - 1 else max64
    x <- unique(c(lo, lo + 1, i64(-1), i64(0), i64(1), hi - 1, hi))
    x <- x[x >= lo & x <= hi]
    bs <- bit64::as.bitstring(x)      # 64 characters, the most significant first
    pattern <- function(k) as.integer(substr(bs, 64 - k, 64 - k))
    label <- paste("bits", bits)
    for (k in seq_len(bits) - 1) {
      expect_identical(dk_bitfield(x, k, 1, bits = bits), pattern(k), label = paste(label, "bit", k))
      expect_identical(dk_bitfield(x, bits - 1 - k, 1, bits = bits, order = "msb"), pattern(k),
                       label = paste(label, "msb bit", k))
    }
    w <- min(31, bits)
    top <- strtoi(substr(bs, 64 - bits + 1, 64 - bits + w), base = 2)
    expect_identical(dk_bitfield(x, bits - w, w, bits = bits), top, label = label)
    if (bits <= 53) {
      xd <- as.double(x)
      expect_identical(dk_bitfield(xd, bits - w, w, bits = bits), top, label = label)
      expect_identical(dk_bitfield(xd, 0, w, bits = bits), as.integer(oracle_field(xd, 0, w)),
                       label = label)
    }
    # one past either edge does not fit
    outside <- c(if (bits < 64) lo - 1, if (bits < 63) hi + 1)
    for (i in seq_along(outside)) {
      v <- outside[i]
      expect_error(dk_bitfield(v, 0, 1, bits = bits), class = "dokav_error_range", label = label)
      if (bits <= 52)
        expect_error(dk_bitfield(as.double(v), 0, 1, bits = bits), class = "dokav_error_range",
                     label = label)
    }
    # the bits, one part each, assemble back: as two's complement when
    # signed, so the values from 2^(bits - 1) up come back 2^bits lower
    # (a signed 32-bit result is an R integer, which has no -2^31)
    if (bits == 32) {
      x <- x[-1]
      bs <- bs[-1]
    }
    parts <- lapply(seq_len(bits) - 1, pattern)
    back <- dk_bitfield_make(parts, seq_len(bits) - 1, 1, bits = bits, signed = TRUE,
                             int64 = "integer64")
    if (bits < 64) {
      half <- i64(2)^(bits - 1)
      up <- x >= half
      x[up] <- x[up] - half - half
    }
    expect_identical(as.character(back), as.character(x), label = label)
  }
})

test_that("values and ranges that do not fit are refused", {
  cases <- list(
    # x, start, width, bits, order, class, failing element
    list(c(1, 256), 0, 4, 8, "lsb", "range", 2),
    list(c(-128L, -129L), 0, 4, 8, "lsb", "range", 2),
    list(c(0, 2.5), 0, 4, 64, "lsb", "range", 2),
    list(c(0, 2^53 + 2), 0, 4, 64, "lsb", "range", 2),
    list(c(0, Inf), 0, 4, 64, "lsb", "range", 2),
    list(1L, 0, 32, 32, "lsb", "invalid", NULL),
    list(1L, 30, 4, 32, "lsb", "invalid", NULL),
    list(1L, 0, 0, 32, "lsb", "invalid", NULL),
    list(1L, 0, 4, 65, "lsb", "invalid", NULL),
    list(1L, 0, 4, NULL, "msb", "invalid", NULL),
    list("1", 0, 4, 8, "lsb", "invalid", NULL),
    list(TRUE, 0, 1, 8, "lsb", "invalid", NULL),
    list(factor("a"), 0, 1, 8, "lsb", "invalid", NULL))
  for (cs in cases) {
    e <- tryCatch(dk_bitfield(cs[[1]], cs[[2]], cs[[3]], bits = cs[[4]], order = cs[[5]]),
                  error = function(e) e)
    expect_s3_class(e, paste0("dokav_error_", cs[[6]]))
    if (!is.null(cs[[7]])) expect_identical(e$index, cs[[7]])
  }
})

test_that("fields built from parts read back, and match arithmetic", {
  set.seed(9)
  for (bits in c(8, 16, 32, 53)) {
    # cut the container into random adjacent fields
    cuts <- sort(sample(seq_len(bits - 1), min(4, bits - 1)))
    start <- c(0, cuts)
    width <- diff(c(start, bits))
    keep <- width <= 31
    start <- start[keep]; width <- width[keep]
    parts <- lapply(width, function(w) floor(runif(50, 0, 2^w)))
    parts[[1]] <- as.integer(parts[[1]])
    v <- dk_bitfield_make(parts, start, width, bits = bits)
    want <- Reduce(`+`, Map(function(p, s) p * 2^s, parts, start))
    if (bits <= 31) expect_type(v, "integer") else expect_type(v, "double")
    expect_equal(as.double(v), want)
    for (j in seq_along(parts))
      expect_identical(dk_bitfield(v, start[j], width[j], bits = bits), as.integer(parts[[j]]))
    # msb order mirrors the ranges
    expect_identical(dk_bitfield_make(parts, bits - start - width, width, bits = bits, order = "msb"), v)
  }
  # Parts of length 1 are recycled; NA parts give NA.
  expect_identical(dk_bitfield_make(list(version = 4L, ihl = c(5L, 6L, NA)), c(0, 4), 4,
                                    bits = 8, order = "msb"), c(69L, 70L, NA))
  # Signed containers read as two's complement.
  expect_identical(dk_bitfield_make(list(255L), 0, 8, bits = 8, signed = TRUE), -1L)
  expect_identical(dk_bitfield_make(list(1L, 1L), c(0, 31), 1, bits = 32, signed = TRUE), -2147483647L)
  expect_identical(dk_bitfield_make(list(1L, 1L), c(0, 31), 1, bits = 32), 2147483649)
  expect_identical(dk_bitfield_make(list(1L), 52, 1, bits = 64, signed = TRUE), 2^52)
  expect_identical(dk_bitfield_make(list(integer(0)), 0, 4, bits = 8), integer(0))
})

test_that("parts out of range, overlapping fields and unrepresentable results are refused", {
  e <- tryCatch(dk_bitfield_make(list(a = 1L, b = c(3L, 4L)), c(0, 4), c(4, 2), bits = 8),
                error = function(e) e)
  expect_s3_class(e, "dokav_error_range")
  expect_identical(e$index, 2)
  expect_match(conditionMessage(e), "part `b` value 4 (element 2) does not fit 2 bits", fixed = TRUE)
  for (bad in list(-1L, 1.5, 16))
    expect_error(dk_bitfield_make(list(bad), 0, 4, bits = 8), class = "dokav_error_range")
  expect_error(dk_bitfield_make(list(1L, 1L), c(0, 3), 4, bits = 8), "overlap", class = "dokav_error_invalid")
  expect_error(dk_bitfield_make(list(1L), 6, 4, bits = 8), class = "dokav_error_invalid")
  expect_error(dk_bitfield_make(list(1:2, 1:3), c(0, 4), 4, bits = 8), class = "dokav_error_invalid")
  expect_error(dk_bitfield_make(list(1L, 1L), c(0, 4, 8), 4, bits = 16), class = "dokav_error_invalid")
  expect_error(dk_bitfield_make(list("1"), 0, 4, bits = 8), class = "dokav_error_invalid")
  # Integer results refuse R's NA pattern; doubles anything beyond 2^53.
  expect_error(dk_bitfield_make(list(1L), 31, 1, bits = 32, signed = TRUE), class = "dokav_error_range")
  expect_identical(dk_bitfield_make(list(1L), 53, 1, bits = 64), 2^53)
  expect_error(dk_bitfield_make(list(1L, 1L), c(0, 53), 1, bits = 64), class = "dokav_error_range")
  expect_error(dk_bitfield_make(list(1L), 63, 1, bits = 64, signed = TRUE), class = "dokav_error_range")
})

test_that("integer64 results cover 64 bits, with the top bit as two's complement", {
  skip_if_not_installed("bit64")
  v <- dk_bitfield_make(list(1L, 1L), c(0, 62), 1, bits = 64, int64 = "integer64")
  expect_s3_class(v, "integer64")
  expect_identical(as.character(v), "4611686018427387905")
  w <- dk_bitfield_make(list(bit64::as.integer64("2147483647"), 1, 2147483647L), c(0, 31, 32),
                        c(31, 1, 31), bits = 64, int64 = "integer64")
  expect_identical(as.character(w), "9223372036854775807")
  expect_identical(dk_bitfield(w, 32, 31), 2147483647L)
  # 0x8000...0001 read as two's complement: negative, as an i64 field unpacks it
  expect_identical(as.character(dk_bitfield_make(list(1L, 1L), c(0, 63), 1, bits = 64, signed = TRUE,
                                                 int64 = "integer64")), "-9223372036854775807")
  # exactly the NA pattern is refused
  expect_error(dk_bitfield_make(list(1L), 63, 1, bits = 64, int64 = "integer64", signed = TRUE),
               class = "dokav_error_range")
})

test_that("assembled values the result type cannot hold are refused, naming the element", {
  skip_if_not_installed("bit64")
  # parts, start, width, signed, int64; then the failing element or the value
  # 2^63 + 1 as an unsigned 64-bit value has no integer64 (it would come
  # back as -2^63 + 1) and no exact double
  top <- list(c(7L, 1L), c(0, 2^30))
  cases <- list(
    list(top, c(0, 33), 31, FALSE, "integer64", 2),
    list(top, c(0, 33), 31, FALSE, "double", 2),
    list(top, c(0, 33), 31, TRUE, "integer64", "-9223372036854775807"),
    list(list(c(0, 1)), 63, 1, FALSE, "integer64", 2),
    list(list(c(0, 1)), 63, 1, TRUE, "integer64", 2),
    list(list(c(1, 2^30 - 1)), 33, 31, FALSE, "integer64", "9223372028264841216"),
    list(list(c(1, 2^30 - 1)), 33, 31, FALSE, "double", 2))
  for (cs in cases) {
    run <- function() dk_bitfield_make(cs[[1]], cs[[2]], cs[[3]], bits = 64, signed = cs[[4]],
                                       int64 = cs[[5]])
    info <- paste(deparse(cs), collapse = "")
    if (is.character(cs[[6]])) {
      expect_identical(as.character(run()[length(cs[[1]][[1]])]), cs[[6]], info = info)
    } else {
      e <- tryCatch(run(), error = identity)
      expect_s3_class(e, "dokav_error_range")
      expect_identical(e$index, cs[[6]], info = info)
      expect_match(conditionMessage(e), sprintf("^the value at element %d does not fit", cs[[6]]),
                   info = info)
    }
  }
  # widths follow the help page: 1 to 31, in both functions
  for (w in list(32, 0, c(4, 32))) {
    e <- expect_error(dk_bitfield_make(list(1L, 2L)[seq_along(w)], c(0, 8)[seq_along(w)], w, bits = 64),
                      class = "dokav_error_invalid")
    expect_match(conditionMessage(e), "`width` must be whole numbers from 1 to 31", fixed = TRUE)
    expect_error(dk_bitfield(1L, 0, w[length(w)], bits = 64), class = "dokav_error_invalid")
  }
})

test_that("ELF symbol binding, type and visibility match readelf -s -W", {
  skip_if(!nzchar(Sys.which("readelf")), "readelf is not installed")
  cc <- Sys.which("cc")
  skip_if(!nzchar(cc), "no C compiler")
  dir <- tempfile("elf")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- file.path(dir, "syms.c")
  obj <- file.path(dir, "syms.o")
  writeLines(c(
    "static int counter;",
    "__thread int tls_value = 3;",
    "int global_data = 7;",
    "__attribute__((weak)) int weak_fn(void) { return 1; }",
    "__attribute__((visibility(\"hidden\"))) int hidden_fn(void) { return 2; }",
    "__attribute__((visibility(\"protected\"))) int prot_fn(void) { return 4; }",
    "extern int ext_fn(void);",
    "static int local_fn(void) { return counter++; }",
    "int use(void) { return local_fn() + ext_fn() + tls_value + global_data; }"), src)
  skip_if(system2(cc, c("-c", "-fPIC", "-O0", src, "-o", obj)) != 0, "the C compiler failed")
  x <- readBin(obj, "raw", file.size(obj))
  skip_if_not(elf_is64le(x), "not a 64-bit little-endian ELF file")

  sh <- elf_sections(x)
  st <- which(sh$type == 2)                      # the symbol table
  syms <- dk_unpack(x, "name:u32 info:u8 other:u8 shndx:u16 value:u64 size:u64",
                    n = sh$size[st] / 24, offset = sh$offset[st])
  bind <- dk_bitfield(syms$info, 4, 4, bits = 8)
  type <- dk_bitfield(syms$info, 0, 4, bits = 8)
  vis <- dk_bitfield(syms$other, 0, 2, bits = 8)
  names <- dk_cstrings(x, sh$offset[sh$link[st] + 1] + syms$name)

  out <- system2(Sys.which("readelf"), c("-s", "-W", obj), stdout = TRUE)
  rows <- strsplit(trimws(grep("^\\s*[0-9]+:", out, value = TRUE)), "\\s+")
  expect_identical(length(rows), length(bind))
  types <- c(NOTYPE = 0, OBJECT = 1, FUNC = 2, SECTION = 3, FILE = 4, COMMON = 5, TLS = 6)
  binds <- c(LOCAL = 0, GLOBAL = 1, WEAK = 2)
  viss <- c(DEFAULT = 0, INTERNAL = 1, HIDDEN = 2, PROTECTED = 3)
  expect_identical(type, as.integer(types[vapply(rows, `[`, "", 4)]))
  expect_identical(bind, as.integer(binds[vapply(rows, `[`, "", 5)]))
  expect_identical(vis, as.integer(viss[vapply(rows, `[`, "", 6)]))
  # readelf shows a section symbol by its section's name
  named <- type != 3L
  expect_identical(names[named], vapply(rows[named], function(r) if (length(r) >= 8) r[8] else "", ""))
  expect_true(all(c(0, 1, 2) %in% bind) && all(c(0, 2, 3) %in% vis))
  # and the parts build the bytes back
  expect_identical(dk_bitfield_make(list(type, bind), c(0, 4), 4, bits = 8), syms$info)
})
