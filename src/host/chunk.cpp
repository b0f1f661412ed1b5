// Chunked readers: the parsed layout and one reused buffer behind an
// external pointer, so that a chunk costs one call. A file reader reads
// into pages already touched, then decodes; a connection's reader is fed
// the pieces R reads and keeps a record split between them for the next,
// so both follow one cut rule (core/chunk.h) and one decode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/buf.h"
#include "core/chunk.h"
#include "core/mem.h"
#include "host/args.h"
#include "host/chunk.h"
#include "host/file.h"
#include "host/routines.h"

struct dk_chunk {
  int fd;             // the file; -1 for a fed reader, or once closed
  int fed;            // bytes come from dokav_chunk_feed(), not a file
  int closed;
  int in_use;         // a read or decode is running (or was interrupted)
  int ended;          // a fed reader was told no more bytes will come
  int pending;        // a fed reader asked for bytes it has not had yet
  uint64_t rs;        // record size
  uint64_t pos;       // data position of the next record
  uint64_t skip;      // bytes still to drop before the first record (fed)
  uint64_t records;   // records delivered
  uint64_t limit;     // records asked for; UINT64_MAX for all
  uint64_t per;       // records per chunk
  // Bytes read and not yet delivered (fed) or the chunk being decoded
  // (file): allocated on the first read, grown by the buffer rule.
  dk_buf in;
  int in_ready;
  uint64_t recycled;  // columns written again in place of new ones
  // A fed piece held as R gave it (in the keep list) while nothing else is
  // buffered: a chunk that arrives whole is decoded from it, uncopied.
  int held;
  uint64_t held_off, held_len;
  char *label;        // how messages name the data: "\"path\"", "connection \"...\""
};

// The external pointer protects list(plan handle, last chunk, held
// piece): the last chunk's columns are kept while a caller that asks for
// it reads on, so the next chunk can be written into them once R no longer
// refers to them.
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
  if (!c->in_use && c->in_ready) {
    dk_buf_release(&c->in);
    c->in_ready = 0;
  }
}

static void dk_chunk_finalizer(SEXP x) {
  dk_chunk *c = (dk_chunk *)R_ExternalPtrAddr(x);
  if (!c) return;
  R_ClearExternalPtr(x);
  c->in_use = 0;
  dk_chunk_release(c);
  std::free(c->label);
  std::free(c);
}

static dk_chunk *dk_chunk_from(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != dk_chunk_tag())
    return nullptr;
  return (dk_chunk *)R_ExternalPtrAddr(x);
}

// A reader's failure, worded natively (core/fail.cpp): the reader's label
// and the numbers the reason needs (a, then b).
static SEXP dk_chunk_fail(const char *status, const char *reason, const dk_chunk *c,
                          double a = 0, double b = 0) {
  dk_fail f = dk_fail_make(status, reason);
  f.nnum = 2;
  f.num[0] = a;
  f.num[1] = b;
  if (c) {
    f.text = c->label;
    // Failures before the first record say nothing of a position.
    if (std::strcmp(reason, "chunk_offset") != 0 && std::strcmp(reason, "chunk_skip") != 0)
      f.position = (int64_t)c->pos;
  }
  return dk_fail_value(&f, nullptr);
}

