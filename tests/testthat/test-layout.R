parse <- function(spec, big = FALSE, align = FALSE)
  .Call(dokav_layout_parse, spec, big, align)

# Status name and position of a parse, or "ok".
outcome <- function(spec, align = FALSE) {
  r <- parse(spec, FALSE, align)
  if (inherits(r, "dokav_status")) list(as.character(unclass(r))[1], attr(r, "position"))
  else list("ok", NA_real_)
}

# Element catalogue for generated layouts: layout name, code, width, C type.
ltypes <- data.frame(
  name = c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f16", "bf16",
           "f32", "f64", "bool", "u128", "i128", "c64", "c128", "b", "s", "x"),
  code = c(1:13, 32:35, 14:16),
  width = as.integer(c(1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8, 1, 16, 16, 8, 16, 1, 1, 1)),
  ctype = c("uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t", "int32_t",
            "uint64_t", "int64_t", "dk_f16", "dk_bf16", "float", "double",
            "_Bool", "unsigned __int128", "__int128", "float _Complex",
            "double _Complex", "unsigned char", "unsigned char", "unsigned char"),
  stringsAsFactors = FALSE)

# A random well-formed layout with the facts the parser must report.
gen_layout <- function(default_big) {
  k <- sample(1:7, 1)
  prefix <- sample(c("", "", "<", ">", "=", " > ", "\t<"), 1)
  dflt <- if (grepl(">", prefix)) 1L else if (grepl("[<=]", prefix)) 0L else default_big
  seps <- c(" ", ",", " , ", "\t", "\n  ", ",\r")
  toks <- character(k); type <- count <- size <- big <- integer(k)
  cdecl <- character(k)
  for (i in seq_len(k)) {
    t <- ltypes[sample(nrow(ltypes), 1), ]
    tok <- t$name; n <- 1L
    if (t$name %in% c("b", "s", "x")) {
      n <- sample(1:9, 1)
      tok <- paste0(tok, if (runif(1) < 0.2) "0" else "", n)
      size[i] <- n
      cdecl[i] <- sprintf("unsigned char m%d[%d];", i, n)
    } else {
      if (runif(1) < 0.3) {
        n <- sample(1:4, 1)
        tok <- paste0(tok, "[", if (runif(1) < 0.2) "0" else "", n, "]")
      }
      size[i] <- n * t$width
      cdecl[i] <- sprintf("%s m%d%s;", t$ctype, i, if (n > 1) sprintf("[%d]", n) else "")
    }
    b <- dflt
    if (t$width > 1 && runif(1) < 0.3) {
      b <- sample(0:1, 1)
      tok <- paste0(tok, if (b == 1L) ".be" else ".le")
    }
    big[i] <- if (t$width > 1) b else 0L
    if (t$name != "x" && runif(1) < 0.8) tok <- paste0("f", i, ":", tok)
    toks[i] <- tok; type[i] <- t$code; count[i] <- n
  }
  spec <- paste0(prefix, toks[1])
  for (i in seq_len(k)[-1]) spec <- paste0(spec, sample(seps, 1), toks[i])
  spec <- paste0(sample(c("", " ", "\n"), 1), spec, sample(c("", " ", "\t\n"), 1))
  list(spec = spec, type = type, count = count, size = size, big = big,
       cdecl = cdecl)
}

