test_that("the first fifty routines keep their names, argument counts and order", {
  info <- getDLLRegisteredRoutines("dokav")$.Call
  nargs <- vapply(info, function(r) r$numParameters, integer(1))
  # the contract: these fifty, first, in this order, with these counts
  first <- c(dokav_info = 0L, dokav_builder_new = 2L, dokav_builder_state = 1L,
    dokav_builder_put_raw = 2L, dokav_builder_put_str = 3L,
    dokav_builder_reserve = 2L, dokav_builder_reset = 1L,
    dokav_builder_take = 2L, dokav_layout_parse = 3L, dokav_unpack = 9L,
    dokav_pack = 6L, dokav_builder_put_typed = 4L, dokav_hexdump = 4L,
    dokav_diff = 3L, dokav_serialize = 5L, dokav_unserialize = 3L,
    dokav_hash_object = 4L, dokav_test_status_string = 1L, dokav_test_rw = 3L,
    dokav_test_rw_write = 3L, dokav_test_cursor = 2L,
    dokav_test_live_buffers = 0L, dokav_test_buf_growth = 2L,
    dokav_test_buf_cap = 3L, dokav_test_buf_borrow = 2L,
    dokav_test_buf_put = 4L, dokav_test_buf_misc = 0L,
    dokav_test_put_then_error = 1L, dokav_test_put_loop = 2L,
    dokav_test_buf_new_fail = 0L, dokav_test_kernel_types = 0L,
    dokav_test_layout = 4L, dokav_test_struct_offsets = 0L,
    dokav_test_unpack_kernel = 4L, dokav_test_rw_u128 = 2L,
    dokav_test_rw_uint = 3L, dokav_test_bitmap = 6L, dokav_test_bits = 4L,
    dokav_test_validity_apply = 4L, dokav_test_validity_from = 3L,
    dokav_test_swap_copy = 3L, dokav_test_extbuf_new = 1L,
    dokav_test_extbuf_bytes = 1L, dokav_test_extbuf_release = 1L,
    dokav_test_extbuf_released = 0L, dokav_test_extbuf_misc = 0L,
    dokav_test_sink = 5L, dokav_test_serialize_owned = 2L,
    dokav_test_unserialize_cursor = 2L, dokav_test_type_info = 1L)
  expect_identical(head(nargs, length(first)), first)
})

# Every .Call(dokav_*, ...) in the package's R functions, with the number
# of arguments it passes (NA where it passes `...`).
r_call_sites <- function(ns) {
  found <- list()
  walk <- function(e) {
    if (!is.call(e) && !is.pairlist(e)) return()
    parts <- as.list(e)
    parts <- parts[!vapply(parts, function(a) is.symbol(a) && !nzchar(a), NA)]
    if (is.call(e) && identical(e[[1]], quote(.Call)) && length(e) >= 2 &&
        is.symbol(e[[2]])) {
      passed <- parts[-(1:2)]
      dots <- any(vapply(passed, identical, NA, quote(...)))
      found[[length(found) + 1]] <<- data.frame(
        routine = as.character(e[[2]]),
        nargs = if (dots) NA_integer_ else length(e) - 2L)
    }
    for (p in parts) walk(p)
  }
  for (nm in ls(ns, all.names = TRUE)) {
    f <- get(nm, envir = ns)
    if (is.function(f) && !is.primitive(f)) {
      walk(formals(f))
      walk(body(f))
    }
  }
  do.call(rbind, found)
}

