// Processor features, probed once: the x87 coprocessor, then the CPUID leaves.
#pragma once

#include "runtime/types.h"

namespace stub {

struct cpu_record_t {
    s32 cpu_level;   // the base family, as cpu_family
    s32 cpu_family;  // CPUID 1 EAX bits 8..11
    s32 cpu_model;   // CPUID 1 EAX bits 4..7, plus the extended model from family 6 on
    u32 feature_words[22];
};
extern cpu_record_t cpu_record;
extern u8 cpu_vendor[12];
extern u8 features_read;

constexpr unsigned feature_tsc = 4;       // word 0 bit 4
constexpr unsigned feature_rdrand = 158;  // word 4 bit 30

void cpu_read_features();
bool cpu_feature_present(unsigned bit);
bool eflags_bit_toggles(u32 mask);
void cpuid_leaf(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

}  // namespace stub
