#include "core/mem.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void dk_mem_prepare(void *p, uint64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t page = 4096;
  if (p == nullptr || n < DK_MEM_PREPARE_MIN) return;
  // The advice covers every page the block touches, not just its 2 MiB
  // aligned interior: a large malloc block is a mapping of its own, and
  // advice on part of it would split the mapping, after which realloc can
  // no longer move it with mremap and copies it into unprepared memory
  // instead (measured: slower than no advice at all). The kernel still
  // maps a huge page only where a whole aligned 2 MiB lies inside the
  // mapping and nothing of it has been touched, and the allocator writes
  // its headers at both ends of a block before the advice, so the edges
  // stay in small pages.
  uintptr_t a = (uintptr_t)p;
  uintptr_t lo = a & ~(page - 1);
  uintptr_t hi = (a + (uintptr_t)n + page - 1) & ~(page - 1);
  // Advice only: a refusal (no THP support, a page not mapped) leaves the
  // block as it was.
  (void)madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}
