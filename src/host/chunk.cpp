// Chunked readers of files: the descriptor, the parsed layout and one
// reused read buffer behind an external pointer, so that a chunk costs one
// call: a read into pages already touched, then the decode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/mem.h"
#include "host/args.h"
#include "host/chunk.h"
#include "host/file.h"
#include "host/routines.h"

struct dk_chunk {
  int fd;             // -1 for a connection reader, or once closed
  int closed;
  int in_use;         // a read or decode is running (or was interrupted)
  uint64_t rs;        // record size
  uint64_t pos;       // file position of the next record
  uint64_t records;   // records delivered
  uint64_t limit;     // records asked for; UINT64_MAX for all
  uint64_t per;       // records per chunk
  uint8_t *buf;       // allocated on the first read, never touched before
  uint64_t cap;
  uint64_t recycled;  // columns written again in place of new ones
};

// The external pointer protects list(plan handle, last chunk): the last
// chunk's columns are kept while a caller that asks for it reads on, so
// the next chunk can be written into them once R no longer refers to them.
static SEXP dk_chunk_keep(SEXP reader) { return R_ExternalPtrProtected(reader); }

static SEXP dk_chunk_tag() {
  static SEXP tag = nullptr;
  if (!tag) tag = Rf_install("dokav_chunk");
  return tag;
}

static void dk_chunk_release(dk_chunk *c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  c->closed = 1;
  // A decode in progress (an interrupt handler closing the reader, or one
  // that never finished) still reads the buffer: the finalizer frees it.
  if (!c->in_use) {
    std::free(c->buf);
    c->buf = nullptr;
    c->cap = 0;
  }
}

static void dk_chunk_finalizer(SEXP x) {
  dk_chunk *c = (dk_chunk *)R_ExternalPtrAddr(x);
  if (!c) return;
  R_ClearExternalPtr(x);
  c->in_use = 0;
  dk_chunk_release(c);
  std::free(c);
}

static dk_chunk *dk_chunk_from(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != dk_chunk_tag())
    return nullptr;
  return (dk_chunk *)R_ExternalPtrAddr(x);
}

static SEXP dk_chunk_fail(const char *status, const char *reason, double value,
                          const dk_chunk *c) {
  dk_fail f = dk_fail_make(status, reason);
  dk_fail_num(&f, value);
  if (c) f.position = (int64_t)c->pos;
  return dk_fail_value(&f, nullptr);
}

// The external pointer of a new reader over the plan `handle`, its record
// holding no descriptor yet, or none when memory ran out.
static SEXP dk_chunk_handle(SEXP handle) {
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(keep, 0, handle);
  SEXP x = PROTECT(R_MakeExternalPtr(nullptr, dk_chunk_tag(), keep));
  R_RegisterCFinalizerEx(x, dk_chunk_finalizer, TRUE);
  dk_chunk *c = (dk_chunk *)std::calloc(1, sizeof(dk_chunk));
  if (c) {
    c->fd = -1;
    R_SetExternalPtrAddr(x, c);
  }
  UNPROTECT(2);
  return x;
}

// Opens the reader's file, whose size goes to *size; R_NilValue, or the
// refusal of a path that cannot be read or ends before the reader's
// position.
static SEXP dk_chunk_open_path(dk_chunk *c, SEXP path, double *size) {
  const char *p = dk_file_path(path);
  if (!p) return dk_file_failure(DK_FILE_PATH, 0, -1);
  struct stat st;
  int why = 0, err = 0;
  c->fd = dk_file_open_read(p, false, &st, &why, &err);
  if (c->fd < 0) return dk_file_failure(why, err, -1);
  *size = (double)st.st_size;
  if (c->pos > (uint64_t)st.st_size) {
    dk_chunk_release(c);
    return dk_chunk_fail("DK_ERR_EOF", "offset", *size, nullptr);
  }
  return R_NilValue;
}

