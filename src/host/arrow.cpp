// Arrow arrays and streams: record fields decoded into the buffers of Arrow
// arrays (raw vectors R hands to nanoarrow), Arrow buffers packed back into
// records, and an ArrowArrayStream whose batches come from an R function.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/arrow.h"
#include "core/bits.h"
#include "core/mem.h"
#include "host/args.h"
#include "host/arrow.h"
#include "host/layout_plan.h"
#include "host/codec_record.h"
#include "host/routines.h"

// ---- decoding

// The records to decode: `off`, `step` and `cnt` from the R arguments
// (NULL `n` and `stride`: as many as fit, and the record size), the same
// rules as dk_unpack(). Returns null, or the refusal of an argument or of
// the span (records past the end of the data, or too many).
static const double DK_WHOLE_MAX = 9007199254740992.0;  // 2^53

static SEXP dk_arrow_span_failure(dk_status st);

static SEXP dk_arrow_span(uint64_t len, uint64_t rs, SEXP offset, SEXP n,
                          SEXP stride, uint64_t *off, uint64_t *step,
                          uint64_t *cnt) {
  bool all = false, own = false;
  if (!dk_arg_whole(offset, 0, DK_WHOLE_MAX, false, nullptr, off))
    return dk_arg_refuse_whole("offset", 0, DK_WHOLE_MAX, false);
  if (!dk_arg_whole(n, 0, DK_WHOLE_MAX, true, &all, cnt))
    return dk_arg_refuse_whole("n", 0, DK_WHOLE_MAX, true);
  if (!dk_arg_whole(stride, 0, DK_WHOLE_MAX, true, &own, step))
    return dk_arg_refuse_whole("stride", 0, DK_WHOLE_MAX, true);
  if (own) *step = rs;
  else if (*step < rs) return dk_arg_refuse("stride", "stride_short");
  if (len < *off) return dk_arrow_span_failure(DK_ERR_EOF);
  uint64_t avail = len - *off;
  if (all) {
    *cnt = avail < rs ? 0 : (avail - rs) / *step + 1;
  } else {
    uint64_t need = 0;
    if (*cnt > 0 && !(dk_size_mul(*cnt - 1, *step, &need) &&
                      dk_size_add(need, rs, &need)))
      return dk_arrow_span_failure(DK_ERR_EOF);
    if (need > avail) return dk_arrow_span_failure(DK_ERR_EOF);
  }
  return *cnt > DK_MAX_RECORDS ? dk_arrow_span_failure(DK_ERR_MEMORY) : nullptr;
}

// Width in the Arrow data buffer of one element of a fixed-width field.
static unsigned dk_arrow_width(uint32_t t) {
  return t == DK_BF16 ? 4 : dk_type_width(t);
}

// A decoded batch is a tree of nodes in C memory over buffers that are R
// raw vectors, all held by one preserved list. The buffers count in R's
// heap, so collections keep pace with them, and releasing the batch lets
// the whole list go at the next collection: no chain of R objects, one
// cycle each.
//
// Every node counts as a holder of the list, not just the top one: a
// consumer may move a column out of the struct and release the two apart
// (nanoarrow's export does, and then keeps only the columns, whose data is
// all there is to keep), so the list goes with the last node released.
struct dk_arrow_hold {
  SEXP keep;         // the preserved list of buffers, or null before it exists
  int64_t refs;      // nodes not yet released; changed atomically
  pthread_t owner;   // the thread that may release `keep`
};

struct dk_arrow_node {
  const void *buffers[3];
  uint64_t sizes[3];    // the bytes each buffer holds
  ArrowArray *kids[1];  // a fixed-size list's one child; structs use `all`
  ArrowArray **all;
  ArrowArray kid;       // the storage of kids[0]
  dk_arrow_hold *hold;  // shared by every node of the batch
};

// Where a batch's buffers go: slot `used` of `keep` next.
struct dk_arrow_ctx {
  SEXP keep;
  R_xlen_t used;
  int prep;
  dk_arrow_hold *hold;
};

