#' dokav: binary records, byte buffers and typed encoders
#'
#' dokav reads and writes binary data exactly and fast: fixed-size records
#' described by a short layout string decode into R columns and encode back
#' bit for bit, from raw vectors, files of any size, connections or Arrow
#' streams. A value that does not fit its field is an error naming the field
#' and the record, never a silently rounded or truncated number.
#'
#' @section Where to start:
#' * Describe a record: [dk_layout()] (`"ts:i64 price:f64 qty:u32 sym:s6"`).
#' * Decode and encode records in memory: [dk_unpack()] and [dk_pack()].
#' * Files and connections of any size: [dk_read_records()] for a few
#'   records, [dk_read_chunks()] or [dk_chunks()] for all of them a chunk at
#'   a time, [dk_write_records()] to write, [dk_mmap()] for a file as a raw
#'   vector with no copy.
#' * Formats made of frames (pcap, RIFF/WAV, tar, ELF tables):
#'   [dk_frames()] walks a chain of length-prefixed frames,
#'   [dk_frames_within()] the children of many frames at once (ISO media
#'   boxes, RIFF `LIST` chunks), [dk_tagged()] decodes each frame's body by
#'   the layout its type field picks, and [dk_slices()] takes many byte
#'   ranges out at once; [dk_frames_write()] writes frames back with their
#'   sizes and padding.
#' * Fields that are not fixed-size: [dk_cstrings()] and [dk_pstrings()]
#'   for NUL-terminated and length-prefixed strings, [dk_varints()] and
#'   [dk_varint_frames()] for LEB128 and zigzag varints and the records they
#'   prefix (protobuf), [dk_bitfield()] for bit ranges of integers.
#' * Checksums and whole formats: [dk_crc32()] for the CRC-32 of many
#'   ranges (PNG, zip, gzip), [dk_npy_read()] and [dk_npy_header()] for
#'   numpy `.npy` files.
#' * Arrow: [dk_arrow_unpack()], [dk_arrow_stream()] and [dk_arrow_pack()];
#'   engines: [dk_write_parquet()] and [dk_write_adbc()].
#' * Build a message or a file piece by piece: [dk_buffer()], [dk_put()],
#'   [dk_serialize()].
#' * Look at bytes: [dk_hexdump()], [dk_annotate()] (bytes next to their
#'   fields), [dk_diff()], [dk_diff_fields()], [plot()][plot.dk_layout()]
#'   of a layout, [dk_hash()], [dk_hash_bytes()].
#'
#' The guide, `vignette("formats", package = "dokav")`, reads real formats
#' (a pcap capture, a tar archive, a WAV file, ELF symbols, a numpy `.npy`
#' file, a file larger than memory) in a few lines each.
#'
#' @section Arguments shared by many functions:
#' An argument named `path` takes a file path only; one named `file` takes a
#' file path or a connection. An unnamed field of a layout is called `V<k>`,
#' `k` its position in the layout, in R columns and in Arrow alike.
#'
#' @section Errors:
#' Every failure is a condition of class `dokav_error_<kind>` and
#' `dokav_error`, with the record, field and position on it: see
#' [dokav_error].
#'
#' @section Options:
#' * `dokav.hugepages`: `FALSE` stops the advice to use transparent huge
#'   pages for large fresh results (on by default; Linux only).
#' * `dokav.progress`: `FALSE` turns off the progress bars that the file,
#'   Arrow and engine functions draw by default (with the \pkg{cli}
#'   package) and `TRUE` turns them on in a session that is not
#'   interactive. Unset, a bar is shown where the session is interactive
#'   as `rlang::is_interactive()` decides (the option `rlang_interactive`
#'   when set; never under testthat). While knitr knits a document no bar
#'   is drawn unless a call asks with `progress = TRUE`.
#'
#' @section System requirements:
#' dokav needs a POSIX system (it is built and tested on Linux): the file
#' functions use `mmap()`, `pread()` and `ftruncate()`. Installing it on
#' Windows stops with a message saying so.
#'
#' @seealso The guide, `vignette("formats", package = "dokav")`; the
#'   conditions, [dokav_error]; the build, [dk_info()].
#' @keywords internal
"_PACKAGE"
