// Reading and writing files without an R raw vector in between: a file
// handle (descriptor) owned by an external pointer, reads into a caller's
// raw vector, records decoded a piece at a time from a path, writes from a
// raw vector or a buffer. Connections are read and written through
// readBin()/writeBin() in R, in bounded pieces.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/args.h"
#include "host/chunk.h"
#include "host/fail.h"
#include "host/file.h"
#include "host/buffer_handle.h"
#include "host/codec_record.h"
#include "host/routines.h"

// ---- paths and status values ------------------------------------------

const char *dk_file_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING)
    return nullptr;
  const char *p = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  return *p ? p : nullptr;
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

const char *dk_file_quoted(const char *p) {
  size_t n = std::strlen(p);
  char *out = R_alloc(n + 3, 1);
  out[0] = '"';
  std::memcpy(out + 1, p, n);
  out[n + 1] = '"';
  out[n + 2] = 0;
  return out;
}

SEXP dk_file_path_refusal(const char *name) {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "file_path");
  f.arg = name;
  return dk_fail_value(&f, nullptr);
}

const char *dk_file_label(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    return nullptr;
  return dk_file_quoted(Rf_translateChar(STRING_ELT(path, 0)));
}

static SEXP dk_attr_or_null(SEXP x, const char *name) {
  return Rf_getAttrib(x, Rf_install(name));
}

SEXP dk_file_worded(SEXP res, const char *verb, const char *label,
                    double records, const char *unit) {
  if (TYPEOF(res) != STRSXP || XLENGTH(res) != 1 ||
      std::strcmp(R_CHAR(STRING_ELT(res, 0)), "DOKAV_ERR_FILE") != 0)
    return res;
  PROTECT(res);
  SEXP why = dk_attr_or_null(res, "reason"), detail = dk_attr_or_null(res, "detail");
  SEXP err = dk_attr_or_null(res, "errno"), size = dk_attr_or_null(res, "size");
  dk_fail f = dk_fail_init(DOKAV_ERR_FILE, verb);
  f.text = label;
  if (TYPEOF(detail) == STRSXP) f.detail = R_CHAR(STRING_ELT(detail, 0));
  if (records >= 0) dk_fail_num(&f, records);
  if (unit) {
    f.subject = unit;
    f.subject_len = std::strlen(unit);
  }
  if (size != R_NilValue) f.size = Rf_asReal(size);
  SEXP out = PROTECT(dk_fail_value(&f, nullptr));
  Rf_setAttrib(out, Rf_install("why"), why);
  Rf_setAttrib(out, Rf_install("errno"), err);
  if (records >= 0) {
    SEXP r = PROTECT(Rf_ScalarReal(records));
    Rf_setAttrib(out, Rf_install("records"), r);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}

// ---- file handles -------------------------------------------------------

struct dk_file {
  int fd;
  int regular;  // a regular file, which a failed write may truncate
  char *label;  // the path as given, quoted: what its failures name
};

static void dk_file_finalizer(SEXP x) {
  dk_file *f = (dk_file *)R_ExternalPtrAddr(x);
  if (!f) return;
  R_ClearExternalPtr(x);
  if (f->fd >= 0) close(f->fd);
  std::free(f->label);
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
  int md = Rf_asInteger(mode);
  if (md < 0 || md > 2) return dokav_int_status(DK_ERR_INVALID, -1);
  const char *p = dk_file_path(path);
  if (!p) return dk_file_path_refusal(md == 0 ? "path" : "file");
  SEXP h = PROTECT(R_MakeExternalPtr(nullptr, Rf_install("dokav_file"), R_NilValue));
  R_RegisterCFinalizerEx(h, dk_file_finalizer, TRUE);
  dk_file *f = (dk_file *)std::calloc(1, sizeof(dk_file));
  if (!f) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  f->fd = -1;
  R_SetExternalPtrAddr(h, f);
  const char *label = dk_file_label(path);
  f->label = strdup(label);
  if (!f->label) {
    dk_file_finalizer(h);
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }

  struct stat st;
  int why = 0, err = 0;
  if (md == 0) {
    f->fd = dk_file_open_read(p, false, &st, &why, &err);
  } else {
    // Emptied only after the check below: a file this process has mapped
    // must not shrink under the mapping.
    f->fd = dk_file_open_write(p, md == 2, &st, &why, &err);
    if (f->fd >= 0) {
      if (md == 1 && S_ISREG(st.st_mode) && st.st_size > 0 &&
          dk_mmap_live(st.st_dev, st.st_ino))
        why = DK_FILE_MAPPED;
      else if (!dk_file_begin_write(f->fd, md == 1, &st, &err))
        why = DK_FILE_SYSTEM;
      else
        f->regular = S_ISREG(st.st_mode);
    }
  }
  if (why != 0) {
    dk_file_finalizer(h);
    UNPROTECT(1);
    // a reader's open failure is worded as a failed read, as it shows
    return dk_file_worded(dk_file_failure(why, err, -1), md == 0 ? "file_read" : "file_open",
                          label, -1);
  }
  UNPROTECT(1);
  return h;
}

extern "C" SEXP dokav_file_close(SEXP handle) {
  if (dk_file_from_handle(handle)) dk_file_finalizer(handle);
  return R_NilValue;
}

uint64_t dk_file_read_checked(int fd, SEXP dst, uint8_t *buf, uint64_t at,
                              uint64_t n, uint64_t pos, int *err) {
  uint64_t got = 0;
  *err = 0;
  while (got < n) {
    if (got != 0) R_CheckUserInterrupt();
    uint64_t want = n - got < DK_COPY_CHUNK ? n - got : DK_COPY_CHUNK;
    uint8_t *to = (dst == R_NilValue ? buf : RAW(dst)) + at + got;
    uint64_t k = dk_file_pread_full(fd, to, want, pos + got, err);
    got += k;
    if (k < want) break;
  }
  return got;
}

// Reads up to nbytes from file position `offset` into dst[at ...], and
// fewer only at the end of the file. Returns the count read.
extern "C" SEXP dokav_file_read(SEXP handle, SEXP dst, SEXP at, SEXP offset,
                                SEXP nbytes) {
  dk_file *f = dk_file_from_handle(handle);
  uint64_t a, off, n, end;
  if (!f || f->fd < 0 || TYPEOF(dst) != RAWSXP ||
      dokav_int_size(at, &a) != DK_OK || dokav_int_size(offset, &off) != DK_OK ||
      dokav_int_size(nbytes, &n) != DK_OK || !dk_size_add(a, n, &end) ||
      end > (uint64_t)XLENGTH(dst))
    return dokav_int_status(DK_ERR_INVALID, -1);
  int err;
  uint64_t got = dk_file_read_checked(f->fd, dst, nullptr, a, n, off, &err);
  if (err)
    return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, (double)got), "file_read",
                          f->label, -1);
  return Rf_ScalarReal((double)got);
}

