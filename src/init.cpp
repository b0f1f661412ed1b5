// The library's entry point: R calls R_init_dokav when it loads the shared
// library. It sits at the top of src/ as R expects of a package's sources.
#include <R_ext/Rdynload.h>

#include "host/host.h"
#include "host/routines.h"

#define DK_ROUTINE(name, n) {#name, (DL_FUNC)&name, n}

// Registration order is part of the interface: working routines first,
// then the probes.
static const R_CallMethodDef dk_call_table[] = {
    DK_ROUTINE(dokav_info, 0),
    DK_ROUTINE(dokav_builder_new, 2),
    DK_ROUTINE(dokav_builder_state, 1),
    DK_ROUTINE(dokav_builder_put_raw, 2),
    DK_ROUTINE(dokav_builder_put_str, 3),
    DK_ROUTINE(dokav_builder_reserve, 2),
    DK_ROUTINE(dokav_builder_reset, 1),
    DK_ROUTINE(dokav_builder_take, 2),
    DK_ROUTINE(dokav_layout_parse, 3),
    DK_ROUTINE(dokav_unpack, 9),
    DK_ROUTINE(dokav_pack, 6),
    DK_ROUTINE(dokav_builder_put_typed, 4),
    DK_ROUTINE(dokav_hexdump, 4),
    DK_ROUTINE(dokav_diff, 3),
    DK_ROUTINE(dokav_serialize, 5),
    DK_ROUTINE(dokav_unserialize, 3),
    DK_ROUTINE(dokav_hash_object, 4),
    DK_ROUTINE(dokav_test_status_string, 1),
    DK_ROUTINE(dokav_test_rw, 3),
    DK_ROUTINE(dokav_test_rw_write, 3),
    DK_ROUTINE(dokav_test_cursor, 2),
    DK_ROUTINE(dokav_test_live_buffers, 0),
    DK_ROUTINE(dokav_test_buf_growth, 2),
    DK_ROUTINE(dokav_test_buf_cap, 3),
    DK_ROUTINE(dokav_test_buf_borrow, 2),
    DK_ROUTINE(dokav_test_buf_put, 4),
    DK_ROUTINE(dokav_test_buf_misc, 0),
    DK_ROUTINE(dokav_test_put_then_error, 1),
    DK_ROUTINE(dokav_test_put_loop, 2),
    DK_ROUTINE(dokav_test_buf_new_fail, 0),
    DK_ROUTINE(dokav_test_kernel_types, 0),
    DK_ROUTINE(dokav_test_layout, 4),
    DK_ROUTINE(dokav_test_struct_offsets, 0),
    DK_ROUTINE(dokav_test_unpack_kernel, 4),
    DK_ROUTINE(dokav_test_rw_u128, 2),
    DK_ROUTINE(dokav_test_rw_uint, 3),
    DK_ROUTINE(dokav_test_bitmap, 6),
    DK_ROUTINE(dokav_test_bits, 4),
    DK_ROUTINE(dokav_test_validity_apply, 4),
    DK_ROUTINE(dokav_test_validity_from, 3),
    DK_ROUTINE(dokav_test_swap_copy, 3),
    DK_ROUTINE(dokav_test_extbuf_new, 1),
    DK_ROUTINE(dokav_test_extbuf_bytes, 1),
    DK_ROUTINE(dokav_test_extbuf_release, 1),
    DK_ROUTINE(dokav_test_extbuf_released, 0),
    DK_ROUTINE(dokav_test_extbuf_misc, 0),
    DK_ROUTINE(dokav_test_sink, 5),
    DK_ROUTINE(dokav_test_serialize_owned, 2),
    DK_ROUTINE(dokav_test_unserialize_cursor, 2),
    DK_ROUTINE(dokav_test_type_info, 1),

    // Routines added after the first fifty, by area; each area appends to
    // its own block.

    // Parsed layouts, records at offsets, writes into place.
    DK_ROUTINE(dokav_types, 0),
    DK_ROUTINE(dokav_layout_new, 2),
    DK_ROUTINE(dokav_record_unpack, 11),
    DK_ROUTINE(dokav_record_pack, 7),
    DK_ROUTINE(dokav_record_put, 7),
    DK_ROUTINE(dokav_put_strings, 4),

    // Buffers: change counters, memory pressure, prepared memory.
    DK_ROUTINE(dokav_buffer_new, 3),
    DK_ROUTINE(dokav_test_buf_prepared, 1),
    DK_ROUTINE(dokav_unserialize_status, 3),

    // Files, memory maps and connections.
    DK_ROUTINE(dokav_mmap, 4),
    DK_ROUTINE(dokav_mmap_info, 1),
    DK_ROUTINE(dokav_mmap_release, 1),
    DK_ROUTINE(dokav_file_open, 2),
    DK_ROUTINE(dokav_file_close, 1),
    DK_ROUTINE(dokav_file_write, 3),
    DK_ROUTINE(dokav_bytes_copy, 5),
    DK_ROUTINE(dokav_file_gather, 3),

    // Frames, C strings and bit fields.
    DK_ROUTINE(dokav_frame_walk, 11),
    DK_ROUTINE(dokav_cstrings, 4),
    DK_ROUTINE(dokav_bitfield_get, 5),
    DK_ROUTINE(dokav_bitfield_make, 8),

    // Arrow arrays and streams.
    DK_ROUTINE(dokav_arrow_stream_init, 2),
    // Writers and mappings: checks made before a byte is written.
    DK_ROUTINE(dokav_record_pack_check, 5),
    DK_ROUTINE(dokav_write_check, 1),
    DK_ROUTINE(dokav_mmap_probe, 1),
    // Hashes of bytes.
    DK_ROUTINE(dokav_hash_bytes, 5),
    // Arrow input checked against its buffers; batches decoded to a schema.
    DK_ROUTINE(dokav_arrow_decode_batch, 11),
    DK_ROUTINE(dokav_arrow_pack_array, 6),
    DK_ROUTINE(dokav_arrow_learn, 4),
    // Byte ranges, nested and written frames, varints, prefixed strings,
    // checksums.
    DK_ROUTINE(dokav_slices, 5),
    DK_ROUTINE(dokav_frame_join, 5),
    DK_ROUTINE(dokav_crc32, 3),
    DK_ROUTINE(dokav_frame_nested, 9),
    DK_ROUTINE(dokav_varints, 6),
    DK_ROUTINE(dokav_varint_walk, 4),
    DK_ROUTINE(dokav_pstrings, 5),
    // One type table, parsed layouts resolved once.
    DK_ROUTINE(dokav_layout_resolve, 2),
    DK_ROUTINE(dokav_test_layout_scans, 0),
    // Chunked readers.
    DK_ROUTINE(dokav_chunk_open, 6),
    DK_ROUTINE(dokav_chunk_next, 8),
    DK_ROUTINE(dokav_chunk_state, 1),
    DK_ROUTINE(dokav_chunk_close, 1),

    // Parquet datasets and database tables.
    DK_ROUTINE(dokav_scan_na64, 1),
    // Hashes with seeds taken exactly.
    DK_ROUTINE(dokav_hash_object_seeded, 4),
    // Frames matched to bodies by an integer type.
    DK_ROUTINE(dokav_tag_match, 8),
    // Records decoded straight from a file.
    DK_ROUTINE(dokav_file_records, 11),
    // Shortest round-trip texts of doubles, for dumps and diffs.
    DK_ROUTINE(dokav_format_doubles, 1),

    // numpy .npy headers.
    DK_ROUTINE(dokav_npy_literal, 4),
    {NULL, NULL, 0}};

extern "C" void R_init_dokav(DllInfo *dll) {
  R_registerRoutines(dll, NULL, dk_call_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  dk_mmap_init(dll);
}
