# Annotated dumps, field-level diffs and the layout picture.

pcap_hdr <- "ts_sec:u32 ts_usec:u32 incl_len:u32 orig_len:u32"
pcap_rec <- function(t, body) c(dk_pack(list(t, 500, length(body), 60), pcap_hdr), body)
pcap <- c(pcap_rec(1700000000, as.raw(1:4)), pcap_rec(1700000001, as.raw(5:11)))

# An ELF header with the fields readelf -h shows, packed from known values.
elf_bytes <- function() {
  ident <- as.raw(c(0x7f, 0x45, 0x4c, 0x46, 2, 1, 1, rep(0, 9)))
  dk_pack(list(ident = list(ident), type = 3, machine = 62, version = 1,
               entry = 4160, phoff = 64, shoff = 14016, flags = 0, ehsize = 64,
               phentsize = 56, phnum = 13, shentsize = 64, shnum = 30, shstrndx = 29),
          elf_ehdr)
}

padded <- dk_layout("flag:u8 id:u32 kind:u16 value:f64 name:s6", align = TRUE)
padded_bytes <- dk_pack(list(flag = 1:3, id = c(7, 8, 9), kind = 2:4,
                             value = c(0.5, -1, 1e300), name = c("abc", "", "xyzxyz")),
                        padded)

test_that("the console dump of real layouts stays as it reads", {
  withr::local_envvar(NOT_CRAN = "true")
  expect_snapshot({
    dk_annotate(pcap, pcap_hdr, frames = dk_frames(pcap, pcap_hdr, "incl_len"),
                records = 1:2)
    dk_annotate(elf_bytes(), elf_ehdr)
    dk_annotate(padded_bytes, padded, records = 2:3, width = 8)
  })
})

test_that("spans tile each record and their values are dk_unpack()'s", {
  a <- dk_annotate(padded_bytes, padded, records = 1:3)
  sp <- a$spans
  # contiguous cover of the three records, fields and holes alike
  expect_identical(sp$offset[-1], (sp$offset + sp$size)[-nrow(sp)])
  expect_identical(sum(sp$size), 3 * padded$record_size)
  cols <- dk_unpack(padded_bytes, padded)
  fld <- sp[sp$kind == "field", ]
  for (nm in names(cols)) {
    got <- fld$value[fld$field == nm]
    if (is.character(cols[[nm]])) expect_identical(got, encodeString(cols[[nm]], quote = "\""))
    else expect_identical(as.numeric(got), as.numeric(cols[[nm]]), info = nm)
  }
  # the holes are exactly the bytes the C compiler would leave unused
  holes <- sp[sp$kind == "padding" & sp$record == 1, c("offset", "size")]
  expect_identical(holes$offset, c(1, 10, 30))
  expect_identical(holes$size, c(3, 6, 2))
})

test_that("values are read through the layout as parsed, which is never parsed again", {
  scans <- function() .Call(dokav_test_layout_scans)
  # types of lengths and counts no other layout of the session has
  lay1 <- dk_layout(">a:f32[7] b:s13 c:u16 d:s11", align = TRUE)
  set.seed(5)
  n <- 4
  x <- as.raw(sample(0:255, n * lay1$record_size, TRUE))
  rs <- lay1$record_size
  for (k in c(2, 4)) {
    f <- lay1$fields[k, ]
    at <- outer(f$offset + seq_len(f$size), (seq_len(n) - 1) * rs, `+`)
    x[at] <- as.raw(sample(c(0, 97:122), length(at), TRUE))
  }
  # the first record's `b` is not UTF-8: only its own value says so
  x[lay1$fields$offset[2] + 1] <- as.raw(0xff)
  y <- x
  y[rs + lay1$fields$offset[4] + 1] <- as.raw(0x41)
  before <- scans()
  a <- dk_annotate(x, lay1, records = 1:n)
  d <- dk_diff_fields(x, y, lay1)
  expect_identical(scans() - before, 0)
  sp <- a$spans[a$spans$kind == "field", ]
  expect_identical(sp$value[sp$field == "b"][1], "(not readable as an R value)")
  ok <- dk_unpack(x[-seq_len(rs)], lay1)
  expect_identical(sp$value[sp$field == "b"][-1], encodeString(ok$b, quote = "\""))
  expect_identical(sp$value[sp$field == "d"], encodeString(dk_unpack(x, lay1, encoding = "bytes")$d, quote = "\""))
  expect_identical(as.numeric(sp$value[sp$field == "c"]), as.numeric(dk_unpack(x, lay1, encoding = "bytes")$c))
  # an element of the array, big-endian, read from its own bytes
  a1 <- readBin(x[lay1$fields$offset[1] + 1:4], "double", size = 4, endian = "big")
  expect_identical(as.numeric(sub("^\\[([^,]+),.*", "\\1", sp$value[sp$field == "a"][1])), a1)
  expect_identical(d$record, 2)
  expect_identical(d$field, "d")
})