// The failure of a scattered read that met the end of the file at `end`
// (the file shrank, or reports no size): the first record in `offsets`
// past the end found, as a file short from the start reports it. A read
// that starts past the new end says nothing of where it is.
// A scattered read's refusal of the offset at `i`: `reason` says whether
// it is past the end, past an end the file shrank to, or no offset.
static SEXP dk_gather_failure(const char *status, const char *reason, const char *label,
                              const double *off, uint64_t i) {
  dk_fail f = dk_fail_make(status, reason);
  f.text = label;
  f.index = (int64_t)i;
  dk_fail_num(&f, off[i]);
  return dk_fail_value(&f, nullptr);
}

static SEXP dk_gather_short(int fd, const double *off, uint64_t n, uint64_t w,
                            uint64_t end, bool sized, const char *label) {
  int err = 0;
  int64_t now = sized ? dk_file_size(fd, &err) : -1;
  if (now >= 0 && (uint64_t)now < end) end = (uint64_t)now;
  uint64_t first = dk_gather_first_past(off, n, w, end);
  return dk_gather_failure("DK_ERR_EOF", sized ? "file_gather_shrank" : "file_gather_past",
                           label, off, first);
}

// Reads `size` bytes at each file position in `offsets` (whole numbers)
// into one raw vector, record after record: scattered records without
// reading the rest of the file. A position whose bytes run past the end of
// the file is DK_ERR_EOF with its index; a bad position is DK_ERR_INVALID
// with its index. Records close together share one read
// (dk_gather_group()). Nothing is mapped: a file that shrinks meanwhile is
// a short read, DK_ERR_EOF with the index of a record it cut, where a
// mapping would end the session with SIGBUS.
extern "C" SEXP dokav_file_gather(SEXP handle, SEXP offsets, SEXP size) {
  dk_file *f = dk_file_from_handle(handle);
  uint64_t w, total;
  if (!f || f->fd < 0 || TYPEOF(offsets) != REALSXP ||
      dokav_int_size(size, &w) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t n = (uint64_t)XLENGTH(offsets);
  if (!dk_size_mul(n, w, &total) || total > DK_MAX_RECORDS) {
    dk_fail fl = dk_fail_make("DK_ERR_MEMORY", "file_range_large");
    return dk_fail_value(&fl, nullptr);
  }
  const double *off = REAL(offsets);
  for (uint64_t i = 0; i < n; i++) {
    // NaN fails the comparison, so it never reaches the conversion.
    if (!(off[i] >= 0 && off[i] <= 9007199254740992.0) || off[i] != __builtin_floor(off[i]))
      return dk_gather_failure("DK_ERR_INVALID", "file_gather_offset", f->label, off, i);
  }
  // A regular file's size says at once which record runs past its end (the
  // first in offset order); files on /proc report no size, and are read
  // record by record until one comes up short.
  uint64_t fsize;
  int err = 0;
  int sized = dk_file_sized(f->fd, &fsize, &err);
  if (sized < 0)
    return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, -1), "file_read", f->label, -1);
  if (sized) {
    uint64_t past = dk_gather_first_past(off, n, w, fsize);
    if (past != UINT64_MAX)
      return dk_gather_failure("DK_ERR_EOF", "file_gather_past", f->label, off, past);
  }
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  if (n == 0 || w == 0) {
    UNPROTECT(1);
    return out;
  }
  uint64_t *order = (uint64_t *)R_alloc((size_t)n, sizeof(uint64_t));
  dk_gather_sort(off, n, order);
  dk_gather g = {f->fd, off, order, n, w, RAW(out),
                 w <= DK_GATHER_SPAN ? (uint8_t *)R_alloc((size_t)DK_GATHER_SPAN, 1) : nullptr, 0};
  uint64_t work = 0;
  while (g.done < n) {
    // A check per MiB read, counting a read as 4 KiB at least.
    if (work >= DK_GATHER_SPAN) {
      work = 0;
      R_CheckUserInterrupt();
    }
    uint64_t end = 0;
    int got = dk_gather_group(&g, &work, &end, &err);
    if (got == DK_GATHER_FAILED) {
      UNPROTECT(1);
      return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, -1), "file_read", f->label, -1);
    }
    if (got == DK_GATHER_SHORT) {
      UNPROTECT(1);
      return dk_gather_short(f->fd, off, n, w, end, sized, f->label);
    }
  }
  UNPROTECT(1);
  return out;
}