// The external pointer of a new reader over the plan `handle`, its record
// holding no descriptor yet, or none when memory ran out.
static SEXP dk_chunk_handle(SEXP handle) {
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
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

// A failed read of the reader's file, after the records it delivered.
static SEXP dk_chunk_read_failure(const dk_chunk *c, int err) {
  return dk_file_worded(dk_file_failure(DK_FILE_SYSTEM, err, -1), "file_read", c->label,
                        (double)c->records);
}

// Opens the reader's file, whose size goes to *size; R_NilValue, or the
// refusal of a path that cannot be read or ends before the reader's
// position.
static SEXP dk_chunk_open_path(dk_chunk *c, SEXP path, double *size) {
  const char *p = dk_file_path(path);
  if (!p) return dk_file_path_refusal("file");
  struct stat st;
  int why = 0, err = 0;
  c->fd = dk_file_open_read(p, false, &st, &why, &err);
  if (c->fd < 0) return dk_file_worded(dk_file_failure(why, err, -1), "file_open", c->label, -1);
  *size = (double)st.st_size;
  if (c->pos > (uint64_t)st.st_size) {
    dk_chunk_release(c);
    return dk_chunk_fail("DK_ERR_EOF", "chunk_offset", c, (double)c->pos, *size);
  }
  return R_NilValue;
}

// A reader of `path` (or, with path NULL, of the bytes dokav_chunk_feed()
// hands it, for a connection read from R) from byte `offset`: n records
// at most (n NULL for all), `chunk` records at a time; `label` names the
// data in messages. Returns list(reader, record_size, size, plan, per,
// limit): records per chunk and the n asked for (NA for all); the file's
// size is NA for a fed reader, whose `offset` bytes are dropped from the first bytes fed. A
// layout that does not parse, a path that cannot be read and an offset
// past the end of the file are failure values.
extern "C" SEXP dokav_chunk_open(SEXP path, SEXP layout, SEXP align,
                                 SEXP offset, SEXP n, SEXP chunk, SEXP label) {
  int al;
  if (TYPEOF(label) != STRSXP || XLENGTH(label) != 1 || STRING_ELT(label, 0) == NA_STRING)
    return dk_arg_refuse("label", "strings");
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
                         rs == 0 ? "chunk_no_bytes" : "chunk_size", nullptr, (double)per);
  }
  // n = 0 is a reader with no chunk, not chunks of 0 records.
  if (lim != UINT64_MAX && per > lim) per = lim > 0 ? lim : 1;

  static const char *names[] = {"reader", "record_size", "size", "plan", "per", "limit", ""};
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
  const char *lab = Rf_translateCharUTF8(STRING_ELT(label, 0));
  c->label = (char *)std::malloc(std::strlen(lab) + 1);
  if (!c->label) {
    UNPROTECT(2);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  std::strcpy(c->label, lab);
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
  } else {
    c->fed = 1;
    c->skip = off;
  }
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(size));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal((double)per));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(lim == UINT64_MAX ? NA_REAL : (double)lim));
  UNPROTECT(2);
  return out;
}

// Closes a reader whose data hold no whole record past its position, as
// the cut rule `ct` says: NULL at the end of what was asked for, or the
// eof failure of a record cut short or of fewer records than asked for.
static SEXP dk_chunk_end(dk_chunk *c, SEXP keep, const dk_cut *ct) {
  dk_chunk_release(c);
  SET_VECTOR_ELT(keep, 1, R_NilValue);
  if (ct->what == DK_CUT_PARTIAL)
    return dk_chunk_fail("DK_ERR_EOF", "chunk_partial", c, (double)ct->cut, (double)c->records);
  if (ct->what == DK_CUT_SHORT)
    return dk_chunk_fail("DK_ERR_EOF", "chunk_short", c, (double)c->records, (double)c->limit);
  return R_NilValue;
}

// Room for nb more bytes in the reader's buffer, made on the first read.
static bool dk_chunk_room(dk_chunk *c, uint64_t nb, int prepare) {
  if (!c->in_ready) {
    if (dk_buf_init_prepare(&c->in, 0, 0, prepare) != DK_OK) return false;
    c->in_ready = 1;
  }
  return dk_buf_reserve(&c->in, nb) == DK_OK;
}

