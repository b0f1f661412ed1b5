#include <cstdio>
#include <cstring>

#include "core/buf.h"
#include "host/args.h"
#include "host/fail.h"
#include "host/frame.h"
#include "host/layout_plan.h"
#include "host/routines.h"
#include "host/format.h"

// Frames walked between interrupt checks: each reads its header and asks
// for 2 KiB ahead of it, so a budget stays within 64 MiB of memory traffic.
static const uint64_t DK_FRAME_BUDGET = 1u << 15;

// Result storage grows by the buffers' rule, applied to the bytes its
// elements take, so a walk over-allocates no more than a buffer would.
static uint64_t dk_frame_grown(uint64_t count, size_t elem) {
  return dk_buf_grow_cap(count * elem, (count + 1) * elem, 0) / elem;
}

static bool dk_frame_int_type(uint32_t t) { return dk_type_is_int(t, 64); }

// The size or type field at layout position `field`: one integer of at
// most 64 bits, whatever else the layout holds.
static bool dk_frame_field_at(const dk_layout &lay, SEXP field, dk_frame_field *out) {
  int k = Rf_asInteger(field);
  if (k == NA_INTEGER || k < 0 || (uint32_t)k >= lay.nfields) return false;
  const dk_field *fd = &lay.fields[k];
  if (!dk_frame_int_type(fd->type) || fd->count != 1) return false;
  *out = {fd->type, fd->offset, fd->big};
  return true;
}

// The size rule of a walk under header `lay`: R_NilValue, or the refusal
// of an empty header or of `add` (a whole number within 2^53),
// `inclusive` or `multiple` (a whole number from 1).
static SEXP dk_frame_rule_of(const dk_layout &lay, SEXP add, SEXP inclusive,
                             SEXP multiple, dk_frame_rule *r) {
  if (lay.record_size == 0) return dokav_int_status(DK_ERR_INVALID, -1);
  int64_t a = 0;
  SEXP bad = dk_arg_signed(add, "add", &a);
  if (bad != R_NilValue) return bad;
  int incl = 0;
  if (!dk_arg_flag(inclusive, &incl)) return dk_arg_refuse("inclusive", "flag");
  uint64_t mult = 0;
  if (!dk_arg_whole(multiple, 1, 9007199254740992.0, false, nullptr, &mult))
    return dk_arg_refuse_whole("multiple", 1, 9007199254740992.0, false);
  *r = {lay.record_size, a, mult, incl};
  return R_NilValue;
}