// ---- records read into columns -------------------------------------------

// The failure of a path's records read, worded natively (core/fail.cpp):
// the path as the caller wrote it, the file's size (or NA) and the numbers
// the reason needs (a, b; `need`, the bytes a range needs).
static SEXP dk_records_status(const char *reason, const char *path, double size,
                              double a, double b = 0, double need = -1) {
  dk_fail f = dk_fail_make("DK_ERR_EOF", reason);
  f.nnum = 2;
  f.num[0] = a;
  f.num[1] = b;
  f.text = path;
  f.asked = need;
  f.size = size;
  SEXP r = PROTECT(dk_fail_value(&f, nullptr));
  // the size as the condition carries it, NA when the system cannot say
  SEXP sz = PROTECT(Rf_ScalarReal(size));
  Rf_setAttrib(r, Rf_install("size"), sz);
  UNPROTECT(2);
  return r;
}

// The same, with the whole records read before the end, which the
// condition carries as `records`.
static SEXP dk_records_status_done(const char *reason, const char *path, double size,
                                   double a, double b, double done) {
  SEXP r = PROTECT(dk_records_status(reason, path, size, a, b));
  SEXP d = PROTECT(Rf_ScalarReal(done));
  Rf_setAttrib(r, Rf_install("records"), d);
  UNPROTECT(2);
  return r;
}

struct dk_records_read {
  int fd;
  SEXP handle;  // the plan's, protected by the caller
  const dk_plan *plan;
  const dk_decode_opts *opts;
  uint64_t off, cnt, step;
  const char *label;  // the path as the caller wrote it
};

static void dk_records_read_close(void *data, Rboolean jump) {
  (void)jump;
  dk_records_read *r = (dk_records_read *)data;
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
}

