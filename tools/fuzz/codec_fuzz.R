# Random layouts, bytes, offsets, counts, strides and columns through the
# record routines and kernel probes. Meant for the sanitizer build
# (make fuzz-codec SECONDS=600): any memory fault aborts the process.
# Checks: working routines return a result or a status value, never an R
# error; probes return or raise a clean R error; values packed, unpacked
# and packed again give the same bytes; a typed append writes what pack
# writes, and a refused one leaves the buffer as it was.
#   Rscript tools/fuzz/codec_fuzz.R [seconds=60] [seed]
suppressPackageStartupMessages(library(dokav))
ns <- asNamespace("dokav")
for (nm in names(getDLLRegisteredRoutines("dokav")$.Call)) assign(nm, get(nm, ns))
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
seed <- if (length(args) >= 2) as.integer(args[2]) else as.integer(Sys.time()) %% 100000L
set.seed(seed)
cat(sprintf("codec fuzz: %g s, seed %d\n", seconds, seed))

is_status <- function(x) inherits(x, "dokav_status")
types <- c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u128", "i128",
           "f16", "bf16", "f32", "f64", "c64", "c128", "bool", "s", "b", "x")
wide64 <- c("u64", "i64", "u128", "i128")
one_of <- function(x) { i <- sample.int(length(x), 1); if (is.list(x)) x[[i]] else x[i] }

rand_field <- function(k, allow_pad = TRUE) {
  t <- one_of(if (allow_pad) types else setdiff(types, "x"))
  f <- list(type = t, name = paste0("f", k), count = 1L, size = 0L, order = "")
  if (t %in% c("s", "b", "x")) {
    f$size <- one_of(c(1L, 2L, 3L, 5L, 8L, 17L))
    f$count <- f$size
  } else {
    if (runif(1) < 0.2) f$count <- one_of(2:4)
    if (!t %in% c("u8", "i8", "bool") && runif(1) < 0.4) f$order <- one_of(c(".le", ".be"))
  }
  f
}
field_text <- function(f, named = TRUE) {
  body <- if (f$type %in% c("s", "b", "x")) paste0(f$type, f$size)
          else paste0(f$type, if (f$count > 1) paste0("[", f$count, "]") else "", f$order)
  if (named && f$type != "x") paste0(f$name, ":", body) else body
}
rand_layout <- function(max_fields = 6, allow_pad = TRUE) {
  fields <- lapply(seq_len(sample.int(max_fields, 1)), rand_field, allow_pad = allow_pad)
  if (all(vapply(fields, `[[`, "", "type") == "x")) fields[[1]] <- rand_field(1, FALSE)
  sep <- one_of(c(" ", ", ", "  ", "\t"))
  spec <- paste0(one_of(c("", "", "<", ">", "=")),
                 paste(vapply(fields, field_text, ""), collapse = sep))
  list(spec = spec, fields = fields)
}
# A spec with a few random bytes changed, inserted or removed.
mutate <- function(spec) {
  ch <- strsplit(spec, "")[[1]]
  for (i in seq_len(sample.int(3, 1))) {
    p <- sample.int(length(ch) + 1, 1)
    c1 <- one_of(c(":", "[", "]", ".", ",", " ", "0", "9", "x", "s", "u", "9999999999", ">", "\x01"))
    op <- sample.int(3, 1)
    if (op == 1 || length(ch) == 0) ch <- append(ch, c1, p - 1)
    else if (op == 2) ch[min(p, length(ch))] <- c1
    else ch <- ch[-min(p, length(ch))]
  }
  paste(ch, collapse = "")
}
rand_size <- function() {
  one_of(list(-1, -1, 0, 1, 2, 3, 5, 17, 2.5, NA, NA_integer_, NaN, Inf, -Inf,
              2^53, 2^53 + 2, 2^63, 2^64, 1e300, -0.5, .Machine$integer.max,
              7L, "3", TRUE, NULL, c(1, 2), list(1)))
}

