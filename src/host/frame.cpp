#include <cstdio>
#include <cstring>

#include "core/frame.h"
#include "host/host.h"
#include "host/routines.h"

// Frames walked between interrupt checks: each reads its header and asks
// for 2 KiB ahead of it, so a budget stays within 64 MiB of memory traffic.
static const uint64_t DK_FRAME_BUDGET = 1u << 15;

static bool dk_frame_int_type(uint32_t t) {
  return t == DK_U8 || t == DK_I8 || t == DK_U16 || t == DK_I16 ||
         t == DK_U32 || t == DK_I32 || t == DK_U64 || t == DK_I64;
}

// A size value returned by R: NULL ends the walk, NA is missing, a number
// is read as a whole number (the R side refuses fractions). Anything else
// returns -1. *seen keeps the number as R gave it, for the report.
static int dk_frame_r_value(SEXP v, int64_t *out, double *seen) {
  if (Rf_isNull(v)) return DK_FRAME_END;
  if ((TYPEOF(v) != INTSXP && TYPEOF(v) != REALSXP) || XLENGTH(v) != 1)
    return -1;
  double d = TYPEOF(v) == INTSXP
                 ? (INTEGER(v)[0] == NA_INTEGER ? NA_REAL : INTEGER(v)[0])
                 : REAL(v)[0];
  *seen = d;
  if (ISNAN(d)) return DK_FRAME_NA;
  if (d < 0) return DK_FRAME_NEGATIVE;
  // Beyond 2^62 no data is long enough; the cast stays in range.
  *out = d >= 4611686018427387904.0 ? INT64_MAX : (int64_t)d;
  return DK_FRAME_MORE;
}

// Walks with the size from `fn(offset)`, growing the result vectors as it
// goes. Returns -1 when fn returns something that is not a size. *seen is
// the last value fn returned.
static int dk_frame_walk_fn(SEXP fn, uint64_t len, const dk_frame_rule *r,
                            uint64_t max, dk_frame_walk *w, SEXP *off_out,
                            SEXP *size_out, double *seen) {
  R_xlen_t cap = 64;
  PROTECT_INDEX io, is;
  SEXP offs, sizes;
  PROTECT_WITH_INDEX(offs = Rf_allocVector(REALSXP, cap), &io);
  PROTECT_WITH_INDEX(sizes = Rf_allocVector(REALSXP, cap), &is);
  int why = DK_FRAME_MORE;
  while (w->count < max) {
    if (w->pos == len) {
      why = DK_FRAME_END;
      break;
    }
    if (len - w->pos < r->header) {
      why = DK_FRAME_SHORT_HEADER;
      break;
    }
    SEXP call = PROTECT(Rf_lang2(fn, Rf_ScalarReal((double)w->pos)));
    SEXP v = Rf_eval(call, R_GlobalEnv);
    int64_t value = 0;
    why = dk_frame_r_value(v, &value, seen);
    UNPROTECT(1);
    uint64_t size = 0, step = 0;
    if (why == DK_FRAME_MORE)
      why = dk_frame_measure(r, value, w->pos, len, &size, &step);
    if (why != DK_FRAME_MORE) {
      w->value = value;
      break;
    }
    if ((R_xlen_t)w->count == cap) {
      cap *= 2;
      REPROTECT(offs = Rf_xlengthgets(offs, cap), io);
      REPROTECT(sizes = Rf_xlengthgets(sizes, cap), is);
    }
    REAL(offs)[w->count] = (double)w->pos;
    REAL(sizes)[w->count] = (double)size;
    w->count++;
    w->pos += step;
  }
  REPROTECT(offs = Rf_xlengthgets(offs, (R_xlen_t)w->count), io);
  REPROTECT(sizes = Rf_xlengthgets(sizes, (R_xlen_t)w->count), is);
  *off_out = offs;
  *size_out = sizes;
  UNPROTECT(2);
  return why;
}

// One block of walked frames: offsets in its first `room` slots, sizes in
// the next `room`.
struct dk_frame_block {
  double *slots;
  uint64_t room;
};

// Walks into blocks of transient memory, each twice the last up to the
// interrupt budget, with an interrupt check between; growing never
// copies, and the result vectors are filled once at the end. A damaged
// walk keeps its frames only when asked.
static int dk_frame_walk_native(const uint8_t *data, uint64_t len,
                                const dk_frame_rule *r,
                                const dk_frame_field *f, uint64_t max,
                                int keep, dk_frame_walk *w, SEXP *off_out,
                                SEXP *size_out) {
  uint64_t nblocks = 0, cap = 16, room = 256;
  dk_frame_block *blocks =
      (dk_frame_block *)R_alloc(cap, sizeof(dk_frame_block));
  int why = DK_FRAME_MORE;
  while (w->count < max) {
    if (nblocks == cap) {
      dk_frame_block *grown =
          (dk_frame_block *)R_alloc(2 * cap, sizeof(dk_frame_block));
      std::memcpy(grown, blocks, cap * sizeof(dk_frame_block));
      blocks = grown;
      cap *= 2;
    }
    if (room > max - w->count) room = max - w->count;
    double *slots = (double *)R_alloc(2 * room, sizeof(double));
    blocks[nblocks++] = {slots, room};
    // A block is full exactly when the walk returns DK_FRAME_MORE.
    why = dk_frame_walk_field(data, len, r, f, room, w, slots, slots + room);
    if (why != DK_FRAME_MORE) break;
    R_CheckUserInterrupt();
    if (room < DK_FRAME_BUDGET) room *= 2;
  }
  uint64_t n = why > DK_FRAME_END && !keep ? 0 : w->count;
  SEXP offs = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n));
  SEXP sizes = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n));
  for (uint64_t b = 0, done = 0; done < n; b++) {
    uint64_t m = n - done < blocks[b].room ? n - done : blocks[b].room;
    std::memcpy(REAL(offs) + done, blocks[b].slots, m * sizeof(double));
    std::memcpy(REAL(sizes) + done, blocks[b].slots + blocks[b].room,
                m * sizeof(double));
    done += m;
  }
  *off_out = offs;
  *size_out = sizes;
  UNPROTECT(2);
  return why;
}