// The k records at rec, decoded into columns or, with `bytes`, copied as
// they are; or the failure of a value that does not decode, its index
// counted from the start of the data, as the one-call readers count it.
static SEXP dk_chunk_deliver(dk_chunk *c, SEXP keep, const uint8_t *rec,
                             uint64_t k, int bytes, const dk_decode_opts *opts) {
  if (bytes) {
    SEXP out = Rf_allocVector(RAWSXP, (R_xlen_t)(k * c->rs));
    std::memcpy(RAW(out), rec, (size_t)(k * c->rs));
    return out;
  }
  dk_plan *plan = nullptr;
  SEXP h = PROTECT(dk_plan_get(VECTOR_ELT(keep, 0), 0, &plan));
  if (dk_is_failure(h)) {
    UNPROTECT(1);
    return h;
  }
  // The kept chunk stays in its slot while it is written over, so its
  // one reference is the slot's.
  SEXP out = PROTECT(dk_records_decode(h, plan, rec, k, c->rs, opts,
                                       VECTOR_ELT(keep, 1), &c->recycled));
  if (dk_is_failure(out) && c->records > 0) {
    // A value that does not decode is the failure the one-call readers
    // give for it: made again with its record counted from the start.
    SEXP at = Rf_getAttrib(out, Rf_install("index"));
    SEXP fld = Rf_getAttrib(out, Rf_install("field"));
    SEXP why = Rf_getAttrib(out, Rf_install("reason"));
    if (TYPEOF(at) == REALSXP && XLENGTH(at) == 1 && TYPEOF(fld) == INTSXP &&
        XLENGTH(fld) == 1 && TYPEOF(why) == STRSXP && std::strcmp(R_CHAR(STRING_ELT(why, 0)), "value") == 0) {
      for (uint32_t j = 0; j < plan->ncols; j++) {
        if ((int)plan->col_field[j] != INTEGER(fld)[0]) continue;
        out = dk_records_failure(plan, j, R_CHAR(STRING_ELT(out, 0)),
                                 (uint64_t)REAL(at)[0] + c->records, opts);
        break;
      }
    }
  }
  UNPROTECT(2);
  return out;
}

// The k records at the file reader's position, read into its buffer and
// delivered; a failure value; or R_NilValue when the file came up short
// (it shrank since it was sized). The caller marks the reader in use
// around it.
static SEXP dk_chunk_take(dk_chunk *c, SEXP keep, uint64_t k, int bytes,
                          const dk_decode_opts *opts) {
  uint64_t nb = k * c->rs;
  int err = 0;
  if (bytes) {
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)nb));
    uint64_t got = dk_file_read_checked(c->fd, out, nullptr, 0, nb, c->pos, &err);
    UNPROTECT(1);
    if (got == nb) return out;
    return err ? dk_chunk_read_failure(c, err) : R_NilValue;
  }
  // The buffer's pages are first written by the read below.
  if (!dk_chunk_room(c, nb, opts->prep))
    return dk_chunk_fail("DK_ERR_MEMORY", "chunk_buffer", c, (double)nb);
  uint64_t got = dk_file_read_checked(c->fd, R_NilValue, c->in.data, 0, nb, c->pos, &err);
  if (got < nb) return err ? dk_chunk_read_failure(c, err) : R_NilValue;
  return dk_chunk_deliver(c, keep, c->in.data, k, 0, opts);
}

// Bytes fed and not yet delivered, in the held piece or the buffer.
static uint64_t dk_chunk_have(const dk_chunk *c) {
  return c->held ? c->held_len : c->in_ready ? c->in.len : 0;
}

static const uint8_t *dk_chunk_data(const dk_chunk *c, SEXP keep) {
  return c->held ? RAW(VECTOR_ELT(keep, 2)) + c->held_off : c->in.data;
}

// Moves the held piece's bytes from `from` on into the buffer, which then
// holds everything not yet delivered. False when memory ran out.
static bool dk_chunk_unhold(dk_chunk *c, SEXP keep, uint64_t from) {
  if (!c->held) return true;
  uint64_t n = c->held_len - from;
  if (n > 0) {
    if (!dk_chunk_room(c, n, 0)) return false;
    std::memcpy(c->in.data + c->in.len, RAW(VECTOR_ELT(keep, 2)) + c->held_off + from, (size_t)n);
    dk_buf_commit(&c->in, n);
  }
  c->held = 0;
  SET_VECTOR_ELT(keep, 2, R_NilValue);
  return true;
}

