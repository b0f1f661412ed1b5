// Incoming Arrow arrays: what is known of the bytes their buffers really
// hold, and whether their records are alive. The checks of counts,
// lengths and offsets of every level (core/arrow.cpp) ask here for the
// extent of each buffer before a byte of it is read.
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

dk_extent dk_arrow_buffer_size(const ArrowArray *a, int64_t i, uint64_t *size) {
  return dk_na_array_size(a, i, size, 0);
}
