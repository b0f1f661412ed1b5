// Incoming Arrow arrays, checked before a byte of them is read: counts,
// lengths and offsets of every level against each other, and every
// buffer against the bytes it really holds wherever that is known.
//
// The C data interface carries no buffer sizes. They are known for the
// arrays this package decodes (recorded in their nodes) and for arrays the
// nanoarrow package built or wrapped: its buffers record their size, and
// a buffer borrowed from an R vector or from another array keeps that
// owner as its "shelter", which leads to the real extent. The layout of
// nanoarrow's buffer and array records is learned from reference objects
// and confirmed by pointer identity before it is used; if that fails, or
// for arrays from other producers, a buffer's size is unknown and the
// producer's lengths are taken as given (the interface's contract), while
// every check that needs no size still runs. An owning array record is
// read only once it is known to be alive: a buffer borrowed from an array
// that was released or moved away since is refused (its bytes may be
// freed), and where aliveness cannot be told the owner is not read.
#include <cstring>

#include "core/bits.h"
#include "core/buf.h"
#include "core/types.h"
#include "core/arrow.h"
#include "host/arrow.h"

namespace {

// Learned from reference objects; null until confirmed.
void (*dk_na_release)(ArrowArray *) = nullptr;
void *dk_na_sexp_free = nullptr;

const int DK_SHELTER_DEPTH = 16;

// What the checks know of the bytes a buffer holds from its pointer on:
// their number, nothing (its lengths are taken as given, as for any
// producer outside nanoarrow), or that they may be gone: the borrowed
// buffer's owner went with an array that was released or moved away.
enum dk_extent { DK_EXTENT_KNOWN, DK_EXTENT_UNKNOWN, DK_EXTENT_GONE };

dk_extent dk_na_array_size(const ArrowArray *a, int64_t i, uint64_t *size,
                           int depth);

// The bytes from p to the end of what `owner` holds, when p lies in it.
dk_extent dk_within(const uint8_t *base, uint64_t bytes, const uint8_t *p,
                    uint64_t *size) {
  if (!base || p < base || (uint64_t)(p - base) > bytes) return DK_EXTENT_UNKNOWN;
  *size = bytes - (uint64_t)(p - base);
  return DK_EXTENT_KNOWN;
}

dk_extent dk_na_buffer_size(const dk_na_buffer *b, int depth, uint64_t *size);

// Records visited in one aliveness question: an export of an export of
// ... can fan out through every buffer, so the walk is bounded.
const int DK_ALIVE_STEPS = 256;

dk_alive dk_xptr_alive(SEXP x, int depth, int *steps);

// Whether the unreleased record `r`, or an array record whose memory it
// keeps through its borrowed buffers, lists `addr` as a child or its
// dictionary. nanoarrow makes an exportable copy of a child by moving the
// record's content to a new owner and exporting that back into the same
// place, so a child handed out before lives on in the new owner's
// children, kept by the buffers of the export.
bool dk_lists(const ArrowArray *r, const void *addr, int depth, int *steps);

bool dk_shelter_lists(SEXP sh, const void *addr, int depth, int *steps) {
  if (TYPEOF(sh) != EXTPTRSXP || --*steps < 0 || depth > DK_SHELTER_DEPTH) return false;
  void *p = R_ExternalPtrAddr(sh);
  if (!p) return false;
  if (Rf_inherits(sh, "nanoarrow_buffer")) {
    const dk_na_buffer *b = static_cast<const dk_na_buffer *>(p);
    return b->data && b->allocator.free == dk_na_sexp_free &&
           dk_shelter_lists(static_cast<SEXP>(b->allocator.private_data), addr,
                            depth + 1, steps);
  }
  if (!Rf_inherits(sh, "nanoarrow_array") ||
      dk_xptr_alive(sh, depth + 1, steps) != DK_ALIVE_YES)
    return false;
  return dk_lists(static_cast<const ArrowArray *>(p), addr, depth + 1, steps);
}

bool dk_lists(const ArrowArray *r, const void *addr, int depth, int *steps) {
  if (!r->release) return false;
  if (r->dictionary == addr) return true;
  if (r->n_children > 0 && r->children)
    for (int64_t k = 0; k < r->n_children; k++)
      if (r->children[k] == addr) return true;
  if (!dk_na_release || r->release != dk_na_release || !r->private_data) return false;
  const dk_na_array_private *pd = static_cast<const dk_na_array_private *>(r->private_data);
  if (pd->buffer_data != r->buffers) return false;
  const dk_na_buffer *bs[3] = {&pd->bitmap.buffer, &pd->buffers[0], &pd->buffers[1]};
  for (const dk_na_buffer *b : bs)
    if (b->data && b->allocator.free == dk_na_sexp_free &&
        dk_shelter_lists(static_cast<SEXP>(b->allocator.private_data), addr, depth,
                         steps))
      return true;
  return false;
}

// nanoarrow hands out a child or the dictionary of an array as a pointer
// into the parent's record, with the parent's pointer as its protected
// value. That keeps the parent's R object, not the record: releasing the
// parent, moving it away or replacing its children frees the child's
// record while both pointers still look whole. So a child is alive only
// while its parent is, is unreleased, and still holds that very record
// (itself or through what it borrows from); a pointer without a
// protected value owns its record, which lives as long as the pointer.
// Nothing of a record is read before its own aliveness is settled.
dk_alive dk_xptr_alive(SEXP x, int depth, int *steps) {
  if (depth > DK_SHELTER_DEPTH || --*steps < 0) return DK_ALIVE_UNSURE;
  void *addr = R_ExternalPtrAddr(x);
  if (!addr) return DK_ALIVE_NO;
  SEXP parent = R_ExternalPtrProtected(x);
  if (parent == R_NilValue) return DK_ALIVE_YES;
  if (TYPEOF(parent) != EXTPTRSXP || !Rf_inherits(parent, "nanoarrow_array"))
    return DK_ALIVE_UNSURE;
  dk_alive up = dk_xptr_alive(parent, depth + 1, steps);
  if (up != DK_ALIVE_YES) return up;
  const ArrowArray *p = static_cast<const ArrowArray *>(R_ExternalPtrAddr(parent));
  if (!p->release) return DK_ALIVE_NO;
  // Not found: the record may live on in an owner nothing here leads to
  // (an export that borrows no buffer keeps no trace of its source).
  return dk_lists(p, addr, depth + 1, steps) ? DK_ALIVE_YES : DK_ALIVE_UNSURE;
}

}  // namespace

