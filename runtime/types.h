// Fixed-width names used throughout the stub.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s32 = int32_t;
using s64 = int64_t;

// Physical addresses travel as u32; on the host the test fixtures are real
// 32-bit pointers, so the conversion is a plain cast both ways.
inline u32 addr_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
template <typename T>
inline T* ptr_at(u32 addr) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}
}  // namespace stub
