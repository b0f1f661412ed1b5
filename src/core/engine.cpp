#include "core/engine.h"

#include "core/types.h"

uint64_t dk_pq_count(const dk_layout *lay) {
  uint64_t n = 0;
  for (uint32_t k = 0; k < lay->nfields; k++) {
    const dk_field *f = &lay->fields[k];
    unsigned col = dk_type_column(f->type);
    if (col == DK_COL_NONE) continue;
    if (dk_type_is_run(f->type)) n += 1;
    else n += (uint64_t)f->count * (col == DK_COL_COMPLEX ? 2 : 1);
  }
  return n;
}

static dk_pq_col dk_pq_make(const dk_field *f, uint32_t k, uint32_t dec_type,
                            uint32_t width, uint32_t offset) {
  dk_pq_col c;
  c.dec.type = dec_type;
  c.dec.count = dk_type_is_run(dec_type) ? width : 1;
  c.dec.size = width;
  c.dec.offset = offset;
  // the record's byte order, where the decoded type has one
  c.dec.big = dk_type_has_order(dec_type) ? f->big : 0;
  c.dec.name = nullptr;
  c.dec.name_len = 0;
  c.field = k;
  c.element = 0;
  c.part = 0;
  c.type = f->type;
  c.kind = DK_PQ_VALUE;
  return c;
}

void dk_pq_plan(const dk_layout *lay, dk_pq_col *cols) {
  uint64_t j = 0;
  for (uint32_t k = 0; k < lay->nfields; k++) {
    const dk_field *f = &lay->fields[k];
    uint32_t t = f->type;
    unsigned col = dk_type_column(t);
    if (col == DK_COL_NONE) continue;
    if (dk_type_is_run(t)) {
      cols[j] = dk_pq_make(f, k, t, f->size, f->offset);
      cols[j++].kind = DK_PQ_RUN;
      continue;
    }
    uint32_t w = dk_type_width(t);
    for (uint32_t e = 0; e < f->count; e++) {
      uint32_t off = f->offset + e * w;
      uint32_t element = f->count > 1 ? e + 1 : 0;
      if (col == DK_COL_COMPLEX) {
        // each part is the float of the type's byte-order unit
        uint32_t half = w == 8 ? (uint32_t)DK_F32 : (uint32_t)DK_F64;
        for (uint32_t part = 1; part <= 2; part++) {
          dk_pq_col c = dk_pq_make(f, k, half, w / 2, off + (part - 1) * (w / 2));
          c.element = element;
          c.part = part;
          c.type = half;
          cols[j++] = c;
        }
        continue;
      }
      dk_pq_col c;
      if (w == 16) {
        // No R type holds 128 bits: the bytes go as they are, in Arrow's
        // order, which engines read as FIXED_LEN_BYTE_ARRAY(16).
        c = dk_pq_make(f, k, DK_BYTES, 16, off);
        c.kind = DK_PQ_WIDE;
      } else if (t == DK_U64) {
        // an integer64 holds the 64 bits exactly; read as u64 a value at
        // or above 2^63 would be refused
        c = dk_pq_make(f, k, DK_I64, 8, off);
        c.kind = DK_PQ_U64;
      } else {
        c = dk_pq_make(f, k, t, w, off);
      }
      c.element = element;
      cols[j++] = c;
    }
  }
}

void dk_pq_reverse(uint8_t *p, uint64_t n, uint64_t step, uint32_t width) {
  for (uint64_t i = 0; i < n; i++, p += step)
    for (uint32_t a = 0, b = width - 1; a < b; a++, b--) {
      uint8_t x = p[a];
      p[a] = p[b];
      p[b] = x;
    }
}
