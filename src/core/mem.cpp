#include "core/mem.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void dk_mem_prepare(void *p, uint64_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = UINT64_C(2) << 20;
  if (p == nullptr || n < DK_MEM_PREPARE_MIN) return;
  uintptr_t a = (uintptr_t)p;
  uintptr_t lo = (a + huge - 1) & ~(huge - 1);
  uintptr_t hi = (a + (uintptr_t)n) & ~(huge - 1);
  // Advice only: a refusal (no THP support, memory not from mmap) leaves
  // the block as it was.
  if (hi > lo) (void)madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}
