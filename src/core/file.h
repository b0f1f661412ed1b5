// Files through the system: opening with the checks every reader shares,
// reads and writes that finish what they start, mappings, and the
// scattered-record reads. Every read of a file goes through
// dk_file_pread_full().
// Core code: standard and POSIX headers only, no R.
#ifndef DOKAV_CORE_FILE_H
#define DOKAV_CORE_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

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

// Does the descriptor's file live on a kernel file system (/proc, /sys
// and their kin), whose files report sizes that reading does not give, or
// whose reads have side effects? False when the system cannot say.
bool dk_file_pseudo(int fd);

// Opens `path` for reading without blocking on a FIFO and returns the
// descriptor (-1 on failure, with *why and *err set). Only regular files
// pass; `mappable` also refuses kernel file systems, whose files claim
// sizes they do not have.
int dk_file_open_read(const char *path, bool mappable, struct stat *st,
                      int *why, int *err);

// Opens `path` for writing, created when missing and appended to with
// `append`, without blocking on a FIFO, and fills *st; -1 on failure with
// *why and *err set. Nothing is emptied yet: the caller first decides
// whether it may be (dk_file_begin_write()).
int dk_file_open_write(const char *path, bool append, struct stat *st,
                       int *why, int *err);

// Makes a descriptor from dk_file_open_write() ready for writes: a
// regular file is emptied when `empty`, and writes block from here on.
// False with *err set when emptying fails.
bool dk_file_begin_write(int fd, bool empty, const struct stat *st, int *err);

// The file's size now; -1 with *err set when the system cannot say.
int64_t dk_file_size(int fd, int *err);

// Does the file's size tell where reads end? 1 for a regular file off the
// kernel file systems (its size in *size), 0 for any other, -1 with *err
// set when the system cannot say.
int dk_file_sized(int fd, uint64_t *size, int *err);

// Reads len bytes at file position off into buf, going on after short and
// interrupted reads. Returns the count read: len, or fewer at the end of
// the file or when a read fails, with *err its errno (else 0).
uint64_t dk_file_pread_full(int fd, uint8_t *buf, uint64_t len, uint64_t off,
                            int *err);

// Writes len bytes of buf at the descriptor's position, going on after
// short and interrupted writes. Returns the count written: len, or fewer
// with *err set (EIO for a write that takes nothing).
uint64_t dk_file_write_full(int fd, const uint8_t *buf, uint64_t len, int *err);

// Where the next write lands: the end of the file when appending, else the
// descriptor's position; -1 when the system cannot say.
int64_t dk_file_write_start(int fd);

// Cuts the file back to start + keep bytes and moves there, so that a
// failed write never leaves a partial record at the end. False when the
// cut fails (the file keeps what was written).
bool dk_file_cut_back(int fd, int64_t start, uint64_t keep);

// Hints for the kernel's read-ahead of [off, off + len).
enum { DK_ADVISE_SEQUENTIAL = 1, DK_ADVISE_WILLNEED = 2 };
void dk_file_advise(int fd, uint64_t off, uint64_t len, int how);

// ---- mappings --------------------------------------------------------------

// A private, writeable, unreserved mapping of len bytes at file position
// off: `data` points at the requested range inside the page-aligned
// mapping at `base`.
struct dk_file_mapping {
  void *base;
  uint64_t map_len;
  uint8_t *data;
};

// Maps the range; `access` 1 advises scattered reads, 2 reads in order,
// anything else the kernel's defaults. Returns 0, or the errno of the
// failed mapping. The descriptor may be closed afterwards.
int dk_file_map(int fd, uint64_t off, uint64_t len, int access,
                dk_file_mapping *m);
void dk_file_unmap(void *base, uint64_t map_len);

// `path` made absolute with the working directory now (C heap, the
// caller frees it); null when out of memory or the directory is gone.
char *dk_file_absolute(const char *path);

// The size of the file `path` names while that is still the file (dev,
// ino); -1 when it names another or none.
int64_t dk_file_size_of(const char *path, dev_t dev, ino_t ino);