dk_alive dk_arrow_xptr_alive(SEXP x, int depth) {
  int steps = DK_ALIVE_STEPS;
  return dk_xptr_alive(x, depth, &steps);
}

namespace {

// What the R object a borrowed buffer keeps alive says about the bytes
// from p on.
dk_extent dk_shelter_size(SEXP sh, const uint8_t *p, int depth, uint64_t *size) {
  if (depth > DK_SHELTER_DEPTH || !p) return DK_EXTENT_UNKNOWN;
  switch (TYPEOF(sh)) {
    case RAWSXP: case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: {
      uint64_t w = TYPEOF(sh) == RAWSXP ? 1 : TYPEOF(sh) == REALSXP ? 8
                 : TYPEOF(sh) == CPLXSXP ? 16 : 4;
      if (XLENGTH(sh) == 0) return DK_EXTENT_UNKNOWN;
      return dk_within(static_cast<const uint8_t *>(DATAPTR_RO(sh)),
                       (uint64_t)XLENGTH(sh) * w, p, size);
    }
    case CHARSXP:
      return dk_within(reinterpret_cast<const uint8_t *>(CHAR(sh)),
                       (uint64_t)LENGTH(sh), p, size);
    case EXTPTRSXP: {
      void *addr = R_ExternalPtrAddr(sh);
      if (!addr) return DK_EXTENT_UNKNOWN;
      if (Rf_inherits(sh, "nanoarrow_buffer")) {
        const dk_na_buffer *b = static_cast<const dk_na_buffer *>(addr);
        uint64_t whole;
        dk_extent e = dk_na_buffer_size(b, depth + 1, &whole);
        if (e != DK_EXTENT_KNOWN) return e;
        return dk_within(b->data, whole, p, size);
      }
      if (Rf_inherits(sh, "nanoarrow_array")) {
        // The bytes were the owner's: an owner that was released, or
        // whose parent was, took them along (freed or moved on); one not
        // known to be alive is not read at all.
        dk_alive live = dk_arrow_xptr_alive(sh, 0);
        if (live == DK_ALIVE_NO) return DK_EXTENT_GONE;
        if (live != DK_ALIVE_YES) return DK_EXTENT_UNKNOWN;
        const ArrowArray *a = static_cast<const ArrowArray *>(addr);
        if (!a->release) return DK_EXTENT_GONE;
        if (a->n_buffers < 0 || !a->buffers) return DK_EXTENT_UNKNOWN;
        for (int64_t j = 0; j < a->n_buffers; j++)
          if (a->buffers[j] == p) return dk_na_array_size(a, j, size, depth + 1);
      }
      return DK_EXTENT_UNKNOWN;
    }
    default:
      return DK_EXTENT_UNKNOWN;
  }
}

dk_extent dk_na_buffer_size(const dk_na_buffer *b, int depth, uint64_t *size) {
  if (!b->data) {
    *size = 0;
    return DK_EXTENT_KNOWN;
  }
  if (b->allocator.free == dk_na_sexp_free) {
    // Borrowed: the recorded size may have been computed from an array's
    // declared lengths, so only the owner counts.
    dk_extent e = dk_shelter_size(static_cast<SEXP>(b->allocator.private_data),
                                  b->data, depth, size);
    // Where the owner says nothing, the recorded size still bounds what
    // the borrower took (nanoarrow records 0 when it did not know).
    if (e == DK_EXTENT_UNKNOWN && b->size_bytes > 0) {
      *size = (uint64_t)b->size_bytes;
      return DK_EXTENT_KNOWN;
    }
    return e;
  }
  if (b->size_bytes < 0) return DK_EXTENT_UNKNOWN;
  *size = (uint64_t)b->size_bytes;
  return DK_EXTENT_KNOWN;
}

dk_extent dk_na_array_size(const ArrowArray *a, int64_t i, uint64_t *size,
                           int depth) {
  const uint8_t *p = static_cast<const uint8_t *>(a->buffers[i]);
  if (!p) {
    *size = 0;
    return DK_EXTENT_KNOWN;
  }
  if (dk_arrow_own_size(a, i, size)) return DK_EXTENT_KNOWN;
  if (!dk_na_release || a->release != dk_na_release || !a->private_data ||
      i > 2)
    return DK_EXTENT_UNKNOWN;
  const dk_na_array_private *pd =
      static_cast<const dk_na_array_private *>(a->private_data);
  if (pd->buffer_data != a->buffers) return DK_EXTENT_UNKNOWN;
  const dk_na_buffer *b = i == 0 ? &pd->bitmap.buffer : &pd->buffers[i - 1];
  if (b->data != p) return DK_EXTENT_UNKNOWN;
  return dk_na_buffer_size(b, depth, size);
}

// ---- the walk

const char *const DK_GONE =
    "a buffer it borrows belongs to an array that was released or changed since";

bool dk_fail(dk_arrow_fault *fault, const char *what, int depth, int64_t at) {
  fault->what = what;
  fault->depth = depth;
  fault->at = at;
  return false;
}

// A buffer of `need` bytes must be present and, where its size is known,
// hold them.
bool dk_need(const ArrowArray *a, int64_t i, uint64_t need, const char *what,
             int depth, dk_arrow_fault *fault) {
  if (need == 0) return true;
  if (!a->buffers[i]) return dk_fail(fault, what, depth, -1);
  uint64_t have;
  dk_extent e = dk_na_array_size(a, i, &have, 0);
  if (e == DK_EXTENT_GONE) return dk_fail(fault, DK_GONE, depth, -1);
  if (e == DK_EXTENT_KNOWN && have < need) return dk_fail(fault, what, depth, -1);
  return true;
}

// Elements of a fixed-width leaf format, 0 for other formats. The format
// belongs to the widest row that writes it: bf16 travels as f32, so "f"
// is read as f32.
uint32_t dk_format_type(const char *fmt) {
  if (!fmt[0] || fmt[1]) return 0;
  const dk_type_row *best = nullptr;
  for (unsigned k = 0; k < dk_type_count; k++) {
    const dk_type_row *r = &dk_type_rows[k];
    if (r->run || std::strcmp(r->arrow, fmt) != 0) continue;
    if (!best || r->width > best->width) best = r;
  }
  return best ? best->code : 0;
}

// The N of "w:N" or "+w:N" after `prefix`; 0 when absent or out of range.
uint64_t dk_format_size(const char *fmt, const char *prefix) {
  size_t k = std::strlen(prefix);
  if (std::strncmp(fmt, prefix, k) != 0) return 0;
  uint64_t v = 0;
  const char *p = fmt + k;
  if (!*p) return 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (uint64_t)(*p - '0');
    if (v > 2147483647u) return 0;
  }
  return v;
}

