# Shared by the unpack, pack and kernel-probe tests.

unpack <- function(bytes, spec, align = FALSE, offset = 0, n = -1, stride = -1,
                   int64 = 0L, na_ok = FALSE, encoding = 0L)
  .Call(dokav_unpack, bytes, spec, align, offset, n, stride, int64, na_ok,
        encoding)

pack <- function(spec, values, n, int64 = rep(FALSE, length(values)),
                 align = FALSE, na_ok = FALSE)
  .Call(dokav_pack, spec, align, values, int64, n, na_ok)

# A status value as the specified routines always gave it: the words and
# condition fields added for the R side dropped.
status_core <- function(r) {
  if (inherits(r, "dokav_status"))
    for (a in c("kind", "message", "cnd_fields")) attr(r, a) <- NULL
  r
}

# A status value as list(name, index, field) (NULL attributes stay NULL),
# anything else as "ok".
outcome_of <- function(r) {
  if (!inherits(r, "dokav_status")) return("ok")
  list(as.character(unclass(r))[1], attr(r, "index"), attr(r, "field"))
}

# 64-bit integer bit patterns as R doubles, from little-endian bytes.
bits64 <- function(hex) readBin(as.raw(strtoi(hex, 16L)), "double", n = length(hex) / 8, size = 8)
i64_bits <- function(raw8) readBin(raw8, "double", n = length(raw8) / 8, size = 8)
le_bytes <- function(x) writeBin(x, raw(), size = 8, endian = "little")

codec_types <- data.frame(
  name = c("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f16", "bf16",
           "f32", "f64", "bool", "u128", "i128", "c64", "c128", "b", "s", "x"),
  width = c(1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8, 1, 16, 16, 8, 16, 1, 1, 1),
  unit = c(1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8, 1, 16, 16, 4, 8, 1, 1, 1),
  align = c(1, 1, 2, 2, 4, 4, 8, 8, 2, 2, 4, 8, 1, 16, 16, 4, 8, 1, 1, 1),
  stringsAsFactors = FALSE)
rownames(codec_types) <- codec_types$name

# Random little-endian bytes of one element that unpack and pack back
# exactly: finite floats, 64/128-bit values inside the signed 64-bit range
# and away from the i128 NA pattern, booleans 0/1.
gen_element <- function(type) {
  w <- codec_types[type, "width"]
  b <- as.integer(sample(0:255, w, replace = TRUE))
  fix_float <- function(b, hi) {  # hi: index of the sign/exponent byte
    if (bitwAnd(b[hi], 0x7F) == 0x7F) b[hi] <- bitwAnd(b[hi], 0xBF)
    b
  }
  b <- switch(type,
    bool = b %% 2L,
    u64 = { b[8] <- bitwAnd(b[8], 0x7F); b },
    u128 = { b[8] <- bitwAnd(b[8], 0x7F); b[9:16] <- 0L; b },
    i128 = {
      b[9:16] <- if (b[8] >= 128) 255L else 0L
      if (all(b[1:7] == 0) && b[8] == 128) b[1] <- 1L
      b
    },
    f16 = { if (bitwAnd(b[2], 0x7C) == 0x7C) b[2] <- bitwAnd(b[2], 0xFB); b },
    bf16 = fix_float(b, 2), f32 = fix_float(b, 4), f64 = fix_float(b, 8),
    c64 = c(fix_float(b[1:4], 4), fix_float(b[5:8], 4)),
    c128 = c(fix_float(b[1:8], 8), fix_float(b[9:16], 8)),
    b)
  as.raw(b)
}

# A random layout of `k` fields; returns the spec and, per field, the type,
# count, byte order and (for b/s/x) length.
gen_codec_layout <- function(types = codec_types$name, k = sample(1:6, 1)) {
  f <- data.frame(type = sample(types, k, replace = TRUE), count = 1L,
                  big = FALSE, len = 1L, stringsAsFactors = FALSE)
  tok <- character(k)
  for (i in seq_len(k)) {
    t <- f$type[i]
    if (t %in% c("b", "s", "x")) {
      f$len[i] <- sample(1:6, 1)
      tok[i] <- paste0(t, f$len[i])
    } else {
      if (runif(1) < 0.3) f$count[i] <- sample(2:3, 1)
      f$big[i] <- codec_types[t, "width"] > 1 && runif(1) < 0.5
      tok[i] <- paste0(t, if (f$count[i] > 1) sprintf("[%d]", f$count[i]) else "",
                       if (codec_types[t, "width"] > 1) if (f$big[i]) ".be" else ".le" else "")
    }
    if (t != "x") tok[i] <- paste0("f", i, ":", tok[i])
  }
  list(spec = paste(tok, collapse = " "), fields = f)
}

# Field sizes and offsets of a generated layout, computed here.
codec_offsets <- function(fields, align) {
  n <- nrow(fields)
  off <- sizes <- numeric(n); h <- 0; m <- 1
  for (i in seq_len(n)) {
    t <- fields$type[i]
    bytes_like <- t %in% c("b", "s", "x")
    sizes[i] <- if (bytes_like) fields$len[i] else fields$count[i] * codec_types[t, "width"]
    a <- if (align && !bytes_like) codec_types[t, "align"] else 1
    off[i] <- ceiling(h / a) * a
    h <- off[i] + sizes[i]
    m <- max(m, a)
  }
  list(offset = off, sizes = sizes, rs = if (align) ceiling(h / m) * m else h)
}

# n records of a generated layout as bytes (gaps and pads zero). Element
# bytes are generated little-endian and reversed per unit for big fields.
gen_records <- function(lay, n, align) {
  g <- codec_offsets(lay$fields, align)
  rec <- matrix(as.raw(0), g$rs, n)
  for (i in seq_len(nrow(lay$fields))) {
    f <- lay$fields[i, ]
    for (r in seq_len(n)) {
      bytes <- if (f$type == "x") {
        raw(f$len)
      } else if (f$type == "s") {
        l <- sample(0:f$len, 1)
        c(charToRaw(paste(sample(letters, l, TRUE), collapse = "")), raw(f$len - l))
      } else if (f$type == "b") {
        as.raw(sample(0:255, f$len, TRUE))
      } else {
        unlist(lapply(seq_len(f$count), function(j) {
          e <- gen_element(f$type)
          u <- codec_types[f$type, "unit"]
          if (f$big) unlist(lapply(split(e, ceiling(seq_along(e) / u)), rev)) else e
        }))
      }
      rec[g$offset[i] + seq_along(bytes), r] <- bytes
    }
  }
  list(bytes = as.vector(rec), rs = g$rs, offset = g$offset, sizes = g$sizes)
}
