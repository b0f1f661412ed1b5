/*
 * Wraps the POSIX calls for opening, sizing, reading, writing and mapping files, and plans reads
 * of evenly spaced and scattered records so that they need few system calls. No state is kept here
 * between calls: the caller holds the descriptor, the piece layout or the dk_gather. Writing goes
 * from dk_file_open_write() through dk_file_begin_write() to dk_file_write_full(); a position from
 * dk_file_write_start(), taken before the writes, is what dk_file_cut_back() counts from.
 * dk_file_pieces_for() fixes the layout dk_file_read_piece() follows, and dk_gather_sort() gives
 * the order dk_gather_group() walks, one group a call, until done reaches n.
 */
#include "core/file.h"

#include "core/chunk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool dk_file_pseudo(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  // f_type can be a signed type; as unsigned long, a value with its top bit set, such as
  // 0xcafe4a11, still matches where long has 32 bits.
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
  // The checks use the descriptor, not the path, so the file judged is the file opened even if the
  // path is renamed meanwhile.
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

int dk_file_open_write(const char *path, bool append, struct stat *st,
                       int *why, int *err) {
  // No O_TRUNC, so a caller can still back out with the old contents intact. With O_NONBLOCK, a
  // FIFO that has no reader fails at once instead of waiting for one.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = open(path, flags, 0666);
  if (fd < 0) {
    *err = errno;
    *why = *err == EISDIR ? DK_FILE_DIRECTORY : DK_FILE_SYSTEM;
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *err = errno;
    *why = DK_FILE_SYSTEM;
    close(fd);
    return -1;
  }
  return fd;
}

bool dk_file_begin_write(int fd, bool empty, const struct stat *st, int *err) {
  // ftruncate() fails on pipes and devices, so only a regular file is emptied; the others go
  // straight to blocking writes.
  if (empty && S_ISREG(st->st_mode) && ftruncate(fd, 0) != 0) {
    *err = errno;
    return false;
  }
  // O_NONBLOCK was for the open alone.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

int64_t dk_file_size(int fd, int *err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return -1;
  }
  return (int64_t)st.st_size;
}

int dk_file_sized(int fd, uint64_t *size, int *err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return -1;
  }
  *size = (uint64_t)st.st_size;
  return S_ISREG(st.st_mode) && !dk_file_pseudo(fd);
}