// The failure of the damaged frame w.count at w.pos, which had to end by
// `end` (of the data, or of parent `parent` when that is not -1), for the
// walk's reason `why`: its size value v (in exact digits in `text`, when
// read from a field) and the frame's length the rule gives for it.
static SEXP dk_frame_damage(int why, const dk_frame_walk &w, uint64_t end,
                            const dk_frame_rule *r, double v, const char *text,
                            int64_t parent) {
  static const char *const reasons[] = {"frame_short", "frame_past", "frame_negative",
                                        "frame_small", "frame_na"};
  int32_t code = why == DK_FRAME_SHORT_HEADER || why == DK_FRAME_PAST_END ? DK_ERR_EOF
                 : why == DK_FRAME_NA                                      ? DK_ERR_NA
                                                                           : DK_ERR_RANGE;
  dk_fail f = dk_fail_init(code, why >= DK_FRAME_SHORT_HEADER && why <= DK_FRAME_NA
                                     ? reasons[why - DK_FRAME_SHORT_HEADER]
                                     : nullptr);
  f.index = (int64_t)w.count;
  f.nnum = 2;
  f.num[0] = v;
  f.num[1] = (double)w.pos;
  f.text = text && text[0] ? text : nullptr;
  // a negative size is told with the `add` that made it
  f.asked = why == DK_FRAME_NEGATIVE
                ? (double)r->add
                : (r->inclusive ? 0.0 : (double)r->header) + v + (double)r->add;
  f.max = (double)end;
  f.lo = (double)r->header;
  f.hi = (double)parent;
  return dk_fail_value(&f, nullptr);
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

int dk_frame_walk_fn(SEXP fn, uint64_t len, const dk_frame_rule *r,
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
      cap = (R_xlen_t)dk_frame_grown((uint64_t)cap, sizeof(double));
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

void dk_frame_value_text(const uint8_t *data, uint64_t pos,
                         const dk_frame_field *f, int64_t read, char *text,
                         double *value) {
  if (f->type == DK_U64) {
    uint64_t u = dk_load_u64(data + pos + f->offset, f->big);
    std::snprintf(text, 24, "%llu", (unsigned long long)u);
    *value = (double)u;
  } else {
    std::snprintf(text, 24, "%lld", (long long)read);
    *value = (double)read;
  }
}

// One block of walked frames: offsets in its first `room` slots, sizes in
// the next `room`.
struct dk_frame_block {
  double *slots;
  uint64_t room;
};

// Walks into blocks of transient memory, each grown from the last by the
// buffers' rule up to the interrupt budget, with an interrupt check
// between; growing never copies, and the result vectors are filled once at the end. A damaged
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
      uint64_t more = dk_frame_grown(cap, sizeof(dk_frame_block));
      dk_frame_block *grown =
          (dk_frame_block *)R_alloc(more, sizeof(dk_frame_block));
      std::memcpy(grown, blocks, cap * sizeof(dk_frame_block));
      blocks = grown;
      cap = more;
    }
    if (room > max - w->count) room = max - w->count;
    double *slots = (double *)R_alloc(2 * room, sizeof(double));
    blocks[nblocks++] = {slots, room};
    // A block is full exactly when the walk returns DK_FRAME_MORE.
    why = dk_frame_walk_field(data, len, r, f, room, w, slots, slots + room);
    if (why != DK_FRAME_MORE) break;
    R_CheckUserInterrupt();
    // each block holds an offset and a size per frame
    room = dk_frame_grown(room, 2 * sizeof(double));
    if (room > DK_FRAME_BUDGET) room = DK_FRAME_BUDGET;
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

static SEXP dk_frame_walk_plan(SEXP bytes, const dk_layout &lay,
                               SEXP field, SEXP fn, SEXP add,
                               SEXP inclusive, SEXP multiple, SEXP offset,
                               SEXP max, SEXP keep) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  dk_frame_field f = {0, 0, 0};
  bool use_fn = TYPEOF(fn) == CLOSXP;
  if (!use_fn && !dk_frame_field_at(lay, field, &f))
    return dokav_int_status(DK_ERR_INVALID, -1);

  dk_frame_rule r;
  SEXP bad = dk_frame_rule_of(lay, add, inclusive, multiple, &r);
  if (bad != R_NilValue) return bad;
  uint64_t start = 0, lim = UINT64_MAX;
  bool all = false;
  const double top = 9007199254740992.0;
  if (!dk_arg_whole(offset, 0, top, false, nullptr, &start))
    return dk_arg_refuse_whole("offset", 0, top, false);
  if (!dk_arg_whole(max, 0, top, true, &all, &lim))
    return dk_arg_refuse_whole("n", 0, top, true);
  if (all) lim = UINT64_MAX;
  uint64_t len = (uint64_t)XLENGTH(bytes);
  if (start > len) {
    dk_fail fl = dk_fail_init(DK_ERR_EOF, "frame_offset_eof");
    fl.nnum = 1;
    fl.num[0] = (double)start;
    fl.max = (double)len;
    return dk_fail_value(&fl, nullptr);
  }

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
  // The size value of a damaged frame as it was: a field's in exact
  // digits, a function's as R returned it.
  char text[24] = "";
  double value = use_fn ? seen : (double)w.value;
  if (!use_fn && why >= DK_FRAME_PAST_END && why <= DK_FRAME_TOO_SMALL)
    dk_frame_value_text(RAW(bytes), w.pos, &f, w.value, text, &value);
  static const char *names[] = {"offset", "size", "end", "frame",
                                "reason", "value", "error", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, offs);
  SET_VECTOR_ELT(res, 1, sizes);
  SET_VECTOR_ELT(res, 2, Rf_ScalarReal((double)w.pos));
  SET_VECTOR_ELT(res, 3, Rf_ScalarReal((double)w.count));
  SET_VECTOR_ELT(res, 4, Rf_ScalarInteger(why));
  SET_VECTOR_ELT(res, 5, Rf_ScalarReal(value));
  if (why > DK_FRAME_END)
    SET_VECTOR_ELT(res, 6, dk_frame_damage(why, w, len, &r, value, text, -1));
  UNPROTECT(3);
  return res;
}

