#include "core/types.h"

#include <cstring>

namespace {

// Type names are one to four bytes, so a name and its length pack into
// one integer key.
constexpr unsigned dk_name_max = 4;

constexpr uint64_t dk_name_key(const char *s, uint64_t n) {
  uint64_t k = n;
  for (uint64_t i = 0; i < n; i++) k |= (uint64_t)(unsigned char)s[i] << (8 * (i + 1));
  return k;
}

constexpr unsigned dk_name_slot(uint64_t key) {
  return (unsigned)((key * UINT64_C(0x9E3779B97F4A7C15)) >> 58);  // 0 to 63
}

// The rows by name: an open-addressed table of 64 slots holding row index
// + 1 (0 for empty) and the key, built from the rows at compile time. The
// layout scanner looks up one name per field.
struct dk_type_names {
  uint8_t row[64];
  uint64_t key[64];
  constexpr dk_type_names() : row(), key() {
    unsigned k = 0;
#define DK_TYPE_NAMED(ID, CODE, NAME, ...)                              \
    {                                                                   \
      uint64_t kk = dk_name_key(NAME, sizeof(NAME) - 1);                \
      unsigned h = dk_name_slot(kk);                                    \
      while (row[h]) h = (h + 1) & 63;                                  \
      row[h] = (uint8_t)++k;                                            \
      key[h] = kk;                                                      \
    }
    DK_TYPE_ROWS(DK_TYPE_NAMED)
#undef DK_TYPE_NAMED
  }
};
constexpr dk_type_names dk_type_by_name{};
static_assert(sizeof dk_type_rows / sizeof dk_type_rows[0] < 64,
              "the name table needs an empty slot to end a probe");

// Rows are what the layout scanner and every kernel trust: check them
// where they are written.
#define DK_TYPE_CHECK(ID, CODE, NAME, W, A, U, RUN, COL, BITS, SIGNED, NA, ARROW) \
  static_assert((CODE) > 0 && (W) > 0 && (U) > 0 && (W) % (U) == 0 &&           \
                    (A) > 0 && ((A) & ((A) - 1)) == 0 && (BITS) <= 8 * (W) &&    \
                    (!(RUN) || (W) == 1) && sizeof(NAME) >= 2 &&                 \
                    sizeof(NAME) - 1 <= dk_name_max,                             \
                "type row " NAME " is not consistent");
DK_TYPE_ROWS(DK_TYPE_CHECK)
#undef DK_TYPE_CHECK

}  // namespace

const dk_type_row *dk_type_named(const char *s, uint64_t n) {
  if (n == 0 || n > dk_name_max) return nullptr;
  uint64_t key = dk_name_key(s, n);
  for (unsigned h = dk_name_slot(key);; h = (h + 1) & 63) {
    unsigned r = dk_type_by_name.row[h];
    if (r == 0) return nullptr;
    if (dk_type_by_name.key[h] == key) return &dk_type_rows[r - 1];
  }
}
