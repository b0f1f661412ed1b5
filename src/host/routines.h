// Prototypes of the registered .Call routines, in registration order.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
// C linkage gives these names no overloads, so a definition whose parameters drift from its
// prototype is a compile error in a source that includes this header. R_NO_REMAP, set before
// Rinternals.h is read, keeps R's unprefixed aliases out, hence the Rf_ names in the sources. An
// object returned here is not protected: .Call hands it straight back to R, but C++ code calling a
// routine itself must PROTECT the result before it allocates again.
SEXP dokav_info(void);
SEXP dokav_builder_new(SEXP capacity, SEXP max);
SEXP dokav_builder_state(SEXP handle);
SEXP dokav_builder_put_raw(SEXP handle, SEXP bytes);
SEXP dokav_builder_put_str(SEXP handle, SEXP strings, SEXP width);
SEXP dokav_builder_reserve(SEXP handle, SEXP extra);
SEXP dokav_builder_reset(SEXP handle);
SEXP dokav_builder_take(SEXP handle, SEXP reset);
SEXP dokav_layout_parse(SEXP spec, SEXP big, SEXP align);
// .Call passes arguments by position and every parameter here is a SEXP, so two swapped arguments
// compile without a warning. A change to the order or number has to be made together in the
// prototype, the definition, the registered argument count (nine here) and the R call.
SEXP dokav_unpack(SEXP bytes, SEXP spec, SEXP align, SEXP offset, SEXP n,
                  SEXP stride, SEXP int64, SEXP na_ok, SEXP encoding);
SEXP dokav_pack(SEXP spec, SEXP align, SEXP values, SEXP int64, SEXP n,
                SEXP na_ok);
SEXP dokav_builder_put_typed(SEXP buf, SEXP spec, SEXP values, SEXP int64);
SEXP dokav_hexdump(SEXP bytes, SEXP offset, SEXP length, SEXP width);
SEXP dokav_diff(SEXP a, SEXP b, SEXP max);
SEXP dokav_serialize(SEXP handle, SEXP object, SEXP version, SEXP xdr,
                     SEXP refhook);
SEXP dokav_unserialize(SEXP bytes, SEXP offset, SEXP refhook);
SEXP dokav_hash_object(SEXP object, SEXP bits, SEXP version, SEXP seed);
SEXP dokav_test_status_string(SEXP codes);
SEXP dokav_test_rw(SEXP type, SEXP endian, SEXP bytes);
SEXP dokav_test_rw_write(SEXP type, SEXP endian, SEXP values);
SEXP dokav_test_cursor(SEXP bytes, SEXP plan);
// The (void) list stands for a registered argument count of 0.
SEXP dokav_test_live_buffers(void);
SEXP dokav_test_buf_growth(SEXP step, SEXP total);
SEXP dokav_test_buf_cap(SEXP cap, SEXP max, SEXP puts);
SEXP dokav_test_buf_borrow(SEXP bytes, SEXP puts);
SEXP dokav_test_buf_put(SEXP type, SEXP endian, SEXP values, SEXP bulk);
SEXP dokav_test_buf_misc(void);
SEXP dokav_test_put_then_error(SEXP fun);
SEXP dokav_test_put_loop(SEXP chunk, SEXP iterations);
SEXP dokav_test_buf_new_fail(void);
SEXP dokav_test_kernel_types(void);
SEXP dokav_test_layout(SEXP spec, SEXP big, SEXP align, SEXP count_bound);
SEXP dokav_test_struct_offsets(void);
SEXP dokav_test_unpack_kernel(SEXP bytes, SEXP spec, SEXP n, SEXP stride);
SEXP dokav_test_rw_u128(SEXP endian, SEXP bytes);
SEXP dokav_test_rw_uint(SEXP endian, SEXP nbytes, SEXP bytes);
SEXP dokav_test_bitmap(SEXP bytes, SEXP offset, SEXP count, SEXP msb,
                       SEXP positions, SEXP values);