// Length, offset and null count of one level, and the elements lo ..
// lo + cnt - 1 within its length.
bool dk_level_check(const ArrowArray *a, const ArrowSchema *s, uint64_t lo,
                    uint64_t cnt, int depth, dk_arrow_fault *fault) {
  if (!a || !a->release || !s || !s->format)
    return dk_fail(fault, "a child array is missing or released", depth, -1);
  // Lengths and offsets stay below 2^52, so sums and products with
  // element widths below cannot wrap.
  const int64_t lim = (int64_t)1 << 52;
  if (a->length < 0 || a->length > lim || a->offset < 0 || a->offset > lim)
    return dk_fail(fault, "its length or offset is negative or too large", depth, -1);
  if (a->null_count < -1 || a->null_count > a->length)
    return dk_fail(fault, "its null count is not within its length", depth, -1);
  if (lo + cnt > (uint64_t)a->length)
    return dk_fail(fault, "it is shorter than its parent", depth, -1);
  if (a->n_buffers < 0 || a->n_buffers > 3 || (a->n_buffers && !a->buffers))
    return dk_fail(fault, "it has the wrong number of buffers", depth, -1);
  if (a->n_children < 0 || (a->n_children && !a->children))
    return dk_fail(fault, "it has the wrong number of children", depth, -1);
  if (a->dictionary || s->dictionary)
    return dk_fail(fault, "type", depth, -1);
  return true;
}