// Drops one node's claim on the batch's list. Consumers may release nodes
// on other threads, at once: the count is atomic. Off R's thread the last
// one leaves the list preserved: a leak beats touching R.
static void dk_arrow_hold_drop(dk_arrow_hold *h) {
  if (!h || __atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (h->keep && pthread_equal(pthread_self(), h->owner))
    R_ReleaseObject(h->keep);
  std::free(h);
}

static void dk_arrow_node_release(ArrowArray *a) {
  dk_arrow_node *nd = static_cast<dk_arrow_node *>(a->private_data);
  ArrowArray **kids = nd->all ? nd->all : nd->kids;
  for (int64_t i = 0; i < a->n_children; i++)
    if (kids[i] && kids[i]->release) kids[i]->release(kids[i]);
  if (nd->all) {
    for (int64_t i = 0; i < a->n_children; i++) std::free(nd->all[i]);
    std::free(nd->all);
  }
  dk_arrow_hold_drop(nd->hold);
  std::free(nd);
  a->release = nullptr;
}

// Makes `a` an empty node of `length` elements with `nbuf` buffers, one
// more holder of `hold` (null: none yet); false when memory runs out (then
// `a` stays released).
static bool dk_arrow_node_init(ArrowArray *a, int64_t length, int nbuf,
                               dk_arrow_hold *hold) {
  dk_arrow_node *nd = static_cast<dk_arrow_node *>(std::calloc(1, sizeof *nd));
  if (!nd) return false;
  std::memset(a, 0, sizeof *a);
  a->length = length;
  a->n_buffers = nbuf;
  a->buffers = nd->buffers;
  a->children = nd->kids;
  a->release = dk_arrow_node_release;
  a->private_data = nd;
  if (hold) {
    __atomic_add_fetch(&hold->refs, 1, __ATOMIC_RELAXED);
    nd->hold = hold;
  }
  return true;
}

// Buffer b of a node, `bytes` long, a raw vector stored in the batch's
// list at once (R raises on allocation failure; the tree stays releasable).
static uint8_t *dk_arrow_buffer(ArrowArray *a, int b, uint64_t bytes,
                                dk_arrow_ctx *cx) {
  dk_arrow_node *nd = static_cast<dk_arrow_node *>(a->private_data);
  SEXP v = dk_new_slot(cx->keep, cx->used++, RAWSXP, (R_xlen_t)bytes);
  uint8_t *p = RAW(v);
  if (cx->prep) dk_mem_prepare(p, bytes);
  nd->buffers[b] = p;
  nd->sizes[b] = bytes;
  return p;
}

bool dk_arrow_own_size(const ArrowArray *a, int64_t i, uint64_t *size) {
  if (a->release != dk_arrow_node_release || i < 0 || i > 2) return false;
  const dk_arrow_node *nd = static_cast<const dk_arrow_node *>(a->private_data);
  if (a->buffers != nd->buffers || a->buffers[i] != nd->buffers[i]) return false;
  *size = nd->sizes[i];
  return true;
}

// Adds a fixed-size list's child to `a`; returns it, or null without memory.
static ArrowArray *dk_arrow_child(ArrowArray *a, int64_t length, int nbuf,
                                  dk_arrow_hold *hold) {
  dk_arrow_node *nd = static_cast<dk_arrow_node *>(a->private_data);
  if (!dk_arrow_node_init(&nd->kid, length, nbuf, hold)) return nullptr;
  nd->kids[0] = &nd->kid;
  a->n_children = 1;
  return &nd->kid;
}

// One field as a column at `a` (released on entry): fixed-size lists for
// count > 1 and for complex parts, the values on the leaf. `enc` bit 0
// leaves strings unchecked (binary); `wide` picks 64-bit string offsets.
// Returns null on success, else the status name with the record in *idx;
// whatever was built stays releasable.
static const char *dk_arrow_column(ArrowArray *a, const uint8_t *rec,
                                   uint64_t n, uint64_t stride,
                                   const dk_field *f, int nulls, int enc,
                                   int wide, dk_arrow_ctx *cx, uint64_t *idx) {
  uint32_t t = f->type;
  const char *nomem = "DK_ERR_MEMORY";
  *idx = 0;
  if (t == DK_STR) {
    if (!dk_arrow_node_init(a, (int64_t)n, 3, cx->hold)) return nomem;
    uint8_t *offs = dk_arrow_buffer(a, 1, (n + 1) * (wide ? 8 : 4), cx);
    uint64_t bad = 0;
    uint64_t total = dk_arrow_str_offsets(rec, n, stride, f, wide, offs,
                                          !(enc & 1), &bad);
    if (total == UINT64_MAX) {
      *idx = bad;
      return "DOKAV_ERR_ENCODING";
    }
    uint8_t *data = dk_arrow_buffer(a, 2, total, cx);
    dk_arrow_str_copy(rec, n, stride, f, wide, offs, data);
    return nullptr;
  }
  if (t == DK_BYTES) {
    if (!dk_arrow_node_init(a, (int64_t)n, 2, cx->hold)) return nomem;
    uint8_t *data = dk_arrow_buffer(a, 1, n * f->size, cx);
    dk_unpack_bytes(rec, n, stride, f, data);
    return nullptr;
  }
  // Nesting: count > 1 is a list of count elements, a complex element a
  // list of two parts.
  uint64_t total = n * f->count;
  ArrowArray *leaf = a;
  if (!dk_arrow_node_init(a, (int64_t)n, 1, cx->hold)) return nomem;
  if (f->count > 1) {
    leaf->n_buffers = 1;
    leaf = dk_arrow_child(leaf, (int64_t)total, 1, cx->hold);
    if (!leaf) return nomem;
  }
  if (t == DK_C64 || t == DK_C128) {
    leaf = dk_arrow_child(leaf, (int64_t)(total * 2), 2, cx->hold);
    if (!leaf) return nomem;
  } else {
    leaf->n_buffers = 2;
  }
  if (t == DK_BOOL) {
    uint8_t *data = dk_arrow_buffer(leaf, 1, dk_bitmap_nbytes(total), cx);
    dk_arrow_bool_bits(rec, n, stride, f, data);
    return nullptr;
  }
  unsigned w = dk_arrow_width(t);
  uint8_t *data = dk_arrow_buffer(leaf, 1, total * w, cx);
  if (dk_arrow_rows(rec, n, stride, f, data) != DK_OK) return "DK_ERR_INVALID";
  uint8_t pat[8];
  if (nulls && total && dk_arrow_na_pattern(t, pat)) {
    uint8_t *mask = dk_arrow_buffer(leaf, 0, dk_bitmap_nbytes(total), cx);
    uint64_t missing = dk_arrow_null_bits(data, total, t, mask);
    leaf->null_count = (int64_t)missing;
    // No nulls, no validity buffer.
    if (!missing) static_cast<dk_arrow_node *>(leaf->private_data)->buffers[0] = nullptr;
  }
  return nullptr;
}

// Decodes records into the struct array at `array` (a released ArrowArray
// behind a nanoarrow external pointer), one child per field but padding.
// A string field takes 64-bit offsets when `cap` records of it could pass
// 2^31 bytes (`cap` negative: the records decoded);
// that one decision per field is returned with the number of records, as
// the logical attribute "wide", for the schema to follow. Returns a status
// value on failure, leaving a releasable partial array, which R drops.
// Failures without a field: the records asked for (or memory for them).
static SEXP dk_arrow_span_failure(dk_status st) {
  dk_fail f = dk_fail_init(st, "arrow_span");
  return dk_fail_value(&f, nullptr);
}

static SEXP dk_arrow_decode(SEXP bytes, const dk_plan *plan, SEXP offset,
                            SEXP n, SEXP stride, SEXP nulls, SEXP encoding,
                            SEXP prepare, SEXP array, double cap, uint64_t first) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(array) != EXTPTRSXP ||
      !Rf_inherits(array, "nanoarrow_array") || !(cap <= 4503599627370496.0))
    return dk_arrow_span_failure(DK_ERR_INVALID);
  ArrowArray *out = static_cast<ArrowArray *>(R_ExternalPtrAddr(array));
  if (!out || out->release) return dk_arrow_span_failure(DK_ERR_INVALID);
  int na = Rf_asInteger(nulls) == 1, enc = Rf_asInteger(encoding);
  int prep = Rf_asLogical(prepare) == TRUE;
  const dk_layout &lay = plan->lay;
  uint64_t len = (uint64_t)XLENGTH(bytes), off = 0, step = 0, cnt = 0;
  SEXP refused = dk_arrow_span(len, lay.record_size, offset, n, stride, &off, &step, &cnt);
  if (refused) return refused;

  const uint8_t *rec = len ? RAW(bytes) + off : nullptr;
  int64_t ncol = 0;
  for (uint32_t k = 0; k < lay.nfields; k++)
    if (lay.fields[k].type != DK_PAD) ncol++;
  SEXP res = PROTECT(Rf_ScalarReal((double)cnt));
  SEXP wide = PROTECT(Rf_allocVector(LGLSXP, (R_xlen_t)ncol));
  Rf_setAttrib(res, Rf_install("wide"), wide);
  UNPROTECT(1);
  double records = cap < 0 ? (double)cnt : cap;
  // The struct is complete and releasable before any column is built, so
  // an interrupt between columns leaves nothing behind.
  if (!dk_arrow_node_init(out, (int64_t)cnt, 1, nullptr)) {
    UNPROTECT(1);
    return dk_arrow_span_failure(DK_ERR_MEMORY);
  }
  dk_arrow_node *top = static_cast<dk_arrow_node *>(out->private_data);
  top->all = static_cast<ArrowArray **>(std::calloc(ncol ? ncol : 1, sizeof(ArrowArray *)));
  dk_arrow_hold *hold = static_cast<dk_arrow_hold *>(std::calloc(1, sizeof(dk_arrow_hold)));
  if (!top->all || !hold) {
    std::free(hold);
    UNPROTECT(1);
    return dk_arrow_span_failure(DK_ERR_MEMORY);
  }
  out->children = top->all;
  hold->refs = 1;
  hold->owner = pthread_self();
  top->hold = hold;
  // At most three buffers a field; preserved before anything goes in.
  dk_arrow_ctx cx = {Rf_allocVector(VECSXP, (R_xlen_t)(3 * ncol)), 0, prep, hold};
  R_PreserveObject(cx.keep);
  hold->keep = cx.keep;
  for (uint32_t k = 0; k < lay.nfields; k++) {
    const dk_field *f = &lay.fields[k];
    if (f->type == DK_PAD) continue;
    if (k != 0) R_CheckUserInterrupt();
    ArrowArray *col = static_cast<ArrowArray *>(std::calloc(1, sizeof(ArrowArray)));
    if (!col) {
      UNPROTECT(1);
      return dk_arrow_span_failure(DK_ERR_MEMORY);
    }
    int w = f->type == DK_STR && records * f->size > 2147483647.0;
    LOGICAL(wide)[out->n_children] = w;
    top->all[out->n_children++] = col;
    uint64_t idx = 0;
    const char *fail = dk_arrow_column(col, rec, cnt, step, f, na, enc & 1, w, &cx, &idx);
    if (fail) {
      UNPROTECT(1);
      bool utf8 = std::strcmp(fail, "DOKAV_ERR_ENCODING") == 0;
      dk_fail fl = dk_fail_make(fail, utf8 ? "arrow_utf8" : nullptr);
      fl.field = k;
      fl.index = (int64_t)(idx + first);
      return dk_fail_value(&fl, plan);
    }
  }
  UNPROTECT(1);
  return res;
}