uint64_t dk_file_pread_full(int fd, uint8_t *buf, uint64_t len, uint64_t off,
                            int *err) {
  uint64_t got = 0;
  *err = 0;
  // A return of 0 ends the loop with *err still 0, which is how callers tell the end of the file
  // from a failed read. pread() leaves the descriptor's own position alone.
  while (got < len) {
    ssize_t r = pread(fd, buf + got, (size_t)(len - got), (off_t)(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      break;
    }
    if (r == 0) break;
    got += (uint64_t)r;
  }
  return got;
}

uint64_t dk_file_write_full(int fd, const uint8_t *buf, uint64_t len, int *err) {
  uint64_t done = 0;
  *err = 0;
  while (done < len) {
    ssize_t r = write(fd, buf + done, (size_t)(len - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      break;
    }
    // A write that takes nothing sets no errno and would repeat forever, so it is turned into an
    // error.
    if (r == 0) {
      *err = EIO;
      break;
    }
    done += (uint64_t)r;
  }
  return done;
}

int64_t dk_file_write_start(int fd) {
  struct stat st;
  // With O_APPEND the descriptor's position can still be 0 before the first write, so the size is
  // asked instead.
  if ((fcntl(fd, F_GETFL) & O_APPEND) && fstat(fd, &st) == 0) return (int64_t)st.st_size;
  return (int64_t)lseek(fd, 0, SEEK_CUR);
}

bool dk_file_cut_back(int fd, int64_t start, uint64_t keep) {
  if (ftruncate(fd, (off_t)start + (off_t)keep) != 0) return false;
  // ftruncate() does not move the position; without the seek, a later write would leave a hole of
  // zeros. With start 100 and keep 16, the file ends at 116 and writing resumes there.
  lseek(fd, (off_t)start + (off_t)keep, SEEK_SET);
  return true;
}

void dk_file_advise(int fd, uint64_t off, uint64_t len, int how) {
  (void)posix_fadvise(fd, (off_t)off, (off_t)len,
                      how == DK_ADVISE_SEQUENTIAL ? POSIX_FADV_SEQUENTIAL
                                                  : POSIX_FADV_WILLNEED);
}

// ---- mappings --------------------------------------------------------------

int dk_file_map(int fd, uint64_t off, uint64_t len, int access,
                dk_file_mapping *m) {
  uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  // mmap() takes only page-aligned positions. With 4096-byte pages, off 5000 and len 100 give
  // start 4096 and map_len 1004, and data lies 904 bytes past base.
  uint64_t start = off - off % page, map_len = off - start + len;
  // MAP_PRIVATE keeps writes to the memory out of the file, so a descriptor open only for reading
  // is enough.
  void *base = mmap(nullptr, (size_t)map_len, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_NORESERVE, fd, (off_t)start);
  if (base == MAP_FAILED) return errno;
  if (access == 1 || access == 2)
    (void)madvise(base, (size_t)map_len, access == 1 ? MADV_RANDOM : MADV_SEQUENTIAL);
  m->base = base;
  m->map_len = map_len;
  m->data = (uint8_t *)base + (off - start);
  return 0;
}

// Takes base and map_len from the mapping, not data, which need not be page-aligned.
void dk_file_unmap(void *base, uint64_t map_len) { munmap(base, (size_t)map_len); }

char *dk_file_absolute(const char *path) {
  // One getcwd(), where realpath() would stat every component.
  if (path[0] == '/') return strdup(path);
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) return nullptr;
  // Two more bytes: the slash and the terminator.
  size_t n = std::strlen(cwd) + std::strlen(path) + 2;
  char *out = (char *)std::malloc(n);
  if (out) std::snprintf(out, n, "%s/%s", cwd, path);
  std::free(cwd);
  return out;
}

int64_t dk_file_size_of(const char *path, dev_t dev, ino_t ino) {
  struct stat st;
  if (stat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
    return (int64_t)st.st_size;
  return -1;
}

bool dk_file_regular(const char *path, struct stat *st) {
  return stat(path, st) == 0 && S_ISREG(st->st_mode);
}

int dk_mem_readable(const uint8_t *p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  ssize_t r;
  do r = write(fds[1], p, 1);
  while (r < 0 && errno == EINTR);
  // Saved before the close() calls, which may change errno. It counts only when the write failed.
  int e = errno;
  close(fds[0]);
  close(fds[1]);
  return r == 1 ? 1 : e == EFAULT ? 0 : -1;
}

// ---- records of a file -------------------------------------------------------

dk_file_pieces dk_file_pieces_for(uint64_t rs, uint64_t step, uint64_t total) {
  dk_file_pieces p;
  // Needs step >= rs, or the unsigned difference wraps.
  p.sparse = step - rs >= 4096;
  p.gap = p.sparse ? rs : step;
  // A record larger than a piece is a piece of its own.
  p.per = DK_FILE_PIECE / p.gap;
  if (p.per == 0) p.per = 1;
  if (p.per > total) p.per = total;
  // The last record takes rs bytes, not a full gap: rs 16 and step 24 give 10922 records and
  // 262120 bytes. With no records, per is 0 and per - 1 would wrap, hence the test.
  p.buf = total ? (p.per - 1) * p.gap + rs : 0;
  return p;
}

bool dk_file_read_piece(int fd, const dk_file_pieces *p, uint8_t *buf,
                        uint64_t pos, uint64_t m, uint64_t rs, uint64_t step,
                        uint64_t *whole, int *err) {
  // One read of the piece's span, or (sparse) one per record.
  uint64_t reads = p->sparse ? m : 1;
  // m must be at least 1 here, and at most p->per for the piece to fit buf.
  uint64_t want = p->sparse ? rs : (m - 1) * step + rs;
  for (uint64_t i = 0; i < reads; i++) {
    uint64_t got = dk_file_pread_full(fd, buf + i * rs, want, pos + i * step, err);
    // Padding after the last whole record does not count: with rs 16, step 24 and 70 bytes read,
    // (70 - 16) / 24 + 1 gives 3 records, the third ending at 64. *whole is set only on this path.
    if (got < want) {
      *whole = p->sparse ? i : got >= rs ? (got - rs) / step + 1 : 0;
      return false;
    }
  }
  return true;
}

int dk_file_range(uint64_t size, uint64_t off, uint64_t rs, uint64_t step,
                  bool all, uint64_t *cnt, uint64_t *cut) {
  *cut = 0;
  if (off > size) return DK_RANGE_PAST;
  uint64_t avail = size - off;
  if (all) {
    *cnt = dk_records_whole(avail, rs, step, cut);
    return *cut > 0 ? DK_RANGE_PARTIAL : DK_RANGE_FITS;
  }
  uint64_t need;
  // The span is (*cnt - 1) * step + rs, checked for overflow because a wrapped value could seem to
  // fit. With 90 bytes available, rs 16 and step 24, 4 records need 88 and fit; 5 need 112 and do
  // not.
  if (*cnt > 0 && (__builtin_mul_overflow(*cnt - 1, step, &need) ||
                   __builtin_add_overflow(need, rs, &need) || need > avail))
    return DK_RANGE_PAST;
  return DK_RANGE_FITS;
}

// ---- scattered records ---------------------------------------------------

namespace {
struct dk_gather_order {
  const double *off;
  bool operator()(uint64_t a, uint64_t b) const {
    // std::sort() is not stable, so equal offsets are ordered by index to keep the result
    // definite.
    return off[a] < off[b] || (off[a] == off[b] && a < b);
  }
};
}  // namespace

void dk_gather_sort(const double *off, uint64_t n, uint64_t *order) {
  for (uint64_t i = 0; i < n; i++) order[i] = i;
  // Already in order (a common case: offsets from a scan) costs one pass.
  bool sorted = true;
  for (uint64_t i = 1; i < n && sorted; i++) sorted = off[i - 1] <= off[i];
  if (!sorted) std::sort(order, order + n, dk_gather_order{off});
}

uint64_t dk_gather_first_past(const double *off, uint64_t n, uint64_t w,
                              uint64_t end) {
  // Subtracting from end avoids the overflow off[i] + w could have. The index returned follows the
  // order of off, not file order.
  for (uint64_t i = 0; i < n; i++)
    if ((uint64_t)off[i] > end || end - (uint64_t)off[i] < w) return i;
  return UINT64_MAX;
}

int dk_gather_group(dk_gather *g, uint64_t *work, uint64_t *end, int *err) {
  const double *off = g->off;
  const uint64_t *order = g->order;
  uint64_t n = g->n, w = g->w, done = g->done;
  // Needs done < n, as the first unread record opens the group.
  uint64_t lo = (uint64_t)off[order[done]], hi = lo + w, last = done + 1;
  if (g->span) {
    while (last < n) {
      uint64_t o = (uint64_t)off[order[last]];
      // With w 100 and offsets 0, 5000 and 30000, the second joins and hi becomes 5100; the third
      // lies past 5100 + 16384 and waits for the next call.
      if (o > hi + DK_GATHER_GAP || o + w - lo > DK_GATHER_SPAN) break;
      if (o + w > hi) hi = o + w;
      last++;
    }
  }
  uint64_t got;
  // A lone record is read straight into its place in out, which saves a copy and needs no span
  // buffer.
  if (last == done + 1) {
    got = dk_file_pread_full(g->fd, g->out + order[done] * w, w, lo, err);
  } else {
    got = dk_file_pread_full(g->fd, g->span, hi - lo, lo, err);
    if (*err == 0)
      for (uint64_t k = done; k < last; k++) {
        uint64_t o = (uint64_t)off[order[k]] - lo;
        // After a short read, the records that arrived whole are still delivered, though done does
        // not advance.
        if (o + w <= got) std::memcpy(g->out + order[k] * w, g->span + o, w);
      }
  }
  if (*err != 0) return DK_GATHER_FAILED;
  *work += hi - lo < 4096 ? 4096 : hi - lo;
  if (got < hi - lo) {
    *end = lo + got;
    return DK_GATHER_SHORT;
  }
  g->done = last;
  return DK_GATHER_NEXT;
}