// The next chunk of a fed reader, from the bytes fed so far: delivered
// when they hold it (or the data ended after whole records), else the
// count of bytes still needed, as a double, for the caller to feed.
static SEXP dk_chunk_next_fed(dk_chunk *c, SEXP keep, uint64_t want, int bytes,
                              int again, const dk_decode_opts *opts) {
  uint64_t have = dk_chunk_have(c);
  dk_cut ct = dk_chunk_cut(have, c->rs, want, c->ended, c->limit != UINT64_MAX);
  if (ct.what == DK_CUT_MORE) {
    // Marked until a feed brings what is asked for: a read interrupted in
    // between may have lost bytes, and the reader then refuses to go on.
    c->pending = 1;
    return Rf_ScalarReal((double)(c->skip + ct.need));
  }
  if (ct.what != DK_CUT_TAKE) return dk_chunk_end(c, keep, &ct);
  c->in_use = 1;
  SEXP out = PROTECT(dk_chunk_deliver(c, keep, dk_chunk_data(c, keep), ct.take, bytes, opts));
  c->in_use = 0;
  if (dk_is_failure(out)) {
    if (c->closed) dk_chunk_release(c);
    UNPROTECT(1);
    return out;
  }
  uint64_t nb = ct.take * c->rs;
  // Bytes after the chunk (the start of a record split between pieces)
  // move to the front for the next one.
  if (c->held) {
    if (!dk_chunk_unhold(c, keep, nb)) {
      UNPROTECT(1);
      return dk_chunk_fail("DK_ERR_MEMORY", "chunk_buffer", c, (double)(have - nb));
    }
  } else {
    if (have > nb) std::memmove(c->in.data, c->in.data + nb, (size_t)(have - nb));
    dk_buf_truncate(&c->in, have - nb);
  }
  c->pos += nb;
  c->records += ct.take;
  SET_VECTOR_ELT(keep, 1, again && !bytes && !c->closed ? out : R_NilValue);
  if (c->closed) dk_chunk_release(c);  // closed by R code run meanwhile
  UNPROTECT(1);
  return out;
}