test_that("aligned offsets and record sizes agree with the C compiler", {
  cc <- tryCatch(suppressWarnings(system2(file.path(R.home("bin"), "R"),
                   c("CMD", "config", "CC"), stdout = TRUE, stderr = FALSE)),
                 error = function(e) character())
  cc <- trimws(paste(cc, collapse = " "))
  skip_if(!nzchar(cc) || !nzchar(Sys.which(strsplit(cc, " ")[[1]][1])),
          "no C compiler from R CMD config CC to compare struct layouts with")
  set.seed(20240611)
  lays <- lapply(1:300, function(i) gen_layout(i %% 2L))
  # the fixed probe table and the catalogue's corner cases join the random ones
  fixed <- c(vapply(.Call(dokav_test_struct_offsets), `[[`, "", "spec"),
             "a:u8 b:c64 c:c128 d:u128 e:u8", "c64 u8", "bool i128 u8")
  src <- c("#include <stdio.h>", "#include <stddef.h>", "#include <stdint.h>",
           "#ifdef __FLT16_MAX__", "typedef _Float16 dk_f16;",
           "#else", "typedef uint16_t dk_f16;", "#endif",
           "#ifdef __BFLT16_MAX__", "typedef __bf16 dk_bf16;",
           "#else", "typedef uint16_t dk_bf16;", "#endif")
  cfix <- function(spec) {
    # fixed layouts: every field is name:type[count] or type
    toks <- strsplit(spec, " ")[[1]]
    vapply(seq_along(toks), function(i) {
      m <- regmatches(toks[i], regexec("^(?:[a-z]+:)?([a-z]+?)([0-9]*)(?:\\[([0-9]+)\\])?$",
                                       toks[i], perl = TRUE))[[1]]
      if (m[2] %in% c("b", "s", "x"))
        return(sprintf("unsigned char m%d[%s];", i, m[3]))
      ct <- ltypes$ctype[ltypes$name == paste0(m[2], m[3])]
      sprintf("%s m%d%s;", ct, i, if (nzchar(m[4])) sprintf("[%s]", m[4]) else "")
    }, "")
  }
  decls <- c(lapply(lays, `[[`, "cdecl"), lapply(fixed, cfix))
  specs <- c(vapply(lays, `[[`, "", "spec"), fixed)
  body <- character()
  for (j in seq_along(decls)) {
    src <- c(src, sprintf("struct s%d { %s };", j, paste(decls[[j]], collapse = " ")))
    offs <- paste(sprintf("(int)offsetof(struct s%d, m%d)", j, seq_along(decls[[j]])),
                  collapse = ", ")
    fmt <- paste(rep("%d", length(decls[[j]]) + 1), collapse = " ")
    body <- c(body, sprintf("printf(\"%s\\n\", (int)sizeof(struct s%d), %s);", fmt, j, offs))
  }
  src <- c(src, "int main(void) {", body, "return 0; }")
  dir <- tempfile("dkcc"); dir.create(dir); on.exit(unlink(dir, recursive = TRUE))
  cfile <- file.path(dir, "lay.c"); exe <- file.path(dir, "lay")
  writeLines(src, cfile)
  rc <- system(paste(cc, shQuote(cfile), "-o", shQuote(exe)), ignore.stdout = TRUE,
               ignore.stderr = TRUE)
  skip_if(rc != 0, "the C compiler could not build the struct probe")
  got <- lapply(strsplit(system2(exe, stdout = TRUE), " "), as.integer)
  ours <- lapply(specs, function(spec) {
    r <- parse(spec, FALSE, TRUE)
    c(r$record_size, r$offset)
  })
  # record size first, then the offsets, per layout
  expect_identical(setNames(ours, specs), setNames(got, specs))
  # the probe's constant table is what the parser produces
  for (row in .Call(dokav_test_struct_offsets)) {
    r <- parse(row$spec, FALSE, TRUE)
    expect_identical(list(r$offset, r$record_size, any(r$type %in% c(7L, 8L, 12L))),
                     list(row$offsets, row$size, row$has8), info = row$spec)
  }
})

test_that("generated layouts give their types, counts, byte orders and packed offsets", {
  set.seed(7)
  keys <- c("status", "type", "count", "size", "offset", "big", "record_size", "align")
  ours <- want <- aligned <- list()
  for (i in 1:300) {
    g <- gen_layout(i %% 2L)
    r <- .Call(dokav_test_layout, g$spec, i %% 2L == 1L, FALSE, 0L)
    ours[[g$spec]] <- r[keys]
    # packed: back to back, b/s/x report their byte length as the count
    want[[g$spec]] <- setNames(list("DK_OK", g$type,
      ifelse(g$type %in% 14:16, g$size, g$count), g$size,
      c(0L, cumsum(g$size))[seq_along(g$size)], g$big, sum(g$size), 1L), keys)
    p <- parse(g$spec, i %% 2L == 1L, TRUE)
    aligned[[g$spec]] <- c(p$align == max(.Call(dokav_test_type_info, p$type)$align),
                           p$record_size %% p$align == 0L)
  }
  expect_identical(ours, want)
  expect_true(all(unlist(aligned)))
})