// A reader of `path` (or, with path NULL, the parsed layout alone, for a
// connection read from R) from byte `offset`: n records at most (n NULL for
// all), `chunk` records at a time. Returns list(reader, record_size, size,
// plan); the file's size is NA for a connection. A layout that does not
// parse, a path that cannot be read and an offset past the end of the file
// are failure values.
extern "C" SEXP dokav_chunk_open(SEXP path, SEXP layout, SEXP align,
                                 SEXP offset, SEXP n, SEXP chunk) {
  int al;
  uint64_t off, lim = UINT64_MAX, per;
  bool all;
  if (!dk_arg_flag(align, &al)) return dk_arg_refuse("align", "flag");
  if (!dk_arg_whole(offset, 0, 9007199254740992.0, false, nullptr, &off))
    return dk_arg_refuse_whole("offset", 0, 9007199254740992.0, false);
  if (!dk_arg_whole(n, 0, 9007199254740992.0, true, &all, &lim))
    return dk_arg_refuse_whole("n", 0, 9007199254740992.0, true);
  if (all) lim = UINT64_MAX;
  if (!dk_arg_whole(chunk, 1, 9007199254740992.0, false, nullptr, &per))
    return dk_arg_refuse_whole("chunk", 1, 9007199254740992.0, false);
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get_columns(layout, al, &plan));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  uint64_t rs = plan->lay.record_size;
  // No chunk larger than R's longest vector of bytes: such a chunk can
  // never be held, whatever the source.
  if (rs == 0 || per > DK_MAX_RECORDS / rs) {
    UNPROTECT(1);
    return dk_chunk_fail(rs == 0 ? "DK_ERR_INVALID" : "DK_ERR_LIMIT",
                         rs == 0 ? "no_bytes" : "chunk", (double)per, nullptr);
  }

  static const char *names[] = {"reader", "record_size", "size", "plan", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP x = dk_chunk_handle(handle);
  SET_VECTOR_ELT(out, 0, x);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)rs));
  SET_VECTOR_ELT(out, 3, handle);
  dk_chunk *c = dk_chunk_from(x);
  if (!c) {
    UNPROTECT(2);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  c->rs = rs;
  c->pos = off;
  c->limit = lim;
  c->per = per;
  double size = NA_REAL;
  if (path != R_NilValue) {
    SEXP bad = dk_chunk_open_path(c, path, &size);
    if (bad != R_NilValue) {
      UNPROTECT(2);
      return bad;
    }
  }
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(size));
  UNPROTECT(2);
  return out;
}

// Closes a reader whose file holds no whole record past its position
// (`avail` bytes): NULL at the end of what was asked for, or the eof
// failure of a partial record or of fewer records than asked for.
static SEXP dk_chunk_end(dk_chunk *c, SEXP keep, uint64_t avail) {
  bool asked = c->limit != UINT64_MAX;
  dk_chunk_release(c);
  SET_VECTOR_ELT(keep, 1, R_NilValue);
  if (avail > 0) return dk_chunk_fail("DK_ERR_EOF", "partial", (double)avail, c);
  if (asked) return dk_chunk_fail("DK_ERR_EOF", "short", (double)c->records, c);
  return R_NilValue;
}

// The k records at the reader's position, decoded into columns or, with
// `bytes`, as they are; a failure value; or R_NilValue when the file came
// up short (it shrank since it was sized). The caller marks the reader in
// use around it.
static SEXP dk_chunk_take(dk_chunk *c, SEXP keep, uint64_t k, int bytes,
                          const dk_decode_opts *opts) {
  uint64_t nb = k * c->rs;
  int err = 0;
  if (bytes) {
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)nb));
    uint64_t got = dk_file_read_checked(c->fd, out, nullptr, 0, nb, c->pos, &err);
    UNPROTECT(1);
    if (got == nb) return out;
    return err ? dk_file_failure(DK_FILE_SYSTEM, err, -1) : R_NilValue;
  }
  if (c->cap < nb) {
    std::free(c->buf);
    c->cap = 0;
    c->buf = (uint8_t *)std::malloc((size_t)nb);
    if (!c->buf) return dk_chunk_fail("DK_ERR_MEMORY", "buffer", (double)nb, c);
    c->cap = nb;
    // The buffer's pages are first written by the read below.
    if (opts->prep) dk_mem_prepare(c->buf, nb);
  }
  uint64_t got = dk_file_read_checked(c->fd, R_NilValue, c->buf, 0, nb, c->pos, &err);
  if (got < nb) return err ? dk_file_failure(DK_FILE_SYSTEM, err, -1) : R_NilValue;
  dk_plan *plan = nullptr;
  SEXP h = PROTECT(dk_plan_get(VECTOR_ELT(keep, 0), 0, &plan));
  if (dk_is_failure(h)) {
    UNPROTECT(1);
    return h;
  }
  // The kept chunk stays in its slot while it is written over, so its
  // one reference is the slot's.
  SEXP out = dk_records_decode(h, plan, c->buf, k, c->rs, opts, VECTOR_ELT(keep, 1),
                               &c->recycled);
  UNPROTECT(1);
  return out;
}

