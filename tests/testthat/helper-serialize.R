# Objects whose serialization covers every vector type, NA values,
# attributes, ALTREP sequences, reference objects and string encodings.
serial_corpus <- function() {
  e <- new.env(parent = emptyenv())
  assign("a", 1:3, envir = e)
  assign("self", e, envir = e)
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  methods::setClass("dkSerialPoint", methods::representation(x = "numeric"),
                    where = e)
  pt <- methods::new(methods::getClass("dkSerialPoint", where = e), x = c(1, 2))
  list(
    null = NULL,
    logical = c(TRUE, FALSE, NA),
    integer = c(1L, NA, -2147483647L),
    double = c(0, -0, NA, NaN, Inf, -Inf, 1e-310, pi),
    complex = complex(real = c(1, NA), imaginary = c(-1, 2)),
    character = c("a", NA, "", "long string with spaces"),
    latin1 = latin1,
    utf8 = enc2utf8("\u20ac \u00e9 \u4e2d"),
    raw = as.raw(0:255),
    compact = 1:10,
    compact_double = as.numeric(1:10),
    long = rnorm(20000),
    list = list(a = 1, b = list("x", NULL)),
    factor = factor(c("lo", "hi", "lo", NA)),
    data_frame = data.frame(x = 1:3, y = c("a", "b", NA), stringsAsFactors = TRUE),
    matrix = matrix(1:6, 2, dimnames = list(c("r1", "r2"), NULL)),
    environment = e,
    closure = function(x, y = 2) x + y,
    formula = y ~ x + z,
    s4 = pt,
    symbol = quote(sym),
    call = quote(f(x, 1))
  )
}

# The stream R writes, without its header: the format marker and three
# integers, and for version 3 the native encoding name and its length.
serial_body <- function(bytes, version, xdr = TRUE) {
  skip <- 14
  if (version >= 3)
    skip <- 18 + readBin(bytes[15:18], "integer", endian = if (xdr) "big" else "little")
  bytes[-seq_len(skip)]
}

# A program printing XXH3-64 and XXH128 of a file's bytes (its first
# argument) for each seed given in hex after it, built with the C compiler
# R uses and libxxhash; NULL when it cannot be built.
xxhash_seeded_oracle <- function() {
  cc <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"),
                         stdout = TRUE), error = function(e) "")
  flags <- suppressWarnings(tryCatch(
    system2("pkg-config", c("--cflags", "--libs", "libxxhash"), stdout = TRUE),
    error = function(e) ""))
  src <- tempfile(fileext = ".c")
  exe <- tempfile()
  writeLines(c(
    "#include <stdio.h>", "#include <stdlib.h>", "#include <xxhash.h>",
    "int main(int argc, char **argv) {",
    "  FILE *f = fopen(argv[1], \"rb\"); static unsigned char buf[1 << 24];",
    "  size_t n = fread(buf, 1, sizeof buf, f); fclose(f);",
    "  for (int i = 2; i < argc; i++) {",
    "    unsigned long long s = strtoull(argv[i], 0, 16);",
    "    XXH128_hash_t b = XXH3_128bits_withSeed(buf, n, s);",
    "    printf(\"%016llx %016llx%016llx\\n\", (unsigned long long)XXH3_64bits_withSeed(buf, n, s),",
    "           (unsigned long long)b.high64, (unsigned long long)b.low64);",
    "  }",
    "  return 0;", "}"), src)
  built <- length(cc) == 1 && nzchar(cc) &&
    system(paste(cc, src, "-o", exe, paste(flags, collapse = " ")),
           ignore.stdout = TRUE, ignore.stderr = TRUE) == 0
  if (built) exe
}