test_that("dokav_layout_parse returns the field columns", {
  r <- parse("a:u8 b:u32 c:u16", FALSE, TRUE)
  expect_identical(r, list(type = c(1L, 5L, 3L), count = c(1L, 1L, 1L),
    size = c(1L, 4L, 2L), offset = c(0L, 4L, 8L), big = c(NA, FALSE, FALSE),
    name = c("a", "b", "c"), name_pos = c(0L, 5L, 11L), record_size = 12L,
    align = 4L))
  r <- parse("a:u8 b:u32 c:u16", FALSE, FALSE)
  expect_identical(r[c("offset", "record_size", "align")],
                   list(offset = c(0L, 1L, 5L), record_size = 7L, align = 1L))

  r <- parse("name:s5 id:i32", TRUE, FALSE)
  expect_identical(r[c("count", "size", "big")],
                   list(count = c(1L, 1L), size = c(5L, 4L), big = c(NA, TRUE)))
  r <- parse("u16 x2 u16", FALSE, FALSE)
  expect_identical(r$name, rep(NA_character_, 3))
  expect_identical(r$name_pos, rep(NA_integer_, 3))
  expect_identical(r$type, c(3L, 16L, 3L))
  r <- parse("a:u16", NA, NA)
  expect_identical(r[c("big", "record_size", "align")],
                   list(big = FALSE, record_size = 2L, align = 1L))
  expect_identical(parse("a:u8 a:u8")$name, c("a", "a"))
  expect_identical(parse("  \t_a:u8 a.b:u8 a..b:u8 A1:u8 a.:u8")$name_pos,
                   c(3L, 9L, 16L, 24L, 30L))
})

test_that("byte order comes from the argument, the prefix and the suffix", {
  cases <- list(
    list("a:u8,b:u16.be c:f32[2]", FALSE, c(NA, TRUE, FALSE)),
    list(">a:u16 b:u16.le c:u8", FALSE, c(TRUE, FALSE, NA)),
    list("<a:u16.be", TRUE, TRUE),
    list("<a:u16", TRUE, FALSE),
    list("=a:u16 bool i8 b2 s2 x2", TRUE, c(FALSE, NA, NA, NA, NA, NA)),
    list(" > u16", FALSE, TRUE),
    list("u16 c64.le c128", TRUE, c(TRUE, FALSE, TRUE)))
  for (cs in cases) expect_identical(parse(cs[[1]], cs[[2]])$big, cs[[3]], info = cs[[1]])
  r <- parse("a:u8,b:u16.be c:f32[2]")
  expect_identical(r[c("count", "size", "offset", "record_size")],
    list(count = c(1L, 1L, 2L), size = c(1L, 2L, 8L), offset = c(0L, 1L, 3L),
         record_size = 11L))
})

test_that("malformed layouts fail at their byte position", {
  cases <- c("   " = 3, ">" = 1, " < " = 3, "x" = 1, "b0" = 1, "s" = 1,
    "u7" = 0, "U8" = 0, "BF16" = 0, "bool8" = 0, "u08" = 0, "f8" = 0, "c32" = 0,
    "float" = 0, "boolean" = 0, "f16x" = 3, "bf160" = 0,
    "u1280" = 0, "u" = 0, "8" = 0, "u64x" = 3, "u8[0]" = 3, "u8[3" = 4,
    "u8[]" = 3, "u8[x]" = 3, "u8[3x" = 4, "u8 [3]" = 3, "b3[2]" = 2,
    "u8.be" = 2, "bool.le" = 4, "s3.be" = 2, "u16.BE" = 3, "u16.bex" = 6,
    "u16.b" = 3, "u16.ee" = 3, "u8[2].be" = 5, "a:" = 2, "u8 a:" = 5, "a: u8" = 2,
    ":u8" = 0, "1a:u8" = 0, ".a:u8" = 0, "a-b:u8" = 0, "a:u8,,b:u8" = 5,
    "a:u8, ,b:u8" = 6, "a:u8," = 4, "a:u8 ," = 5, "a:u8 , " = 5, ",a:u8" = 0,
    "a:u8b:u8" = 4, "a:u8 p:x2" = 5, "u16 >u16" = 4, ">>u8" = 1, "u8 <" = 3,
    "a:u8 \u00e9:u8" = 5, "u8\u00e9" = 2, "u8;u16" = 2, "b99999999999999999999" = 1,
    "u8[99999999999999999999]" = 3, "b2147483648" = 1, "u8[2147483648]" = 3,
    "u16[1073741824]" = 0, "u8[2147483647] u8" = 15, "b1073741824 b1073741824" = 12)
  for (spec in names(cases))
    expect_identical(outcome(spec), list("DK_ERR_SPEC", cases[[spec]]), info = spec)
  expect_identical(outcome(""), list("DK_ERR_SPEC", 0))
  # padding to the next 2-byte boundary pushes the record past INT_MAX
  expect_identical(outcome("u16 u8[2147483645]", TRUE), list("DK_ERR_SPEC", 18))
  expect_identical(parse("u16 u8[2147483645]")$record_size, 2147483647L)
  for (spec in c("b2147483647", "u8[2147483647]", "x02147483647"))
    expect_identical(parse(spec)$record_size, 2147483647L, info = spec)
  expect_identical(parse("b03 s5 x4 bool[2] u8[03]")$size, c(3L, 5L, 4L, 2L, 3L))
})