test_that("records past the end or cut short are shown with a note, not an error", {
  x <- padded_bytes[1:50]
  a <- dk_annotate(x, padded, records = c(2, 5))
  expect_match(a$notes, "record 2 is cut: 18 of its 32 bytes", all = FALSE)
  expect_match(a$notes, "record 5 starts at byte 128, past the end", all = FALSE)
  sp <- a$spans
  expect_identical(sp$value[sp$field == "id"], "8")
  expect_true(all(sp$value[sp$field %in% c("value", "name")] == "(cut)"))
  out <- format(a, colour = FALSE)
  expect_match(out, "^note: record 5", all = FALSE)
  # frames: a frame number beyond the walk is named, the rest still shown
  fr <- dk_frames(pcap, pcap_hdr, "incl_len")
  b <- dk_annotate(pcap, pcap_hdr, frames = fr, records = c(2, 9))
  expect_identical(unique(b$spans$record), 2)
  expect_match(b$notes, "frame 9 does not exist: the walk found 2 frames")
})

test_that("frames mark each header's fields and the payload after it", {
  fr <- dk_frames(pcap, pcap_hdr, "incl_len")
  sp <- dk_annotate(pcap, pcap_hdr, frames = fr, records = 1:2)$spans
  pay <- sp[sp$kind == "payload", ]
  expect_identical(pay$offset, fr$offset + 16)
  expect_identical(pay$size, fr$size - 16)
  expect_identical(sp$value[sp$field == "incl_len"], c("4", "7"))
})

test_that("output is bounded by max_lines, and colour does not change the text", {
  many <- dk_pack(list(a = 1:5000, b = 1:5000), "a:u32 b:f64")
  out <- format(dk_annotate(many, "a:u32 b:f64", records = 1:5000, max_lines = 10),
                colour = FALSE)
  expect_lte(length(out), 2 * 10 + 10 + 8)
  expect_match(out, "more lines of bytes", all = FALSE)
  expect_match(out, "more spans", all = FALSE)
  skip_if_not_installed("cli")
  a <- dk_annotate(padded_bytes, padded, records = 1:2)
  plain <- format(a, colour = FALSE)
  withr::local_options(cli.num_colors = 256)
  coloured <- format(a, colour = TRUE)
  expect_true(any(grepl("\033[", coloured, fixed = TRUE)))
  # the coloured dump is the plain one without its marker lines
  strip <- gsub("\033\\[[0-9;]*m", "", coloured)
  hex_lines <- grep("^[0-9a-f]{8}  ", plain, value = TRUE)
  expect_identical(grep("^[0-9a-f]{8}  ", strip, value = TRUE), hex_lines)
})

test_that("64-bit values R cannot hold are shown exactly from their bytes", {
  vals <- c("18446744073709551615", "9223372036854775808", "9007199254740993")
  x <- unlist(lapply(vals, function(v) {
    # the bytes from the decimal, by repeated halving in exact arithmetic
    d <- as.numeric(strsplit(v, "")[[1]])
    out <- integer(64)
    for (bit in 1:64) {
      rem <- 0
      for (i in seq_along(d)) { cur <- rem * 10 + d[i]; d[i] <- cur %/% 2; rem <- cur %% 2 }
      out[bit] <- rem
    }
    packBits(as.integer(out), "raw")
  }))
  sp <- dk_annotate(x, "v:u64", records = 1:3)$spans
  expect_identical(sp$value, vals)
  sp <- dk_annotate(x[1:16], "v:i64", records = 1:2)$spans
  expect_identical(sp$value, c("-1", "-9223372036854775808"))
})

