// One 32-bit random value for a placement decision, from a hash of the build
// banner and the boot-parameters page mixed with the best hardware source.
#pragma once

#include "runtime/types.h"

namespace stub {

// Writes "<purpose> KASLR using ...\n" on the early console, naming the
// hardware sources consulted (RDRAND, RDTSC or the i8254 timer). Reads the
// page through active_param_page; allocates nothing.
u32 boot_random_u32(const char* purpose);

// The final multiply-and-fold: the 64-bit product h * 0x3F39E593, its low
// and high halves added modulo 2^32.
u32 random_fold(u32 h);

}  // namespace stub