// The layout is a handle, a dk_layout object or a string (through the
// cache): parsed at most once. The handle stays protected while the
// batch is built, so no eviction from the cache can free its plan.
static SEXP dk_arrow_decode_layout(SEXP bytes, SEXP layout, SEXP align,
                                   SEXP offset, SEXP n, SEXP stride,
                                   SEXP nulls, SEXP encoding, SEXP prepare,
                                   SEXP array, double cap, uint64_t first) {
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(layout, Rf_asLogical(align) == TRUE, &plan));
  SEXP res = dk_is_failure(handle)
                 ? handle
                 : dk_arrow_decode(bytes, plan, offset, n, stride, nulls,
                                   encoding, prepare, array, cap, first);
  UNPROTECT(1);
  return res;
}

// The same, with the records per batch the schema was made for in `cap`
// (negative: the records decoded). A stream decodes its data a batch at a
// time: `first` records came before this one, and a failure counts its
// record from the start of the data, as the one-call readers do.
extern "C" SEXP dokav_arrow_decode_batch(SEXP bytes, SEXP layout, SEXP align,
                                         SEXP offset, SEXP n, SEXP stride,
                                         SEXP nulls, SEXP encoding,
                                         SEXP prepare, SEXP array, SEXP cap,
                                         SEXP first) {
  uint64_t before = 0;
  if (dokav_int_size(first, &before) != DK_OK) return dk_arrow_span_failure(DK_ERR_INVALID);
  return dk_arrow_decode_layout(bytes, layout, align, offset, n, stride, nulls,
                                encoding, prepare, array, Rf_asReal(cap), before);
}