test_that("the HTML dump holds one cell per byte with its field and value", {
  skip_if_not_installed("xml2")
  a <- dk_annotate(padded_bytes, padded, records = 1:2)
  html <- xml2::read_html(dokav:::annotate_html(a))
  cells <- xml2::xml_find_all(html, "//table[@class='dk-bytes']//td[contains(@class, 'dk-byte')]")
  expect_length(cells, 2 * padded$record_size)
  expect_identical(as.numeric(xml2::xml_attr(cells, "data-offset")), 0:63 + 0)
  expect_identical(xml2::xml_text(cells), sprintf("%02x", as.integer(padded_bytes[1:64])))
  title <- xml2::xml_attr(cells, "title")
  expect_identical(title[5], "id u32 = 7")
  expect_identical(title[17 + 32], "value f64 = -1")
  legend <- xml2::xml_find_all(html, "//table[@class='dk-legend']//tr")
  expect_length(legend, 1 + nrow(a$spans))
  skip_if_not_installed("knitr")
  expect_s3_class(knitr::knit_print(a), "knit_asis")
})

test_that("dk_diff_fields() names the records and fields that changed", {
  old <- list(flag = 1:4, id = c(7, 8, 9, 10), kind = 2:5, value = c(0.5, -1, 1e300, 2),
              name = c("abc", "", "xyzxyz", "q"))
  new <- old
  new$id[2] <- 80
  new$value[2] <- -1 + 2^-52
  new$name[4] <- "r"
  a <- dk_pack(old, padded)
  b <- dk_pack(new, padded)
  b[3 * 32 + 2] <- as.raw(0xee)   # a padding byte of record 4
  d <- dk_diff_fields(a, b, padded)
  expect_identical(d$record, c(2, 2, 4, 4))
  expect_identical(d$field, c("id", "value", "(padding)", "name"))
  expect_identical(d$offset, c(36, 48, 97, 120))
  expect_identical(d$old, c("8", "-1", "000000", "\"q\""))
  expect_identical(d$new[-2], c("80", "ee0000", "\"r\""))
  expect_identical(as.numeric(d$new[2]), -1 + 2^-52)
  # whole records in one input only, and files by path
  fa <- tempfile(); fb <- tempfile()
  on.exit(unlink(c(fa, fb)))
  writeBin(a, fa)
  writeBin(c(a, a[1:32]), fb)
  d2 <- dk_diff_fields(fa, fb, padded)
  expect_identical(d2$record, 5)
  expect_identical(c(d2$field, d2$old, d2$new), c("(record)", "(absent)", "(present)"))
  expect_identical(nrow(dk_diff_fields(a, a, padded)), 0L)
  expect_error(dk_diff_fields(1:3, a, padded), class = "dokav_error_invalid")
})