// A piece is decoded while its bytes are still in the cache the read
// wrote them to, so reading through the system costs no more than touching
// a mapping of the file did, and a file that shrinks under the reader is a
// short read, where a mapping would end the session with SIGBUS at the
// first page past the new end.
static SEXP dk_records_read_body(void *data) {
  dk_records_read *r = (dk_records_read *)data;
  const dk_plan *plan = r->plan;
  uint64_t rs = plan->lay.record_size, step = r->step, total = r->cnt;
  SEXP out = PROTECT(dk_records_alloc(r->handle, plan, total, r->opts));
  if (dk_is_failure(out)) {
    UNPROTECT(1);
    return out;
  }
  dk_file_pieces pc = dk_file_pieces_for(rs, step, total);
  uint8_t *buf = total ? (uint8_t *)R_alloc((size_t)pc.buf, 1) : nullptr;
  // After a failure only the columns before the failing one are decoded
  // further: an earlier column's failure later in the file is the one the
  // decode of the whole range reports.
  uint32_t upto = plan->ncols;
  const char *fail = nullptr;
  uint64_t fail_idx = 0;
  for (uint64_t at = 0; at < total && upto > 0; at += pc.per) {
    if (at != 0) R_CheckUserInterrupt();
    uint64_t m = total - at < pc.per ? total - at : pc.per;
    uint64_t whole = 0;
    int err = 0;
    if (!dk_file_read_piece(r->fd, &pc, buf, r->off + at * step, m, rs, step, &whole, &err)) {
      if (err) {
        SEXP fl = dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, -1), "file_read",
                                 dk_file_quoted(r->label), (double)(at + whole));
        UNPROTECT(1);
        return fl;
      }
      // The file shrank since it was sized: the whole records before its
      // new end are counted, the columns are dropped.
      int64_t now = dk_file_size(r->fd, &err);
      UNPROTECT(1);
      return dk_records_status_done("records_shrank", r->label, now >= 0 ? (double)now : NA_REAL,
                                    (double)(at + whole), 0, (double)(at + whole));
    }
    const char *f = nullptr;
    uint64_t idx = 0;
    int64_t j = dk_records_fill(out, plan, total, at, buf, m, pc.gap, r->opts, upto, &f, &idx);
    if (j >= 0) {
      upto = (uint32_t)j;
      fail = f;
      fail_idx = idx;
    }
  }
  if (fail) {
    UNPROTECT(1);
    return dk_records_failure(plan, upto, fail, fail_idx, r->opts);
  }
  dk_records_finish(out, plan, total, r->opts);
  UNPROTECT(1);
  return out;
}

// The records a read from `off` takes from a file of `size` bytes (*cnt,
// or with `all` as many as it holds): R_NilValue when they can be read
// and held, else the failure that says why not.
static SEXP dk_records_range(const dk_plan *plan, uint64_t size, uint64_t off,
                             uint64_t step, bool all, uint64_t *cnt,
                             const dk_decode_opts *opts, const char *label) {
  if (size == 0 && (all || *cnt > 0))
    return all ? R_NilValue
               : dk_file_worded(dk_file_failure(DK_FILE_EMPTY, 0, -1), "file_read",
                                dk_file_quoted(label), -1);
  uint64_t cut = 0, rs = plan->lay.record_size;
  int fit = dk_file_range(size, off, rs, step, all, cnt, &cut);
  if (fit == DK_RANGE_PAST) {
    // all: the first record does not fit; else the last one asked for
    double need = all ? (double)rs : (double)off + ((double)*cnt - 1) * (double)step + (double)rs;
    return dk_records_status("records_range", label, (double)size, all ? -1 : (double)*cnt,
                             (double)off, need);
  }
  if (fit == DK_RANGE_PARTIAL)
    return dk_records_status_done("records_partial", label, (double)size, (double)cut,
                                  (double)*cnt, (double)*cnt);
  if (*cnt > DK_MAX_RECORDS || (opts->frame && *cnt > 2147483647u)) {
    dk_fail f = dk_fail_make("DK_ERR_MEMORY", "records");
    return dk_fail_value(&f, plan);
  }
  return R_NilValue;
}