// The header layout is a handle, a dk_layout object or a string (through
// the cache), parsed at most once; its handle stays protected through the
// walk, whose size function may run any R code.
extern "C" SEXP dokav_frame_walk(SEXP bytes, SEXP layout, SEXP align,
                                 SEXP field, SEXP fn, SEXP add,
                                 SEXP inclusive, SEXP multiple, SEXP offset,
                                 SEXP max, SEXP keep) {
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, Rf_asLogical(align) == TRUE, &plan));
  SEXP res = dk_is_failure(handle)
                 ? handle
                 : dk_frame_walk_plan(bytes, plan->lay, field, fn, add, inclusive,
                                      multiple, offset, max, keep);
  UNPROTECT(1);
  return res;
}

// ---- frames inside frames ----------------------------------------------

// R's largest vector length.
static const uint64_t DK_FRAME_MAX_ROWS = 4503599627370496ull;  // 2^52

// Parents walked between interrupt checks.
static const uint64_t DK_FRAME_PARENTS = 4096;

// The failure of a nested walk in parent i, which ends at `end`, into
// slots 3 to 8 of res.
static void dk_frame_nested_failure(SEXP res, int why, uint64_t i,
                                    const dk_frame_walk &w, double value,
                                    const char *text, uint64_t end,
                                    const dk_frame_rule *r) {
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(why));
  SET_VECTOR_ELT(res, 4, Rf_ScalarReal((double)i));
  SET_VECTOR_ELT(res, 5, Rf_ScalarReal((double)w.pos));
  SET_VECTOR_ELT(res, 6, Rf_ScalarReal((double)w.count));
  SET_VECTOR_ELT(res, 7, Rf_ScalarReal(value));
  SET_VECTOR_ELT(res, 8, dk_frame_damage(why, w, end, r, value, text, (int64_t)i));
}

// With a size function, each parent is walked once (the function may
// have effects, and costs an R call per frame) into vectors of its own,
// joined at the end.
static SEXP dk_frame_nested_fn(SEXP res, SEXP fn, const dk_frame_rule *r,
                               const uint64_t *s, const uint64_t *e,
                               uint64_t np) {
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)(2 * np)));
  uint64_t total = 0;
  for (uint64_t i = 0; i < np; i++) {
    dk_frame_walk w = {s[i], 0, 0};
    SEXP offs, sizes;
    double seen = 0;
    int why = dk_frame_walk_fn(fn, e[i], r, UINT64_MAX, &w, &offs, &sizes, &seen);
    if (why < 0) {
      UNPROTECT(1);
      return dokav_int_status(DK_ERR_INVALID, -1);
    }
    if (why != DK_FRAME_END) {
      dk_frame_nested_failure(res, why, i, w, seen, "", e[i], r);
      UNPROTECT(1);
      return res;
    }
    SET_VECTOR_ELT(parts, (R_xlen_t)(2 * i), offs);
    SET_VECTOR_ELT(parts, (R_xlen_t)(2 * i + 1), sizes);
    total += w.count;
  }
  SEXP par = dk_new_slot(res, 0, INTSXP, (R_xlen_t)total);
  SEXP offs = dk_new_slot(res, 1, REALSXP, (R_xlen_t)total);
  SEXP sizes = dk_new_slot(res, 2, REALSXP, (R_xlen_t)total);
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(DK_FRAME_END));
  uint64_t done = 0;
  for (uint64_t i = 0; i < np; i++) {
    SEXP o = VECTOR_ELT(parts, (R_xlen_t)(2 * i));
    uint64_t m = (uint64_t)XLENGTH(o);
    if (m) {
      std::memcpy(REAL(offs) + done, REAL(o), m * sizeof(double));
      std::memcpy(REAL(sizes) + done, REAL(VECTOR_ELT(parts, (R_xlen_t)(2 * i + 1))),
                  m * sizeof(double));
    }
    for (uint64_t j = 0; j < m; j++) INTEGER(par)[done + j] = (int)(i + 1);
    done += m;
  }
  UNPROTECT(1);
  return res;
}