test_that("the layout picture's boxes are the layout's fields and holes", {
  lay <- dk_layout("a:u8 b:u32 c:u16 d:f64 e:s3 f:u16[3] x2 h:u8", align = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  for (w in c(1, 3, 8, 16)) {
    r <- plot(lay, width = w)
    expect_true(all(r$xright > r$xleft & r$xleft >= 0 & r$xright <= w))
    # each piece sits where its bytes are
    expect_identical(r$offset, r$ytop * w + r$xleft)
    expect_identical(r$size, r$xright - r$xleft)
    # pieces tile the record
    expect_identical(sum(r$size), lay$record_size + 0)
    fld <- r[r$kind == "field", ]
    per <- tapply(fld$size, fld$field, sum)
    expect_identical(as.vector(per), as.numeric(lay$fields$size[lay$fields$type != "x"]))
    expect_identical(as.vector(tapply(fld$offset, fld$field, min)),
                     as.numeric(lay$fields$offset[lay$fields$type != "x"]))
  }
})

test_that("the layout picture agrees with the C compiler's offsetof", {
  cc <- tryCatch(suppressWarnings(system2(file.path(R.home("bin"), "R"),
                   c("CMD", "config", "CC"), stdout = TRUE, stderr = FALSE)),
                 error = function(e) character())
  cc <- trimws(paste(cc, collapse = " "))
  skip_if(!nzchar(cc), "no C compiler")
  src <- c("#include <stdio.h>", "#include <stddef.h>", "#include <stdint.h>",
           "struct s { uint8_t a; uint32_t b; uint16_t c; double d; char e[3]; int64_t f; uint8_t g; };",
           "int main(void) { printf(\"%d %d %d %d %d %d %d %d\\n\", (int)sizeof(struct s),",
           "(int)offsetof(struct s, a), (int)offsetof(struct s, b), (int)offsetof(struct s, c),",
           "(int)offsetof(struct s, d), (int)offsetof(struct s, e), (int)offsetof(struct s, f),",
           "(int)offsetof(struct s, g)); return 0; }")
  dir <- tempfile("dkcc"); dir.create(dir); on.exit(unlink(dir, recursive = TRUE))
  writeLines(src, file.path(dir, "s.c"))
  rc <- system(paste(cc, shQuote(file.path(dir, "s.c")), "-o", shQuote(file.path(dir, "s"))),
               ignore.stdout = TRUE, ignore.stderr = TRUE)
  skip_if(rc != 0, "the C compiler could not build the struct probe")
  got <- as.numeric(strsplit(system2(file.path(dir, "s"), stdout = TRUE), " ")[[1]])
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  r <- plot(dk_layout("a:u8 b:u32 c:u16 d:f64 e:s3 f:i64 g:u8", align = TRUE), width = 8)
  fld <- r[r$kind == "field", ]
  expect_identical(as.vector(tapply(fld$offset, fld$field, min)), got[-1])
  expect_identical(max(r$offset + r$size), got[1])
  # the shaded holes are every byte no member covers
  pad <- r[r$kind == "padding", ]
  covered <- unlist(Map(function(o, s) o + seq_len(s) - 1, fld$offset, fld$size))
  holes <- setdiff(0:(got[1] - 1), covered)
  expect_identical(sort(unlist(Map(function(o, s) o + seq_len(s) - 1, pad$offset, pad$size))),
                   as.numeric(holes))
})

test_that("bad arguments are classed errors", {
  cases <- list(
    list(quote(dk_annotate(1:3, "a:u8"))),
    list(quote(dk_annotate(as.raw(1:4), "a:u8", records = 0))),
    list(quote(dk_annotate(as.raw(1:4), "a:u8", records = NA))),
    list(quote(dk_annotate(as.raw(1:4), 5))),
    list(quote(dk_annotate(as.raw(1:4), "a:u8", frames = list(1)))),
    list(quote(dk_annotate(as.raw(1:4), "a:u8", width = 0))),
    list(quote(dk_diff_fields(as.raw(1:4), as.raw(1:4), "a:u8", offset = -1))))
  for (cs in cases) expect_error(eval(cs[[1]]), class = "dokav_error_invalid",
                                 info = deparse(cs[[1]]))
})

test_that("a layout object edited after dk_layout() is refused, as dk_unpack() refuses it", {
  lay <- dk_layout("a:u8 b:u32 c:u8")
  x <- dk_pack(list(a = 1, b = 7, c = 2), lay)
  y <- x
  y[6] <- as.raw(9)
  edits <- list(
    offset = function(l) { l$fields$offset[2] <- 5; l },
    size = function(l) { l$fields$size[2] <- 2L; l },
    type = function(l) { l$fields$type[2] <- "i32"; l },
    name = function(l) { l$fields$name[3] <- "z"; l },
    record_size = function(l) { l$record_size <- 8L; l },
    spec = function(l) { l$spec <- "a:u8 b:u32 c:u16"; l })
  for (nm in names(edits)) {
    bad <- edits[[nm]](lay)
    expect_error(dk_unpack(x, bad), class = "dokav_error_invalid", info = nm)
    expect_error(dk_annotate(x, bad), class = "dokav_error_invalid", info = nm)
    expect_error(dk_diff_fields(x, y, bad), class = "dokav_error_invalid", info = nm)
    expect_error(plot(bad), class = "dokav_error_invalid", info = nm)
  }
  # the untouched object still reads the bytes as they are
  expect_identical(dk_annotate(x, lay)$spans$value, c("1", "7", "2"))
  expect_identical(dk_diff_fields(x, y, lay)$field, "c")
})

test_that("forged frame tables are refused before any byte is drawn", {
  fr <- dk_frames(pcap, pcap_hdr, "incl_len")
  forge <- list(negative = list(offset = -4), fractional = list(offset = 1.5),
                na_offset = list(offset = NA), na_size = list(size = NA),
                negative_size = list(size = -1), fractional_size = list(size = 20.5),
                infinite = list(offset = Inf), text = list(size = "20"))
  for (nm in names(forge)) {
    f <- fr
    col <- names(forge[[nm]])
    f[[col]][1] <- forge[[nm]][[1]]
    expect_error(dk_annotate(pcap, pcap_hdr, frames = f, records = 1:2),
                 class = "dokav_error_invalid", info = nm)
  }
})

test_that("every changed value prints unlike its old value", {
  # each case: a layout, the bytes of one record, and the byte positions
  # (from 1) whose lowest bit is flipped in the new record
  cases <- list(
    c64 = list("v:c64", dk_pack(list(v = 1.5 - 2i), "v:c64"), c(1, 5)),
    c128 = list("v:c128", dk_pack(list(v = 1.5 - 2i), "v:c128"), 9),
    f64 = list("v:f64", dk_pack(list(v = 0.1), "v:f64"), 1),
    f32 = list("v:f32", dk_pack(list(v = 0.1), "v:f32"), 1),
    u128 = list("v:u128", as.raw(c(1:15, 0x80)), 1),
    i128 = list(">v:i128", as.raw(c(0x80, 1:15)), 16),
    u64 = list("v:u64", as.raw(c(1:7, 0xf0)), 1),
    nan = list("v:f64", as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0x7f)), 1),
    after_nul = list("v:s8", c(charToRaw("ab"), as.raw(0), charToRaw("cdefg")), 5),
    long_string = list("v:s60", charToRaw(strrep("q", 60)), 60),
    long_bytes = list("v:b32", as.raw(1:32), 30),
    long_array = list("v:u8[9]", as.raw(1:9), 9),
    bool = list("v:bool", as.raw(1), 1))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    new <- cs[[2]]
    new[cs[[3]]] <- xor(new[cs[[3]]], as.raw(1))
    d <- dk_diff_fields(cs[[2]], new, cs[[1]])
    expect_identical(nrow(d), 1L, info = nm)
    expect_false(d$old == d$new, info = paste(nm, d$old))
  }
})

