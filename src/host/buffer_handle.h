// R handles for buffers: external pointers tagged dokav_buf (owning a
// dk_buf) and dokav_extbuf (owning a dk_extbuf), with the live counter.
#ifndef DOKAV_HOST_BUFFER_HANDLE_H
#define DOKAV_HOST_BUFFER_HANDLE_H

#include "core/buf.h"
#include "host/host.h"

extern "C" {
// Records attached to live handles of both kinds; exported.
extern int32_t dokav_int_live_buffers;

// A new handle owning a buffer of capacity cap (max_cap 0: no limit).
// Writes the status; on failure returns R_NilValue and creates nothing
// that outlives the call.
SEXP dk_buf_handle_new(uint64_t cap, uint64_t max_cap, dk_status *status_out);
// The same, with the buffer's memory prepared for its first write when
// prepare is nonzero (dk_buf_init_prepare).
SEXP dk_buf_handle_new_prepare(uint64_t cap, uint64_t max_cap, int prepare,
                               dk_status *status_out);

// The handle's buffer, or null for anything that is not a live dokav_buf
// handle. Never allocates or raises.
dk_buf *dk_buf_from_handle(SEXP x);

// Frees the handle's buffer now, as the finalizer would; later collection
// costs nothing. Does nothing for other objects.
void dk_buf_handle_release(SEXP x);

void dk_buf_finalizer(SEXP x);

// Collects garbage first when buffer memory has grown by more than the
// collection threshold since the last collection (ours or R's), so that
// buffers dropped without release are freed before more is allocated.
// `more` is what the caller is about to allocate. May run R code
// (finalizers): call it before reading any state of a buffer.
void dk_buf_pressure(uint64_t more);
// The threshold in bytes; the count of collections dk_buf_pressure ran.
extern uint64_t dokav_int_gc_threshold;
extern uint64_t dokav_int_gc_runs;
// External buffers: a handle is created empty and adopts memory once.
// dk_extbuf_new returns R_NilValue when the record cannot be allocated.
SEXP dk_extbuf_new(void);
// DK_ERR_INVALID, taking nothing, unless x is a live handle that has not
// adopted yet.
dk_status dk_extbuf_adopt(SEXP x, void *data, uint64_t len,
                          dk_release_fn release, void *ctx);
void *dk_extbuf_ptr(SEXP x);   // null for anything but a live handle
uint64_t dk_extbuf_len(SEXP x);  // 0 for anything but a live handle
void dk_extbuf_release(SEXP x);
void dk_extbuf_finalizer(SEXP x);
}

// The status value of a failed dk_buf_reserve(b, n): a refusal by the
// buffer's maximum carries the capacity it asked for ("asked", length + n)
// and the maximum ("max"), so the message can give both sizes.
SEXP dk_buf_reserve_failure(const dk_buf *b, uint64_t n, dk_status st);
// The same two sizes put into a failure record.
struct dk_fail;
void dk_buf_limit_fill(dk_fail *f, const dk_buf *b, uint64_t n, dk_status st);
// The status value of a handle that is no buffer, or one whose memory is
// gone (released, or read back from a file): DK_ERR_INVALID, saying which.
SEXP dk_buf_dead_status(SEXP handle);
// The refusal of `buf` put into a record; true when the handle is dead.
bool dk_buf_refusal_fill(dk_fail *f, SEXP handle);

// What a call saw of its buffer before R code could run: the length and
// the change counter.
struct dk_buf_mark {
  uint64_t len;
  uint64_t changes;
};

inline dk_buf_mark dk_buf_mark_of(const dk_buf *b) {
  dk_buf_mark m = {b->len, b->changes};
  return m;
}

// After R code ran (an interrupt check whose handler resumed, a reference
// hook): is b still the handle's record, unchanged since `mark`, with room
// for `need` more bytes? The length is compared too, for writers that
// advance it without dk_buf_commit.
inline bool dk_buf_unchanged(SEXP handle, const dk_buf *b, dk_buf_mark mark,
                             uint64_t need) {
  return dk_buf_from_handle(handle) == b && b->changes == mark.changes &&
         b->len == mark.len && b->cap - b->len >= need;
}

// The status value of a call that found its buffer changed by other code:
// DK_ERR_INVALID, as before, with the attribute "changed" TRUE; `fn` names
// the function in the words ("while dk_put_raw() was running").
SEXP dk_buf_changed_status(const char *fn = nullptr);

#endif
