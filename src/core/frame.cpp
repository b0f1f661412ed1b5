/*
 * Walks chains of length-prefixed frames and turns type keys into codes that can be looked up per
 * frame. A walk reads a size value, measures the frame against the bytes left and steps to the
 * next, keeping its progress in a dk_frame_walk. Nested frames take two passes over the same
 * parents, one to count and one to fill arrays sized from that count. Type keys are parsed,
 * sorted, checked for duplicates and then built into an index, in that order, because the index
 * relies on sorted, distinct keys.
 */
#include "core/frame.h"

#include <algorithm>
#include <cstring>
#include "core/types.h"

int64_t dk_frame_value(const uint8_t *p, const dk_frame_field *f) {
  const uint8_t *q = p + f->offset;
  switch (f->type) {
    case DK_U8: return q[0];
    case DK_I8: return (int8_t)q[0];
    case DK_U16: return dk_load_u16(q, f->big);
    case DK_I16: return (int16_t)dk_load_u16(q, f->big);
    case DK_U32: return dk_load_u32(q, f->big);
    case DK_I32: return (int32_t)dk_load_u32(q, f->big);
    case DK_I64: return (int64_t)dk_load_u64(q, f->big);
    case DK_U64: {
      uint64_t v = dk_load_u64(q, f->big);
      // Without the clamp, a u64 of all one bits would turn into -1 and be reported as negative
      // instead of past the end.
      return v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
    }
    default:
      return 0;  // the routine admits integer types up to 64 bits only
  }
}

// Writes *size and *step only when it returns DK_FRAME_MORE. *size leaves out the padding, *step
// includes it.
int dk_frame_measure(const dk_frame_rule *r, int64_t v, uint64_t pos,
                     uint64_t len, uint64_t *size, uint64_t *step) {
  if (v < 0) return DK_FRAME_NEGATIVE;
  // |add| <= 2^53 and v >= 0, so only a huge v can overflow: such a frame
  // cannot fit any data.
  int64_t s;
  if (__builtin_add_overflow(v, r->add, &s)) return DK_FRAME_PAST_END;
  if (s < 0) return DK_FRAME_NEGATIVE;
  uint64_t total = (uint64_t)s;
  if (!r->inclusive) {
    if (total > UINT64_MAX - r->header) return DK_FRAME_PAST_END;
    total += r->header;
  }
  // Only an inclusive size can fail here, since the other branch has just added the header.
  if (total < r->header) return DK_FRAME_TOO_SMALL;
  uint64_t room = len - pos;
  if (total > room) return DK_FRAME_PAST_END;
  // total <= room < 2^63, so rounding up cannot wrap. A frame whose data
  // is whole but whose padding would run past the end is the last one:
  // writers often leave out the final pad byte (Python's wave module does).
  uint64_t m = r->multiple, padded = total;
  if (m > 1 && total % m) padded += m - total % m;
  // With header 8, v 5, add 0 and multiple 2, total is 13 and padded 14; if just 13 bytes remain,
  // the step is cut to 13 and the walk lands exactly on the end.
  if (padded > room) padded = room;
  *size = total;
  *step = padded;
  return DK_FRAME_MORE;
}

// Bytes requested ahead of the current frame. Each frame's position
// depends on the previous header, so without help the walk waits out one
// memory latency per frame; asking for the bytes ahead turns the chain of
// small frames into a stream. Large frames skip the lines between.
static const uint64_t DK_FRAME_AHEAD = 2048;