test_that("float values are the shortest digits that read back exactly", {
  py <- skip_without_python()
  set.seed(11)
  v <- c(0.1, 1 / 3, -1 + 2^-52, 2^-1074, .Machine$double.xmax, 1e23, 5e-324 * 3,
         123456789.125, -0.0, runif(40, -1e6, 1e6), exp(rnorm(40, 0, 30)))
  x <- dk_pack(list(v = v), "v:f64")
  got <- dk_annotate(x, "v:f64", records = seq_along(v), max_lines = 1000)$spans$value
  expect_identical(as.numeric(got), v)
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f)
  ref <- py_run(py, c("import struct, sys",
                      "b = open(sys.argv[1], 'rb').read()",
                      "for (d,) in struct.iter_unpack('<d', b): print(repr(d))"), f)
  # significant digits as Python's repr counts them (its repr is shortest)
  digits <- function(s) nchar(gsub("^0+|0+$", "", gsub("[-.]|e.*$", "", s)))
  expect_identical(digits(got), digits(ref))
  # complex parts the same way
  z <- complex(real = v[1:10], imaginary = -v[11:20])
  zs <- dk_annotate(dk_pack(list(v = z), "v:c128"), "v:c128", records = 1:10)$spans$value
  expect_identical(as.complex(zs), z)
})

test_that("128-bit integers are shown exactly, as Python reads them", {
  py <- skip_without_python()
  set.seed(5)
  x <- as.raw(c(sample(0:255, 16 * 30, replace = TRUE), rep(0xff, 16), rep(0, 15), 0x80,
                rep(0, 16)))
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f)
  n <- length(x) / 16
  for (t in c("u128", "i128")) for (order in c("<", ">")) {
    got <- dk_annotate(x, paste0(order, "v:", t), records = seq_len(n),
                       max_lines = 1000)$spans$value
    ref <- py_run(py, c("import sys",
                        "b = open(sys.argv[1], 'rb').read()",
                        sprintf("for i in range(0, len(b), 16): print(int.from_bytes(b[i:i+16], '%s', signed=%s))",
                                if (order == "<") "little" else "big",
                                if (t == "i128") "True" else "False")), f)
    expect_identical(got, ref, info = paste(order, t))
  }
})