// The next chunk of a file reader: its columns (as dk_unpack() gives them,
// a data frame when `as` is 1) or, with `raw` TRUE, its bytes; NULL once
// the records asked for are delivered or the file ends after a whole
// record. Data ending inside a record, or before the n records asked for,
// is DK_ERR_EOF (reason "partial" with the bytes left over as value, or
// "short"). The position advances only after a chunk is decoded, so a
// failed decode delivers nothing. With `recycle` TRUE the reader keeps
// the chunk it returns, and writes the next one into its columns if by
// then nothing in R refers to them; FALSE lets go of any it keeps.
extern "C" SEXP dokav_chunk_next(SEXP reader, SEXP int64, SEXP na_ok,
                                 SEXP encoding, SEXP as, SEXP prepare,
                                 SEXP raw, SEXP recycle) {
  dk_chunk *c = dk_chunk_from(reader);
  if (!c || (c->fd < 0 && !c->closed)) return dk_arg_failure("reader");
  int bytes, again;
  dk_decode_opts opts;
  if (SEXP bad = dk_decode_args(int64, na_ok, encoding, as, prepare, &opts)) return bad;
  if (!dk_arg_flag(raw, &bytes)) return dk_arg_refuse("raw", "flag");
  if (!dk_arg_flag(recycle, &again)) return dk_arg_refuse("recycle", "flag");
  SEXP keep = dk_chunk_keep(reader);
  if (!again || bytes || c->closed) SET_VECTOR_ELT(keep, 1, R_NilValue);
  if (c->closed) return R_NilValue;
  if (c->in_use) return dk_chunk_fail("DK_ERR_INVALID", "busy", 0, c);

  uint64_t rs = c->rs;
  uint64_t want = c->limit - c->records;
  if (want > c->per) want = c->per;
  if (want == 0) {
    dk_chunk_release(c);
    SET_VECTOR_ELT(keep, 1, R_NilValue);
    return R_NilValue;
  }
  // The size now, not at open: a file that grows while it is read gives
  // more chunks. The buffer is never larger than what the file holds.
  int err = 0;
  int64_t size = dk_file_size(c->fd, &err);
  if (size < 0) return dk_file_failure(DK_FILE_SYSTEM, err, -1);
  uint64_t avail = (uint64_t)size > c->pos ? (uint64_t)size - c->pos : 0;
  uint64_t k = avail / rs;
  if (k > want) k = want;
  if (k == 0) return dk_chunk_end(c, keep, avail);
  uint64_t nb = k * rs;

  c->in_use = 1;
  SEXP out = PROTECT(dk_chunk_take(c, keep, k, bytes, &opts));
  c->in_use = 0;
  if (c->closed) dk_chunk_release(c);  // closed by R code run meanwhile
  if (out == R_NilValue) {
    // The file shrank since it was sized: sized again, it gives what it
    // holds now.
    UNPROTECT(1);
    return dokav_chunk_next(reader, int64, na_ok, encoding, as, prepare, raw, recycle);
  }
  if (dk_is_failure(out)) {
    UNPROTECT(1);
    return out;
  }
  SET_VECTOR_ELT(keep, 1, again && !bytes && !c->closed ? out : R_NilValue);
  c->pos += nb;
  c->records += k;
  // The system may read the next chunk from the disk while R works on
  // this one; a cached file loses nothing by it.
  if (!c->closed)
    dk_file_advise(c->fd, c->pos, nb, DK_ADVISE_WILLNEED);
  UNPROTECT(1);
  return out;
}

// records delivered, the next file position, whether it is closed, and
// the columns written again in place of new ones.
extern "C" SEXP dokav_chunk_state(SEXP reader) {
  dk_chunk *c = dk_chunk_from(reader);
  if (!c) return R_NilValue;
  SEXP out = Rf_allocVector(REALSXP, 4);
  REAL(out)[0] = (double)c->records;
  REAL(out)[1] = (double)c->pos;
  REAL(out)[2] = c->closed;
  REAL(out)[3] = (double)c->recycled;
  return out;
}

extern "C" SEXP dokav_chunk_close(SEXP reader) {
  dk_chunk *c = dk_chunk_from(reader);
  if (c) {
    dk_chunk_release(c);
    SET_VECTOR_ELT(dk_chunk_keep(reader), 1, R_NilValue);
  }
  return R_NilValue;
}