// The frames inside [start[i], end[i]) for every parent i: a counting
// pass, then a filling pass into vectors of the exact size. A damaged
// frame stops both and is reported with its parent. `field` is the size
// field's position, or a function of the frame's offset giving the size
// value.
static SEXP dk_frame_nested_plan(SEXP bytes, const dk_layout &lay,
                                 SEXP field, SEXP add, SEXP inclusive,
                                 SEXP multiple, SEXP start, SEXP end) {
  if (TYPEOF(bytes) != RAWSXP) return dk_raw_refusal(bytes);
  dk_frame_rule r;
  SEXP bad_rule = dk_frame_rule_of(lay, add, inclusive, multiple, &r);
  if (bad_rule != R_NilValue) return bad_rule;
  if (!dk_slice_numeric(start) || !dk_slice_numeric(end) ||
      XLENGTH(start) != XLENGTH(end))
    return dokav_int_status(DK_ERR_INVALID, -1);
  bool use_fn = TYPEOF(field) == CLOSXP;
  dk_frame_field f = {0, 0, 0};
  if (!use_fn && !dk_frame_field_at(lay, field, &f))
    return dokav_int_status(DK_ERR_INVALID, -1);

  uint64_t np = (uint64_t)XLENGTH(start), len = (uint64_t)XLENGTH(bytes);
  uint64_t *s, *e, bad = 0;
  int64_t inv = dk_slice_ranges(start, end, &s, &e);
  dk_status st = inv >= 0 ? DK_ERR_INVALID
                          : dk_frame_parents_check(s, e, np, len, &bad);
  if (inv >= 0) bad = (uint64_t)inv;
  if (st != DK_OK)
    return dk_slice_fail(st, st == DK_ERR_EOF ? "parent_eof" : "parent_whole",
                         (int64_t)bad, 2, dk_num_at(start, (R_xlen_t)bad),
                         dk_num_at(end, (R_xlen_t)bad), len);
  // Parents are numbered in an integer column.
  if (np > 2147483647u) return dokav_int_status(DK_ERR_MEMORY, -1);
  const uint8_t *data = len ? RAW(bytes) : nullptr;

  static const char *names[] = {"parent", "offset", "size", "reason", "at",
                                "end", "frame", "value", "error", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  if (use_fn) {
    SEXP out = dk_frame_nested_fn(res, field, &r, s, e, np);
    UNPROTECT(1);
    return out;
  }
  uint64_t total = 0;
  for (uint64_t from = 0; from < np; from += DK_FRAME_PARENTS) {
    uint64_t to = np - from < DK_FRAME_PARENTS ? np : from + DK_FRAME_PARENTS;
    dk_frame_walk w;
    int why = dk_frame_nested_count(data, s, e, from, to, &r, &f, &total,
                                    &bad, &w);
    if (why != DK_FRAME_END) {
      char text[24] = "";
      double value = (double)w.value;
      if (why >= DK_FRAME_PAST_END && why <= DK_FRAME_TOO_SMALL)
        dk_frame_value_text(data, w.pos, &f, w.value, text, &value);
      dk_frame_nested_failure(res, why, bad, w, value, text, e[bad], &r);
      UNPROTECT(1);
      return res;
    }
    if (to < np) R_CheckUserInterrupt();
  }
  if (total > DK_FRAME_MAX_ROWS) {
    UNPROTECT(1);
    return dokav_int_status(DK_ERR_MEMORY, -1);
  }
  SEXP par = dk_new_slot(res, 0, INTSXP, (R_xlen_t)total);
  SEXP offs = dk_new_slot(res, 1, REALSXP, (R_xlen_t)total);
  SEXP sizes = dk_new_slot(res, 2, REALSXP, (R_xlen_t)total);
  SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(DK_FRAME_END));
  dk_frame_nested_fill(data, s, e, np, &r, &f, REAL(offs), REAL(sizes),
                       INTEGER(par));
  UNPROTECT(1);
  return res;
}

