// Files mapped into memory and shown to R as raw vectors.
//
// The vector is an ALTREP raw vector whose data pointer is the mapping
// itself, so reading it (RAW(), DATAPTR, readBin on it, every dokav
// routine) copies nothing. R asks for a writeable pointer even to read
// (RAW() does), so the mapping is private and writeable: a page R code
// writes to becomes a private copy of that page (copy-on-write) and the
// file never sees the write. MAP_NORESERVE keeps the kernel from charging
// the whole mapping as if every page would be copied.
//
// The descriptor is closed as soon as the mapping exists: a mapping
// keeps its file alive by itself, and a descriptor per live vector would
// run a session that maps many files out of descriptors (R's own file()
// included) until a garbage collection. A size check finds the file
// again by its absolute path; when the path names another file, the
// mapping's last page is probed instead. A file shortened by another
// process makes any access past its new end raise SIGBUS;
// dk_mmap_check() detects the shrinking, but nothing can make the access
// itself safe.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/args.h"
#include "host/fail.h"
#include "host/file.h"
#include "host/codec_record.h"
#include "host/routines.h"

#include <R_ext/Altrep.h>  // after the R headers it builds on

struct dk_map {
  dk_map *prev, *next;  // the list of live mappings
  dev_t dev;            // the mapped file, for dk_mmap_live()
  ino_t ino;
  void *base;          // what mmap returned (page aligned)
  uint64_t map_len;    // bytes mapped from base
  uint8_t *data;       // the requested range inside the mapping
  uint64_t len;
  uint64_t offset;     // file position of data[0]
  uint64_t file_size;  // the file's size when it was mapped
  char *where;         // absolute path of the file (C heap), for size checks
};

static R_altrep_class_t dk_mmap_class;
// Live mappings, so that a writer of this process can refuse to cut a
// file that a mapped vector still reads.
static dk_map *dk_map_list = nullptr;
// The data pointer of a released mapping (length 0): never null, never read.
static uint8_t dk_map_none[1];

static void dk_map_unmap(dk_map *m) {
  if (m->base) {
    if (m->prev) m->prev->next = m->next;
    else dk_map_list = m->next;
    if (m->next) m->next->prev = m->prev;
    m->prev = m->next = nullptr;
    dk_file_unmap(m->base, m->map_len);
  }
  std::free(m->where);
  m->where = nullptr;
  m->base = nullptr;
  m->data = dk_map_none;
  m->len = 0;
}

static void dk_map_finalizer(SEXP ext) {
  dk_map *m = (dk_map *)R_ExternalPtrAddr(ext);
  if (!m) return;
  R_ClearExternalPtr(ext);
  dk_map_unmap(m);
  std::free(m);
}

bool dk_mmap_live(dev_t dev, ino_t ino) {
  for (const dk_map *m = dk_map_list; m; m = m->next)
    if (m->dev == dev && m->ino == ino) return true;
  return false;
}

static dk_map *dk_map_of(SEXP x) {
  return (dk_map *)R_ExternalPtrAddr(R_altrep_data1(x));
}

static bool dk_is_map(SEXP x) {
  return ALTREP(x) && R_altrep_inherits(x, dk_mmap_class);
}

static R_xlen_t dk_map_length(SEXP x) {
  dk_map *m = dk_map_of(x);
  return m ? (R_xlen_t)m->len : 0;
}

static void *dk_map_dataptr(SEXP x, Rboolean writeable) {
  (void)writeable;
  dk_map *m = dk_map_of(x);
  return m ? (void *)m->data : (void *)dk_map_none;
}

static const void *dk_map_dataptr_or_null(SEXP x) {
  return dk_map_dataptr(x, FALSE);
}

static Rbyte dk_map_elt(SEXP x, R_xlen_t i) {
  return dk_map_of(x)->data[i];
}

static R_xlen_t dk_map_get_region(SEXP x, R_xlen_t i, R_xlen_t n, Rbyte *buf) {
  dk_map *m = dk_map_of(x);
  R_xlen_t len = m ? (R_xlen_t)m->len : 0;
  if (i >= len) return 0;
  R_xlen_t k = len - i < n ? len - i : n;
  std::memcpy(buf, m->data + i, (size_t)k);
  return k;
}