# Column values for one field and n records; `bad` asks for values that
# may not fit (out of range, NA, wrong length or type).
rand_values <- function(f, n, bad = FALSE, bits64 = FALSE) {
  m <- if (f$type %in% c("s", "b")) n else n * f$count
  v <- switch(f$type,
    u8 = sample(0:255, m, TRUE), i8 = sample(-128:127, m, TRUE),
    u16 = sample(0:65535, m, TRUE), i16 = sample(-32768:32767, m, TRUE),
    u32 = floor(runif(m, 0, 2^32)), i32 = sample(c(-2147483647L, -1L, 0L, 5L, 2147483647L), m, TRUE),
    u64 = , u128 = floor(runif(m, 0, 2^53)), i64 = , i128 = floor(runif(m, -2^53, 2^53)),
    f16 = , bf16 = , f32 = , f64 = rnorm(m) * 10^sample(-8:8, m, TRUE),
    c64 = , c128 = complex(real = rnorm(m), imaginary = rnorm(m)),
    bool = sample(c(TRUE, FALSE), m, TRUE),
    s = vapply(seq_len(m), function(i)
      paste(sample(c(letters, "\u00e9"), sample(0:(f$size %/% 2), 1), TRUE), collapse = ""), ""),
    b = lapply(seq_len(m), function(i) as.raw(sample(0:255, f$size, TRUE))))
  if (bits64 && f$type %in% wide64) {
    # 64-bit patterns: small values, sign-extended into the high word
    lo <- sample(if (f$type %in% c("u64", "u128")) 0:5 else -5:5, m, TRUE)
    words <- as.vector(rbind(lo, ifelse(lo < 0, -1L, 0L)))
    v <- readBin(writeBin(as.integer(words), raw()), "double", m)
  }
  if (bad && m > 0) {
    i <- sample.int(m, 1)
    kind <- sample.int(6, 1)
    if (kind == 1 && is.numeric(v)) v[i] <- one_of(c(NA, 1e10, -1e10, 0.5, Inf, NaN, 2^63))
    else if (kind == 2 && is.integer(v)) v[i] <- NA
    else if (kind == 3) v <- v[-i]
    else if (kind == 4 && is.character(v)) v[i] <- strrep("z", f$size + 1)
    else if (kind == 5 && is.list(v)) v[[i]] <- raw(f$size + 1)
    else if (kind == 6) v <- one_of(list(as.character(v), as.list(v), NULL, as.complex(seq_along(v))))
  }
  v
}

calls <- 0
problems <- 0
problem <- function(what, ...) {
  problems <<- problems + 1
  cat("PROBLEM:", what, "\n")
  str(list(...))
  if (problems > 20) stop("too many problems")
}
# A working routine must return, never raise.
tally <- list()
count <- function(key) tally[[key]] <<- if (is.null(tally[[key]])) 1 else tally[[key]] + 1
work <- function(label, expr, ...) {
  calls <<- calls + 1
  r <- tryCatch(suppressWarnings(expr), error = function(e) {
    # R's own refusal of an allocation too large for the machine is a
    # clean error, not a fault.
    if (grepl("cannot allocate", conditionMessage(e))) return(structure("R_ALLOC", class = "dokav_status"))
    problem(paste(label, "raised:", conditionMessage(e)), ...)
    NULL
  })
  count(paste(label, if (is_status(r)) unclass(r)[1] else "ok"))
  r
}
probe <- function(expr) {
  calls <<- calls + 1
  r <- tryCatch(suppressWarnings(expr), error = function(e) e)
  count(paste("probe", if (inherits(r, "error")) conditionMessage(r) else "ok"))
  r
}

step_unpack <- function() {
  la <- rand_layout()
  spec <- if (runif(1) < 0.15) mutate(la$spec) else la$spec
  bytes <- as.raw(sample(0:255, sample(0:200, 1), TRUE))
  a <- list(bytes, spec, runif(1) < 0.3, one_of(list(0, 0, 1, 3, rand_size())),
            rand_size(), one_of(list(-1, -1, rand_size())), sample(0:2, 1),
            one_of(list(TRUE, FALSE, NA)), one_of(list(0L, 1L, 2L, NA, 7L)))
  r <- work("unpack", do.call(.Call, c(list(dokav_unpack), a)), args = a)
  if (!is.null(r) && !is_status(r) && !is.list(r)) problem("unpack returned odd value", r)
}

step_roundtrip <- function() {
  la <- rand_layout(allow_pad = runif(1) < 0.5)
  n <- sample(0:6, 1)
  fl <- Filter(function(f) f$type != "x", la$fields)
  bits <- vapply(fl, function(f) f$type %in% wide64 && runif(1) < 0.5, NA)
  vals <- Map(function(f, b) rand_values(f, n, bits64 = b), fl, bits)
  al <- runif(1) < 0.3
  b1 <- work("pack", .Call(dokav_pack, la$spec, al, vals, bits, n, TRUE), spec = la$spec, vals = vals)
  if (is.null(b1) || is_status(b1)) {
    if (is_status(b1) && n > 0) problem("pack of fitting values failed", la$spec, b1, vals)
    return()
  }
  u <- work("unpack", .Call(dokav_unpack, b1, la$spec, al, 0, -1, -1, 1L, TRUE, 2L))
  if (is.null(u) || is_status(u) || length(u) != length(fl)) {
    problem("unpack of packed bytes failed", la$spec, u)
    return()
  }
  back <- lapply(u, function(col) if (is.matrix(col)) as.vector(col) else col)
  flags <- vapply(fl, function(f) f$type %in% wide64, NA)
  b2 <- work("pack", .Call(dokav_pack, la$spec, al, back, flags, n, TRUE))
  if (!identical(b1, b2)) problem("pack(unpack(pack(x))) differs", la$spec, b1, b2)
  # Where one record exists, a fixed count and an offset read the same.
  if (n > 0) {
    pre <- sample(0:3, 1)
    u2 <- work("unpack", .Call(dokav_unpack, c(as.raw(seq_len(pre)), b1), la$spec, al, pre, n, -1, 1L, TRUE, 2L))
    if (!identical(u, u2)) problem("unpack at an offset differs", la$spec, pre)
  }
}