// ---- packing

// Scratch memory for the pack kernel: R_alloc's, freed when the call ends
// (also by a long jump out of it).
static void *dk_r_scratch(void *, uint64_t bytes) {
  return R_alloc((size_t)(bytes ? bytes : 1), 1);
}

// The batch as a whole cannot be packed: too large, or not an array.
static SEXP dk_arrow_records_failure(dk_status st) {
  dk_fail f = dk_fail_init(st, "arrow_records");
  return dk_fail_value(&f, nullptr);
}

// A refused incoming array as a status value: the batch itself (field
// -1), a column of a type the field does not take (`type`, named as
// nanoarrow names it, at the nesting level where it failed), or a column
// that does not hold together, with the fault, the level below the column
// and the element where known.
static SEXP dk_arrow_fault_status(const dk_arrow_fault *fault, int64_t field,
                                  const dk_plan *plan, const ArrowSchema *col) {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "arrow_batch");
  f.detail = fault->what;
  f.index = fault->at;
  if (field < 0 || fault->depth < 0) return dk_fail_value(&f, nullptr);
  f.field = field;
  if (std::strcmp(fault->what, "type") == 0) {
    f.reason = "arrow_type";
    f.detail = nullptr;
    const ArrowSchema *at = col;
    for (int d = 0; at && d < fault->depth; d++)
      at = at->n_children >= 1 && at->children ? at->children[0] : nullptr;
    f.text = at ? (at->dictionary ? "dictionary" : dk_arrow_type_name(at->format)) : "unknown";
    return dk_fail_value(&f, plan);
  }
  f.reason = "arrow_malformed";
  f.text = col && col->name ? col->name : "";
  f.nnum = 2;
  f.num[0] = fault->depth;
  f.num[1] = (double)fault->at;
  return dk_fail_value(&f, plan);
}

