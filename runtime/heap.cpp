#include "runtime/heap.h"

namespace stub {

alignas(8) u8 early_heap_arena[0x10000];
u32 early_heap_start;
u32 early_heap_end;
u32 early_heap_next;
int early_heap_live;

void early_heap_setup() {
    early_heap_start = addr_of(early_heap_arena);
    early_heap_end = early_heap_start + sizeof(early_heap_arena);
}

void* malloc(int size) {
    if (size < 0) return nullptr;
    // 64-bit arithmetic: a block is inside the arena or there is none, even
    // for sizes and positions near the top of the address space.
    u64 p = early_heap_next ? early_heap_next : early_heap_start;
    p = (p + 7) & ~u64{7};
    if (p < early_heap_start || p + static_cast<u64>(size) >= early_heap_end) return nullptr;
    early_heap_next = static_cast<u32>(p + static_cast<u64>(size));
    ++early_heap_live;
    return ptr_at<void>(static_cast<u32>(p));
}

void free(void*) {
    if (--early_heap_live == 0) early_heap_next = early_heap_start;
}

}  // namespace stub