// Records of a layout from a file: n of them (NULL for all the file holds
// after `offset`, which must end after a whole record or inside the gap a
// stride leaves), `stride` bytes apart, decoded as dk_unpack() decodes.
// The file is read with plain reads, a piece at a time; it is sized once,
// so records appended meanwhile are not read, and one that shrinks meanwhile
// is DK_ERR_EOF with reason "shrank" (value: the whole records read). A
// range past the end is DK_ERR_EOF with reason "range", one ending inside a
// record reason "partial" (value: the whole records), both with the
// file's size.
extern "C" SEXP dokav_file_records(SEXP path, SEXP layout, SEXP align,
                                   SEXP offset, SEXP n, SEXP stride, SEXP int64,
                                   SEXP na_ok, SEXP encoding, SEXP as,
                                   SEXP prepare, SEXP fixed) {
  dk_decode_opts opts;
  int al;
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  if (SEXP bad = dk_decode_args(int64, na_ok, encoding, as, prepare, &opts)) return bad;
  if (!dk_arg_flag(fixed, &opts.fixed)) return dk_arg_refuse("fixed", "flag");
  uint64_t off, cnt = 0, step;
  bool all, auto_step;
  if (!dk_arg_whole(offset, 0, 9007199254740992.0, false, nullptr, &off))
    return dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false);
  if (!dk_arg_whole(n, 0, 9007199254740992.0, true, &all, &cnt))
    return dk_arg_refuse_whole("n", 0, 9007199254740992.0, true);
  const char *p = dk_file_path(path);
  if (!p) return dk_file_path_refusal("path");
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get_columns(layout, al, &plan));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  uint64_t rs = plan->lay.record_size;
  // Records may not overlap: a stride is at least the record size.
  if (!dk_arg_whole(stride, (double)rs, 9007199254740992.0, true, &auto_step, &step)) {
    UNPROTECT(1);
    return dk_arg_refuse_whole("stride", (double)rs, 9007199254740992.0, true);
  }
  if (auto_step) step = rs;
  if (rs == 0) {
    UNPROTECT(1);
    return dk_arg_refuse("stride", "stride_short");
  }
  // No record asked for reads nothing, not even the file's size.
  if (!all && cnt == 0) {
    SEXP none = dk_records_decode(handle, plan, nullptr, 0, step, &opts, R_NilValue, nullptr);
    UNPROTECT(1);
    return none;
  }

  struct stat st;
  int why = 0, err = 0;
  int fd = dk_file_open_read(p, true, &st, &why, &err);
  if (fd < 0) {
    UNPROTECT(1);
    return dk_file_worded(dk_file_failure(why, err, -1), "file_read", dk_file_label(path), -1);
  }
  const char *label = Rf_translateCharUTF8(STRING_ELT(path, 0));
  SEXP res = dk_records_range(plan, (uint64_t)st.st_size, off, step, all, &cnt, &opts, label);
  if (res != R_NilValue) {
    close(fd);
    UNPROTECT(1);
    return res;
  }
  // Read-ahead of the whole range: the reads below go in order.
  if (cnt > 0) dk_file_advise(fd, off, (cnt - 1) * step + rs, DK_ADVISE_SEQUENTIAL);
  dk_records_read r = {fd, handle, plan, &opts, off, cnt, step, label};
  // The descriptor is closed on every way out, an interrupt or an R
  // error in an allocation included.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  SEXP out = R_UnwindProtect(dk_records_read_body, &r, dk_records_read_close, &r, cont);
  UNPROTECT(2);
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
//
// `before` is the count of whole units earlier calls wrote, and `what`
// their name in a failure's words (NULL: whole records), which count the
// units done from the start of the writer's data.
extern "C" SEXP dokav_file_write(SEXP handle, SEXP src, SEXP unit, SEXP before,
                                 SEXP what) {
  dk_file *f = dk_file_from_handle(handle);
  const uint8_t *p;
  uint64_t n, u, prior;
  if (!f || f->fd < 0 || !dk_src_bytes(src, &p, &n) ||
      dokav_int_size(unit, &u) != DK_OK || u == 0 || dokav_int_size(before, &prior) != DK_OK ||
      (what != R_NilValue && (TYPEOF(what) != STRSXP || XLENGTH(what) != 1)))
    return dokav_int_status(DK_ERR_INVALID, -1);
  // Where this call's bytes start: the end of the file when appending.
  int64_t start = dk_file_write_start(f->fd);
  uint64_t done = 0;
  int err = 0;
  bool buffer = TYPEOF(src) != RAWSXP;
  const dk_buf *b0 = buffer ? dk_buf_from_handle(src) : nullptr;
  dk_buf_mark mark = b0 ? dk_buf_mark_of(b0) : dk_buf_mark{0, 0};
  // Interrupt checks fall between pieces of whole units, so an interrupt
  // never leaves the file ending inside a record.
  uint64_t piece = DK_COPY_CHUNK - DK_COPY_CHUNK % u;
  if (piece == 0) piece = u;
  while (done < n && err == 0) {
    if (done != 0) {
      R_CheckUserInterrupt();
      // A resumed interrupt handler may have changed the buffer, and a
      // reserve may have moved its memory.
      if (buffer && !dk_buf_unchanged(src, b0, mark, 0)) {
        err = EINVAL;
        break;
      }
      if (buffer) p = b0->data;
    }
    uint64_t want = n - done < piece ? n - done : piece;
    done += dk_file_write_full(f->fd, p + done, want, &err);
  }
  if (err == 0) return Rf_ScalarReal((double)done);
  uint64_t keep = done - done % u;
  if (f->regular && start >= 0 && keep != done && !dk_file_cut_back(f->fd, start, keep))
    keep = done;
  return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, (double)keep), "file_write",
                        f->label, (double)(prior + keep / u),
                        what == R_NilValue ? nullptr : R_CHAR(STRING_ELT(what, 0)));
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