// The validity bitmap over physical elements from .. from + cnt - 1, as a
// level, or nothing when the level has no nulls.
bool dk_level_validity(const ArrowArray *a, uint64_t from, uint64_t cnt,
                       uint64_t per, int depth, dk_level *lv, int *nlv,
                       int max_levels, dk_arrow_fault *fault) {
  if (a->n_buffers < 1) return dk_fail(fault, "it has the wrong number of buffers", depth, -1);
  if (a->null_count == 0 || cnt == 0) return true;
  if (!a->buffers[0]) {
    if (a->null_count > 0)
      return dk_fail(fault, "it counts nulls but has no validity buffer", depth, -1);
    return true;  // a count of -1 without a bitmap: every element valid
  }
  if (!dk_need(a, 0, dk_bitmap_nbytes(from + cnt), "its validity buffer is shorter than its length",
               depth, fault))
    return false;
  if (*nlv >= max_levels) return dk_fail(fault, "type", depth, -1);
  lv[*nlv].bits = static_cast<const uint8_t *>(a->buffers[0]);
  lv[*nlv].off = from;
  lv[*nlv].per = per;
  (*nlv)++;
  return true;
}

// Offsets from .. from + cnt of a string column: present, as long as
// needed, from 0 up, never decreasing, the last within the data.
bool dk_offsets_check(const ArrowArray *a, uint64_t from, uint64_t cnt,
                      unsigned w, int depth, uint64_t *last,
                      dk_arrow_fault *fault) {
  *last = 0;
  if (cnt == 0 && !a->buffers[1]) return true;
  if (!dk_need(a, 1, (from + cnt + 1) * w, "its offsets buffer is shorter than its length",
               depth, fault))
    return false;
  const uint8_t *o = static_cast<const uint8_t *>(a->buffers[1]) + from * w;
  uint64_t bad = 0;
  dk_status st = dk_arrow_offsets_check(o, cnt, w == 8, &bad, last);
  if (st != DK_OK)
    return dk_fail(fault, st == DK_ERR_RANGE ? "its first offset is negative"
                          : "its offsets decrease", depth, (int64_t)bad);
  uint64_t have;
  if (*last && !a->buffers[2])
    return dk_fail(fault, "it has offsets but no data buffer", depth, -1);
  dk_extent e = *last ? dk_na_array_size(a, 2, &have, 0) : DK_EXTENT_UNKNOWN;
  if (e == DK_EXTENT_GONE) return dk_fail(fault, DK_GONE, depth, -1);
  if (e == DK_EXTENT_KNOWN && have < *last)
    return dk_fail(fault, "its last offset is past the end of its data", depth, (int64_t)cnt);
  return true;
}

}  // namespace

