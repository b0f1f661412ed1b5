# Malformed Arrow record batches, made reproducibly from a seed: a valid
# one-column batch (decoded by dokav or converted by nanoarrow) and one to
# three damaging edits of its lengths, offsets, null counts, buffers or
# children, built with nanoarrow and validate = FALSE. Nothing here reads
# a damaged array's buffers: only dk_arrow_pack() does. The tests run a
# fixed set of seeds; tools/fuzz/arrow_fuzz.R runs many in the sanitizer
# build.

arrow_fuzz_kinds <- list(
  i32 = list("v:i32", function(n) list(v = sample(-5:5, n, TRUE))),
  f64 = list("v:f64", function(n) list(v = runif(n))),
  u8 = list("v:u8", function(n) list(v = sample(0:255, n, TRUE))),
  bool = list("v:bool", function(n) list(v = sample(c(TRUE, FALSE), n, TRUE))),
  s = list("v:s4", function(n) list(v = vapply(sample(0:4, n, TRUE), function(k) strrep("x", k), ""))),
  b = list("v:b3", function(n) list(v = lapply(seq_len(n), function(i) as.raw(sample(0:255, 3))))),
  list = list("v:i16[3]", function(n) list(v = matrix(sample(-9:9, 3 * n, TRUE), n, 3))),
  c64 = list("v:c64", function(n) list(v = complex(real = runif(n), imaginary = runif(n)))))

# A random raw vector of `k` bytes, or NULL (an absent buffer) for k = 0.
arrow_fuzz_raw <- function(k) if (k <= 0) NULL else as.raw(sample(0:255, k, TRUE))

# Offsets for a string column, 32-bit: a few regular ones with one damage.
arrow_fuzz_offsets <- function(n) {
  o <- cumsum(c(0L, sample(0:3, n, TRUE)))
  i <- sample(seq_along(o), 1)
  o[i] <- sample(c(-1L, -2147483647L, 2147483647L, o[i] + 100L, 0L), 1)
  if (runif(1) < 0.3) o <- o[-length(o)]
  writeBin(as.integer(o), raw())
}

# One damaging edit of array `a` (a column or its child) of `len`
# elements, whose valid buffers are `bufs` (raw vectors, NULL for absent
# ones). A damaged array's fields are never read back through nanoarrow,
# which would read its buffers.
arrow_fuzz_edit <- function(a, len, bufs, string) {
  m <- nanoarrow::nanoarrow_array_modify
  kind <- sample(c("length", "offset", "nulls", "validity", "data", "offsets", "empty"), 1)
  switch(kind,
    length = m(a, list(length = sample(c(0, len + 1, len + 7, 2^31 - 1), 1)), validate = FALSE),
    offset = m(a, list(offset = sample(c(1, 3, len + 1, 2^31 - 1), 1)), validate = FALSE),
    nulls = m(a, list(null_count = sample(c(1, len, -1), 1)), validate = FALSE),
    validity = {
      bufs[1] <- list(arrow_fuzz_raw(sample(0:1, 1)))
      m(a, list(null_count = max(1, len %/% 2), buffers = bufs), validate = FALSE)
    },
    data = {
      d <- length(bufs)
      bufs[d] <- list(arrow_fuzz_raw(max(0, length(bufs[[d]]) - sample(1:8, 1))))
      m(a, list(buffers = bufs), validate = FALSE)
    },
    offsets = {
      if (string) bufs[2] <- list(arrow_fuzz_offsets(len))
      else bufs[length(bufs)] <- list(NULL_or_short(bufs[[length(bufs)]]))
      m(a, list(buffers = bufs), validate = FALSE)
    },
    empty = {
      bufs <- lapply(bufs, function(b) NULL)
      m(a, list(buffers = bufs), validate = FALSE)
    })
}

NULL_or_short <- function(b) if (length(b) > 1) b[seq_len(length(b) %/% 2)] else NULL

# The valid buffers of array `a` as raw vectors.
arrow_fuzz_buffers <- function(a) {
  lapply(a$buffers, function(b) if (b$size_bytes == 0) NULL else as.raw(b))
}

# Case `seed`: list(batch, layout, records) where records is the struct's
# declared length.
arrow_fuzz_case <- function(seed) {
  set.seed(seed)
  kind <- arrow_fuzz_kinds[[sample(length(arrow_fuzz_kinds), 1)]]
  lay <- kind[[1]]
  n <- sample(0:6, 1)
  cols <- kind[[2]](n)
  bytes <- dk_pack(cols, lay)
  batch <- if (runif(1) < 0.5 && lay %in% c("v:i32", "v:f64", "v:bool", "v:s4")) {
    nanoarrow::as_nanoarrow_array(as.data.frame(cols, stringsAsFactors = FALSE))
  } else {
    dk_arrow_unpack(bytes, lay)
  }
  col <- batch$children$v
  kid <- if (length(col$children)) col$children[[1]]
  # everything read from the valid arrays before any edit
  bufs <- arrow_fuzz_buffers(col)
  kid_bufs <- if (!is.null(kid)) arrow_fuzz_buffers(kid)
  len <- col$length
  records <- batch$length
  m <- nanoarrow::nanoarrow_array_modify
  where <- sample(c("column", "child", "struct"), sample(1:3, 1))
  if ("child" %in% where && !is.null(kid))
    col <- m(col, list(children = list(arrow_fuzz_edit(kid, kid$length, kid_bufs, FALSE))),
             validate = FALSE)
  if ("column" %in% where || is.null(kid) && identical(where, "child"))
    col <- arrow_fuzz_edit(col, len, bufs, lay == "v:s4")
  batch <- m(batch, list(children = list(v = col)), validate = FALSE)
  if ("struct" %in% where) {
    k <- sample(3, 1)
    if (k == 1) records <- records + sample(1:3, 1)
    batch <- switch(k,
      m(batch, list(length = records), validate = FALSE),
      m(batch, list(offset = sample(1:3, 1)), validate = FALSE),
      m(batch, list(null_count = 1, buffers = list(arrow_fuzz_raw(sample(0:1, 1)))), validate = FALSE))
  }
  list(batch = batch, layout = lay, records = records)
}