int dk_frame_walk_field(const uint8_t *data, uint64_t len,
                        const dk_frame_rule *r, const dk_frame_field *f,
                        uint64_t budget, dk_frame_walk *w, double *offsets,
                        double *sizes) {
  uint64_t pos = w->pos, k = w->count, stop = k + budget, ahead = pos;
  // A budget of UINT64_MAX on a resumed walk would wrap, so stop saturates and the walk is in
  // effect unlimited.
  if (stop < k) stop = UINT64_MAX;
  int why = DK_FRAME_MORE;
  for (; k < stop; k++) {
    // ahead carries over between frames so that no cache line is requested twice; it jumps forward
    // only when a large frame has moved pos beyond it.
    if (ahead < pos) ahead = pos;
    uint64_t lim = len - pos > DK_FRAME_AHEAD ? pos + DK_FRAME_AHEAD : len;
    for (; ahead < lim; ahead += 64) __builtin_prefetch(data + ahead);
    // Tested at the top of the loop, so when the last frame also uses up the budget the call
    // returns DK_FRAME_MORE, and the next call reports DK_FRAME_END.
    if (pos == len) {
      why = DK_FRAME_END;
      break;
    }
    if (len - pos < r->header) {
      why = DK_FRAME_SHORT_HEADER;
      break;
    }
    int64_t v = dk_frame_value(data + pos, f);
    uint64_t size, step;
    why = dk_frame_measure(r, v, pos, len, &size, &step);
    if (why != DK_FRAME_MORE) {
      w->value = v;
      break;
    }
    // w->count stays at its starting value until the loop ends, so the arrays fill from index 0 in
    // each call.
    if (offsets) offsets[k - w->count] = (double)pos;
    if (sizes) sizes[k - w->count] = (double)size;
    pos += step;
  }
  w->pos = pos;
  w->count = k;
  return why;
}

dk_status dk_frame_parents_check(const uint64_t *s, const uint64_t *e,
                                 uint64_t np, uint64_t len, uint64_t *bad) {
  for (uint64_t i = 0; i < np; i++) {
    // Checks both ends, so s[i] <= e[i] <= len holds for each parent, as the walks' unsigned len -
    // pos needs.
    if (s[i] > e[i] || e[i] > len) {
      *bad = i;
      return s[i] > e[i] ? DK_ERR_INVALID : DK_ERR_EOF;
    }
  }
  return DK_OK;
}

int dk_frame_nested_count(const uint8_t *data, const uint64_t *s,
                          const uint64_t *e, uint64_t from, uint64_t to,
                          const dk_frame_rule *r, const dk_frame_field *f,
                          uint64_t *total, uint64_t *bad, dk_frame_walk *w) {
  // Adds to *total without resetting it, so the caller sets it to zero first and can split the
  // parents over several calls. An empty parent counts no frames and is whole.
  for (uint64_t i = from; i < to; i++) {
    *w = {s[i], 0, 0};
    // Passing e[i] as the length makes the parent's end the end of the data, while positions stay
    // relative to data, not to the parent.
    int why = dk_frame_walk_field(data, e[i], r, f, UINT64_MAX, w, nullptr,
                                  nullptr);
    if (why != DK_FRAME_END) {
      *bad = i;
      return why;
    }
    *total += w->count;
  }
  return DK_FRAME_END;
}

void dk_frame_nested_fill(const uint8_t *data, const uint64_t *s,
                          const uint64_t *e, uint64_t np,
                          const dk_frame_rule *r, const dk_frame_field *f,
                          double *offsets, double *sizes, int32_t *parent) {
  uint64_t done = 0;
  for (uint64_t i = 0; i < np; i++) {
    dk_frame_walk w = {s[i], 0, 0};
    // The result is ignored because the counting pass already saw these parents end cleanly; data,
    // rule and field must be the same as then, or the counts no longer match the arrays.
    dk_frame_walk_field(data, e[i], r, f, UINT64_MAX, &w, offsets + done,
                        sizes + done);
    for (uint64_t j = 0; j < w.count; j++) parent[done + j] = (int32_t)(i + 1);
    done += w.count;
  }
}