test_that("every routine is registered once, bound in the namespace, and called with its count", {
  info <- getDLLRegisteredRoutines("dokav")$.Call
  nargs <- vapply(info, function(r) r$numParameters, integer(1))
  expect_identical(anyDuplicated(names(nargs)), 0L)
  expect_true(all(grepl("^dokav_[a-z0-9_]+$", names(nargs))))
  # each registered routine is bound as a symbol object in the namespace,
  # with the registered argument count
  ns <- asNamespace("dokav")
  for (nm in names(nargs)) {
    sym <- get0(nm, envir = ns, inherits = FALSE)
    expect_s3_class(sym, "NativeSymbolInfo")
    expect_identical(sym$numParameters, nargs[[nm]], label = nm)
  }
  # past the first fifty, the probes come after every user routine
  later <- grepl("^dokav_test_", names(nargs)[-(1:50)])
  expect_false(is.unsorted(later))
  # the package's own R code reaches only registered routines, and passes
  # each the number of arguments it was registered with
  sites <- r_call_sites(ns)
  expect_gt(nrow(sites), 50)
  expect_identical(setdiff(sites$routine, names(nargs)), character(0))
  counted <- sites[!is.na(sites$nargs), ]
  wrong <- counted[counted$nargs != nargs[counted$routine], ]
  expect_identical(nrow(wrong), 0L, label = paste(capture.output(print(wrong)), collapse = "\n"))
  # lookups by character name are refused
  expect_error(.Call("dokav_info", PACKAGE = "dokav"))
  expect_error(.Call("dokav_info"))
})

test_that("dokav_info reports version and build facts", {
  info <- .Call(dokav_info)
  expect_identical(names(info), c("version", "version_major", "version_minor",
    "version_patch", "dofast", "endian", "compiler", "build"))
  expect_identical(info$version, "0.1.0")
  expect_identical(info$dofast, "0.1.0")
  expect_identical(c(info$version_major, info$version_minor, info$version_patch),
                   c(0L, 1L, 0L))
  expect_identical(info$version, as.character(packageVersion("dokav")))
  expect_identical(info$endian, "little")
  expect_match(info$compiler, "^(gcc|clang) [0-9]+\\.[0-9]+\\.[0-9]+$")
  b <- info$build
  expect_type(b, "character")
  expect_identical(names(b), c("c_standard", "optimized", "ndebug", "fortify_source"))
  expect_true(as.numeric(b[["c_standard"]]) >= 201703)
  expect_true(b[["optimized"]] %in% c("true", "false"))
  expect_true(b[["ndebug"]] %in% c("true", "false"))
  expect_match(b[["fortify_source"]], "^[0-9]$")
})

test_that("status names map every code, unknown ones included", {
  expect_identical(
    .Call(dokav_test_status_string, c(0:7, 8L, 9L, NA, -1L, .Machine$integer.max)),
    c("DK_OK", "DK_ERR_INVALID", "DK_ERR_EOF", "DK_ERR_RANGE", "DK_ERR_MEMORY",
      "DK_ERR_LIMIT", "DK_ERR_SPEC", "DK_ERR_NA", rep("DK_ERR_UNKNOWN", 5)))
  expect_identical(.Call(dokav_test_status_string, integer(0)), character(0))
  expect_error(.Call(dokav_test_status_string, "0"))
})

test_that("the type catalogue gives names, widths and alignments", {
  codes <- c(1:16, 32:35)
  got <- .Call(dokav_test_type_info, codes)
  expect_identical(names(got), c("name", "width", "align"))
  expect_identical(got$name, c("u8", "i8", "u16", "i16", "u32", "i32", "u64",
    "i64", "f16", "bf16", "f32", "f64", "bool", "b", "s", "x", "u128", "i128",
    "c64", "c128"))
  expect_identical(got$width, c(1L, 1L, 2L, 2L, 4L, 4L, 8L, 8L, 2L, 2L, 4L, 8L,
                                1L, 1L, 1L, 1L, 16L, 16L, 8L, 16L))
  expect_identical(got$align, replace(got$width, 19:20, c(4L, 8L)))
  bad <- .Call(dokav_test_type_info, c(0L, 17L, 31L, 36L, -1L, NA))
  expect_identical(bad, list(name = rep("?", 6), width = integer(6), align = integer(6)))
  empty <- .Call(dokav_test_type_info, integer(0))
  expect_identical(empty, list(name = character(0), width = integer(0), align = integer(0)))
})