test_that("a spec that is not one string is an invalid argument", {
  for (spec in list(NA_character_, c("u8", "u8"), character(), 1L, NULL,
                    list("u8"), as.raw(1)))
    expect_identical(outcome(spec), list("DK_ERR_INVALID", 0))
  r <- parse(NA_character_)
  expect_s3_class(r, "dokav_status")
  expect_null(attr(r, "index"))
})

test_that("the probe rejects repeated names and enforces the field bound", {
  tl <- function(spec, bound = 0L, align = FALSE)
    .Call(dokav_test_layout, spec, FALSE, align, bound)
  r <- tl("a:u8 a:u8")
  expect_identical(r[c("status", "position")], list(status = "DK_ERR_SPEC", position = 5))
  expect_identical(tl("a:u8 b:u8 a:u16")$position, 10)
  expect_identical(tl("u8 u8 a:u8 aa:u8 A:u8")$status, "DK_OK")
  expect_identical(tl("u8 x1 u8 x1")$status, "DK_OK")

  r <- tl("a:u8 b:u8 c:u8", 2L)
  expect_identical(r[c("status", "position", "count_bound")],
                   list(status = "DK_ERR_LIMIT", position = 10, count_bound = 3))
  expect_true(all(vapply(r[3:13], is.null, TRUE)))
  expect_identical(tl("a:u8 b:u8 c:u8", 3L)$nfields, 3L)
  expect_identical(tl("a:u8 b:u8 c:u8", 1L)$position, 5)
  # a field that overflows and does not fit reports the size error
  expect_identical(tl("u8 b2147483647", 1L)$status, "DK_ERR_SPEC")
  # negative and NA bounds read as huge capacities: no huge table, no limit
  for (b in list(-1L, NA_integer_, -2147483647L, 4e9))
    expect_identical(suppressWarnings(tl("a:u8 b:u8 c:u8", b))$nfields, 3L)

  r <- tl("  a:u8 ,  b:s3  ")
  expect_identical(r, list(status = "DK_OK", position = NA_real_, type = c(1L, 15L),
    type_name = c("u8", "s"), width = c(1L, 1L), count = c(1L, 3L),
    size = c(1L, 3L), offset = c(0L, 1L), big = c(0L, 0L), name = c("a", "b"),
    nfields = 2L, record_size = 4L, align = 1L, count_bound = 4))
  expect_identical(tl("")[c("status", "position", "count_bound")],
                   list(status = "DK_ERR_SPEC", position = 0, count_bound = 1))
  expect_identical(tl("a:u8,\t,b")$count_bound, 2)
  # the separator count reads the first element even when the parser refuses
  r <- tl(c("u8 u8", "u8"))
  expect_identical(r[c("status", "position", "count_bound")],
                   list(status = "DK_ERR_INVALID", position = 0, count_bound = 2))
  expect_identical(tl(NA_character_)$count_bound, 1)
  for (spec in list(1L, NULL, character(), list("u8")))
    expect_error(tl(spec), "bad spec")
})

test_that("each call parses its layout once, and a layout object or a reader never again", {
  scans <- function() .Call(dokav_test_layout_scans)
  parses <- function(expr) {
    n0 <- scans()
    force(expr)
    scans() - n0
  }
  # A string no call has seen yet, for one layout: the run of blanks
  # after the first field is as long as no string before it.
  k <- 20L
  fresh <- function() {
    k <<- k + 1L
    paste0("len:u16", strrep(" ", k), "v:i32 s:s3")
  }
  cols <- list(len = c(0L, 0L), v = 1:2, s = c("ab", "c"))
  path <- tempfile()
  on.exit(unlink(path))
  calls <- list(
    unpack = function(lay, b) dk_unpack(b, lay),
    pack = function(lay, b) dk_pack(cols, lay),
    put = function(lay, b) dk_put(dk_buffer(), cols, lay),
    frames = function(lay, b) dk_frames(b, lay, "len"),
    read_records = function(lay, b) { writeBin(b, path); dk_read_records(path, lay) },
    write_records = function(lay, b) dk_write_records(cols, lay, path),
    # one reader over many chunks: one parse for the reader, not one a chunk
    read_chunks = function(lay, b) {
      writeBin(rep(b, 50), path)
      dk_read_chunks(path, lay, function(ch) NULL, chunk = 3)
    })
  if (requireNamespace("nanoarrow", quietly = TRUE)) {
    calls$arrow_unpack <- function(lay, b) dk_arrow_unpack(b, lay)
    calls$arrow_pack <- function(lay, b) dk_arrow_pack(dk_arrow_unpack(b, lay), lay)
  }
  for (nm in names(calls)) {
    s <- fresh()
    b <- dk_pack(cols, "len:u16 v:i32 s:s3")
    expect_identical(parses(calls[[nm]](s, b)), 1, info = paste(nm, "with a new string"))
    expect_identical(parses(calls[[nm]](s, b)), 0, info = paste(nm, "with a cached string"))
    lay <- dk_layout(fresh())
    expect_identical(parses(calls[[nm]](lay, b)), 0, info = paste(nm, "with an object"))
  }
  # dk_layout() itself parses through the cache: a string seen before is
  # not parsed again, and the object it makes shares the cached table
  s <- fresh()
  expect_identical(parses(dk_unpack(dk_pack(cols, "len:u16 v:i32 s:s3"), s)), 1)
  expect_identical(parses(dk_layout(s)), 0)
})

