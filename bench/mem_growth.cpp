// How a growing buffer should meet fresh memory: appends 64 KiB pieces to
// a buffer that doubles up to 64 MiB and then grows by half, until 96 MB,
// under four growth procedures, fresh buffer each repetition. Links the
// core alone: bench/mem_prepare.sh growth builds and runs it.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/buf.h"
#include "core/mem.h"

static double now_ms(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long rss_kib(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  if (f) fclose(f);
  return kib;
}

// Advice on the 2 MiB aligned interior of a block only.
static void advise_interior(void *p, uint64_t n) {
  const uintptr_t huge = UINT64_C(2) << 20;
  if (n < DK_MEM_PREPARE_MIN) return;
  uintptr_t a = (uintptr_t)p;
  uintptr_t lo = (a + huge - 1) & ~(huge - 1);
  uintptr_t hi = (a + (uintptr_t)n) & ~(huge - 1);
  if (hi > lo) (void)madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
}

// mode 0: realloc; 1: realloc, then advise the unwritten tail's aligned
// interior; 2: realloc, then dk_mem_prepare on the whole block; 3: malloc
// a prepared block, copy, free the old one.
static uint8_t *grow(uint8_t *data, uint64_t len, uint64_t cap, int mode) {
  uint8_t *p;
  if (mode == 3 && cap >= DK_MEM_PREPARE_MIN) {
    p = (uint8_t *)std::malloc(cap);
    dk_mem_prepare(p, cap);
    std::memcpy(p, data, len);
    std::free(data);
    return p;
  }
  p = (uint8_t *)std::realloc(data, cap);
  if (mode == 1) advise_interior(p + len, cap - len);
  if (mode == 2) dk_mem_prepare(p, cap);
  return p;
}

int main(int argc, char **argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  const uint64_t total = 96000000, piece = 65536;
  std::vector<uint8_t> src(piece, 7);
  const char *names[] = {"realloc", "realloc + tail interior",
                         "realloc + prepare block", "malloc prepared + copy"};
  for (int mode = 0; mode < 4; mode++) {
    std::vector<double> t;
    long rss = 0;
    for (int r = 0; r < reps; r++) {
      long before = rss_kib();
      double t0 = now_ms();
      uint8_t *data = nullptr;
      uint64_t len = 0, cap = 0;
      while (len < total) {
        if (cap - len < piece) {
          uint64_t nc = dk_buf_grow_cap(cap, len + piece, 0);
          data = grow(data, len, nc, mode);
          cap = nc;
        }
        std::memcpy(data + len, src.data(), piece);
        len += piece;
      }
      t.push_back(now_ms() - t0);
      rss = std::max(rss, rss_kib() - before);
      std::free(data);
    }
    std::sort(t.begin(), t.end());
    std::printf("%-26s %9.2f ms  rss %7ld KiB for %llu bytes\n", names[mode],
                t[t.size() / 2], rss, (unsigned long long)total);
  }
  return 0;
}
