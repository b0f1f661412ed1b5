// Files and connections: opening a path with the checks every reader
// shares, and the status values that name what went wrong.
#ifndef DOKAV_HOST_FILE_H
#define DOKAV_HOST_FILE_H

#include <sys/stat.h>

#include "core/file.h"
#include "host/host.h"

// Is the file (device, inode) mapped by a live dk_mmap() vector?
bool dk_mmap_live(dev_t dev, ino_t ino);

// The path argument (one non-NA string) in the native encoding with `~`
// expanded, in R's transient memory; null when the argument is no path.
const char *dk_file_path(SEXP path);

// Reads n bytes at file position pos to RAW(dst) + at, or to buf + at
// when dst is R_NilValue, in pieces of DK_COPY_CHUNK bytes with an
// interrupt check between them; RAW() is looked up again after each
// check, which may run R code. Returns the count read, fewer only at the
// end of the file or when a read fails (*err its errno, else 0). An
// interrupt leaves the bytes partly written, which the caller's own
// position ignores.
uint64_t dk_file_read_checked(int fd, SEXP dst, uint8_t *buf, uint64_t at,
                              uint64_t n, uint64_t pos, int *err);

// The status value for a refused or failed file operation: status name
// DOKAV_ERR_FILE, with attributes "reason" (a short name), "errno" and
// "detail" (the system's message, or a sentence), and "size" when
// `size` is not negative (bytes done before the failure).
SEXP dk_file_failure(int why, int err, double size);

// The path as the user gave it, in quotes, as file failures name it (in
// R's transient memory); null when the argument is no path.
const char *dk_file_label(SEXP path);
const char *dk_file_quoted(const char *text);

// The refusal of an argument `name` ("path", "file") that is no path.
SEXP dk_file_path_refusal(const char *name);

// A DOKAV_ERR_FILE value from dk_file_failure() worded where it was found
// (core/fail.cpp): "cannot <verb> <label>: <why>", with "(N <unit> done)"
// when `records` is not negative (`unit` null says whole records). `verb`
// is the reason key: "file_open", "file_read", "file_map", "file_write".
// The value keeps the file's own facts as attributes for the condition:
// "why" (the short reason: "missing", "full", ...), "errno", "size" and
// "records". Any other value is returned as it is.
SEXP dk_file_worded(SEXP res, const char *verb, const char *label,
                    double records, const char *unit = nullptr);

#endif