step_pack_bad <- function() {
  la <- rand_layout()
  n <- one_of(list(0, 1, 3, 5, rand_size()))
  # A valid but large count would allocate and clear gigabytes: keep the
  # large counts to those refused before allocating.
  if (is.numeric(n) && length(n) == 1 && !is.na(n) && n > 1e4 && n <= 2^53) n <- 2^53
  nn <- if (is.numeric(n) && length(n) == 1 && is.finite(n) && n >= 0 && n < 10) floor(n) else 3
  fl <- Filter(function(f) f$type != "x", la$fields)
  vals <- lapply(fl, function(f) rand_values(f, nn, bad = runif(1) < 0.5))
  bits <- vapply(fl, function(f) runif(1) < 0.2, NA)
  if (runif(1) < 0.1) bits <- bits[-1]
  if (runif(1) < 0.1) vals <- vals[-1]
  spec <- if (runif(1) < 0.1) mutate(la$spec) else la$spec
  r <- work("pack", .Call(dokav_pack, spec, runif(1) < 0.3, vals, bits, n, one_of(list(TRUE, FALSE, NA))),
            spec = spec, n = n)
  if (!is.null(r) && !is_status(r) && !is.raw(r)) problem("pack returned odd value", r)
}

step_put_typed <- function() {
  f <- rand_field(1, allow_pad = FALSE)
  f$count <- if (f$type %in% c("s", "b")) f$size else 1L
  spec <- field_text(f, named = runif(1) < 0.3)
  if (runif(1) < 0.1) spec <- mutate(spec)
  m <- sample(0:8, 1)
  b64 <- f$type %in% wide64 && runif(1) < 0.3
  v <- rand_values(f, m, bad = runif(1) < 0.3, bits64 = b64)
  h <- .Call(dokav_builder_new, sample(0:16, 1), one_of(list(Inf, Inf, 64)))
  .Call(dokav_builder_put_raw, h, as.raw(1:3))
  before <- .Call(dokav_builder_take, h, FALSE)
  r <- work("put_typed", .Call(dokav_builder_put_typed, h, spec, v, b64), spec = spec, v = v)
  after <- .Call(dokav_builder_take, h, FALSE)
  if (is_status(r)) {
    if (!identical(after, before)) problem("refused typed append changed the buffer", spec, v, r)
  } else if (!is.null(r)) {
    problem("typed append returned odd value", r)
  } else {
    if (!identical(after[1:3], before)) problem("typed append changed earlier bytes", spec)
    p <- work("pack", .Call(dokav_pack, spec, FALSE, list(v), b64, length(v), FALSE))
    if (!is_status(p) && !identical(after[-(1:3)], p)) problem("typed append differs from pack", spec, v, after, p)
  }
}

step_probe <- function() {
  if (runif(1) < 0.05) {
    r <- probe(.Call(dokav_test_kernel_types))
    if (inherits(r, "error") || !isTRUE(r$untouched)) problem("kernel_types", r)
    return()
  }
  la <- rand_layout()
  spec <- if (runif(1) < 0.1) mutate(la$spec) else la$spec
  bytes <- as.raw(sample(0:255, sample(0:120, 1), TRUE))
  nn <- one_of(list(-1, -1, 0, 1, 2, 5, rand_size()))
  st <- one_of(list(-1, -1, 0, 1, 40, 2.7, rand_size()))
  # Stride 0 repeats one record: any count fits, so keep it small.
  if (identical(st, 0) && is.numeric(nn) && length(nn) == 1 && !is.na(nn) && nn > 1e4) nn <- 1e4
  r <- probe(.Call(dokav_test_unpack_kernel, bytes, spec, nn, st))
  if (inherits(r, "error")) return()
  rt <- unlist(lapply(r, `[[`, "roundtrip"))
  if (!all(rt)) problem("native round trip failed", spec, nn, st, bytes)
}

steps <- list(step_unpack, step_roundtrip, step_pack_bad, step_put_typed, step_probe)
live0 <- .Call(dokav_test_live_buffers)
t0 <- proc.time()[[3]]
iter <- 0
while (proc.time()[[3]] - t0 < seconds) {
  iter <- iter + 1
  steps[[sample.int(length(steps), 1)]]()
  if (iter %% 500 == 0) invisible(gc())
}
invisible(gc())
live <- .Call(dokav_test_live_buffers)
if (live != live0) problem("live buffers after gc", live0, live)
cat(sprintf("codec fuzz: %d steps, %d calls in %.0f s, %d problems\n",
            iter, calls, proc.time()[[3]] - t0, problems))
tally <- unlist(tally)
print(tally[order(names(tally))])
quit(status = if (problems > 0) 1L else 0L)