// The next chunk: its columns (as dk_unpack() gives them, a data frame
// when `as` is 1) or, with `raw` TRUE, its bytes; NULL once the records
// asked for are delivered or the data end after a whole record. Data
// ending inside a record, or before the n records asked for, is
// DK_ERR_EOF (reason "partial" with the bytes of the record cut short as
// value, or "short"). The position advances only after a chunk is
// decoded, so a failed decode delivers nothing. With `recycle` TRUE the
// reader keeps the chunk it returns, and writes the next one into its
// columns if by then nothing in R refers to them; FALSE lets go of any it
// keeps. A fed reader without the bytes of its next chunk returns the
// count of bytes it still needs (a double).
extern "C" SEXP dokav_chunk_next(SEXP reader, SEXP int64, SEXP na_ok,
                                 SEXP encoding, SEXP as, SEXP prepare,
                                 SEXP raw, SEXP recycle) {
  dk_chunk *c = dk_chunk_from(reader);
  if (!c || (c->fd < 0 && !c->closed && !c->fed)) return dk_arg_failure("reader");
  int bytes, again;
  dk_decode_opts opts;
  if (SEXP bad = dk_decode_args(int64, na_ok, encoding, as, prepare, &opts)) return bad;
  if (!dk_arg_flag(raw, &bytes)) return dk_arg_refuse("raw", "flag");
  if (!dk_arg_flag(recycle, &again)) return dk_arg_refuse("recycle", "flag");
  SEXP keep = dk_chunk_keep(reader);
  if (!again || bytes || c->closed) SET_VECTOR_ELT(keep, 1, R_NilValue);
  if (c->closed) return R_NilValue;
  if (c->in_use) return dk_chunk_fail("DK_ERR_INVALID", "chunk_busy", c);
  if (c->pending) return dk_chunk_fail("DK_ERR_INVALID", "chunk_lost", c);

  uint64_t rs = c->rs;
  uint64_t want = c->limit - c->records;
  if (want > c->per) want = c->per;
  if (c->fed) return dk_chunk_next_fed(c, keep, want, bytes, again, &opts);
  // The size now, not at open: a file that grows while it is read gives
  // more chunks. The buffer is never larger than what the file holds.
  uint64_t avail = 0;
  if (want > 0) {
    int err = 0;
    int64_t size = dk_file_size(c->fd, &err);
    if (size < 0) return dk_chunk_read_failure(c, err);
    avail = (uint64_t)size > c->pos ? (uint64_t)size - c->pos : 0;
  }
  // Every byte the file holds now is there to read: its data have ended.
  dk_cut ct = dk_chunk_cut(avail, rs, want, true, c->limit != UINT64_MAX);
  if (ct.what != DK_CUT_TAKE) return dk_chunk_end(c, keep, &ct);
  uint64_t k = ct.take, nb = k * rs;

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

// Hands a fed reader the next piece of its data (a raw vector; an empty
// one says the data have ended). Bytes still to skip are dropped first;
// the rest wait in the reader's buffer. Returns the count of bytes the
// reader still needs for the step it is at: the skip while it lasts (0
// once it is done), then the rest of the next chunk (0 once it has
// arrived or the data ended). Data ending inside the skip is DK_ERR_EOF
// with reason "skip".
extern "C" SEXP dokav_chunk_feed(SEXP reader, SEXP piece) {
  dk_chunk *c = dk_chunk_from(reader);
  if (!c || !c->fed) return dk_arg_failure("reader");
  if (TYPEOF(piece) != RAWSXP) return dk_arg_refuse("piece", "raw");
  if (c->closed) return Rf_ScalarReal(0);
  uint64_t n = (uint64_t)XLENGTH(piece);
  const uint8_t *p = n ? RAW(piece) : nullptr;
  bool skipping = c->skip > 0;
  if (n == 0) {
    c->ended = 1;
    c->pending = 0;
    if (!skipping) return Rf_ScalarReal(0);
    dk_chunk_release(c);
    return dk_chunk_fail("DK_ERR_EOF", "chunk_skip", c);
  }
  uint64_t drop = c->skip < n ? c->skip : n;
  c->skip -= drop;
  p += drop;
  n -= drop;
  SEXP keep = dk_chunk_keep(reader);
  if (n > 0 && dk_chunk_have(c) == 0) {
    // Nothing waits: the piece itself is the data until more is needed.
    SET_VECTOR_ELT(keep, 2, piece);
    c->held = 1;
    c->held_off = drop;
    c->held_len = n;
  } else if (n > 0) {
    if (!dk_chunk_unhold(c, keep, 0) || !dk_chunk_room(c, n, 0))
      return dk_chunk_fail("DK_ERR_MEMORY", "chunk_buffer", c, (double)(dk_chunk_have(c) + n));
    std::memcpy(c->in.data + c->in.len, p, (size_t)n);
    dk_buf_commit(&c->in, n);
  }
  if (skipping) return Rf_ScalarReal((double)c->skip);
  uint64_t want = c->limit - c->records;
  if (want > c->per) want = c->per;
  dk_cut ct = dk_chunk_cut(dk_chunk_have(c), c->rs, want, false, false);
  uint64_t need = ct.what == DK_CUT_MORE ? ct.need : 0;
  if (need == 0) c->pending = 0;
  return Rf_ScalarReal((double)need);
}

// records delivered, the next data position, whether it is closed, the
// columns written again in place of new ones, and whether a fed reader
// waits for bytes it asked for.
extern "C" SEXP dokav_chunk_state(SEXP reader) {
  dk_chunk *c = dk_chunk_from(reader);
  if (!c) return R_NilValue;
  SEXP out = Rf_allocVector(REALSXP, 5);
  REAL(out)[0] = (double)c->records;
  REAL(out)[1] = (double)c->pos;
  REAL(out)[2] = c->closed;
  REAL(out)[3] = (double)c->recycled;
  REAL(out)[4] = c->pending;
  return out;
}

extern "C" SEXP dokav_chunk_close(SEXP reader) {
  dk_chunk *c = dk_chunk_from(reader);
  if (c) {
    dk_chunk_release(c);
    SEXP keep = dk_chunk_keep(reader);
    SET_VECTOR_ELT(keep, 1, R_NilValue);
    // A decode under way (closed by R code it let run) still reads it.
    if (!c->in_use) {
      c->held = 0;
      SET_VECTOR_ELT(keep, 2, R_NilValue);
    }
  }
  return R_NilValue;
}