static bool dk_tag_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool dk_tag_key_parse(const char *s, uint64_t n, dk_tag_key *out) {
  uint64_t i = 0;
  while (n && dk_tag_blank(s[n - 1])) n--;
  while (i < n && dk_tag_blank(s[i])) i++;
  int neg = 0;
  if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned base = 10;
  // Needs at least one digit after the prefix: a bare "0x" stays decimal and fails on the x. The
  // sign comes first, so "-0x10" gives -16.
  if (n - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == n) return false;
  uint64_t v = 0;
  for (; i < n; i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
    else return false;
    // Overflow is caught on both steps, so magnitudes up to 2^64 - 1 pass.
    if (__builtin_mul_overflow(v, (uint64_t)base, &v) ||
        __builtin_add_overflow(v, (uint64_t)d, &v))
      return false;
  }
  // The most negative key is -2^63, the bottom of i64.
  if (neg && v > (uint64_t)1 << 63) return false;
  // "-0" becomes plain zero, so it compares equal to "0".
  out->neg = neg && v != 0;
  out->mag = v;
  return true;
}

int dk_tag_key_cmp(const dk_tag_key &a, const dk_tag_key &b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  if (a.mag == b.mag) return 0;
  // For negative keys the larger magnitude is the smaller value, so the test is inverted: for -5
  // and -3, 5 < 3 is false, which yields -1.
  return (a.mag < b.mag) != (a.neg != 0) ? -1 : 1;
}

static const uint64_t DK_TAG_SIGN = UINT64_C(1) << 63;

bool dk_tag_code(const dk_tag_key &k, uint32_t type, uint64_t *code) {
  const dk_type_row *r = dk_type_find(type);
  if (!r || !r->bits) return false;
  if (!r->is_signed) {
    if (k.neg || k.mag > dk_low_bits(r->bits)) return false;
    *code = k.mag;
    return true;
  }
  // For 8 bits lim is 128: -128 is accepted, 128 is not.
  uint64_t lim = UINT64_C(1) << (r->bits - 1);
  if (k.neg ? k.mag > lim : k.mag >= lim) return false;
  // Negation modulo 2^64 gives the two's complement pattern. After the sign flip -1 becomes 2^63 -
  // 1 and 0 becomes 2^63, the same codes dk_tag_code_of computes from the data.
  uint64_t bits = k.neg ? (uint64_t)0 - k.mag : k.mag;
  *code = bits ^ DK_TAG_SIGN;
  return true;
}


int64_t dk_tag_sort(dk_tag_slot *slots, uint64_t n) {
  std::sort(slots, slots + n, [](const dk_tag_slot &a, const dk_tag_slot &b) {
    int c = dk_tag_key_cmp(a.key, b.key);
    // std::sort is not stable; the tie on index puts equal keys in the order given, so the
    // reported duplicate is the later one.
    return c < 0 || (c == 0 && a.index < b.index);
  });
  for (uint64_t j = 1; j < n; j++)
    if (dk_tag_key_cmp(slots[j - 1].key, slots[j].key) == 0) return (int64_t)j;
  return -1;
}

uint64_t dk_tag_table_size(uint32_t type) {
  const dk_type_row *r = dk_type_find(type);
  return r && r->bits && r->bits <= 16 ? UINT64_C(1) << r->bits : 0;
}

// *out points into codes, hit and table, so that storage must outlive the index.
void dk_tag_index_build(const dk_tag_slot *slots, uint64_t n, uint32_t type,
                        uint64_t *codes, int32_t *hit, int32_t *table,
                        dk_tag_index *out) {
  const dk_type_row *r = dk_type_find(type);
  uint64_t m = 0;
  // Sorted keys give sorted codes: a code keeps the order of values.
  for (uint64_t j = 0; j < n; j++) {
    uint64_t c;
    if (!dk_tag_code(slots[j].key, type, &c)) continue;
    codes[m] = c;
    // Adding 1 keeps 0 free to mean no match.
    hit[m++] = slots[j].index + 1;
  }
  uint64_t size = dk_tag_table_size(type);
  uint64_t lo = r && r->is_signed ? dk_tag_low_signed(r->bits) : 0;
  if (size) {
    std::memset(table, 0, size * sizeof(int32_t));
    // Subtracting lo brings signed codes down to table positions: for an 8-bit type lo is 2^63 -
    // 128, so key -1 lands at entry 127.
    for (uint64_t j = 0; j < m; j++) table[codes[j] - lo] = hit[j];
  }
  *out = {codes, hit, m, size ? table : nullptr, lo};
}
