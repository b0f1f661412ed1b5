// Files and connections: opening a path with the checks every reader
// shares, and the status values that name what went wrong.
#ifndef DOKAV_HOST_FILE_H
#define DOKAV_HOST_FILE_H

#include <sys/stat.h>

#include "host/host.h"

// Why a path was refused. The names reach R as the condition's `reason`.
enum {
  DK_FILE_OK = 0,
  DK_FILE_SYSTEM,      // the system call failed; errno says why
  DK_FILE_DIRECTORY,
  DK_FILE_FIFO,
  DK_FILE_SPECIAL,     // a device, socket or other non-regular file
  DK_FILE_PSEUDO,      // on /proc, /sys or another kernel file system
  DK_FILE_EMPTY,
  DK_FILE_TRUNCATED,   // shorter than when it was mapped
  DK_FILE_PATH,        // not a single, non-missing string
  DK_FILE_MAPPED       // emptying it would cut a live mapping short
};

// Is the file (device, inode) mapped by a live dk_mmap() vector?
bool dk_mmap_live(dev_t dev, ino_t ino);

// The path argument (one non-NA string) in the native encoding with `~`
// expanded, in R's transient memory; null when the argument is no path.
const char *dk_file_path(SEXP path);

// Opens `path` for reading without blocking on a FIFO and returns the
// descriptor (-1 on failure, with *why and *err set). Only regular files
// pass; `mappable` also refuses kernel file systems, whose files claim
// sizes they do not have.
int dk_file_open_read(const char *path, bool mappable, struct stat *st,
                      int *why, int *err);

// The status value for a refused or failed file operation: status name
// DOKAV_ERR_FILE, with attributes "reason" (a short name), "errno" and
// "detail" (the system's message, or a sentence), and "size" when
// `size` is not negative (bytes done before the failure).
SEXP dk_file_failure(int why, int err, double size);

#endif
