// The one rule for where records end in data that arrive in pieces:
// whole records in what arrived are delivered; bytes after them wait for
// the next piece; once nothing more can come, leftover bytes are a record
// cut short. Every reader of files, connections and streams asks here.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_CHUNK_H
#define DOKAV_CORE_CHUNK_H

#include <cstdint>

// Whole records of rs bytes, `step` bytes apart (step >= rs > 0), in the
// first `have` bytes of the data. *cut is the count of bytes past them
// that belong to a record cut short: 0 when the rest lies inside the gap
// a stride leaves after the last record; otherwise the bytes after that
// gap (all `have` bytes when no record is whole).
uint64_t dk_records_whole(uint64_t have, uint64_t rs, uint64_t step,
                          uint64_t *cut);

// What a reader does next with `have` bytes arrived and not yet
// delivered, when its next chunk asks for `want` records of rs bytes
// (0: every record asked for is delivered), `ended` when no more bytes
// will come, `counted` when the records were asked for by count (running
// out before them is an error, not the end).
enum {
  DK_CUT_TAKE = 0,  // deliver `take` records from the front
  DK_CUT_MORE,      // wait for `need` more bytes (the rest of the chunk)
  DK_CUT_DONE,      // the end: everything asked for is delivered
  DK_CUT_PARTIAL,   // the data ended inside a record (`cut` bytes of it)
  DK_CUT_SHORT      // the data ended after whole records, before the count
};
struct dk_cut {
  int what;
  uint64_t take;  // DK_CUT_TAKE
  uint64_t need;  // DK_CUT_MORE
  uint64_t cut;   // DK_CUT_PARTIAL
};
dk_cut dk_chunk_cut(uint64_t have, uint64_t rs, uint64_t want, bool ended,
                    bool counted);

#endif