// A field's values that do not pack, at record `idx` of the batch; `first`
// records of the data came in batches before it.
static SEXP dk_arrow_put_failure(dk_status ks, const dk_field *fd, uint32_t k,
                                 uint64_t idx, uint64_t first, const dk_plan *plan) {
  const char *name = ks == DK_ERR_SPEC ? "DOKAV_ERR_ENCODING" : dk_kernel_failure_name(ks);
  dk_fail f = dk_fail_make(name, nullptr);
  unsigned col = dk_type_column(fd->type);
  uint8_t pat[8];
  if (ks == DK_ERR_RANGE)
    f.reason = col == DK_COL_CHARACTER ? "arrow_too_long"
               : col == DK_COL_RAWLIST ? "arrow_width" : "arrow_range";
  else if (ks == DK_ERR_NA)
    f.reason = dk_arrow_na_pattern(fd->type, pat) ? "arrow_null_pattern" : "arrow_null";
  else if (ks == DK_ERR_SPEC)
    f.reason = "arrow_utf8_pack";
  else if (ks == DK_ERR_INVALID)
    f.reason = "arrow_invalid";
  f.field = k;
  f.index = (int64_t)(idx + first);
  return dk_fail_value(&f, plan);
}

// Packs the struct array behind `array` (a nanoarrow_array; `schema` its
// nanoarrow_schema) into records, field k from child index[d], d counting
// the fields but padding. Every level of every column is checked against
// the struct and against its buffers before any of it is read.
extern "C" SEXP dokav_arrow_pack_array(SEXP spec, SEXP align, SEXP array,
                                       SEXP schema, SEXP index, SEXP na_ok,
                                       SEXP first) {
  // The parsed layout comes from the cache: a batch after batch of a
  // stream, or a layout of thousands of fields, is parsed once.
  dk_plan *plan = nullptr;
  SEXP handle = PROTECT(dk_plan_get(spec, Rf_asLogical(align) == TRUE, &plan));
  if (dk_is_failure(handle)) {
    UNPROTECT(1);
    return handle;
  }
  const dk_layout &lay = plan->lay;
  uint64_t before = 0;
  if (TYPEOF(array) != EXTPTRSXP || !Rf_inherits(array, "nanoarrow_array") ||
      TYPEOF(schema) != EXTPTRSXP || !Rf_inherits(schema, "nanoarrow_schema") ||
      TYPEOF(index) != INTSXP || dokav_int_size(first, &before) != DK_OK) {
    UNPROTECT(1);
    return dk_arrow_records_failure(DK_ERR_INVALID);
  }
  const ArrowArray *a = static_cast<const ArrowArray *>(R_ExternalPtrAddr(array));
  const ArrowSchema *s = static_cast<const ArrowSchema *>(R_ExternalPtrAddr(schema));
  dk_arrow_fault fault = {nullptr, 0, -1};
  SEXP early = R_NilValue;
  uint64_t cnt = 0, rs = lay.record_size, total = 0;
  if (!a || !s || !s->release) {
    early = dk_arrow_records_failure(DK_ERR_INVALID);
  } else if (dk_arrow_xptr_alive(array, 0) == DK_ALIVE_NO) {
    // a child handed out by an array since moved or released: its record
    // may already be freed, so not a field of it is read
    fault.what = "it belongs to an array that was released or changed since";
    fault.depth = -1;
    early = dk_arrow_fault_status(&fault, -1, plan, nullptr);
  } else if (!dk_arrow_batch_check(a, s, &fault)) {
    early = dk_arrow_fault_status(&fault, -1, plan, nullptr);
  } else {
    cnt = (uint64_t)a->length;
    if (!dk_size_mul(cnt, rs, &total) || total > DK_MAX_RECORDS)
      early = dk_arrow_records_failure(DK_ERR_MEMORY);
  }
  if (early != R_NilValue) {
    UNPROTECT(1);
    return early;
  }
  int keep_na = Rf_asLogical(na_ok) == TRUE;

  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t)total));
  uint8_t *rec = total ? RAW(out) : nullptr;
  // Padding and alignment gaps read as zero.
  if (total) std::memset(rec, 0, total);
  R_xlen_t d = 0;
  for (uint32_t k = 0; k < lay.nfields; k++) {
    const dk_field *f = &lay.fields[k];
    if (f->type == DK_PAD) continue;
    if (d >= XLENGTH(index)) {
      UNPROTECT(2);
      return dk_arrow_records_failure(DK_ERR_INVALID);
    }
    if (d != 0) R_CheckUserInterrupt();
    // A struct level, a list for the count, a list for complex parts and
    // the leaf: four levels of validity at most.
    dk_level lv[4];
    dk_arrow_src src;
    uint64_t idx = 0;
    int64_t ci = INTEGER(index)[d++];
    if (!dk_arrow_column_src(a, s, ci, f, &src, lv, 4, dk_arrow_buffer_size, &fault)) {
      const ArrowSchema *col =
          ci >= 0 && ci < s->n_children && s->children ? s->children[ci] : nullptr;
      UNPROTECT(2);
      return dk_arrow_fault_status(&fault, k, plan, col);
    }
    dk_scratch scratch = {dk_r_scratch, nullptr};
    dk_status ks = dk_arrow_put_field(rec, cnt, rs, f, &src, keep_na, &scratch, &idx);
    if (ks != DK_OK) {
      UNPROTECT(2);
      // the string kernel's DK_ERR_SPEC is text that is not UTF-8
      return dk_arrow_put_failure(ks, f, k, idx, before, plan);
    }
  }
  UNPROTECT(2);
  return out;
}