// The header layout through the one cache: a handle, a dk_layout object
// or a string, parsed at most once.
extern "C" SEXP dokav_frame_nested(SEXP bytes, SEXP layout, SEXP align,
                                   SEXP field, SEXP add, SEXP inclusive,
                                   SEXP multiple, SEXP start, SEXP end) {
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, Rf_asLogical(align) == TRUE, &plan));
  SEXP res = dk_is_failure(handle)
                 ? handle
                 : dk_frame_nested_plan(bytes, plan->lay, field, add, inclusive,
                                        multiple, start, end);
  UNPROTECT(1);
  return res;
}

// ---- frames by type --------------------------------------------------------

// A refused name of `bodies` (text): one that is no number for the type
// field (subject, its name), or one whose type an earlier name (subject)
// gave already.
static SEXP dk_tag_refusal(const char *reason, const char *text, const char *subject,
                           size_t subject_len) {
  dk_fail f = dk_fail_init(DK_ERR_INVALID, reason);
  f.text = text;
  f.subject = subject;
  f.subject_len = subject_len;
  return dk_fail_value(&f, nullptr);
}

// The first frame out of place, in the order of the checks: an offset
// that is no whole number from 0 (NA among them), then such a size, then
// a header of `hdr` bytes past the end of `len`. R_NilValue when every
// frame is in place. A frame of unknown place would be decoded blind.
static SEXP dk_tag_frames_place(SEXP offset, SEXP size, uint64_t hdr, uint64_t len) {
  R_xlen_t n = XLENGTH(offset);
  for (int c = 0; c < 2; c++) {
    SEXP v = c ? size : offset;
    dk_positions p = dk_positions_of(v);
    for (R_xlen_t i = 0; i < n; i++) {
      uint64_t u;
      int k = dk_position_at(p, (uint64_t)i, &u);
      if (k == 0) continue;
      dk_fail f = dk_fail_init(DK_ERR_INVALID, k == 1 ? "tag_frame_na" : "tag_frame_number");
      f.index = i;
      f.text = c ? "size" : "offset";
      f.nnum = 1;
      f.num[0] = dk_num_at(v, i);
      return dk_fail_value(&f, nullptr);
    }
  }
  dk_positions o = dk_positions_of(offset);
  for (R_xlen_t i = 0; i < n; i++) {
    uint64_t at = 0;
    dk_position_at(o, (uint64_t)i, &at);
    if (at <= len && len - at >= hdr) continue;
    dk_fail f = dk_fail_init(DK_ERR_EOF, "tag_frame_header");
    f.index = i;
    f.nnum = 1;
    f.num[0] = (double)at;
    f.lo = (double)hdr;
    f.max = (double)len;
    return dk_fail_value(&f, nullptr);
  }
  return R_NilValue;
}

// Frames whose type is a string field are matched in R; their places are
// checked here, as the numeric match checks them.
extern "C" SEXP dokav_tag_frames(SEXP bytes, SEXP hdr, SEXP offset, SEXP size) {
  uint64_t hs = 0;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(hdr, &hs) != DK_OK ||
      !dk_slice_numeric(offset) || !dk_slice_numeric(size) ||
      XLENGTH(offset) != XLENGTH(size))
    return dokav_int_status(DK_ERR_INVALID, -1);
  return dk_tag_frames_place(offset, size, hs, (uint64_t)XLENGTH(bytes));
}

