// Fresh memory for large results.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_MEM_H
#define DOKAV_CORE_MEM_H

#include <cstdint>

extern "C" {
// Prepares n bytes at p, not yet written, for their first write: on Linux
// the block's 2 MiB-aligned interior is offered to transparent huge pages,
// so filling it takes one fault per 2 MiB instead of one per 4 KiB. Blocks
// below DK_MEM_PREPARE_MIN and other systems are left alone. Contents and
// ownership are unchanged; the memory may come from malloc, realloc or R.
void dk_mem_prepare(void *p, uint64_t n);
}

static const uint64_t DK_MEM_PREPARE_MIN = UINT64_C(4) << 20;

#endif
