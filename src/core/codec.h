// Record codec kernels (unpack, pack) and byte utilities (bits, validity
// masks, byte swapping, hex dump and diff). Core code: no R.
#ifndef DOKAV_CORE_CODEC_H
#define DOKAV_CORE_CODEC_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

// ---- record kernels --------------------------------------------------

// ---- bits, validity masks, byte swapping, dump and diff -------------

#endif
