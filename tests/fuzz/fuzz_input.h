// Small helpers of the fuzz targets that read their input through
// FuzzedDataProvider. An input that has run out reads as zeros, so the
// usual case of every choice is the one a zero selects.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// True once in n inputs (never when the input has run out).
inline bool one_in(FuzzedDataProvider& fdp, int n) { return fdp.ConsumeIntegralInRange<int>(1, n) == n; }