// Is path a regular file? Sets *st when it is.
bool dk_file_regular(const char *path, struct stat *st);

// Can the byte at p be read without a fault? The kernel copies it into a
// pipe, and a page past the end of a shortened mapped file makes that
// copy fail with EFAULT where a read by the process would raise SIGBUS.
// 1 readable, 0 not, -1 when the probe cannot run (no pipe).
int dk_mem_readable(const uint8_t *p);

// ---- records of a file -------------------------------------------------------

// Records of rs bytes, `step` bytes apart, read a piece of at most
// DK_FILE_PIECE bytes at a time. Records far apart are read one by one
// into a packed piece (`sparse`, whose records are then rs apart), as
// reading the gaps would cost more than the calls.
static const uint64_t DK_FILE_PIECE = UINT64_C(1) << 18;
struct dk_file_pieces {
  bool sparse;
  uint64_t gap;  // distance of records in the piece buffer
  uint64_t per;  // records per piece, at least 1 when there are records
  uint64_t buf;  // bytes the piece buffer needs
};
dk_file_pieces dk_file_pieces_for(uint64_t rs, uint64_t step, uint64_t total);

// Reads the m records from file position pos (record 0 of the piece) into
// buf as dk_file_pieces_for() lays them out. True when all are read;
// false with *whole the whole records read and *err the errno of a failed
// read, or 0 when the file ended first.
bool dk_file_read_piece(int fd, const dk_file_pieces *p, uint8_t *buf,
                        uint64_t pos, uint64_t m, uint64_t rs, uint64_t step,
                        uint64_t *whole, int *err);

// Where the records of a range lie in a file of `size` bytes: records of
// rs bytes `step` apart from `off`, *cnt of them, or with `all` as many
// as the file holds (set in *cnt). 0 when they fit, else DK_RANGE_PAST
// (past the end) or DK_RANGE_PARTIAL (the file ends inside a record, by
// the rule of dk_records_whole(); *cnt the whole ones, *cut the bytes of
// the record cut short).
enum { DK_RANGE_FITS = 0, DK_RANGE_PAST, DK_RANGE_PARTIAL };
int dk_file_range(uint64_t size, uint64_t off, uint64_t rs, uint64_t step,
                  bool all, uint64_t *cnt, uint64_t *cut);

// ---- scattered records ---------------------------------------------------

// Records of w bytes at whole-number file positions off[0 .. n), taken
// in file order so that records close together share one read of the
// span they lie in (a system read costs about as much as copying 20 KB).
static const uint64_t DK_GATHER_GAP = 16384;   // bytes read through rather than a new read
static const uint64_t DK_GATHER_SPAN = UINT64_C(1) << 20;

// order[0 .. n) the indices of off by position (ties by index).
void dk_gather_sort(const double *off, uint64_t n, uint64_t *order);

// The first i whose record does not fit in a file of `end` bytes;
// UINT64_MAX when all do.
uint64_t dk_gather_first_past(const double *off, uint64_t n, uint64_t w,
                              uint64_t end);

struct dk_gather {
  int fd;
  const double *off;
  const uint64_t *order;  // dk_gather_sort()
  uint64_t n, w;
  uint8_t *out;           // n * w bytes: record i at i * w
  uint8_t *span;          // DK_GATHER_SPAN bytes, or null when w exceeds it
  uint64_t done;          // records read so far, in file order
};

// Reads the next group: records in file order while each starts within
// the gap of the one before's end and the group's bytes fit one span.
// Adds the bytes it read (4 KiB at least) to *work. DK_GATHER_NEXT when
// the group was read; DK_GATHER_SHORT when the file ended inside it, with
// *end the file position it ended at; DK_GATHER_FAILED with *err.
enum { DK_GATHER_NEXT = 0, DK_GATHER_SHORT, DK_GATHER_FAILED };
int dk_gather_group(dk_gather *g, uint64_t *work, uint64_t *end, int *err);

#endif
