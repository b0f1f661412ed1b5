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
