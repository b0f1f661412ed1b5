// Random-input driver for the record kernels under AddressSanitizer and
// UBSan. Every buffer is allocated at its exact size, so a read or write
// one byte outside it is caught. Build and run with tools/fuzz/codec.sh.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/codec.h"

// Each iteration draws a random field layout, sizes its buffers from that layout and runs the
// unpack kernels over random bytes. It then checks that native unpack and pack restore the record,
// and last feeds edge-case and random values to the pack kernels. All draws come from one
// generator, so adding or moving a draw changes every case after it for a given seed.
static std::mt19937_64 rng;
static uint64_t pick(uint64_t n) { return rng() % n; }

static uint8_t *exact(uint64_t n) {  // null for 0 bytes, like an empty vector
  if (n == 0) return nullptr;
  uint8_t *p = (uint8_t *)malloc(n);
  for (uint64_t i = 0; i < n; i++) p[i] = (uint8_t)rng();
  return p;
}

static double special_double() {
  static const double s[] = {0.0, -0.0, 1.5, -1.5, 255, 256, -128, -129, 65535,
      65536, 4294967295.0, 4294967296.0, 2147483647.0, -2147483648.0,
      -2147483649.0, 9007199254740992.0, 9223372036854775807.0,
      9223372036854775808.0, -9223372036854775808.0, 18446744073709551615.0,
      18446744073709551616.0, 1.7014118346046923e38, -1.7014118346046923e38,
      3.402823669209385e38, 3.4028235677973366e38, 1e300, -1e300, 65519.99999,
      4503599627370495.5, 5e-324, HUGE_VAL, -HUGE_VAL, NAN, -NAN};
  // The three indices past the table select generated values: the first gives raw bits, the other
  // two a signed number of random magnitude.
  uint64_t k = pick(sizeof s / sizeof s[0] + 3);
  if (k < sizeof s / sizeof s[0]) return s[k];
  uint64_t b = rng();
  double d;
  if (k == sizeof s / sizeof s[0]) {  // any bit pattern
    std::memcpy(&d, &b, 8);
    return d;
  }
  // The random shift spreads magnitudes from a few bits up to 64. The added 0.5 is lost to
  // rounding once the number is too large for a double to hold a fraction.
  return (double)(int64_t)(b >> pick(64)) * (pick(2) ? 1 : -1) +
         (pick(4) == 0 ? 0.5 : 0.0);
}

int main(int argc, char **argv) {
  long iters = argc > 1 ? atol(argv[1]) : 200000;
  // The seed defaults to 1. To replay a failure with the same build, pass the same seed and a
  // count above the printed iteration, which starts at 0.
  rng.seed(argc > 2 ? atol(argv[2]) : 1);
  static const uint32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                   13, 14, 15, 16, 32, 33, 34, 35, 0, 17, 40};
  long ok = 0;
  for (long it = 0; it < iters; it++) {
    dk_field f;
    std::memset(&f, 0, sizeof f);
    f.type = codes[pick(sizeof codes / sizeof codes[0])];
    unsigned w = dk_type_width(f.type);
    bool bytes_like = f.type == DK_BYTES || f.type == DK_STR || f.type == DK_PAD;
    f.count = bytes_like ? 1 + (uint32_t)pick(9) : 1 + (uint32_t)pick(4);
    // A width of 0 is treated as 1, so the field still covers at least one byte.
    f.size = bytes_like ? f.count : f.count * (w ? w : 1);
    f.offset = (uint32_t)pick(8);
    f.big = w > 1 ? (uint8_t)pick(2) : 0;
    uint64_t rs = f.offset + f.size + pick(6);
    uint64_t stride = rs + pick(4);
    uint64_t n = pick(12);
    // The last record ends at rs, without stride padding. With rs 7, stride 9 and n 3, len is 2 *
    // 9 + 7 = 25.
    uint64_t len = n ? (n - 1) * stride + rs : 0;
    uint64_t slots = n * f.count;

    uint8_t *rec = exact(len);
    int32_t *o32 = (int32_t *)exact(slots * 4);
    double *o64 = (double *)exact(slots * 8);
    int64_t *oi64 = (int64_t *)exact(slots * 8);
    // A complex slot takes two doubles, hence 16 bytes.
    double *ocx = (double *)exact(slots * 16);
    uint8_t *obytes = exact(n * f.size);
    uint64_t bad = 0;
    dk_unpack_i32(rec, n, stride, &f, o32, (int)pick(2), &bad);
    dk_unpack_f64(rec, n, stride, &f, o64);
    dk_unpack_i64(rec, n, stride, &f, oi64, &bad);
    dk_unpack_f64x(rec, n, stride, &f, o64, &bad);
    dk_unpack_bytes(rec, n, stride, &f, obytes);
    dk_unpack_cplx(rec, n, stride, &f, ocx);

    // native round trip restores the field bytes
    uint8_t *copy = exact(len);
    if (len) std::memcpy(copy, rec, len);
    if (dk_unpack_native(rec, n, stride, &f, obytes) == DK_OK) {
      // Clearing the field first means only the pack can bring its bytes back. The other bytes
      // stay as they were, so the comparison also catches a write outside the field.
      for (uint64_t i = 0; i < n; i++) std::memset(copy + i * stride + f.offset, 0, f.size);
      if (dk_pack_native(copy, n, stride, &f, obytes) != DK_OK ||
          (len && std::memcmp(copy, rec, len) != 0)) {
        fprintf(stderr, "native round trip failed at iteration %ld\n", it);
        return 1;
      }
    }

    // pack kernels from random values
    for (uint64_t i = 0; i < slots; i++) {
      o32[i] = pick(3) ? (int32_t)(rng() >> pick(64)) * (pick(2) ? 1 : -1)
                       : (pick(2) ? INT32_MIN : (int32_t)pick(300) - 150);
      o64[i] = special_double();
      int64_t v = pick(3) ? (int64_t)rng() : (pick(2) ? INT64_MIN : -1);
      std::memcpy(oi64 + i, &v, 8);
      ocx[2 * i] = special_double();
      ocx[2 * i + 1] = special_double();
    }
    int na_ok = (int)pick(2);
    dk_status s = dk_pack_f64(rec, n, stride, &f, o64, na_ok, &bad);
    // A value the kernel accepts for an integer field reads back equal.
    if (s == DK_OK && n && (f.type == DK_I32 || f.type == DK_U8 || f.type == DK_I16) && !na_ok) {
      dk_unpack_i32(rec, n, stride, &f, o32, 1, &bad);
      // Every int32 is exact as a double, so an accepted fraction or NaN shows up as a mismatch
      // here.
      for (uint64_t i = 0; i < slots; i++)
        if ((double)o32[i] != o64[i]) {
          fprintf(stderr, "pack_f64 mismatch at iteration %ld\n", it);
          return 1;
        }
    }
    // The results of these last packs are not compared. After the read-back above, o32 holds the
    // unpacked values instead of the random ones.
    dk_pack_i32(rec, n, stride, &f, o32, na_ok, &bad);
    dk_pack_i64(rec, n, stride, &f, oi64, na_ok, &bad);
    dk_pack_cplx(rec, n, stride, &f, ocx);
    dk_pack_bytes(rec, n, stride, &f, obytes);
    ok++;
    free(rec); free(o32); free(o64); free(oi64); free(ocx); free(obytes); free(copy);
  }
  printf("%ld iterations, no finding\n", ok);
  return 0;
}
