# Runs every allocating routine on small inputs twice: once normally and
# once with a garbage collection at every allocation (gctorture). Any
# unprotected object shows up as a crash or as a result that differs.
#   R_LIBS=.lib Rscript tools/gctorture.R [case-name-pattern]
suppressPackageStartupMessages(library(dokav))
ns <- asNamespace("dokav")
args <- commandArgs(trailingOnly = TRUE)
pattern <- if (length(args)) args[1] else ""

torturing <- FALSE
# Wraps the .Call under test: the arguments are built before torture starts
# (they are evaluated lazily, so force them first).
tort <- function(expr) {
  if (torturing) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  expr
}

# Handles are compared by what they hold, not by address.
state_of <- function(h) {
  if (typeof(h) != "externalptr") return(h)
  list(.Call(dokav_builder_state, h), .Call(dokav_builder_take, h, FALSE))
}

cases <- list(
  # parsed layouts: fresh objects, the string cache, a handle read back
  layout_new = function() {
    l <- tort(.Call(dokav_layout_new, "a:u8 b:u16[2].be s3 x2 c:b2", FALSE))
    l$ptr <- NULL
    list(l, tort(.Call(dokav_layout_new, "a:u8 a:u8", FALSE)),
         tort(.Call(dokav_layout_new, "a:u7", TRUE)), tort(.Call(dokav_types)))
  },
  # the resolver: a string, an object, a changed object, a saved one
  layout_resolve = function() {
    lay <- dk_layout("a:u8 b:u16[2].be s:s3 x2 c:b2")
    bad <- lay
    bad$fields$size[1] <- 2L
    back <- unserialize(serialize(lay, NULL))
    strip <- function(l) { if (is.list(l)) l$ptr <- NULL; l }
    list(strip(tort(.Call(dokav_layout_resolve, "a:u8 b:f32 x1", TRUE))),
         strip(tort(.Call(dokav_layout_resolve, lay, FALSE))),
         tort(.Call(dokav_layout_resolve, bad, FALSE)),
         strip(tort(.Call(dokav_layout_resolve, back, FALSE))),
         tort(.Call(dokav_layout_resolve, "a:u7", FALSE)))
  },
  record_unpack = function() {
    rec <- as.raw(0:47)
    lay <- dk_layout("a:u8 b:u16[2].be s:s3 x2 c:b2 d:i64")
    back <- unserialize(serialize(lay, NULL))
    one <- function(...) tort(.Call(dokav_record_unpack, ...))
    list(one(rec, lay, FALSE, 0, NULL, NULL, NULL, FALSE, NULL, NULL, FALSE, FALSE),
         one(rec, back, FALSE, 0, NULL, NULL, "integer64", FALSE, "bytes", "data.frame", TRUE, FALSE),
         one(rec, paste("u8 v:f16", "u32"), TRUE, c(8, 0, 8, 1), NULL, NULL, NULL, TRUE, NULL, "data.frame", FALSE, FALSE),
         one(rec, "u8", FALSE, c(0, 48), NULL, NULL, NULL, FALSE, NULL, NULL, FALSE, FALSE),
         # a failure after a column of integer64 values has its class
         one(as.raw(c(rep(0, 8), 0, 0, 0, 0x80)), "a:i64 b:i32", FALSE, 0, NULL, NULL,
             "integer64", FALSE, NULL, NULL, FALSE, TRUE),
         one(rec, "a:u8 a:u8", FALSE, 0, NULL, NULL, NULL, FALSE, NULL, NULL, FALSE, FALSE),
         one(rec, "u8 [", FALSE, 0, NULL, NULL, NULL, FALSE, NULL, NULL, FALSE, FALSE))
  },
  record_pack = function() {
    df <- data.frame(a = 1:3, b = c(0.5, 2, 3), s = factor(c("x", "yy", "x")),
                     w = c(1, 0, 1))
    df$r <- list(as.raw(1:2), as.raw(3:4), as.raw(5:6))
    one <- function(...) tort(.Call(dokav_record_pack, ...))
    list(one(df, "a:u8 b:f16 s:s2 w:bool r:b2 x3", FALSE, NULL, FALSE, NULL, FALSE),
         one(rev(df), "r:b2 w:c64 a:u64", TRUE, NULL, FALSE, "latin1", TRUE),
         one(df, "a:u8 missing:u8", FALSE, NULL, FALSE, NULL, FALSE),
         one(list(a = c(1, 2, 300)), "a:u8", FALSE, NULL, FALSE, NULL, FALSE),
         one(list(a = matrix(1:6, 2)), "a:u8[3]", FALSE, NULL, FALSE, NULL, FALSE))
  },
  record_put = function() {
    b <- .Call(dokav_builder_new, 0, 0)
    one <- function(...) tort(.Call(dokav_record_put, b, ...))
    list(one(1:5, "u16.be", FALSE, NULL, FALSE, NULL),
         one(data.frame(a = 1:2, s = c("p", "q")), "a:u8 s:s2", FALSE, NULL, FALSE, NULL),
         one(c(7, 8), "u8", FALSE, 3, FALSE, NULL),
         one(c(7, 8), "u8", FALSE, 100, FALSE, NULL),
         one(c(1, 300), "u8", FALSE, NULL, FALSE, NULL),
         tort(.Call(dokav_put_strings, b, c("ab", "c\u00e9"), NULL, "latin1")),
         tort(.Call(dokav_put_strings, b, c("ab", NA), 4, NULL)),
         .Call(dokav_builder_take, b, FALSE))
  },
  info = function() tort(.Call(dokav_info)),
  builder_new = function() state_of(tort(.Call(dokav_builder_new, 10, 100))),
  builder_new_bad = function() tort(.Call(dokav_builder_new, 10, 5)),
  buffer_new = function() {
    h <- tort(.Call(dokav_buffer_new, 5e6, Inf, TRUE))
    .Call(dokav_builder_put_raw, h, as.raw(1:200))
    list(state_of(h), .Call(dokav_test_buf_prepared, h),
         tort(.Call(dokav_buffer_new, 10, 5, FALSE)),
         tort(.Call(dokav_buffer_new, 0, Inf, NA)),
         tort(.Call(dokav_test_buf_prepared, NULL)))
  },
  builder_state = function() {
    h <- .Call(dokav_builder_new, 4, Inf)
    tort(.Call(dokav_builder_state, h))
  },
  builder_put_raw = function() {
    h <- .Call(dokav_builder_new, 0, Inf)
    x <- as.raw(0:299 %% 256)
    r <- tort(.Call(dokav_builder_put_raw, h, x))
    list(r, state_of(h), tort(.Call(dokav_builder_put_raw, h, 1:3)))
  },
  builder_put_str = function() {
    h <- .Call(dokav_builder_new, 0, Inf)
    s <- c("abc", "\u00e9t\u00e9", "", enc2native("x"))
    l1 <- iconv("caf\xe9", "latin1", "latin1")
    Encoding(l1) <- "latin1"
    bad <- "\xff\xfe"
    Encoding(bad) <- "UTF-8"
    list(tort(.Call(dokav_builder_put_str, h, s, NA_integer_)),
         tort(.Call(dokav_builder_put_str, h, c(s, l1), 8L)),
         tort(.Call(dokav_builder_put_str, h, c("a", NA), -1L)),
         tort(.Call(dokav_builder_put_str, h, c("a", bad), -1L)),
         tort(.Call(dokav_builder_put_str, h, "toolong", 2L)),
         state_of(h))
  },
  builder_reserve_reset_take = function() {
    h <- .Call(dokav_builder_new, 0, 64)
    .Call(dokav_builder_put_raw, h, as.raw(1:10))
    list(tort(.Call(dokav_builder_reserve, h, 20)),
         tort(.Call(dokav_builder_reserve, h, 1000)),
         tort(.Call(dokav_builder_take, h, TRUE)),
         tort(.Call(dokav_builder_reset, h)),
         tort(.Call(dokav_builder_take, "nope", FALSE)),
         state_of(h))
  },
  layout_parse = function() {
    list(tort(.Call(dokav_layout_parse, "ts:i64 price:f64 qty:i32 side:u8 x2 n:s4", FALSE, TRUE)),
         tort(.Call(dokav_layout_parse, ">a:u16 b:f32[3] name:s8 c:c128.le", FALSE, FALSE)),
         tort(.Call(dokav_layout_parse, "a:u8 ,, b", FALSE, FALSE)))
  },
  unpack = function() {
    spec <- "a:u8 b:i16.be c:i32 d:u32 e:f16 f:bf16 g:f32 h:f64 i:i64 j:u64 k:i128 l:u128 m:c64 o:c128 p:bool q:s5 r:b3 s:i8[2] x2"
    rec <- .Call(dokav_pack, spec, FALSE,
                 list(1:3, c(-2L, 0L, 300L), c(NA, 5L, -7L), c(1, 2, 4e9),
                      c(0.5, -2, 65504), c(1, 3, -0.25), c(1.5, NaN, -Inf),
                      c(pi, NA, 1e300), c(-1, 2^53, 7), c(0, 1, 2^52),
                      c(-5, 5, 0), c(1, 2, 3), complex(real = 1:3, imaginary = -1),
                      complex(real = c(pi, 0, -1), imaginary = 2),
                      c(TRUE, FALSE, TRUE), c("ab", "", "hello"),
                      list(as.raw(1:3), raw(3), as.raw(7:9)), 1:6),
                 rep(FALSE, 18), 3, TRUE)
    list(rec,
         tort(.Call(dokav_unpack, rec, spec, FALSE, 0, -1, -1, 0L, TRUE, 0L)),
         tort(.Call(dokav_unpack, rec, spec, FALSE, 0, -1, -1, 1L, TRUE, 2L)),
         tort(.Call(dokav_unpack, rec, spec, FALSE, 0, -1, -1, 1L, FALSE, 1L)),
         tort(.Call(dokav_unpack, rec, spec, FALSE, 0, 5, -1, 0L, TRUE, 0L)),
         tort(.Call(dokav_unpack, as.raw(c(0xff, 0xfe, 0, 0)), "s:s2 t:s2", FALSE, 0, -1, -1, 0L, TRUE, 0L)),
         tort(.Call(dokav_unpack, rec, "a:u8 oops", FALSE, 0, -1, -1, 0L, TRUE, 0L)))
  },
  pack = function() {
    list(tort(.Call(dokav_pack, "a:u8 b:f64 c:i64 s:s3 r:b2 m:i16[2] z:c64", TRUE,
                    list(1:2, c(1.5, NA), c(-1, 2^40), c("ab", "c"),
                         list(as.raw(1:2), as.raw(3:4)), 1:4, complex(real = 1:2, imaginary = 0)),
                    c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE), 2, TRUE)),
         tort(.Call(dokav_pack, "a:u8", FALSE, list(c(1L, 300L)), FALSE, 2, FALSE)),
         tort(.Call(dokav_pack, "s:s2", FALSE, list(c("ab", "abc")), FALSE, 2, FALSE)),
         tort(.Call(dokav_pack, "r:b2", FALSE, list(list(raw(2), raw(1))), FALSE, 2, FALSE)),
         tort(.Call(dokav_pack, "a:u8", FALSE, 1L, FALSE, 1, FALSE)))
  },
  builder_put_typed = function() {
    h <- .Call(dokav_builder_new, 0, Inf)
    list(tort(.Call(dokav_builder_put_typed, h, "u16.be", 1:5, FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "f16", c(1, 0.5, NA), FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "i64", c(-1, 3), FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "b2", list(as.raw(1:2), raw(2)), FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "b2", list(as.raw(1:2), raw(3)), FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "u8", c(1L, 256L), FALSE)),
         tort(.Call(dokav_builder_put_typed, h, "u8 u8", 1L, FALSE)),
         state_of(h))
  },
  hexdump = function() {
    x <- as.raw(0:40)
    list(tort(.Call(dokav_hexdump, x, 0, -1, 16)),
         tort(.Call(dokav_hexdump, x, 3, 20, 8)),
         tort(.Call(dokav_hexdump, x, 100, -1, 16)))
  },
  diff = function() {
    a <- as.raw(0:99)
    b <- a
    b[c(1, 50, 100)] <- as.raw(255)
    list(tort(.Call(dokav_diff, a, b, 1e15)), tort(.Call(dokav_diff, a, b, 2)),
         tort(.Call(dokav_diff, a, a[1:50], 1e15)))
  },
  serialize = function() {
    h <- .Call(dokav_builder_new, 0, Inf)
    e <- new.env()
    hook <- function(x) if (identical(x, e)) "env" else NULL
    x <- list(a = 1:3, b = "z", c = list(e, pi))
    list(tort(.Call(dokav_serialize, h, x, 3L, TRUE, hook)),
         tort(.Call(dokav_serialize, h, x, 2L, FALSE, NULL)),
         state_of(h),
         tort(.Call(dokav_serialize, .Call(dokav_builder_new, 0, 16), x, 3L, TRUE, NULL)))
  },
  serialize_unwind = function() {
    # an error in the hook unwinds through the serializer: the length must
    # come back and the buffer stay usable
    h <- .Call(dokav_builder_new, 0, Inf)
    .Call(dokav_builder_put_raw, h, as.raw(1:4))
    e <- new.env()
    list(tryCatch(tort(.Call(dokav_serialize, h, list(1:100, e), 3L, TRUE,
                             function(x) stop("hook failed"))),
                  error = function(err) conditionMessage(err)),
         state_of(h),
         tort(.Call(dokav_unserialize, serialize(list(e, 1), NULL, refhook = function(x) "e"), 0,
                    function(x) "restored")))
  },
  unserialize = function() {
    x <- list(a = 1:3, b = "z", c = list(pi))
    s <- serialize(x, NULL)
    list(tort(.Call(dokav_unserialize, s, 0, NULL)),
         tort(.Call(dokav_unserialize, c(as.raw(1:3), s), 3, NULL)),
         tort(.Call(dokav_unserialize, s[1:30], 0, NULL)),
         tort(.Call(dokav_unserialize, s, 1e6, NULL)))
  },
  unserialize_status = function() {
    x <- list(a = 1:3, b = "z", c = list(pi))
    s <- serialize(x, NULL)
    e <- new.env()
    named <- serialize(list(e, 1), NULL, refhook = function(o) "e")
    list(tort(.Call(dokav_unserialize_status, s, 0, NULL)),
         tort(.Call(dokav_unserialize_status, s[1:30], 0, NULL)),
         tort(.Call(dokav_unserialize_status, replace(s, 6, as.raw(9)), 0, NULL)),
         tryCatch(tort(.Call(dokav_unserialize_status, named, 0, function(n) stop("hook"))),
                  error = conditionMessage),
         length(tort(.Call(dokav_unserialize_status, named, 0, function(n) e))))
  },
  hash_object = function() {
    x <- list(1:10, "a", mtcars[1:3, ])
    list(tort(.Call(dokav_hash_object, x, 64L, 3L, 0)),
         tort(.Call(dokav_hash_object, x, 128L, 2L, -1)))
  },
  # probes
  test_status_string = function() tort(.Call(dokav_test_status_string, c(0:9, NA, -1L))),
  test_rw = function() list(tort(.Call(dokav_test_rw, "bf16", "be", as.raw(1:8))),
                            tort(.Call(dokav_test_rw, "f64", "le", as.raw(1:16)))),
  test_rw_write = function() tort(.Call(dokav_test_rw_write, "f16", "be", c(1, 65504, NA))),
  test_cursor = function() tort(.Call(dokav_test_cursor, as.raw(1:9),
                                      c("u8", "u16be", "skip:2", "f32le", "u64", "seek:1", "i8"))),
  test_live_buffers = function() {
    invisible(gc())
    tort(.Call(dokav_test_live_buffers))
  },
  test_buf_growth = function() tort(.Call(dokav_test_buf_growth, 100, 1000)),
  test_buf_cap = function() tort(.Call(dokav_test_buf_cap, 0, 300, c(200, 200, 100))),
  test_buf_borrow = function() tort(.Call(dokav_test_buf_borrow, as.raw(1:10), c(3L, 0L, 8L, 7L))),
  test_buf_put = function() list(tort(.Call(dokav_test_buf_put, "u16", "be", c(1L, 258L), TRUE)),
                                 tort(.Call(dokav_test_buf_put, "f16", "le", c(1, 2.5), FALSE))),
  test_buf_misc = function() tort(.Call(dokav_test_buf_misc)),
  test_put_then_error = function() list(tort(.Call(dokav_test_put_then_error, function() 1)),
                                        tryCatch(tort(.Call(dokav_test_put_then_error, function() stop("boom"))),
                                                 error = function(e) conditionMessage(e))),
  test_put_loop = function() tort(.Call(dokav_test_put_loop, 1000, 5)),
  test_buf_new_fail = function() tort(.Call(dokav_test_buf_new_fail)),
  test_kernel_types = function() tort(.Call(dokav_test_kernel_types)),
  test_layout = function() list(tort(.Call(dokav_test_layout, "a:u8 b:f64 s:s3 x1 c:i16[2]", FALSE, TRUE, 0L)),
                                tort(.Call(dokav_test_layout, "a:u8 a:u8", FALSE, FALSE, 0L))),
  test_struct_offsets = function() tort(.Call(dokav_test_struct_offsets)),
  test_unpack_kernel = function() tort(.Call(dokav_test_unpack_kernel, as.raw(0:63),
                                             "a:u8 b:i32.be c:u64 d:f16 e:c64 f:s3 g:bool x1 h:i16[2]", -1, -1)),
  test_rw_u128 = function() tort(.Call(dokav_test_rw_u128, "be", as.raw(0:15))),
  test_rw_uint = function() tort(.Call(dokav_test_rw_uint, "le", 3L, as.raw(c(0xff, 0xff, 0xff)))),
  test_bitmap = function() tort(.Call(dokav_test_bitmap, as.raw(c(0x5a, 0xff)), 3, 10, FALSE,
                                      c(0, 4, 15), c(TRUE, FALSE, NA))),
  test_bits = function() tort(.Call(dokav_test_bits, as.raw(c(0x0f, 0xf0)), 2, 10, c(TRUE, NA, FALSE))),
  test_validity_apply = function() list(tort(.Call(dokav_test_validity_apply, as.raw(0x5a), 3, c(1.5, -2, 3, NaN, 5), raw(0))),
                                        tort(.Call(dokav_test_validity_apply, as.raw(2), 0, as.raw(1:7), as.raw(c(0xee, 0xff))))),
  test_validity_from = function() tort(.Call(dokav_test_validity_from, c(1L, NA, 3L), 2, raw(0))),
  test_swap_copy = function() list(tort(.Call(dokav_test_swap_copy, as.raw(1:32), 4, FALSE)),
                                   tort(.Call(dokav_test_swap_copy, as.raw(1:32), 16, TRUE))),
  test_extbuf = function() {
    h <- tort(.Call(dokav_test_extbuf_new, 3))
    list(tort(.Call(dokav_test_extbuf_bytes, h)), tort(.Call(dokav_test_extbuf_release, h)),
         tort(.Call(dokav_test_extbuf_bytes, h)))
  },
  test_extbuf_released = function() {
    r0 <- .Call(dokav_test_extbuf_released)
    .Call(dokav_test_extbuf_release, .Call(dokav_test_extbuf_new, 1))
    tort(.Call(dokav_test_extbuf_released)) - r0
  },
  test_extbuf_misc = function() tort(.Call(dokav_test_extbuf_misc)),
  test_sink = function() list(tort(.Call(dokav_test_sink, list(1:3, "a"), 3L, TRUE, TRUE, 7)),
                              tort(.Call(dokav_test_sink, list(1:3, "a"), 2L, FALSE, FALSE, 1))),
  test_serialize_owned = function() {
    e <- new.env()
    tort(.Call(dokav_test_serialize_owned, list(e, 1:3), function(x) "e"))
  },
  test_unserialize_cursor = function() {
    s <- serialize(list(1, "b"), NULL)
    list(tort(.Call(dokav_test_unserialize_cursor, c(s, s), length(s))),
         tort(.Call(dokav_test_unserialize_cursor, s[1:20], 0)))
  },
  test_type_info = function() tort(.Call(dokav_test_type_info, c(0:17, 31:36, NA))),
  # failures name their path, so both runs of a case use the same one
  mmap = function() {
    f <- file.path(tempdir(), "torture-mmap")
    writeBin(as.raw(0:255), f)
    on.exit(unlink(f))
    x <- tort(.Call(dokav_mmap, f, 5, 100, 1L))
    info <- tort(.Call(dokav_mmap_info, x))
    y <- tort(.Call(dokav_mmap, f, 0, NULL, 0L))
    tort(.Call(dokav_mmap_release, y))
    list(x[], info[-1], length(y),
         tort(.Call(dokav_mmap, file.path(tempdir(), "missing"), 0, NULL, 0L)),
         tort(.Call(dokav_mmap, tempdir(), 0, NULL, 0L)),
         tort(.Call(dokav_mmap, f, 250, 10, 0L)),
         tort(.Call(dokav_mmap, f, 256, NULL, 0L)))
  },
  # records decoded from a path a piece at a time, and its failures
  file_records = function() {
    f <- file.path(tempdir(), "torture-records")
    on.exit(unlink(f))
    lay <- dk_layout("a:u8 w:i32[2] s:s3 r:b2 g:i64 z:c64")
    set.seed(3)
    writeBin(as.raw(sample(0:127, 25 * 30 + 3, TRUE)), f)
    list(tort(.Call(dokav_file_records, f, lay$ptr, FALSE, 3, NULL, NULL, "integer64", TRUE,
                    "UTF-8", "data.frame", FALSE, FALSE)),
         tort(.Call(dokav_file_records, f, lay$ptr, FALSE, 0, 10, 30, "double", TRUE,
                    "bytes", "list", TRUE, FALSE)),
         tort(.Call(dokav_file_records, f, lay$ptr, FALSE, 0, NULL, NULL, "double", FALSE,
                    "UTF-8", "list", FALSE, FALSE)),
         tort(.Call(dokav_file_records, f, lay$ptr, FALSE, 0, 31, NULL, "double", TRUE,
                    "UTF-8", "list", FALSE, FALSE)),
         tort(.Call(dokav_file_records, f, "v:i32", FALSE, 1, 2, NULL, "double", FALSE,
                    "UTF-8", "list", FALSE, FALSE)),
         tort(.Call(dokav_file_records, tempdir(), "v:i32", FALSE, 0, NULL, NULL, "double",
                    FALSE, "UTF-8", "list", FALSE, FALSE)))
  },
  file_io = function() {
    f <- tempfile()
    on.exit(unlink(f))
    w <- tort(.Call(dokav_file_open, f, 1L))
    b <- .Call(dokav_builder_new, 0, Inf)
    .Call(dokav_builder_put_raw, b, as.raw(1:9))
    r1 <- list(tort(.Call(dokav_file_write, w, as.raw(10:20), 1)),
               tort(.Call(dokav_file_write, w, b, 3)),
               tort(.Call(dokav_file_write, w, "no", 1)))
    tort(.Call(dokav_file_close, w))
    h <- tort(.Call(dokav_file_open, f, 0L))
    dst <- raw(30)
    r2 <- list(tort(.Call(dokav_file_read, h, dst, 2, 3, 25)),
               tort(.Call(dokav_file_gather, h, c(0, 9, 3), 4)),
               tort(.Call(dokav_file_gather, h, c(0, 18), 4)),
               tort(.Call(dokav_file_gather, h, c(0, NA), 4)))
    .Call(dokav_file_close, h)
    gz <- tempfile(fileext = ".gz")
    on.exit(unlink(gz), add = TRUE)
    con <- gzfile(gz, "wb")
    r3 <- list(tort(ns$conn_write(con, as.raw(1:5))), tort(ns$conn_write(con, b)),
               tort(.Call(dokav_bytes_copy, NULL, 0, b, 2, 5)))
    close(con)
    con <- gzfile(gz, "rb")
    rd <- new.env()
    rd$con <- con
    rd$buf <- raw(1)
    rd$have <- 1
    r4 <- tort(ns$conn_read(rd, 19))
    d2 <- rd$buf
    close(con)
    list(r1, r2, r3, r4, d2, tort(.Call(dokav_file_open, tempdir(), 0L)),
         tort(.Call(dokav_bytes_copy, NULL, 0, as.raw(1:10), 3, 4)),
         tort(.Call(dokav_bytes_copy, raw(4), 1, as.raw(1:10), 3, 4)))
  },
  chunk_reader = function() {
    f <- tempfile()
    on.exit(unlink(f))
    writeBin(as.raw(0:40), f)                 # 8 records of 5 bytes and 1 byte
    # With recycle, each chunk is kept as its serialization only, so the
    # next one can be written into its columns.
    drain <- function(reader, raw, recycle = FALSE) {
      out <- list()
      repeat {
        x <- NULL
        x <- tort(.Call(dokav_chunk_next, reader, NULL, FALSE, NULL, if (raw) NULL else "data.frame",
                        FALSE, raw, recycle))
        out[[length(out) + 1]] <- if (recycle) serialize(x, NULL) else x
        if (is.null(x) || inherits(x, "dokav_status")) return(out)
      }
    }
    a <- tort(.Call(dokav_chunk_open, f, "a:u8 b:u16 s:s2", FALSE, 0, NULL, 3))
    b <- tort(.Call(dokav_chunk_open, f, dk_layout("a:u8 b:u16.be s:s2"), FALSE, 5, 4, 3))
    r <- tort(.Call(dokav_chunk_open, f, "a:u8 b:u16 s:s2", FALSE, 0, 6, 2))
    list(a$record_size, a$size, drain(a$reader, FALSE), tort(.Call(dokav_chunk_state, a$reader)),
         drain(b$reader, TRUE), drain(r$reader, FALSE, TRUE), tort(.Call(dokav_chunk_state, r$reader)),
         tort(.Call(dokav_chunk_open, f, "a:u8", FALSE, 42, NULL, 1)),
         tort(.Call(dokav_chunk_open, f, "a:u8 a:u8", FALSE, 0, NULL, 1)),
         tort(.Call(dokav_chunk_open, tempdir(), "a:u8", FALSE, 0, NULL, 1)))
  },
  arrow_unpack = function() {
    if (!requireNamespace("nanoarrow", quietly = TRUE)) return("skipped")
    lay <- "a:u8 b:i32.be c:u64 d:f16 e:bf16 f:bool g:s3 h:b2 i:i128 j:c64 k:i16[3] x1"
    bytes <- as.raw(0:(70 * 3 - 1) %% 256)
    bytes[seq(2, 210, 70)] <- as.raw(0x80)
    # the buffers of every node, depth first
    bufs <- function(a) c(lapply(a$buffers, function(b) if (b$size_bytes == 0) raw(0) else as.raw(b)),
                          unlist(lapply(a$children, bufs), recursive = FALSE))
    one <- function(spec, n, na, enc) {
      arr <- nanoarrow::nanoarrow_allocate_array()
      r <- tort(.Call(dokav_arrow_decode_batch, bytes, spec, FALSE, 0, n, NULL, na, enc, TRUE, arr,
                      -1, 2))
      if (inherits(r, "dokav_status")) return(r)
      p <- ns$layout_fields(spec, FALSE, "gctorture", NULL)
      nanoarrow::nanoarrow_array_set_schema(arr, ns$arrow_schema(p, attr(r, "wide"), enc == 1L))
      list(r, bufs(arr))
    }
    list(one(lay, NULL, 1L, 1L), one("g:s3", NULL, 0L, 0L), one(lay, 9, 0L, 0L), one(lay, -1, 0L, 0L))
  },
  arrow_pack_array = function() {
    if (!requireNamespace("nanoarrow", quietly = TRUE)) return("skipped")
    ns$arrow_learn()
    lay <- "a:u8 b:i32.be s:s3 c:c64 d:i16[2]"
    b <- nanoarrow::as_nanoarrow_array(data.frame(a = 1:2, b = c(NA, 3L), s = c("x", "yz"),
                                                  c = c(1.5, 2), d = 1:2)[c("a", "b", "s", "c")])
    dec <- dk_arrow_unpack(dk_pack(list(a = 1:2, b = 1:2, s = c("x", "yz"), c = 1:2,
                                        d = matrix(1:4, 2)), lay), lay)
    sch <- nanoarrow::infer_nanoarrow_schema(dec)
    bad <- nanoarrow::nanoarrow_array_modify(dec, list(length = 3), validate = FALSE)
    wrong <- nanoarrow::as_nanoarrow_array(data.frame(a = 1:2, b = c("x", "y")))
    list(tort(.Call(dokav_arrow_pack_array, lay, FALSE, dec, sch, 0:4, TRUE, 0)),
         tort(.Call(dokav_arrow_pack_array, "a:u8 b:i32 s:s3", FALSE, b,
                    nanoarrow::infer_nanoarrow_schema(b), 0:2, TRUE, 5)),
         tort(.Call(dokav_arrow_pack_array, lay, FALSE, bad, sch, 0:4, TRUE, 0)),
         tort(.Call(dokav_arrow_pack_array, "a:u8 b:i32[2]", FALSE, wrong,
                    nanoarrow::infer_nanoarrow_schema(wrong), 0:1, TRUE, 0)))
  },
  # Parquet columns of a layout and a chunk decoded into them, refusals
  # included; a field's values at byte positions; context words
  parquet = function() {
    lay <- dk_layout(">w:u128 x1 c:c64[2] v:i64 s:s3 u:u64 f:f64")
    set.seed(2)
    b <- as.raw(sample(0:255, 6 * lay$record_size, TRUE))
    list(tort(.Call(dokav_parquet_plan, lay$ptr)),
         tort(.Call(dokav_parquet_decode, b, lay$ptr, 3, "integer64", "bytes", TRUE)),
         tort(.Call(dokav_parquet_decode, b, lay$ptr, 3, "integer64", "UTF-8", FALSE)),
         tort(.Call(dokav_parquet_decode, b, lay$ptr, 0, "integer64", "bytes", FALSE)),
         tort(.Call(dokav_field_at, b, lay$ptr, 3L, c(17, 50), "bytes")),
         tort(.Call(dokav_field_at, b, lay$ptr, 6L, c(0, 1, 2), "UTF-8")),
         tort(.Call(dokav_engine_words, "adbc_handed", "boom", c(5, NA), "t", character())),
         tort(.Call(dokav_engine_words, "parquet_written", "boom", c(5, 2), "/d", c("a", "b"))),
         if (requireNamespace("nanoarrow", quietly = TRUE)) {
           u <- dk_arrow_unpack(dk_pack(list(a = 1:2, v = cbind(c(1, 2^63), 3)), "a:u8 v:u64[2]"),
                                "a:u8 v:u64[2]")
           tort(.Call(dokav_adbc_u64_check, u, nanoarrow::infer_nanoarrow_schema(u),
                      "a:u8 v:u64[2]", 7, "SQLite"))
         })
  },
  arrow_stream_init = function() {
    if (!requireNamespace("nanoarrow", quietly = TRUE)) return("skipped")
    s <- nanoarrow::nanoarrow_allocate_array_stream()
    f <- function(what, addr) NA_character_
    list(tort(.Call(dokav_arrow_stream_init, s, f)), s$get_next(),
         tort(.Call(dokav_arrow_stream_init, s, f)))
  },
  # Frames, C strings and bit fields.
  frame_walk = function() {
    x <- as.raw(c(rep(c(3, 0, 1, 2, 3), 1500), 9, 0, 1))  # 1500 frames (the vectors grow), then a damaged one
    list(tort(.Call(dokav_frame_walk, x, "len:u16", FALSE, 0L, NULL, 0, FALSE, 1, 0, NA_real_, TRUE)),
         tort(.Call(dokav_frame_walk, x, "len:u16", FALSE, 0L, NULL, 0, FALSE, 1, 0, NA_real_, FALSE)),
         tort(.Call(dokav_frame_walk, x, "len:f32", FALSE, 0L, NULL, 0, FALSE, 1, 0, NA_real_, FALSE)))
  },
  frame_walk_fn = function() {
    x <- as.raw(rep(c(3, 0, 1, 2, 3), 100))
    fn <- function(pos) if (pos >= 400) NULL else as.numeric(x[pos + 1])
    tort(.Call(dokav_frame_walk, x, "len:u16", FALSE, NA_integer_, fn, 0, FALSE, 1, 0, NA_real_, TRUE))
  },
  # nested walks by field and by function: results joined over parents,
  # a damaged child with its size value in digits
  frame_nested = function() {
    x <- as.raw(rep(c(3, 0, 1, 2, 3), 200))
    fn <- function(pos) as.numeric(x[pos + 1])
    big <- c(as.raw(rep(0xff, 8)), raw(4))
    list(tort(.Call(dokav_frame_nested, x, "len:u16", FALSE, 0L, 0, FALSE, 1, c(0, 500), c(500, 1000))),
         tort(.Call(dokav_frame_nested, x, "len:u16", FALSE, fn, 0, FALSE, 1, c(0, 500), c(500, 1000))),
         tort(.Call(dokav_frame_nested, x, "len:u16", FALSE, fn, 0, FALSE, 1, 0, 7)),
         tort(.Call(dokav_frame_nested, big, "len:u64", FALSE, 0L, 0, FALSE, 1, 0, 12)))
  },
  tag_match = function() {
    x <- as.raw(rep(c(1, 2, 7, 9), 50))
    list(tort(.Call(dokav_tag_match, x, "t:u8 x3", FALSE, 0L, seq(0, 196, 4), rep(4, 50), c("7", "0x01", "2"), FALSE)),
         tort(.Call(dokav_tag_match, x, "t:u32 x3", FALSE, 0L, seq(0, 189, 7), rep(7, 28), c(format(readBin(x[1:4], "integer")), "-1", "2"), FALSE)),
         tort(.Call(dokav_tag_match, x, "t:u8 x3", FALSE, 0L, 0, 4, c("1", "0x01"), FALSE)),
         tort(.Call(dokav_tag_match, x, "t:u8 x3", FALSE, 0L, 0, 4, "1.5", FALSE)),
         tort(.Call(dokav_tag_match, x, "t:u8 x3", FALSE, 0L, 198, NA, "1", FALSE)))
  },
  varint_walk = function() list(tort(.Call(dokav_varint_walk, as.raw(c(1, 9, 2, 1, 2, 5, 1)), 0, 7, NA_real_)),
                                tort(.Call(dokav_varint_walk, as.raw(c(1, 9, 0x80)), 0, 3, NA_real_))),
  cstrings = function() {
    x <- c(charToRaw("ab"), as.raw(0), charToRaw("c"), as.raw(0))
    list(tort(.Call(dokav_cstrings, x, c(0, 3, NA, 1), 10, 0L)),
         tort(.Call(dokav_cstrings, x, c(0, 9), 10, 0L)))
  },
  bitfield = function() list(tort(.Call(dokav_bitfield_get, c(255, -1, NA), FALSE, 8L, 4L, 4L)),
                             tort(.Call(dokav_bitfield_get, c(256, 1), FALSE, 8L, 4L, 4L)),
                             tort(.Call(dokav_bitfield_make, list(1:3, c(1, 0, 1)), c(FALSE, FALSE),
                                        8L, c(0L, 7L), c(4L, 1L), FALSE, 0L, 3)),
                             tort(.Call(dokav_bitfield_make, list(c(1, 16)), FALSE, 64L, 0L, 4L,
                                        FALSE, 1L, 2)),
                             tort(.Call(dokav_bitfield_make, list(c(7L, 1L), c(0, 2^30)),
                                        c(FALSE, FALSE), 64L, c(0L, 33L), c(31L, 31L), FALSE, 2L, 2))),
  hash_object_seeded = function() {
    x <- list(1:10, "a", mtcars[1:3, ])
    list(tort(.Call(dokav_hash_object_seeded, x, 64L, 3L, structure(-1, class = "integer64"))),
         tort(.Call(dokav_hash_object_seeded, x, 128L, 2L, 2^63)),
         tort(.Call(dokav_hash_object_seeded, x, 64L, 3L, 0.5)))
  },
  # refusals by a buffer's maximum carry the capacity asked for
  buffer_limit = function() {
    b <- .Call(dokav_buffer_new, 0, 10, FALSE)
    list(tort(.Call(dokav_builder_put_raw, b, raw(20))),
         tort(.Call(dokav_builder_reserve, b, 11)),
         tort(.Call(dokav_builder_put_typed, b, "u32", 1:5, FALSE)),
         tort(.Call(dokav_record_put, b, list(a = 1:11), "a:u8", FALSE, NULL, FALSE, NULL)))
  },
  # .npy header literals: every kind of value, a repeated key, a failure
  npy_literal = function() {
    txt <- charToRaw("{'descr': [('caf\\xe9', '<i4', (2,)), ('b', [('x', '>f8')])], 'n': None, 'descr': 'x' 'y', 'big': 18446744073709551616, 'f': (True, False, [3L])}\n")
    list(tort(.Call(dokav_npy_literal, txt, 0, length(txt), 3L)),
         tort(.Call(dokav_npy_literal, txt, 0, 20, 0L)))
  }
)
# The routine symbols live in the namespace; bind the registered ones
# here for .Call.
for (nm in names(getDLLRegisteredRoutines("dokav")$.Call)) assign(nm, get(nm, ns))

# Catches errors so that an R error (a probe refusing its input) is a
# result to compare like any other.
run <- function(f) tryCatch(f(), error = function(e) paste("error:", conditionMessage(e)))

failed <- character(0)
todo <- names(cases)[grepl(pattern, names(cases))]
for (nm in todo) {
  torturing <- FALSE
  plain <- run(cases[[nm]])
  torturing <- TRUE
  t0 <- proc.time()[[3]]
  tortured <- run(cases[[nm]])
  torturing <- FALSE
  ok <- identical(plain, tortured)
  cat(sprintf("%-28s %s (%.1fs)\n", nm, if (ok) "ok" else "DIFFERS", proc.time()[[3]] - t0))
  if (!ok) {
    failed <- c(failed, nm)
    str(plain)
    str(tortured)
  }
}
live <- .Call(dokav_test_live_buffers)
invisible(gc())
cat(sprintf("%d cases, %d differ; live buffers after gc: %d\n",
            length(todo), length(failed), .Call(dokav_test_live_buffers)))
quit(status = if (length(failed)) 1L else 0L)