# Packs case `seed`: "ok" for a result of the declared length, the error
# class for a dokav error, and an R error for anything else. Every fourth
# case also goes through a stream of two copies of the batch, which must
# give the same outcome twice over.
arrow_fuzz_run <- function(seed) {
  cs <- arrow_fuzz_case(seed)
  pack <- function(x) tryCatch(dk_arrow_pack(x, cs$layout, na_ok = TRUE), dokav_error = function(e) e)
  res <- pack(cs$batch)
  if (seed %% 4 == 0) {
    both <- pack(nanoarrow::basic_array_stream(list(cs$batch, cs$batch), validate = FALSE))
    same <- if (inherits(res, "dokav_error")) identical(class(both), class(res))
            else identical(both, c(res, res))
    if (!same) stop(sprintf("case %d: the stream gives another outcome", seed))
  }
  if (inherits(res, "dokav_error")) return(class(res)[1])
  rs <- dk_layout(cs$layout)$record_size
  if (!is.raw(res) || length(res) != cs$records * rs)
    stop(sprintf("case %d: %s bytes, not %s", seed, length(res), cs$records * rs))
  "ok"
}

# Batches that once made dk_arrow_pack() read past their buffers (the huge
# last offset crashed R), each with its layout, the field it names (NA for
# the batch itself) and the fault the message gives.
arrow_bad_batches <- function() {
  m <- function(a, ...) nanoarrow::nanoarrow_array_modify(a, list(...), validate = FALSE)
  offs <- function(...) writeBin(as.integer(c(...)), raw())
  b <- nanoarrow::as_nanoarrow_array(data.frame(v = 1:3, s = c("ab", "cde", "f")))
  v <- b$children$v
  s <- b$children$s
  with <- function(...) {
    kids <- list(v = v, s = s)
    new <- list(...)
    kids[names(new)] <- new
    m(b, children = kids)
  }
  lay <- "v:i32 s:s4"
  dec <- dk_arrow_unpack(dk_pack(list(w = matrix(1:6, 3, 2)), "w:i16[2]"), "w:i16[2]")
  w <- dec$children$w
  wkid <- w$children[[1]]
  big <- dk_arrow_unpack(raw(8192), "w:u8[8192]")
  list(
    data_short = list(with(v = m(v, buffers = list(NULL, as.raw(1:8)))), lay, "v", "data buffer is shorter"),
    child_short = list(with(v = m(v, length = 2)), lay, "v", "shorter than its parent"),
    child_offset = list(with(v = m(v, offset = 1)), lay, "v", "data buffer is shorter"),
    nulls_no_bitmap = list(with(v = m(v, null_count = 1)), lay, "v", "counts nulls but has no validity buffer"),
    bitmap_short = list(with(v = m(v, length = 11, offset = 8, null_count = 1,
                                   buffers = list(as.raw(0xFF), raw(44)))), lay, "v",
                        "validity buffer is shorter"),
    last_offset_huge = list(with(s = m(s, buffers = list(NULL, offs(0, 2, 5, 2^31 - 1), charToRaw("abcdef")))),
                            lay, "s", "last offset is past the end"),
    offsets_decrease = list(with(s = m(s, buffers = list(NULL, offs(0, 4, 2, 6), charToRaw("abcdef")))),
                            lay, "s", "offsets decrease"),
    offset_negative = list(with(s = m(s, buffers = list(NULL, offs(-1, 2, 5, 6), charToRaw("abcdef")))),
                           lay, "s", "first offset is negative"),
    offsets_short = list(with(s = m(s, buffers = list(NULL, offs(0, 2), charToRaw("abcdef")))),
                         lay, "s", "offsets buffer is shorter"),
    no_data = list(with(s = m(s, buffers = list(NULL, offs(0, 2, 5, 6), NULL))), lay, "s",
                   "offsets but no data buffer"),
    list_child_short = list(m(dec, children = list(w = m(w, children = list(m(wkid, length = 5))))),
                            "w:i16[2]", "w", "shorter than its parent"),
    decoded_longer = list(m(dec, length = 4, children = list(w = m(w, length = 4, children = list(m(wkid, length = 8))))),
                          "w:i16[2]", "w", "data buffer is shorter"),
    # 2^51 records into a list of 8192 elements: 2^64, which must not wrap
    list_offset_wraps = list(m(big, children = list(w = m(big$children$w, offset = 2^51))),
                             "w:u8[8192]", "w", "shorter than its parent"),
    struct_nulls = list(m(b, null_count = 1), lay, NA, "counts nulls but has no validity buffer"),
    struct_longer = list(m(b, length = 4), lay, "v", "shorter than its parent"))
}