test_that("a layout object changed after dk_layout() is refused by every function", {
  lay <- dk_layout("id:u8 v:f64 tag:s4")
  cols <- list(id = 1:3, v = c(0.5, 1, 2), tag = c("a", "bb", "ccc"))
  bytes <- dk_pack(cols, lay)
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(bytes, path)
  changes <- list(
    field_type = function(l) { l$fields$type[1] <- "f64"; l },
    field_size = function(l) { l$fields$size[3] <- 400L; l },
    field_dropped = function(l) { l$fields <- l$fields[-1, ]; l },
    spec = function(l) { l$spec <- "id:u8"; l },
    record_size = function(l) { l$record_size <- -1; l },
    align = function(l) { l$align <- TRUE; l },
    handle_of_another = function(l) { l$ptr <- dk_layout("id:u8")$ptr; l },
    emptied = function(l) structure(list(), class = "dk_layout"))
  fns <- list(
    unpack = function(l) dk_unpack(bytes, l),
    pack = function(l) dk_pack(cols, l),
    put = function(l) dk_put(dk_buffer(), cols, l),
    frames = function(l) dk_frames(bytes, l, "id"),
    read_records = function(l) dk_read_records(path, l),
    chunks = function(l) dk_chunks(path, l),
    write_records = function(l) dk_write_records(cols, l, tempfile()))
  if (requireNamespace("nanoarrow", quietly = TRUE)) {
    fns$arrow_unpack <- function(l) dk_arrow_unpack(bytes, l)
    fns$arrow_pack <- function(l) dk_arrow_pack(dk_arrow_unpack(bytes, lay), l)
  }
  for (ch in names(changes)) {
    bad <- changes[[ch]](lay)
    for (f in names(fns))
      expect_error(fns[[f]](bad), class = "dokav_error_invalid", info = paste(ch, f))
  }
  # an object used (and found whole) and then changed in place, its only
  # reference being this variable, is refused too
  own <- dk_layout("id:u8 v:f64 tag:s4")
  expect_silent(dk_unpack(bytes, own))
  own$fields$type[1] <- "f64"
  expect_error(dk_unpack(bytes, own), class = "dokav_error_invalid")
  own <- dk_layout("id:u8 v:f64 tag:s4")
  expect_silent(dk_unpack(bytes, own))
  own$fields$offset[2] <- 0L
  expect_error(dk_unpack(bytes, own), class = "dokav_error_invalid")
  # the unchanged object, and one rebuilt from its parts, still work
  expect_identical(dk_unpack(bytes, lay), dk_unpack(bytes, "id:u8 v:f64 tag:s4"))
  rebuilt <- structure(unclass(lay)[c("spec", "fields", "record_size", "align")], class = "dk_layout")
  expect_identical(dk_unpack(bytes, rebuilt), dk_unpack(bytes, lay))
})

test_that("a layout object whose field table was changed cannot make Arrow read past the records", {
  skip_if_not_installed("nanoarrow")
  # The field table said f64 for a u8 field while the string said u8: the
  # schema came from one and the data from the other, 8000 bytes read past
  # the end. Run where a crash cannot take the suite down.
  code <- paste(
    "library(dokav)",
    "L <- dk_layout('id:u8')",
    "L$fields$type[1] <- 'f64'",
    "x <- dk_pack(list(id = seq_len(1000) %% 256L), 'id:u8')",
    "r <- tryCatch(dk_arrow_unpack(x, L), dokav_error_invalid = function(e) 'refused')",
    "cat(if (identical(r, 'refused')) 'refused' else 'accepted')", sep = "; ")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                                  stdout = TRUE, stderr = FALSE))
  expect_identical(attr(out, "status"), NULL)
  expect_identical(out, "refused")
})