test_that("the layout picture draws any layout, in bounded work", {
  pdf(NULL)
  on.exit(dev.off())
  r <- plot(dk_layout("a:u8"))
  expect_identical(r$kind, "field")
  expect_identical(r$size, 1)
  # a huge hole and a huge string: a few boxes, not one per row
  for (spec in c("a:u8 x1000000 b:u8", "a:u8 s5000000 b:u16", "x3 b:b100000000")) {
    lay <- dk_layout(spec)
    t <- system.time(r <- plot(lay))[["elapsed"]]
    expect_lt(t, 10)
    expect_lte(nrow(r), 12)
    # the pieces still cover every byte once, in order
    expect_identical(sum(r$size), lay$record_size + 0, info = spec)
    expect_identical(r$offset[-1], (r$offset + r$size)[-nrow(r)], info = spec)
  }
})

test_that("dk_annotate() and dk_diff_fields() do work in proportion to what they give", {
  lay <- "a:u32 b:f64"
  n <- 1e6
  x <- dk_pack(list(a = seq_len(n), b = seq_len(n) / 7), lay)
  setTimeLimit(elapsed = 30, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  a <- dk_annotate(x, lay, records = seq_len(n), max_lines = 8)
  out <- format(a, colour = FALSE)
  expect_lte(nrow(a$spans), 64)
  expect_match(out, sprintf("... %s more spans", format(2 * n - 8, scientific = FALSE)),
               fixed = TRUE, all = FALSE)
  # 12 bytes a record at 16 a line: 750,000 lines, 8 shown
  expect_match(out, "... 749992 more lines of bytes", fixed = TRUE, all = FALSE)
  # records given out of order show the first lines by position
  b <- dk_annotate(x, lay, records = rev(seq_len(n)), max_lines = 4)
  expect_identical(b$spans$record[1:4], c(n, n, n - 1, n - 1))
  expect_true(all(c(1, 2) %in% b$spans$record))
  # notes are bounded too: 8 whole records in 100 bytes, the 9th cut
  short <- dk_annotate(x[1:100], lay, records = seq_len(n), max_lines = 8)
  expect_length(short$notes, 8)
  expect_match(format(short, colour = FALSE), "... 999984 more notes", fixed = TRUE,
               all = FALSE)
  y <- x
  k <- 2e5
  at <- seq(5, by = 12, length.out = k)
  y[at] <- xor(y[at], as.raw(1))
  d <- dk_diff_fields(x, y, lay)
  expect_identical(d$record, as.numeric(seq_len(k)))
  expect_identical(as.numeric(d$old), seq_len(k) / 7)
  expect_identical(as.numeric(d$new), dk_unpack(y, lay, n = k)$b)
})

test_that("a bounded dump prints what the whole one would print up to its bounds", {
  set.seed(9)
  lay <- "a:u16 b:u8 x1 c:f32"
  x <- dk_pack(list(a = 1:300, b = 1:300 %% 256, c = (1:300) / 8), lay)
  fr <- dk_frames(pcap, pcap_hdr, "incl_len")
  cases <- list(
    list(x = x, layout = lay, records = sample(320, 60, replace = TRUE), width = 16),
    list(x = x, layout = lay, records = sort(sample(300, 80)), width = 5),
    list(x = x, layout = lay, records = rev(seq_len(305)), width = 64),
    list(x = pcap, layout = pcap_hdr, records = c(2, 1, 3, 2), width = 4, frames = fr))
  for (cs in cases) for (m in c(1, 3, 7, 20)) {
    small <- do.call(dk_annotate, c(cs, max_lines = m))
    whole <- do.call(dk_annotate, c(cs, max_lines = 1e6))
    whole$max_lines <- m
    whole$notes <- whole$notes[seq_len(min(m, length(whole$notes)))]
    expect_identical(format(small, colour = FALSE), format(whole, colour = FALSE),
                     info = paste(m, cs$width))
    expect_identical(dokav:::annotate_html(small), dokav:::annotate_html(whole))
    if (requireNamespace("cli", quietly = TRUE))
      withr::with_options(list(cli.num_colors = 256), expect_identical(
        format(small, colour = TRUE), format(whole, colour = TRUE)))
  }
})
