// Randomised aligned allocation: pages at an aligned address chosen by a
// 32-bit seed among every aligned position (slot) of free memory within the
// bounds. Seed 0 gives the first slot in memory-map order.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// Allocates size bytes (rounded up to whole pages) of memory type `type` at
// a multiple of `align` (a power of two; below 4096 counts as 4096), at or
// above `min` (0: the alignment, so that address 0 is never chosen) and
// ending at or below `max` (inclusive). Free ranges marked
// EFI_MEMORY_MORE_RELIABLE are preferred whenever one offers a slot; ranges
// marked EFI_MEMORY_HOT_PLUGGABLE never take part. On EFI_SUCCESS *out holds
// the address; on any other status nothing is allocated and *out is untouched.
efi::status alloc_random_aligned(u32 size, u32 align, u32* out, u32 seed, efi::memory_type type, u32 min, u32 max);

}  // namespace stub