static Rboolean dk_map_inspect(SEXP x, int pre, int deep, int pvec,
                               void (*sub)(SEXP, int, int, int)) {
  (void)pre; (void)deep; (void)pvec; (void)sub;
  dk_map *m = dk_map_of(x);
  SEXP path = R_ExternalPtrProtected(R_altrep_data1(x));
  Rprintf(" dokav mapped file \"%s\", %.0f bytes at %.0f%s\n",
          Rf_translateChar(STRING_ELT(path, 0)), m ? (double)m->len : 0.0,
          m ? (double)m->offset : 0.0, m && m->base ? "" : " (released)");
  return TRUE;
}

extern "C" void dk_mmap_init(DllInfo *dll) {
  dk_mmap_class = R_make_altraw_class("dk_mmap", "dokav", dll);
  R_set_altrep_Length_method(dk_mmap_class, dk_map_length);
  R_set_altrep_Inspect_method(dk_mmap_class, dk_map_inspect);
  R_set_altvec_Dataptr_method(dk_mmap_class, dk_map_dataptr);
  R_set_altvec_Dataptr_or_null_method(dk_mmap_class, dk_map_dataptr_or_null);
  R_set_altraw_Elt_method(dk_mmap_class, dk_map_elt);
  R_set_altraw_Get_region_method(dk_mmap_class, dk_map_get_region);
  // No Serialized_state method: serialize() and saveRDS() write the bytes
  // as an ordinary raw vector, and reading them back gives one.
}

// DK_OK when len bytes from off lie in a file of `size` bytes and fit a
// raw vector; else DK_ERR_EOF or DK_ERR_MEMORY.
static dk_status dk_map_range(uint64_t size, uint64_t off, uint64_t len) {
  uint64_t end;
  if (!dk_size_add(off, len, &end) || end > size) return DK_ERR_EOF;
  if (len > DK_MAX_RECORDS) return DK_ERR_MEMORY;
  return DK_OK;
}

// The refusal of a range dk_map_range() turned down, with the file's size.
static SEXP dk_map_range_failure(dk_status fail, uint64_t size, const char *label) {
  dk_fail f = dk_fail_init((int32_t)fail, fail == DK_ERR_EOF ? "file_range_eof" : "file_range_large");
  f.text = label;
  f.size = (double)size;
  return dk_fail_value(&f, nullptr);
}

// Hands the mapping to the vector's record, which lists it among the live
// ones until it is unmapped.
static void dk_map_attach(dk_map *m, const dk_file_mapping *map,
                          const struct stat *st, uint64_t off, uint64_t len) {
  m->base = map->base;
  m->map_len = map->map_len;
  m->data = map->data;
  m->len = len;
  m->offset = off;
  m->file_size = (uint64_t)st->st_size;
  m->dev = st->st_dev;
  m->ino = st->st_ino;
  m->next = dk_map_list;
  if (dk_map_list) dk_map_list->prev = m;
  dk_map_list = m;
}

// `access` 1 tells the kernel that reads will be scattered (no read-ahead
// from the disk), 2 that they will be in order (read-ahead of large
// runs); anything else leaves the kernel's defaults. A fault may still map
// a whole page-cache folio (up to 2 MiB on recent kernels), which counts
// as resident memory of the process though it is the shared page cache.
extern "C" SEXP dokav_mmap(SEXP path, SEXP offset, SEXP length, SEXP access) {
  const char *p = dk_file_path(path);
  if (!p) return dk_file_path_refusal("path");
  uint64_t off, len = 0;
  bool to_end;
  if (!dk_arg_whole(offset, 0, 9007199254740992.0, false, nullptr, &off))
    return dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false);
  if (!dk_arg_whole(length, 0, 9007199254740992.0, true, &to_end, &len))
    return dk_arg_refuse_whole("length", 0, 9007199254740992.0, true);
  int acc = Rf_asInteger(access);

  // Every R object exists before the file is opened, so an allocation
  // failure can leak neither the descriptor nor the mapping; the
  // finalizer owns the record from here.
  SEXP keep = PROTECT(Rf_mkString(p));
  SEXP ext = PROTECT(R_MakeExternalPtr(nullptr, Rf_install("dokav_map"), keep));
  R_RegisterCFinalizerEx(ext, dk_map_finalizer, TRUE);
  SEXP out = PROTECT(R_new_altrep(dk_mmap_class, ext, R_NilValue));
  dk_map *m = (dk_map *)std::calloc(1, sizeof(dk_map));
  if (!m) {
    UNPROTECT(3);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  m->data = dk_map_none;
  R_SetExternalPtrAddr(ext, m);
  // A relative path would name another file after setwd(): it is kept
  // with the working directory in front.
  m->where = dk_file_absolute(p);

  struct stat st;
  int why = 0, err = 0;
  int fd = dk_file_open_read(p, true, &st, &why, &err);
  if (fd < 0) {
    UNPROTECT(3);
    return dk_file_worded(dk_file_failure(why, err, -1), "file_map", dk_file_label(path), -1);
  }
  uint64_t size = (uint64_t)st.st_size;
  if (to_end) len = off <= size ? size - off : 0;
  dk_status fail = size == 0 ? DK_OK : dk_map_range(size, off, len);
  if (size == 0 || fail || len == 0) {
    // Closed before the value is made: making it may fail.
    close(fd);
    UNPROTECT(3);
    if (size == 0)
      return dk_file_worded(dk_file_failure(DK_FILE_EMPTY, 0, -1), "file_map",
                            dk_file_label(path), -1);
    return fail ? dk_map_range_failure(fail, size, dk_file_label(path))
                : Rf_allocVector(RAWSXP, 0);
  }

  dk_file_mapping map;
  int map_err = dk_file_map(fd, off, len, acc, &map);
  close(fd);
  if (map_err || !m->where) {
    if (!map_err) dk_file_unmap(map.base, map.map_len);
    UNPROTECT(3);
    return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, map_err ? map_err : ENOMEM, -1),
                          "file_map", dk_file_label(path), -1);
  }
  dk_map_attach(m, &map, &st, off, len);
  UNPROTECT(3);
  return out;
}

