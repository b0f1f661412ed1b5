// Bench-only helper (not part of the package): zlib's own crc32() over a
// whole raw vector, the figure dk_crc32() is measured against.
#define R_NO_REMAP
#include <Rinternals.h>
#include <cstdint>
#include <zlib.h>

extern "C" SEXP bench_zlib_crc32(SEXP x) {
  const Bytef *p = RAW(x);
  uint64_t n = (uint64_t)XLENGTH(x);
  uLong c = crc32(0L, Z_NULL, 0);
  while (n) {
    uInt m = n > (1u << 30) ? (1u << 30) : (uInt)n;
    c = crc32(c, p, m);
    p += m;
    n -= m;
  }
  return Rf_ScalarReal((double)c);
}