// ---- streams
// The C stream interface of Arrow engines: a consumer calls get_schema once
// and get_next until it yields a released array. Batches come from an R
// function, so the callbacks run only on the thread that made the stream
// (R's main thread); elsewhere they fail with an error instead of touching
// R. R errors and interrupts stop at R_ToplevelExec and come back as the
// stream's last error.

struct dk_arrow_source {
  SEXP fun;  // preserved: function(what, address) -> "", NA (end) or a message
  pthread_t owner;
  char error[1024];
};

struct dk_arrow_call {
  SEXP fun;
  const char *what;
  void *address;
  SEXP result;  // protected by the caller's frame through `keep`
  SEXP keep;
};

static void dk_arrow_call_r(void *data) {
  dk_arrow_call *c = static_cast<dk_arrow_call *>(data);
  char addr[32];
  std::snprintf(addr, sizeof addr, "%llu",
                (unsigned long long)(uintptr_t)c->address);
  SEXP what = PROTECT(Rf_mkString(c->what));
  SEXP where = PROTECT(Rf_mkString(addr));
  SEXP call = PROTECT(Rf_lang3(c->fun, what, where));
  SEXP res = Rf_eval(call, R_GlobalEnv);
  SET_VECTOR_ELT(c->keep, 0, res);
  UNPROTECT(3);
}