static SEXP dk_tag_match_plan(SEXP bytes, const dk_layout &lay, SEXP field,
                              SEXP offset, SEXP size, SEXP keys,
                              SEXP na_ok) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(keys) != STRSXP ||
      (TYPEOF(offset) != REALSXP && TYPEOF(offset) != INTSXP) ||
      (TYPEOF(size) != REALSXP && TYPEOF(size) != INTSXP) ||
      XLENGTH(offset) != XLENGTH(size))
    return dokav_int_status(DK_ERR_INVALID, -1);
  dk_frame_field f = {0, 0, 0};
  if (!dk_frame_field_at(lay, field, &f)) return dokav_int_status(DK_ERR_INVALID, -1);
  // Positions of keys are kept in int32.
  if (XLENGTH(keys) > 2147483646) return dokav_int_status(DK_ERR_INVALID, -1);
  uint64_t nk = (uint64_t)XLENGTH(keys), room = nk ? nk : 1;
  dk_tag_slot *slots = (dk_tag_slot *)R_alloc(room, sizeof(dk_tag_slot));
  for (uint64_t j = 0; j < nk; j++) {
    SEXP s = STRING_ELT(keys, (R_xlen_t)j);
    if (s == NA_STRING ||
        !dk_tag_key_parse(CHAR(s), (uint64_t)LENGTH(s), &slots[j].key)) {
      // the field as `type` names it: an unnamed field goes by V<k>
      const dk_field *fd = &lay.fields[Rf_asInteger(field)];
      char vk[24];
      int n = std::snprintf(vk, sizeof vk, "V%d", Rf_asInteger(field) + 1);
      return dk_tag_refusal("tag_name", s == NA_STRING ? "NA" : CHAR(s),
                            fd->name ? fd->name : vk,
                            fd->name ? fd->name_len : (size_t)n);
    }
    slots[j].index = (int32_t)j;
  }
  int64_t dup = dk_tag_sort(slots, nk);
  if (dup >= 0)
  {
    const char *later = CHAR(STRING_ELT(keys, slots[dup].index));
    const char *first = CHAR(STRING_ELT(keys, slots[dup - 1].index));
    return dk_tag_refusal(std::strcmp(first, later) ? "tag_two_names" : "tag_twice", later,
                          first, std::strlen(first));
  }
  uint64_t ts = dk_tag_table_size(f.type);
  dk_tag_index ix;
  dk_tag_index_build(slots, nk, f.type, (uint64_t *)R_alloc(room, sizeof(uint64_t)),
                     (int32_t *)R_alloc(room, sizeof(int32_t)),
                     (int32_t *)R_alloc(ts ? ts : 1, sizeof(int32_t)), &ix);
  // The bit patterns of NA (i32 and i64) are no type value under na_ok.
  bool na = Rf_asLogical(na_ok) == TRUE &&
            (f.type == DK_I32 || f.type == DK_I64);
  uint64_t na_code = dk_tag_low_signed(f.type == DK_I32 ? 32 : 64);

  uint64_t len = (uint64_t)XLENGTH(bytes);
  const uint8_t *data = len ? RAW(bytes) : nullptr;
  R_xlen_t n = XLENGTH(offset);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int *o = INTEGER(out);
  dk_positions offs = dk_positions_of(offset), sizes = dk_positions_of(size);
  for (R_xlen_t i = 0; i < n; i++) {
    // A frame whose offset or size is no whole number from 0, or whose
    // header runs past the end, stops the match.
    uint64_t at, sz;
    if (dk_position_at(offs, (uint64_t)i, &at) != 0 ||
        dk_position_at(sizes, (uint64_t)i, &sz) != 0 ||
        at > len || len - at < lay.record_size) {
      UNPROTECT(1);
      return dk_tag_frames_place(offset, size, lay.record_size, len);
    }
    uint64_t v = dk_tag_code_of(data + at, &f);
    int32_t hit = na && v == na_code ? 0 : dk_tag_lookup(&ix, v);
    o[i] = hit ? hit : NA_INTEGER;
    if ((i & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return out;
}

// The body of every frame whose integer type field matches a key: the
// 1-based key, or NA. Keys are names of whole numbers compared exactly;
// a name that is not one, or two names of one value, are refused.
extern "C" SEXP dokav_tag_match(SEXP bytes, SEXP layout, SEXP align,
                                SEXP field, SEXP offset, SEXP size,
                                SEXP keys, SEXP na_ok) {
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, Rf_asLogical(align) == TRUE, &plan));
  SEXP res = dk_is_failure(handle)
                 ? handle
                 : dk_tag_match_plan(bytes, plan->lay, field, offset, size,
                                     keys, na_ok);
  UNPROTECT(1);
  return res;
}
