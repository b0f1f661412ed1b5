// Reading and writing files without an R raw vector in between: a file
// handle (descriptor) owned by an external pointer, reads into a caller's
// raw vector, writes from a raw vector or a buffer. Connections are read
// and written through readBin()/writeBin() in R, in bounded pieces.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/handle.h"
#include "host/record.h"
#include "host/routines.h"

// ---- paths and status values ------------------------------------------

const char *dk_file_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING)
    return nullptr;
  const char *p = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  return *p ? p : nullptr;
}

// Kernel file systems whose files report sizes that reading does not
// give, or whose reads have side effects: mapping them is refused.
static bool dk_file_pseudo(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch ((unsigned long)fs.f_type) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x62656570:  // configfs
    case 0x6165676c:  // pstore
    case 0xcafe4a11:  // bpf
    case 0xde5e81e4:  // efivarfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

int dk_file_open_read(const char *path, bool mappable, struct stat *st,
                      int *why, int *err) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can
  // be refused. It changes nothing for regular files.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    *why = *err == EISDIR ? DK_FILE_DIRECTORY : DK_FILE_SYSTEM;
    return -1;
  }
  int reason = DK_FILE_OK;
  if (fstat(fd, st) != 0) {
    *err = errno;
    reason = DK_FILE_SYSTEM;
  } else if (S_ISDIR(st->st_mode)) {
    reason = DK_FILE_DIRECTORY;
  } else if (S_ISFIFO(st->st_mode)) {
    reason = DK_FILE_FIFO;
  } else if (!S_ISREG(st->st_mode)) {
    reason = DK_FILE_SPECIAL;
  } else if (mappable && dk_file_pseudo(fd)) {
    reason = DK_FILE_PSEUDO;
  }
  if (reason != DK_FILE_OK) {
    close(fd);
    *why = reason;
    return -1;
  }
  return fd;
}

SEXP dk_file_failure(int why, int err, double size) {
  static const char *reasons[] = {"ok", "system", "directory", "fifo",
                                  "special", "pseudo", "empty", "truncated",
                                  "path", "mapped"};
  static const char *details[] = {
      "", "", "it is a directory", "it is a FIFO (use a connection such as file() to read it)",
      "it is not a regular file", "it is on a kernel file system such as /proc or /sys",
      "the file is empty", "the file is shorter than when it was mapped",
      "`path` must be a single non-missing, non-empty string",
      "a vector from dk_mmap() maps it, and emptying the file would crash R on "
      "the next read of that vector (append, write elsewhere, or drop the vector first)"};
  if (why < 0 || why > DK_FILE_MAPPED) why = DK_FILE_SYSTEM;
  const char *reason = reasons[why];
  const char *detail = details[why];
  if (why == DK_FILE_SYSTEM) {
    reason = err == ENOENT ? "missing" : err == EACCES ? "permission"
           : err == ENOSPC || err == EDQUOT || err == EFBIG ? "full" : "system";
    detail = std::strerror(err);
  }
  SEXP out = PROTECT(Rf_mkString("DOKAV_ERR_FILE"));
  SEXP cls = PROTECT(Rf_mkString("dokav_status"));
  Rf_setAttrib(out, R_ClassSymbol, cls);
  SEXP v = PROTECT(Rf_mkString(reason));
  Rf_setAttrib(out, Rf_install("reason"), v);
  v = PROTECT(Rf_mkString(detail));
  Rf_setAttrib(out, Rf_install("detail"), v);
  v = PROTECT(Rf_ScalarInteger(err));
  Rf_setAttrib(out, Rf_install("errno"), v);
  if (size >= 0) {
    v = PROTECT(Rf_ScalarReal(size));
    Rf_setAttrib(out, Rf_install("size"), v);
    UNPROTECT(1);
  }
  UNPROTECT(5);
  return out;
}

// ---- file handles -------------------------------------------------------

struct dk_file {
  int fd;
  int regular;  // a regular file, which a failed write may truncate
};

static void dk_file_finalizer(SEXP x) {
  dk_file *f = (dk_file *)R_ExternalPtrAddr(x);
  if (!f) return;
  R_ClearExternalPtr(x);
  if (f->fd >= 0) close(f->fd);
  std::free(f);
}

