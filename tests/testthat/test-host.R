test_that("the registration table has the routines and argument counts", {
  info <- getDLLRegisteredRoutines("dokav")$.Call
  nargs <- vapply(info, function(r) r$numParameters, integer(1))
  known <- c(dokav_info = 0L, dokav_builder_new = 2L, dokav_builder_state = 1L,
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
  # routines added after the first fifty, in table order, by area
  added <- integer(0)
  # Parsed layouts, records at offsets, writes into place.
  added <- c(added, dokav_types = 0L, dokav_layout_new = 2L,
             dokav_record_unpack = 11L, dokav_record_pack = 7L,
             dokav_record_put = 7L, dokav_put_strings = 4L)
  # Buffers: change counters, memory pressure, prepared memory.
  added <- c(added, dokav_buffer_new = 3L, dokav_test_buf_prepared = 1L)
  added <- c(added, dokav_unserialize_status = 3L)
  # Files, memory maps and connections.
  added <- c(added, dokav_mmap = 4L, dokav_mmap_info = 1L, dokav_mmap_release = 1L,
             dokav_file_open = 2L, dokav_file_close = 1L,
             dokav_file_write = 3L, dokav_bytes_copy = 5L, dokav_file_gather = 3L)
  # Frames, C strings and bit fields.
  added <- c(added, dokav_frame_walk = 11L, dokav_cstrings = 4L,
             dokav_bitfield_get = 5L, dokav_bitfield_make = 8L)
  # Arrow arrays and streams.
  added <- c(added, dokav_arrow_stream_init = 2L)
  # Writers and mappings: checks made before a byte is written.
  added <- c(added, dokav_record_pack_check = 5L, dokav_write_check = 1L,
             dokav_mmap_probe = 1L)
  # Hashes of bytes.
  added <- c(added, dokav_hash_bytes = 5L)
  # Arrow input checked against its buffers; batches decoded to a schema.
  added <- c(added, dokav_arrow_decode_batch = 11L, dokav_arrow_pack_array = 6L,
             dokav_arrow_learn = 4L)
  # Byte ranges, nested and written frames, varints, prefixed strings,
  # checksums.
  added <- c(added, dokav_slices = 5L, dokav_frame_join = 5L, dokav_crc32 = 3L,
             dokav_frame_nested = 9L, dokav_varints = 6L,
             dokav_varint_walk = 4L, dokav_pstrings = 5L)
  # One type table, parsed layouts resolved once.
  added <- c(added, dokav_layout_resolve = 2L, dokav_test_layout_scans = 0L)
  # Chunked readers.
  added <- c(added, dokav_chunk_open = 6L, dokav_chunk_next = 8L,
             dokav_chunk_state = 1L, dokav_chunk_close = 1L)
  # Parquet datasets and database tables.
  added <- c(added, dokav_scan_na64 = 1L)
  # Hashes with seeds taken exactly.
  added <- c(added, dokav_hash_object_seeded = 4L)
  # Frames matched to bodies by an integer type.
  added <- c(added, dokav_tag_match = 8L)
  # Records decoded straight from a file.
  added <- c(added, dokav_file_records = 11L)
  # Shortest round-trip texts of doubles, for dumps and diffs.
  added <- c(added, dokav_format_doubles = 1L)
  # numpy .npy headers
  added <- c(added, dokav_npy_literal = 4L)
  # exactly these routines, in table order, with their argument counts
  expect_identical(nargs, c(known, added))
  # each registered routine is bound as a symbol object in the namespace
  ns <- asNamespace("dokav")
  for (nm in names(nargs)) expect_s3_class(get(nm, envir = ns), "NativeSymbolInfo")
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
