// Fresh memory for large results.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_MEM_H
#define DOKAV_CORE_MEM_H

#include <cstdint>

extern "C" {
// Prepares n bytes at p, not yet written, for their first write: on Linux
// the pages of the block are offered to transparent huge pages, so filling
// its 2 MiB-aligned interior takes one fault per 2 MiB instead of one per
// 4 KiB. Blocks below DK_MEM_PREPARE_MIN and other systems are left alone.
// Contents and ownership are unchanged; the memory may come from malloc,
// realloc or R, and stays fit for realloc and free.
void dk_mem_prepare(void *p, uint64_t n);
}

// From 4 MiB a block always holds a whole aligned 2 MiB, wherever it
// starts. Measured on fresh blocks (bench/mem_prepare.sh): up to 3 MB no
// gain, 3.5 to 5 MB about 2x (only when the start happens to fall well),
// 8 MB 4x, 16 MB 9x, 80 MB 16x.
static const uint64_t DK_MEM_PREPARE_MIN = UINT64_C(4) << 20;

#endif