SEXP dokav_test_bits(SEXP bytes, SEXP offset, SEXP count, SEXP values);
SEXP dokav_test_validity_apply(SEXP mask, SEXP offset, SEXP values, SEXP fill);
SEXP dokav_test_validity_from(SEXP values, SEXP offset, SEXP pattern);
SEXP dokav_test_swap_copy(SEXP bytes, SEXP width, SEXP in_place);
SEXP dokav_test_extbuf_new(SEXP n);
SEXP dokav_test_extbuf_bytes(SEXP x);
SEXP dokav_test_extbuf_release(SEXP x);
SEXP dokav_test_extbuf_released(void);
SEXP dokav_test_extbuf_misc(void);
SEXP dokav_test_sink(SEXP object, SEXP version, SEXP xdr, SEXP skip,
                     SEXP chunk);
SEXP dokav_test_serialize_owned(SEXP object, SEXP refhook);
SEXP dokav_test_unserialize_cursor(SEXP bytes, SEXP offset);
SEXP dokav_test_type_info(SEXP codes);

// Routines added after the first fifty, by area.

// Parsed layouts, records at offsets, writes into place.
SEXP dokav_types(void);
SEXP dokav_layout_new(SEXP spec, SEXP align);
// The first nine parameters stand in the same positions as in dokav_unpack, with layout where that
// one has spec; as and prepare follow, which makes eleven to register.
SEXP dokav_record_unpack(SEXP x, SEXP layout, SEXP align, SEXP offset, SEXP n,
                         SEXP stride, SEXP int64, SEXP na_ok, SEXP encoding,
                         SEXP as, SEXP prepare);
SEXP dokav_record_pack(SEXP x, SEXP layout, SEXP align, SEXP n, SEXP na_ok,
                       SEXP encoding, SEXP prepare);
SEXP dokav_record_put(SEXP buf, SEXP x, SEXP layout, SEXP align, SEXP at,
                      SEXP na_ok, SEXP encoding);
SEXP dokav_put_strings(SEXP buf, SEXP x, SEXP width, SEXP encoding);

// Buffers: change counters, memory pressure, prepared memory.
SEXP dokav_buffer_new(SEXP capacity, SEXP max, SEXP prepare);
SEXP dokav_test_buf_prepared(SEXP handle);
SEXP dokav_unserialize_status(SEXP bytes, SEXP offset, SEXP refhook);

// Files, memory maps and connections.
SEXP dokav_mmap(SEXP path, SEXP offset, SEXP length, SEXP access);
SEXP dokav_mmap_info(SEXP x);
SEXP dokav_mmap_release(SEXP x);
SEXP dokav_file_open(SEXP path, SEXP mode);
SEXP dokav_file_close(SEXP handle);
SEXP dokav_file_write(SEXP handle, SEXP src, SEXP unit);
SEXP dokav_bytes_copy(SEXP dst, SEXP to, SEXP src, SEXP from, SEXP n);
SEXP dokav_file_gather(SEXP handle, SEXP offsets, SEXP size);
// Registers the class of mapped-file raw vectors; called by R_init_dokav.
void dk_mmap_init(DllInfo *dll);

// Frames, C strings and bit fields.
SEXP dokav_frame_walk(SEXP bytes, SEXP spec, SEXP align, SEXP field, SEXP fn,
                      SEXP add, SEXP inclusive, SEXP multiple, SEXP offset,
                      SEXP max, SEXP keep);
SEXP dokav_cstrings(SEXP bytes, SEXP offset, SEXP max, SEXP encoding);
SEXP dokav_bitfield_get(SEXP x, SEXP is64, SEXP bits, SEXP shift, SEXP width);
SEXP dokav_bitfield_make(SEXP parts, SEXP is64, SEXP bits, SEXP shift,
                         SEXP width, SEXP is_signed, SEXP out_kind, SEXP n);

// Arrow arrays and streams.
SEXP dokav_arrow_stream_init(SEXP stream, SEXP fun);

// Writers and mappings: checks made before a byte is written.
SEXP dokav_record_pack_check(SEXP x, SEXP layout, SEXP align, SEXP na_ok,
                             SEXP encoding);
