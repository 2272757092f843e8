// Small helpers of the fuzz targets that read their input through
// FuzzedDataProvider. An input that has run out reads as zeros, so the
// usual case of every choice is the one a zero selects.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstdlib>

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// True once in n inputs (never when the input has run out).
inline bool one_in(FuzzedDataProvider& fdp, int n) { return fdp.ConsumeIntegralInRange<int>(1, n) == n; }

// 64 bytes that AddressSanitizer reports on any access: what an address
// that must never be followed (the low half of a link above 4 GiB) names.
inline void* poisoned_trap() {
    static void* const trap = [] {
        void* t = std::malloc(64);
        ASAN_POISON_MEMORY_REGION(t, 64);
        return t;
    }();
    return trap;
}
