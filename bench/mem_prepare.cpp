// Where preparing fresh memory starts to pay: fills fresh blocks of several
// sizes with and without dk_mem_prepare's huge-page advice, and reports the
// median fill time and the resident memory each block adds. Links the core
// alone: bench/mem_prepare.sh builds and runs it.
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The advice dk_mem_prepare gives, without its size threshold, so that
// blocks below it can be measured too.
static void advise(void *p, uint64_t n) {
  uintptr_t a = (uintptr_t)p & ~(uintptr_t)4095;
  uintptr_t e = ((uintptr_t)p + n + 4095) & ~(uintptr_t)4095;
  (void)madvise((void *)a, e - a, MADV_HUGEPAGE);
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char **argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 25;
  // A fixed threshold keeps every block a fresh mapping: glibc would
  // otherwise raise it after the first free and recycle heap memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const double mb[] = {1, 2, 3, 3.5, 4, 4.2, 5, 8, 16, 80};
  std::printf("%8s %12s %12s %12s %8s %14s %14s\n", "MB", "plain ms",
              "advised ms", "touched ms", "gain", "rss plain KiB",
              "rss advised KiB");
  for (double m : mb) {
    uint64_t n = (uint64_t)(m * 1e6);
    std::vector<double> t[3];
    long rss[2] = {0, 0};
    uint8_t *warm = (uint8_t *)std::malloc(n);
    std::memset(warm, 1, n);
    for (int r = 0; r < reps; r++) {
      for (int mode = 0; mode < 2; mode++) {
        uint8_t *p = (uint8_t *)std::malloc(n);
        long before = rss_kib();
        double t0 = now_ms();
        if (mode == 1) advise(p, n);
        std::memset(p, (int)r, n);
        t[mode].push_back(now_ms() - t0);
        rss[mode] = std::max(rss[mode], rss_kib() - before);
        std::free(p);
      }
      double t0 = now_ms();
      std::memset(warm, (int)r, n);
      t[2].push_back(now_ms() - t0);
    }
    std::free(warm);
    double a = median(t[0]), b = median(t[1]);
    std::printf("%8g %12.3f %12.3f %12.3f %7.2fx %14ld %14ld\n", m, a, b,
                median(t[2]), a / b, rss[0], rss[1]);
  }
  // The library's own entry point, to show the threshold in effect.
  uint64_t n = (uint64_t)(8e6);
  std::vector<double> t;
  for (int r = 0; r < reps; r++) {
    uint8_t *p = (uint8_t *)std::malloc(n);
    double t0 = now_ms();
    dk_mem_prepare(p, n);
    std::memset(p, r, n);
    t.push_back(now_ms() - t0);
    std::free(p);
  }
  std::printf("dk_mem_prepare, 8 MB: %.3f ms (threshold %llu bytes)\n", median(t),
              (unsigned long long)DK_MEM_PREPARE_MIN);
  return 0;
}