extern "C" SEXP dokav_arrow_learn(SEXP array, SEXP buffer, SEXP raw, SEXP offsets) {
  if (TYPEOF(array) != EXTPTRSXP || TYPEOF(buffer) != EXTPTRSXP ||
      TYPEOF(raw) != RAWSXP || TYPEOF(offsets) != RAWSXP || XLENGTH(raw) == 0 ||
      XLENGTH(offsets) == 0)
    return Rf_ScalarLogical(FALSE);
  // A nanoarrow buffer borrowing an R raw vector: the vector is its
  // deallocator's private data.
  const dk_na_buffer *b = static_cast<const dk_na_buffer *>(R_ExternalPtrAddr(buffer));
  if (!b || b->data != RAW(raw) || b->size_bytes != XLENGTH(raw) ||
      b->allocator.private_data != (void *)raw || !b->allocator.free)
    return Rf_ScalarLogical(FALSE);
  // A binary array whose offsets were set from `offsets`: its record
  // holds the buffer behind a pointer array the array itself uses.
  const ArrowArray *a = static_cast<const ArrowArray *>(R_ExternalPtrAddr(array));
  if (!a || !a->release || !a->private_data || a->n_buffers != 3) return Rf_ScalarLogical(FALSE);
  const dk_na_array_private *pd = static_cast<const dk_na_array_private *>(a->private_data);
  if (pd->buffer_data != a->buffers || a->buffers[1] != RAW(offsets) ||
      pd->buffers[0].data != RAW(offsets) || pd->buffers[0].allocator.free != b->allocator.free)
    return Rf_ScalarLogical(FALSE);
  dk_na_sexp_free = b->allocator.free;
  dk_na_release = a->release;
  return Rf_ScalarLogical(TRUE);
}

bool dk_arrow_batch_check(const ArrowArray *a, const ArrowSchema *s,
                          dk_arrow_fault *fault) {
  if (!dk_level_check(a, s, 0, 0, -1, fault)) return false;
  if (std::strcmp(s->format, "+s") != 0) return dk_fail(fault, "type", -1, -1);
  if (a->n_buffers != 1 || a->n_children != s->n_children)
    return dk_fail(fault, "it has the wrong number of buffers or children", -1, -1);
  return true;
}