SEXP dokav_write_check(SEXP path);
SEXP dokav_mmap_probe(SEXP x);
// Hashes of bytes.
SEXP dokav_hash_bytes(SEXP x, SEXP offset, SEXP length, SEXP bits, SEXP seed);
// Arrow input checked against its buffers; batches decoded to a schema.
SEXP dokav_arrow_decode_batch(SEXP bytes, SEXP spec, SEXP align, SEXP offset,
                              SEXP n, SEXP stride, SEXP nulls, SEXP encoding,
                              SEXP prepare, SEXP array, SEXP cap);
SEXP dokav_arrow_pack_array(SEXP spec, SEXP align, SEXP array, SEXP schema,
                            SEXP index, SEXP na_ok);
SEXP dokav_arrow_learn(SEXP array, SEXP buffer, SEXP raw, SEXP offsets);
// Byte ranges, nested and written frames, varints, prefixed strings,
// checksums.
SEXP dokav_slices(SEXP bytes, SEXP offset, SEXP length, SEXP arrow,
                  SEXP prepare);
// headers is one raw vector holding the headers end to end, hsize bytes apiece, and payloads is a
// list with one raw vector per header: 24 header bytes with hsize 8 need exactly 3 payloads. hsize
// and multiple must be at least 1 and pad must fit a byte (0 to 255). Refusals come back as a
// status value, a success as one raw vector.
SEXP dokav_frame_join(SEXP headers, SEXP hsize, SEXP payloads, SEXP multiple,
                      SEXP pad);
SEXP dokav_crc32(SEXP bytes, SEXP offset, SEXP length);
// spec is passed to dk_plan_get, so it is not limited to a string. start and end bound each parent
// as a half-open byte range, unlike the offset and length pairs of dokav_slices. A caller has two
// kinds of failure to tell apart: a status value for a refused argument, and the usual named list
// with its reason slot set for a damaged frame. On success that slot holds DK_FRAME_END.
SEXP dokav_frame_nested(SEXP bytes, SEXP spec, SEXP align, SEXP field,
                        SEXP add, SEXP inclusive, SEXP multiple, SEXP start,
                        SEXP end);
SEXP dokav_varints(SEXP bytes, SEXP offset, SEXP kind, SEXP int64,
                   SEXP count, SEXP prepare);
SEXP dokav_varint_walk(SEXP bytes, SEXP offset, SEXP end, SEXP max);
SEXP dokav_pstrings(SEXP bytes, SEXP offset, SEXP width, SEXP big,
                    SEXP encoding);
// One type table, parsed layouts resolved once.
SEXP dokav_layout_resolve(SEXP layout, SEXP align);
SEXP dokav_test_layout_scans(void);
// Chunked readers.
SEXP dokav_chunk_open(SEXP path, SEXP layout, SEXP align, SEXP offset, SEXP n,
                      SEXP chunk);
SEXP dokav_chunk_next(SEXP reader, SEXP int64, SEXP na_ok, SEXP encoding,
                      SEXP as, SEXP prepare, SEXP raw, SEXP recycle);
SEXP dokav_chunk_state(SEXP reader);
SEXP dokav_chunk_close(SEXP reader);
// Records decoded straight from a file, read a piece at a time.
SEXP dokav_file_records(SEXP path, SEXP layout, SEXP align, SEXP offset, SEXP n,
                        SEXP stride, SEXP int64, SEXP na_ok, SEXP encoding,
                        SEXP as, SEXP prepare);
// The position is returned as a double because a long vector can have positions beyond the integer
// range. 0 can mean "none" since real positions start at 1: a match in the first element gives 1.
// An x that is not a double vector gives a status value, so test for that before comparing
// numbers.
SEXP dokav_scan_na64(SEXP x);
// Takes the same four parameters in the same order as dokav_hash_object, so exchanging the two in
// the registration table would compile and register without complaint; only the name tells them
// apart.
SEXP dokav_hash_object_seeded(SEXP object, SEXP bits, SEXP version, SEXP seed);
// Frames matched to bodies by an integer type.
SEXP dokav_tag_match(SEXP bytes, SEXP layout, SEXP align, SEXP field,
                     SEXP offset, SEXP size, SEXP keys, SEXP na_ok);
SEXP dokav_format_doubles(SEXP x);
// numpy .npy headers.
SEXP dokav_npy_literal(SEXP bytes, SEXP offset, SEXP length, SEXP flags);
}

#endif
