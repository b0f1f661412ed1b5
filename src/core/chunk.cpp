#include "core/chunk.h"

uint64_t dk_records_whole(uint64_t have, uint64_t rs, uint64_t step,
                          uint64_t *cut) {
  if (have < rs) {
    *cut = have;
    return 0;
  }
  uint64_t k = (have - rs) / step + 1;
  // After the last whole record come its gap (step - rs bytes), then the
  // start of the record that did not arrive whole.
  uint64_t past = have - (k - 1) * step - rs;
  *cut = past > step - rs ? past - (step - rs) : 0;
  return k;
}

dk_cut dk_chunk_cut(uint64_t have, uint64_t rs, uint64_t want, bool ended,
                    bool counted) {
  dk_cut c = {DK_CUT_DONE, 0, 0, 0};
  if (want == 0) return c;
  uint64_t cut;
  uint64_t whole = dk_records_whole(have, rs, rs, &cut);
  if (whole >= want || (ended && whole > 0)) {
    c.what = DK_CUT_TAKE;
    c.take = whole < want ? whole : want;
  } else if (!ended) {
    c.what = DK_CUT_MORE;
    // Never above the chunk itself: want * rs is bounded by the reader's
    // largest chunk when it was opened.
    c.need = want * rs - have;
  } else if (have > 0) {
    c.what = DK_CUT_PARTIAL;
    c.cut = have;
  } else if (counted) {
    c.what = DK_CUT_SHORT;
  }
  return c;
}