bool dk_arrow_column_src(const ArrowArray *top, const ArrowSchema *ts,
                         int64_t col, const dk_field *f, dk_arrow_src *src,
                         dk_level *lv, int max_levels, dk_arrow_fault *fault) {
  uint32_t t = f->type;
  bool strs = t == DK_STR || t == DK_BYTES;
  bool cplx = t == DK_C64 || t == DK_C128;
  uint64_t m = strs ? 1 : (uint64_t)f->count * (cplx ? 2 : 1);
  uint64_t cnt = (uint64_t)top->length, from = (uint64_t)top->offset;
  int nlv = 0;
  if (!dk_level_validity(top, from, cnt, m, -1, lv, &nlv, max_levels, fault)) return false;
  if (col < 0 || col >= top->n_children || !ts->children)
    return dk_fail(fault, "it has the wrong number of children", -1, -1);
  const ArrowArray *a = top->children[col];
  const ArrowSchema *s = ts->children[col];
  // `lo` is the first element used, counted from the array's offset.
  uint64_t lo = from, per_rec = 1;
  int depth = 0;
  for (;; depth++) {
    if (!dk_level_check(a, s, lo, cnt, depth, fault)) return false;
    uint64_t phys = (uint64_t)a->offset + lo;
    if (!dk_level_validity(a, phys, cnt, m / per_rec, depth, lv, &nlv, max_levels, fault))
      return false;
    uint64_t size = dk_format_size(s->format, "+w:");
    if (!size) break;
    if (a->n_buffers != 1 || a->n_children != 1 || s->n_children != 1 || !s->children)
      return dk_fail(fault, "it has the wrong number of buffers or children", depth, -1);
    per_rec *= size;
    if (per_rec > m || m % per_rec != 0) return dk_fail(fault, "type", depth, -1);
    // The child's range must fit below 2^52 elements (no child is longer),
    // checked before it can wrap.
    uint64_t clo, ccnt;
    if (!dk_size_mul(phys, size, &clo) || !dk_size_mul(cnt, size, &ccnt) ||
        clo > ((uint64_t)1 << 52) || ccnt > ((uint64_t)1 << 52))
      return dk_fail(fault, "it is shorter than its parent", depth + 1, -1);
    lo = clo;
    cnt = ccnt;
    a = a->children[0];
    s = s->children[0];
  }
  if (per_rec != m) return dk_fail(fault, "type", depth, -1);
  uint64_t phys = (uint64_t)a->offset + lo;
  std::memset(src, 0, sizeof *src);
  // An empty column reads nothing, wherever its offset points.
  src->off = cnt ? phys : 0;
  src->lv = lv;
  src->nlv = nlv;
  const char *fmt = s->format;
  bool narrow = !std::strcmp(fmt, "u") || !std::strcmp(fmt, "z");
  bool wide = !std::strcmp(fmt, "U") || !std::strcmp(fmt, "Z");
  if (narrow || wide) {
    if (a->n_buffers != 3 || a->n_children != 0)
      return dk_fail(fault, "it has the wrong number of buffers or children", depth, -1);
    unsigned w = wide ? 8 : 4;
    uint64_t last = 0;
    if (!dk_offsets_check(a, phys, cnt, w, depth, &last, fault)) return false;
    static const uint8_t zero[8] = {0};
    src->type = (fmt[0] == 'u' || fmt[0] == 'U') ? DK_SRC_STR : DK_SRC_BIN;
    src->width = w;
    if (a->buffers[1]) {
      src->offsets = static_cast<const uint8_t *>(a->buffers[1]);
      src->olen = (phys + cnt + 1) * w;
    } else {
      // no rows, no offsets: one zero offset stands in
      src->offsets = zero;
      src->off = 0;
      src->olen = w;
    }
    src->data = static_cast<const uint8_t *>(a->buffers[2]);
    src->dlen = last;
    return true;
  }
  uint64_t need;
  uint64_t bsize = dk_format_size(fmt, "w:");
  uint32_t st = bsize ? DK_BYTES : dk_format_type(fmt);
  if (!st) return dk_fail(fault, "type", depth, -1);
  if (a->n_buffers != 2 || a->n_children != 0)
    return dk_fail(fault, "it has the wrong number of buffers or children", depth, -1);
  // A fixed-size binary's width reaches 2^31, so its product is checked.
  if (st == DK_BOOL) need = cnt ? dk_bitmap_nbytes(phys + cnt) : 0;
  else if (!dk_size_mul(src->off + cnt, bsize ? bsize : dk_type_width(st), &need))
    return dk_fail(fault, "its data buffer is shorter than its length", depth, -1);
  if (!dk_need(a, 1, need, "its data buffer is shorter than its length", depth, fault))
    return false;
  src->type = st;
  src->data = static_cast<const uint8_t *>(a->buffers[1]);
  src->dlen = need;
  src->width = bsize;
  return true;
}