static dk_file *dk_file_from_handle(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != Rf_install("dokav_file"))
    return nullptr;
  return (dk_file *)R_ExternalPtrAddr(x);
}

// mode 0 reads a regular file; 1 creates or empties the file for
// writing; 2 appends to it (creating it when missing).
extern "C" SEXP dokav_file_open(SEXP path, SEXP mode) {
  const char *p = dk_file_path(path);
  if (!p) return dk_file_failure(DK_FILE_PATH, 0, -1);
  int md = Rf_asInteger(mode);
  if (md < 0 || md > 2) return dokav_int_status(DK_ERR_INVALID, -1);
  SEXP h = PROTECT(R_MakeExternalPtr(nullptr, Rf_install("dokav_file"), R_NilValue));
  R_RegisterCFinalizerEx(h, dk_file_finalizer, TRUE);
  dk_file *f = (dk_file *)std::calloc(1, sizeof(dk_file));
  if (!f) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  f->fd = -1;
  R_SetExternalPtrAddr(h, f);

  struct stat st;
  int why = 0, err = 0;
  if (md == 0) {
    f->fd = dk_file_open_read(p, false, &st, &why, &err);
  } else {
    // Emptied only after the check below: a file this process has mapped
    // must not shrink under the mapping.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                (md == 2 ? O_APPEND : 0);
    f->fd = open(p, flags, 0666);
    if (f->fd < 0) {
      err = errno;
      why = err == EISDIR ? DK_FILE_DIRECTORY : DK_FILE_SYSTEM;
    } else if (fstat(f->fd, &st) != 0) {
      err = errno;
      why = DK_FILE_SYSTEM;
    } else if (md == 1 && S_ISREG(st.st_mode) && st.st_size > 0 &&
               dk_mmap_live(st.st_dev, st.st_ino)) {
      why = DK_FILE_MAPPED;
    } else if (md == 1 && S_ISREG(st.st_mode) && ftruncate(f->fd, 0) != 0) {
      err = errno;
      why = DK_FILE_SYSTEM;
    } else {
      // Writes block as usual once the file is open.
      fcntl(f->fd, F_SETFL, fcntl(f->fd, F_GETFL) & ~O_NONBLOCK);
      f->regular = S_ISREG(st.st_mode);
    }
  }
  if (why != 0) {
    dk_file_finalizer(h);
    UNPROTECT(1);
    return dk_file_failure(why, err, -1);
  }
  UNPROTECT(1);
  return h;
}

extern "C" SEXP dokav_file_close(SEXP handle) {
  if (dk_file_from_handle(handle)) dk_file_finalizer(handle);
  return R_NilValue;
}

