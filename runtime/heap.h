// The early heap: a bump allocator over a 64 KiB arena in stub_bss with a
// count of live blocks; the whole arena is free again when the count is 0.
#pragma once

#include "runtime/types.h"

namespace stub {

extern u8 early_heap_arena[0x10000];
extern u32 early_heap_start;  // 0: not set up
extern u32 early_heap_end;
extern u32 early_heap_next;  // 0: nothing handed out yet
extern int early_heap_live;

// Sets start and end; leaves the next pointer and the live count alone.
void early_heap_setup();

void* malloc(int size);
void free(void* block);

}  // namespace stub
