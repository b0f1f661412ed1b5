#include "core/types.h"

#include <cstring>

const dk_type_row dk_type_rows[] = {
#define DK_TYPE_ROW(ID, CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW) \
  {CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW},
    DK_TYPE_ROWS(DK_TYPE_ROW)
#undef DK_TYPE_ROW
};
const unsigned dk_type_count = sizeof dk_type_rows / sizeof dk_type_rows[0];

namespace {

// Row index + 1 of every code from 0 to the largest, 0 for codes that
// are not types: one load per look-up.
struct dk_type_index {
  uint8_t at[dk_type_max_code() + 1];
  constexpr dk_type_index() : at() {
    unsigned k = 0;
#define DK_TYPE_AT(ID, CODE, ...) at[CODE] = (uint8_t)++k;
    DK_TYPE_ROWS(DK_TYPE_AT)
#undef DK_TYPE_AT
  }
};
constexpr dk_type_index dk_type_at{};

// Rows are what the layout scanner and every kernel trust: check them
// where they are written.
#define DK_TYPE_CHECK(ID, CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW) \
  static_assert((CODE) > 0 && (W) > 0 && (U) > 0 && (W) % (U) == 0 &&           \
                    (A) > 0 && ((A) & ((A) - 1)) == 0 && (BITS) <= 8 * (W) &&    \
                    (!(RUN) || (W) == 1),                                        \
                "type row " NAME " is not consistent");
DK_TYPE_ROWS(DK_TYPE_CHECK)
#undef DK_TYPE_CHECK

}  // namespace

const dk_type_row *dk_type_find(uint32_t code) {
  if (code > dk_type_max_code()) return nullptr;
  unsigned k = dk_type_at.at[code];
  return k ? &dk_type_rows[k - 1] : nullptr;
}

unsigned dk_type_width(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->width : 0u;
}

const char *dk_type_name(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->name : "?";
}

unsigned dk_type_align(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->align : 0u;
}

bool dk_type_has_order(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->unit > 1;
}

unsigned dk_type_column(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r ? r->column : (unsigned)DK_COL_NONE;
}

bool dk_type_is_run(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->run;
}

bool dk_type_is_int(uint32_t code, unsigned max_bits) {
  const dk_type_row *r = dk_type_find(code);
  return r && r->bits > 0 && r->bits <= max_bits && r->column != DK_COL_LOGICAL;
}

bool dk_type_is_number(uint32_t code) {
  const dk_type_row *r = dk_type_find(code);
  return r && ((r->bits > 0 && r->column != DK_COL_LOGICAL) ||
               r->column == DK_COL_DOUBLE);
}

const dk_type_row *dk_type_named(const char *s, uint64_t n) {
  for (unsigned k = 0; k < dk_type_count; k++) {
    const char *name = dk_type_rows[k].name;
    if (std::strlen(name) == n && std::memcmp(name, s, n) == 0)
      return &dk_type_rows[k];
  }
  return nullptr;
}