extern "C" SEXP dokav_frame_walk(SEXP bytes, SEXP spec, SEXP align,
                                 SEXP field, SEXP fn, SEXP add,
                                 SEXP inclusive, SEXP multiple, SEXP offset,
                                 SEXP max, SEXP keep) {
  if (TYPEOF(bytes) != RAWSXP) return dokav_int_status(DK_ERR_INVALID, -1);
  dk_layout lay;
  uint64_t epos = 0;
  dk_status st = dokav_int_parse(spec, 0, Rf_asLogical(align) == TRUE, 0,
                                 &lay, &epos, 0);
  if (st != DK_OK) return dokav_int_status((uint32_t)st, -1);
  if (lay.record_size == 0) return dokav_int_status(DK_ERR_INVALID, -1);

  dk_frame_field f = {0, 0, 0};
  bool use_fn = TYPEOF(fn) == CLOSXP;
  if (!use_fn) {
    int k = Rf_asInteger(field);
    if (k == NA_INTEGER || k < 0 || (uint32_t)k >= lay.nfields)
      return dokav_int_status(DK_ERR_INVALID, -1);
    const dk_field *fd = &lay.fields[k];
    if (!dk_frame_int_type(fd->type) || fd->count != 1)
      return dokav_int_status(DK_ERR_INVALID, -1);
    f.type = fd->type;
    f.offset = fd->offset;
    f.big = fd->big;
  }

  double a = Rf_asReal(add);
  if (!(a >= -9007199254740992.0 && a <= 9007199254740992.0) ||
      a != __builtin_floor(a))
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t mult = 0, start = 0, lim = UINT64_MAX;
  if (dokav_int_size(multiple, &mult) != DK_OK || mult == 0 ||
      dokav_int_size(offset, &start) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  if (!ISNAN(Rf_asReal(max)) && dokav_int_size(max, &lim) != DK_OK)
    return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t len = (uint64_t)XLENGTH(bytes);
  if (start > len) return dokav_int_status(DK_ERR_EOF, -1);

  dk_frame_rule r = {lay.record_size, (int64_t)a, mult,
                     Rf_asLogical(inclusive) == TRUE};
  dk_frame_walk w = {start, 0, 0};
  SEXP offs, sizes;
  int why;
  double seen = 0;
  if (use_fn) {
    why = dk_frame_walk_fn(fn, len, &r, lim, &w, &offs, &sizes, &seen);
  } else {
    why = dk_frame_walk_native(len ? RAW(bytes) : nullptr, len, &r, &f, lim,
                               Rf_asLogical(keep) == TRUE, &w, &offs, &sizes);
  }
  if (why < 0) return dokav_int_status(DK_ERR_INVALID, (int64_t)w.count);
  PROTECT(offs);
  PROTECT(sizes);
  // The size value of a damaged frame as it was: a field's value in exact
  // decimal digits (a u64 beyond 2^63 included, which the walk itself
  // reads as INT64_MAX), a function's as R returned it.
  char text[24] = "";
  double value = use_fn ? seen : (double)w.value;
  if (!use_fn && why >= DK_FRAME_PAST_END && why <= DK_FRAME_TOO_SMALL) {
    const uint8_t *q = RAW(bytes) + w.pos + f.offset;
    if (f.type == DK_U64) {
      uint64_t u = dk_load_u64(q, f.big);
      std::snprintf(text, sizeof text, "%llu", (unsigned long long)u);
      value = (double)u;
    } else {
      std::snprintf(text, sizeof text, "%lld", (long long)w.value);
    }
  }
  static const char *names[] = {"offset", "size", "end", "frame",
                                "reason", "value", "value_text", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, offs);
  SET_VECTOR_ELT(res, 1, sizes);
  SET_VECTOR_ELT(res, 2, Rf_ScalarReal((double)w.pos));
  SET_VECTOR_ELT(res, 3, Rf_ScalarReal((double)w.count));
  SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(why));
  SET_VECTOR_ELT(res, 5, Rf_ScalarReal(value));
  SET_VECTOR_ELT(res, 6, text[0] ? Rf_mkString(text) : Rf_ScalarString(NA_STRING));
  UNPROTECT(3);
  return res;
}