// 0 on success, -1 at the end, or an errno value with the message in the
// source's error text.
static int dk_arrow_source_call(ArrowArrayStream *s, const char *what,
                                void *address) {
  dk_arrow_source *src = static_cast<dk_arrow_source *>(s->private_data);
  if (!pthread_equal(pthread_self(), src->owner)) {
    std::snprintf(src->error, sizeof src->error,
                  "this stream reads through R and must be read on R's main thread");
    return EINVAL;
  }
  dk_arrow_call c;
  c.fun = src->fun;
  c.what = what;
  c.address = address;
  c.keep = PROTECT(Rf_allocVector(VECSXP, 1));
  Rboolean ok = R_ToplevelExec(dk_arrow_call_r, &c);
  SEXP res = VECTOR_ELT(c.keep, 0);
  int code = 0;
  if (!ok) {
    std::snprintf(src->error, sizeof src->error, "reading the next batch was interrupted");
    code = EIO;
  } else if (TYPEOF(res) != STRSXP || XLENGTH(res) != 1) {
    std::snprintf(src->error, sizeof src->error, "the batch source returned no status");
    code = EIO;
  } else if (STRING_ELT(res, 0) == NA_STRING) {
    code = -1;
  } else if (CHAR(STRING_ELT(res, 0))[0] != '\0') {
    std::snprintf(src->error, sizeof src->error, "%s",
                  Rf_translateCharUTF8(STRING_ELT(res, 0)));
    code = EIO;
  }
  UNPROTECT(1);
  return code;
}

static int dk_arrow_get_schema(ArrowArrayStream *s, ArrowSchema *out) {
  int code = dk_arrow_source_call(s, "schema", out);
  if (code < 0) {
    dk_arrow_source *src = static_cast<dk_arrow_source *>(s->private_data);
    std::snprintf(src->error, sizeof src->error, "the batch source gave no schema");
    return EIO;
  }
  return code;
}

static int dk_arrow_get_next(ArrowArrayStream *s, ArrowArray *out) {
  int code = dk_arrow_source_call(s, "next", out);
  if (code < 0) {
    // The end: a released array.
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  return code;
}

static const char *dk_arrow_last_error(ArrowArrayStream *s) {
  dk_arrow_source *src = static_cast<dk_arrow_source *>(s->private_data);
  return src->error[0] ? src->error : nullptr;
}

static void dk_arrow_release_r(void *fun) {
  SEXP what = PROTECT(Rf_mkString("release"));
  SEXP where = PROTECT(Rf_mkString("0"));
  SEXP call = PROTECT(Rf_lang3((SEXP)fun, what, where));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(3);
}

static void dk_arrow_release(ArrowArrayStream *s) {
  dk_arrow_source *src = static_cast<dk_arrow_source *>(s->private_data);
  // Off R's thread the function is left preserved: a small leak beats
  // touching R from another thread.
  if (pthread_equal(pthread_self(), src->owner)) {
    // The source closes its file now: a stream released before its end
    // (dropped and collected, or let go by its consumer) would otherwise
    // hold the descriptor until a later collection finds the reader.
    R_ToplevelExec(dk_arrow_release_r, src->fun);
    R_ReleaseObject(src->fun);
  }
  std::free(src);
  s->release = nullptr;
}

extern "C" SEXP dokav_arrow_stream_init(SEXP stream, SEXP fun) {
  if (TYPEOF(stream) != EXTPTRSXP || !Rf_inherits(stream, "nanoarrow_array_stream") ||
      !Rf_isFunction(fun))
    return dokav_int_status(DK_ERR_INVALID, -1);
  ArrowArrayStream *s = static_cast<ArrowArrayStream *>(R_ExternalPtrAddr(stream));
  // Only a fresh, released stream is filled in.
  if (!s || s->release) return dokav_int_status(DK_ERR_INVALID, -1);
  dk_arrow_source *src =
      static_cast<dk_arrow_source *>(std::calloc(1, sizeof(dk_arrow_source)));
  if (!src) return dokav_int_status(DK_ERR_MEMORY, -1);
  R_PreserveObject(fun);
  src->fun = fun;
  src->owner = pthread_self();
  s->get_schema = dk_arrow_get_schema;
  s->get_next = dk_arrow_get_next;
  s->get_last_error = dk_arrow_last_error;
  s->release = dk_arrow_release;
  s->private_data = src;
  return R_NilValue;
}