// Reads up to nbytes from file position `offset` into dst[at ...], and
// fewer only at the end of the file. Returns the count read. Pieces of
// DK_COPY_CHUNK bytes with an interrupt check between them: an interrupt
// leaves dst partly written, which the caller's own position ignores.
extern "C" SEXP dokav_file_read(SEXP handle, SEXP dst, SEXP at, SEXP offset,
                                SEXP nbytes) {
  dk_file *f = dk_file_from_handle(handle);
  uint64_t a, off, n, end;
  if (!f || f->fd < 0 || TYPEOF(dst) != RAWSXP ||
      dokav_int_size(at, &a) != DK_OK || dokav_int_size(offset, &off) != DK_OK ||
      dokav_int_size(nbytes, &n) != DK_OK || !dk_size_add(a, n, &end) ||
      end > (uint64_t)XLENGTH(dst))
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t got = 0;
  while (got < n) {
    if (got != 0 && got % DK_COPY_CHUNK == 0) R_CheckUserInterrupt();
    uint64_t want = n - got;
    uint64_t room = DK_COPY_CHUNK - got % DK_COPY_CHUNK;
    if (want > room) want = room;
    // RAW() again each time: the interrupt check may have run R code.
    ssize_t r = pread(f->fd, RAW(dst) + a + got, (size_t)want,
                      (off_t)(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return dk_file_failure(DK_FILE_SYSTEM, errno, (double)got);
    }
    if (r == 0) break;
    got += (uint64_t)r;
  }
  return Rf_ScalarReal((double)got);
}

// Reads `size` bytes at each file position in `offsets` (whole numbers)
// into one raw vector, record after record: scattered records without
// reading the rest of the file. A position whose bytes run past the end of
// the file is DK_ERR_EOF with its index; a bad position is DK_ERR_INVALID
// with its index.
//
// The records are copied out of a read-only mapping of the span they lie
// in, dropped at once: a system read per record costs a system call each
// (about 2 us here), where a touch of a mapped page that is in the page
// cache costs about half that (1,000 records of an 84 MB file: 1.1 to
// 1.6 ms against 1.5 to 2.1 ms; MADV_RANDOM measured slower). Records
// spread thinly, or a span that cannot be mapped, take one pread each.
extern "C" SEXP dokav_file_gather(SEXP handle, SEXP offsets, SEXP size) {
  dk_file *f = dk_file_from_handle(handle);
  uint64_t w, total;
  if (!f || f->fd < 0 || TYPEOF(offsets) != REALSXP ||
      dokav_int_size(size, &w) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(offsets);
  if (!dk_size_mul(n, w, &total) || total > DK_MAX_RECORDS)
    return dokav_int_status(DK_ERR_MEMORY, -1);
  const double *off = REAL(offsets);
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint64_t i = 0; i < n; i++) {
    // NaN fails the comparison, so it never reaches the conversion.
    if (!(off[i] >= 0 && off[i] <= 9007199254740992.0) || off[i] != __builtin_floor(off[i]))
      return dokav_int_status(DK_ERR_INVALID, (int64_t)i);
    uint64_t o = (uint64_t)off[i];
    if (o < lo) lo = o;
    if (o > hi) hi = o;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) return dk_file_failure(DK_FILE_SYSTEM, errno, -1);
  // A record past the size the file reports goes to the reads below,
  // which say which one ends early (files on /proc report no size).
  uint64_t fsize = (uint64_t)st.st_size;
  bool inside = hi <= fsize && fsize - hi >= w;
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  if (n == 0 || w == 0) {
    UNPROTECT(1);
    return out;
  }
  // The span [lo, hi + w) from its page: the file holds it all, so no mapped page lies past its end unless the file shrinks
  // meanwhile, which a vector from dk_mmap() risks the same way.
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  uint64_t start = lo - lo % page, span = hi + w - start;
  // Only where the records lie densely: over a sparse span the page
  // tables the touches build and tear down cost more than the reads
  // (1,000 records over 1 GB: 15 to 50 ms mapped, 3 to 7 ms read).
  bool dense = span / n <= (UINT64_C(256) << 10);
  void *map = inside && dense && S_ISREG(st.st_mode)
                  ? mmap(nullptr, (size_t)span, PROT_READ, MAP_PRIVATE, f->fd, (off_t)start)
                  : MAP_FAILED;
  if (map != MAP_FAILED) {
    const uint8_t *base = (const uint8_t *)map;
    uint8_t *dst = RAW(out);
    for (uint64_t i = 0; i < n; i++)
      std::memcpy(dst + i * w, base + ((uint64_t)off[i] - start), w);
    munmap(map, (size_t)span);
    UNPROTECT(1);
    return out;
  }
  for (uint64_t i = 0; i < n; i++) {
    if (i != 0 && i % 65536 == 0) R_CheckUserInterrupt();
    uint64_t got = 0;
    while (got < w) {
      ssize_t r = pread(f->fd, RAW(out) + i * w + got, (size_t)(w - got),
                        (off_t)((uint64_t)off[i] + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        UNPROTECT(1);
        return dk_file_failure(DK_FILE_SYSTEM, errno, -1);
      }
      if (r == 0) {
        UNPROTECT(1);
        return dokav_int_status(DK_ERR_EOF, (int64_t)i);
      }
      got += (uint64_t)r;
    }
  }
  UNPROTECT(1);
  return out;
}

// The bytes of a raw vector or of a dk_buffer handle's buffer.
static bool dk_src_bytes(SEXP src, const uint8_t **p, uint64_t *n) {
  if (TYPEOF(src) == RAWSXP) {
    *n = (uint64_t)XLENGTH(src);
    *p = *n ? RAW(src) : nullptr;
    return true;
  }
  dk_buf *b = dk_buf_from_handle(src);
  if (!b) return false;
  *p = b->data;
  *n = b->len;
  return true;
}

// Writes all bytes of src (a raw vector or a buffer) and returns their
// count. When a write fails (a full disk, a size limit, an I/O error) a
// regular file is cut back to the last whole unit the call wrote, so it
// never ends in a partial record; the failure's "size" is the bytes kept.
extern "C" SEXP dokav_file_write(SEXP handle, SEXP src, SEXP unit) {
  dk_file *f = dk_file_from_handle(handle);
  const uint8_t *p;
  uint64_t n, u;
  if (!f || f->fd < 0 || !dk_src_bytes(src, &p, &n) ||
      dokav_int_size(unit, &u) != DK_OK || u == 0)
    return dokav_int_status(DK_ERR_INVALID, -1);
  // Where this call's bytes start: the end of the file when appending.
  struct stat st;
  off_t start = (fcntl(f->fd, F_GETFL) & O_APPEND) && fstat(f->fd, &st) == 0
                    ? st.st_size
                    : lseek(f->fd, 0, SEEK_CUR);
  uint64_t done = 0;
  int err = 0;
  bool buffer = TYPEOF(src) != RAWSXP;
  const dk_buf *b0 = buffer ? dk_buf_from_handle(src) : nullptr;
  dk_buf_mark mark = b0 ? dk_buf_mark_of(b0) : dk_buf_mark{0, 0};
  // Interrupt checks fall between pieces of whole units, so an interrupt
  // never leaves the file ending inside a record.
  uint64_t piece = DK_COPY_CHUNK - DK_COPY_CHUNK % u;
  if (piece == 0) piece = u;
  while (done < n) {
    if (done != 0 && done % piece == 0) {
      R_CheckUserInterrupt();
      // A resumed interrupt handler may have changed the buffer, and a
      // reserve may have moved its memory.
      if (buffer && !dk_buf_unchanged(src, b0, mark, 0)) {
        err = EINVAL;
        break;
      }
      if (buffer) p = b0->data;
    }
    uint64_t want = n - done;
    uint64_t room = piece - done % piece;
    if (want > room) want = room;
    ssize_t r = write(f->fd, p + done, (size_t)want);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) {
      err = EIO;
      break;
    }
    done += (uint64_t)r;
  }
  if (err == 0) return Rf_ScalarReal((double)done);
  uint64_t keep = done - done % u;
  if (f->regular && start >= 0 && keep != done) {
    if (ftruncate(f->fd, start + (off_t)keep) == 0)
      lseek(f->fd, start + (off_t)keep, SEEK_SET);
    else
      keep = done;
  }
  return dk_file_failure(DK_FILE_SYSTEM, err, (double)keep);
}

// ---- bytes ----------------------------------------------------------------

// Copies n bytes from src[from ...] (a raw vector or a buffer) to
// dst[to ...] (overlap allowed); with
// dst NULL, into a new raw vector of n bytes, which is returned. Writing
// into dst is for vectors the caller alone holds (a reader's buffer).
extern "C" SEXP dokav_bytes_copy(SEXP dst, SEXP to, SEXP src, SEXP from,
                                 SEXP n) {
  uint64_t t, f, k, e1, e2, len;
  const uint8_t *p;
  if (!dk_src_bytes(src, &p, &len) || (!Rf_isNull(dst) && TYPEOF(dst) != RAWSXP) ||
      dokav_int_size(to, &t) != DK_OK || dokav_int_size(from, &f) != DK_OK ||
      dokav_int_size(n, &k) != DK_OK || !dk_size_add(f, k, &e1) || e1 > len)
    return dokav_int_status(DK_ERR_INVALID, -1);
  if (Rf_isNull(dst)) {
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)k));
    // Allocating may run finalizers, which are R code that could change a
    // buffer: read the source again after it.
    if (!dk_src_bytes(src, &p, &len) || e1 > len) {
      UNPROTECT(1);
      return dokav_int_status(DK_ERR_INVALID, -1);
    }
    if (k) std::memcpy(RAW(out), p + f, k);
    UNPROTECT(1);
    return out;
  }
  if (!dk_size_add(t, k, &e2) || e2 > (uint64_t)XLENGTH(dst))
    return dokav_int_status(DK_ERR_INVALID, -1);
  if (k) std::memmove(RAW(dst) + t, p + f, k);
  return dst;
}