// The mapped file's size now, found by its path while that still names
// it; -1 when it does not (the file was renamed over or deleted, and
// lives on only in the mapping) or the vector was released.
static double dk_map_size_now(const dk_map *m) {
  int64_t size = m->base && m->where ? dk_file_size_of(m->where, m->dev, m->ino) : -1;
  return size >= 0 ? (double)size : -1;
}

// list(path, offset, length, mapped_size, size) for a mapped vector, the
// last being the file's size now (NA when it cannot be read); NULL for
// any other object.
extern "C" SEXP dokav_mmap_info(SEXP x) {
  if (!dk_is_map(x)) return R_NilValue;
  dk_map *m = dk_map_of(x);
  double now = m ? dk_map_size_now(m) : -1;
  if (now < 0) now = NA_REAL;
  const char *names[] = {"path", "offset", "length", "mapped_size", "size", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, R_ExternalPtrProtected(R_altrep_data1(x)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(m ? (double)m->offset : NA_REAL));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(m ? (double)m->len : 0.0));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(m ? (double)m->file_size : NA_REAL));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(now));
  UNPROTECT(1);
  return out;
}

// Unmaps now rather than at collection. Only for vectors that never left
// the calling function: the vector reads as length 0 afterwards.
extern "C" SEXP dokav_mmap_release(SEXP x) {
  if (dk_is_map(x)) {
    dk_map *m = dk_map_of(x);
    if (m) dk_map_unmap(m);
  }
  return R_NilValue;
}

// What a connection writer needs to know of the file `path` before it
// opens it: the refusal a path writer gives when the file is non-empty,
// regular and mapped by a live vector (a connection opened "wb" would
// empty it as surely), else whether it is a regular file (one whose size
// shows what a failed write left in it).
// `label` names the connection in the refusal.
extern "C" SEXP dokav_write_check(SEXP path, SEXP label) {
  const char *p = dk_file_path(path);
  struct stat st;
  bool regular = p && dk_file_regular(p, &st);
  if (regular && st.st_size > 0 && dk_mmap_live(st.st_dev, st.st_ino))
    return dk_file_worded(dk_file_failure(DK_FILE_MAPPED, 0, -1), "file_open",
                          TYPEOF(label) == STRSXP && XLENGTH(label) == 1
                              ? Rf_translateChar(STRING_ELT(label, 0)) : nullptr, -1);
  return Rf_ScalarLogical(regular);
}

// Would touching the vector fault (dk_mem_readable())? The last page
// is the first to go when a file shrinks, so it stands for all of them.
// TRUE when the byte is there, FALSE when it is not, NA when the probe
// could not run (no pipe); NULL for anything but a live mapped vector.
extern "C" SEXP dokav_mmap_probe(SEXP x) {
  if (!dk_is_map(x)) return R_NilValue;
  dk_map *m = dk_map_of(x);
  if (!m || !m->base || m->len == 0) return R_NilValue;
  int ok = dk_mem_readable(m->data + m->len - 1);
  return Rf_ScalarLogical(ok == 1 ? TRUE : ok == 0 ? FALSE : NA_LOGICAL);
}
