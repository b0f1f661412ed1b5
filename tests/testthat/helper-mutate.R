# Damaged serialization streams, made reproducibly: a small corpus of
# objects, and mutations described by a row (object, version, xdr, kind,
# pos, value) so that any input the long comparison run found can be
# rebuilt exactly from its row. tools/serial-compare.R draws the rows at
# random; tests keep a table of the ones that once mattered.

# Objects without environments of their own, so that two readers that agree
# give identical() values.
mutate_corpus <- function() {
  list(
    int = c(1L, NA, -7L),
    dbl = c(1.5, NA, -Inf),
    chr = c("a", NA, "\u00e9t\u00e9"),
    lgl = c(TRUE, NA),
    cplx = complex(real = 1, imaginary = -2),
    raw = as.raw(0:9),
    seq = 1:20,
    list = list(a = 1L, b = list("x", NULL)),
    factor = factor(c("lo", "hi", "lo")),
    df = data.frame(x = 1:2, y = c("p", "q")),
    matrix = matrix(1:4, 2, dimnames = list(c("r1", "r2"), NULL)),
    call = quote(f(x, 1L)),
    closure = eval(quote(function(x, y = 2) x + y), globalenv()),
    formula = stats::as.formula("y ~ x + z", env = globalenv())
  )
}

# The untouched stream of one corpus object.
mutate_source <- function(name, version, xdr) {
  serialize(mutate_corpus()[[name]], NULL, version = version, xdr = xdr)
}

# Applies one mutation to a stream. Kinds: "byte" sets the byte at pos to
# value; "int" writes value as a 4-byte integer at pos in the stream's own
# byte order; "cut" keeps the first pos bytes; "drop" removes the 4 bytes
# at pos; "dup" repeats them.
mutate_apply <- function(bytes, kind, pos, value, xdr) {
  n <- length(bytes)
  pos <- min(pos, n)
  at <- pos + seq_len(min(4, n - pos))
  switch(kind,
    byte = { if (pos < n) bytes[pos + 1] <- as.raw(value %% 256); bytes },
    int = {
      if (pos + 4 <= n)
        bytes[pos + 1:4] <- writeBin(as.integer(value), raw(), size = 4,
                                     endian = if (xdr) "big" else "little")
      bytes
    },
    cut = bytes[seq_len(pos)],
    drop = bytes[-at],
    dup = append(bytes, bytes[at], after = pos),
    stop("unknown mutation ", kind))
}

# The damaged stream a row describes.
mutate_input <- function(row) {
  s <- mutate_source(row$name, row$version, row$xdr)
  mutate_apply(s, row$kind, row$pos, row$value, row$xdr)
}

# Draws one mutation row for the stream of `name` (the random state must be
# set by the caller). Integers written are the values that break lengths,
# counts and type codes: negative, zero, one, huge, NA.
mutate_draw <- function(name, version, xdr) {
  n <- length(mutate_source(name, version, xdr))
  kind <- sample(c("byte", "int", "int", "cut", "drop", "dup"), 1)
  # integers sit at 2 + 4k in binary streams
  pos <- if (kind == "int") 2 + 4 * sample.int((n - 2) %/% 4, 1) - 4 else sample.int(n, 1) - 1
  value <- switch(kind,
    byte = sample.int(256, 1) - 1,
    int = sample(c(-1, -2, -8, -16, -24, -100, -4096, -2^31 + 1, 0, 1, 2, 3, 9, 25,
                   255, 1e6, 2^31 - 1, NA, sample.int(40, 1) - 20), 1),
    0)
  data.frame(name = name, version = version, xdr = xdr, kind = kind,
             pos = pos, value = value, stringsAsFactors = FALSE)
}

# Whether two readings a and b of the stream x are the same object. Some
# damaged streams give objects that identical() cannot compare: attribute
# tags that are not symbols, compared by address, so that two readings by
# unserialize() itself differ. For those the two must serialize alike.
same_reading <- function(x, a, b) {
  identical(a, b) ||
    (!identical(unserialize(x), unserialize(x)) &&
       identical(serialize(a, NULL), serialize(b, NULL)))
}

# The class a reader's failure is known by: the one every damaged stream
# gives in dk_unserialize(), else the condition's own first class.
error_kind <- function(e) {
  if (inherits(e, "dokav_error_corrupt")) "dokav_error_corrupt" else class(e)[1]
}

# Runs `expr` in a forked child and reports how it ended: list(end =
# "value", value = ...), list(end = "error", class = , message = ), or
# list(end = "crash") / list(end = "hang") when the child died or ran
# longer than `timeout` seconds. The caller's process is never at risk.
run_isolated <- function(expr, timeout = 10) {
  f <- substitute(expr)
  env <- parent.frame()
  job <- parallel::mcparallel(
    tryCatch(list(end = "value", value = eval(f, env)),
             error = function(e) list(end = "error", class = error_kind(e),
                                      message = conditionMessage(e))),
    silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = timeout)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
    return(list(end = "hang"))
  }
  out <- res[[1]]
  if (!is.list(out) || is.null(out$end)) list(end = "crash") else out
}
