// Would two threads pay for the big kernels? Times unpack, pack, diff and
// byte swapping over 100 MB inputs on one thread and split in two halves
// over two, into fresh memory (plain and prepared) and into memory already
// touched. Links the core alone: bench/mem_prepare.sh threads [reps].
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/dump.h"
#include "core/layout.h"
#include "core/mem.h"
#include "core/codec.h"
#include "core/swap.h"

// Each kernel pairs a body working on a range of units with the sizes of the blocks it writes.
// Inputs are built first and captured by reference, so they must outlive the kernel list. For
// every kernel and memory mode, the same body is timed whole and then in two halves. The halves
// only read the shared inputs and write separate output ranges, so no lock is needed.
static double now_ms(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's order stays. Needs at least one sample; an even count
  // takes the upper middle, so four samples give v[2].
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

static const uint64_t BYTES = 100000000;

// A job works on the part [lo, hi) of its unit range (records, elements
// or bytes) and writes into the output blocks it was given.
typedef std::function<void(uint64_t lo, uint64_t hi)> job_fn;

static void run(const job_fn &job, uint64_t units, int threads) {
  if (threads == 1) {
    job(0, units);
    return;
  }
  // An odd count leaves the extra unit to the new thread: 5 units split into [0, 2) and [2, 5).
  // Starting and joining that thread falls inside the timed span.
  uint64_t mid = units / 2;
  std::thread t(job, mid, units);
  job(0, mid);
  t.join();
}

enum { FRESH, PREPARED, TOUCHED };

struct kernel {
  const char *name;
  uint64_t units;
  // The order is a contract: body receives block j of this list as out[j].
  std::vector<uint64_t> out_sizes;  // bytes of each output block
  // Runs the kernel on part of the units, into the given outputs.
  std::function<void(uint8_t **out, uint64_t lo, uint64_t hi)> body;
};

int main(int argc, char **argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 11;
  // Setting the threshold also stops glibc from adjusting it, so the big blocks stay separate
  // mappings and each malloc after a free gets untouched pages.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // 100 MB of "ts:i64 price:f64 qty:i32 side:u8" records, 21 bytes each.
  const char *spec = "ts:i64 price:f64 qty:i32 side:u8";
  dk_field fields[8];
  dk_layout lay;
  uint64_t err;
  if (dk_layout_scan(spec, std::strlen(spec), 0, 0, fields, 8, 1, &lay, &err) != DK_OK)
    return 1;
  // The division rounds down: 100000000 / 21 gives 4761904 records, or 99999984 bytes.
  const uint64_t stride = lay.record_size, n = BYTES / stride;
  std::vector<uint8_t> rec(n * stride), other(BYTES);
  srand(1);
  for (uint64_t i = 0; i < n; i++) {
    uint8_t *r = rec.data() + i * stride;
    int64_t ts = 1700000000000000 + (int64_t)rand();
    double price = (rand() % 50000) / 100.0;
    int32_t qty = rand() % 1000000;
    // Copied bytewise because a 21-byte stride leaves fields unaligned: record 1 starts at byte
    // 21.
    std::memcpy(r, &ts, 8);
    std::memcpy(r + 8, &price, 8);
    std::memcpy(r + 16, &qty, 4);
    r[20] = (uint8_t)(rand() & 1);
  }
  std::memcpy(other.data(), rec.data(), std::min<uint64_t>(BYTES, rec.size()));
  // Widening before the multiplication avoids int overflow. A position drawn twice is flipped
  // back, so 1000 is an upper bound.
  for (int k = 0; k < 1000; k++) other[(uint64_t)rand() * 97 % BYTES] ^= 0x5a;
  // The columns unpack writes, reused as pack's input.
  std::vector<int64_t> ts(n);
  std::vector<double> price(n);
  std::vector<int32_t> qty(n), side(n);
  uint64_t bad;
  dk_unpack_i64(rec.data(), n, stride, &fields[0], ts.data(), &bad);
  dk_unpack_f64(rec.data(), n, stride, &fields[1], price.data());
  dk_unpack_i32(rec.data(), n, stride, &fields[2], qty.data(), 0, &bad);
  dk_unpack_i32(rec.data(), n, stride, &fields[3], side.data(), 0, &bad);

  // One slot per half, so the two threads never write the same element.
  uint64_t diffs[2];
  std::vector<kernel> ks = {
      {"unpack 4.76e6 records (100 MB)", n, {8 * n, 8 * n, 4 * n, 4 * n},
       [&](uint8_t **o, uint64_t lo, uint64_t hi) {
         const uint8_t *r = rec.data() + lo * stride;
         uint64_t m = hi - lo, b;
         // The cast comes before adding lo, so the step counts elements, not bytes. The status
         // slot b is local to each call and thus not shared between threads.
         dk_unpack_i64(r, m, stride, &fields[0], (int64_t *)o[0] + lo, &b);
         dk_unpack_f64(r, m, stride, &fields[1], (double *)o[1] + lo);
         dk_unpack_i32(r, m, stride, &fields[2], (int32_t *)o[2] + lo, 0, &b);
         dk_unpack_i32(r, m, stride, &fields[3], (int32_t *)o[3] + lo, 0, &b);
       }},
      {"pack 4.76e6 records (100 MB)", n, {stride * n},
       [&](uint8_t **o, uint64_t lo, uint64_t hi) {
         // The split falls between records, so no byte is written by both threads.
         uint8_t *r = o[0] + lo * stride;
         uint64_t m = hi - lo, b;
         dk_pack_i64(r, m, stride, &fields[0], ts.data() + lo, 0, &b);
         dk_pack_f64(r, m, stride, &fields[1], price.data() + lo, 0, &b);
         dk_pack_i32(r, m, stride, &fields[2], qty.data() + lo, 0, &b);
         dk_pack_i32(r, m, stride, &fields[3], side.data() + lo, 0, &b);
       }},
      {"swap 1.25e7 x 8 bytes (100 MB)", BYTES / 8, {BYTES},
       [&](uint8_t **o, uint64_t lo, uint64_t hi) {
         dk_swap_copy(o[0] + lo * 8, other.data() + lo * 8, hi - lo, 8);
       }},
      {"diff 100 MB, ~1000 differences", BYTES, {},
       [&](uint8_t **, uint64_t lo, uint64_t hi) {
         uint64_t stop;
         diffs[lo != 0] = dk_diff_scan(rec.data() + lo, other.data() + lo,
                                       hi - lo, UINT64_MAX, lo, nullptr,
                                       nullptr, nullptr, &stop);
       }},
  };
  const char *mode_names[] = {"fresh", "fresh, prepared", "touched"};
  std::printf("%-34s %-16s %10s %10s %8s\n", "kernel", "output memory",
              "1 thread", "2 threads", "gain");
  for (kernel &k : ks) {
    for (int mode = 0; mode < 3; mode++) {
      // Without outputs the memory modes would not differ, so one row is enough.
      if (k.out_sizes.empty() && mode != TOUCHED) continue;
      std::vector<uint8_t *> kept;
      for (uint64_t s : k.out_sizes) {
        kept.push_back((uint8_t *)std::malloc(s));
        // Writing the pages here keeps their first-touch cost out of the touched timings.
        std::memset(kept.back(), 0, s);
      }
      double t[2];
      for (int threads = 1; threads <= 2; threads++) {
        std::vector<double> ms;
        for (int r = 0; r < reps; r++) {
          std::vector<uint8_t *> out = kept;
          // The clock covers malloc and preparation but stops before the frees.
          double t0 = now_ms();
          if (mode != TOUCHED) {
            for (size_t j = 0; j < out.size(); j++) {
              out[j] = (uint8_t *)std::malloc(k.out_sizes[j]);
              if (mode == PREPARED) dk_mem_prepare(out[j], k.out_sizes[j]);
            }
          }
          run([&](uint64_t lo, uint64_t hi) { k.body(out.data(), lo, hi); },
              k.units, threads);
          ms.push_back(now_ms() - t0);
          if (mode != TOUCHED)
            for (uint8_t *p : out) std::free(p);
        }
        t[threads - 1] = median(ms);
      }
      for (uint8_t *p : kept) std::free(p);
      // Gain is one-thread time over two-thread time: 80 ms against 50 ms prints 1.60x, and below
      // 1 the split loses.
      std::printf("%-34s %-16s %8.2fms %8.2fms %7.2fx\n", k.name,
                  k.out_sizes.empty() ? "(none)" : mode_names[mode], t[0],
                  t[1], t[0] / t[1]);
    }
  }
  std::printf("(diff found %llu differences)\n",
              (unsigned long long)(diffs[0] + diffs[1]));
  return 0;
}
