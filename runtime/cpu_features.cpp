/*
 * Gathers processor identification and feature bits into cpu_record and answers queries about
 * single bits. Each query first calls cpu_read_features, which does its work only once, guarded by
 * features_read. A feature number is the word index times 32 plus the bit position. Words that the
 * processor's supported leaves do not fill keep their initial zero here, so their features read as
 * absent.
 */
#include "runtime/cpu_features.h"

#include "platform/platform.h"

namespace stub {

constinit cpu_record_t cpu_record{};
constinit u8 cpu_vendor[12]{};
constinit u8 features_read = 0;

namespace {

constexpr u32 cr0_em = 1u << 2;
constexpr u32 cr0_ts = 1u << 3;
constexpr u32 eflags_id = 0x200000;
constexpr unsigned feature_word_count = sizeof(cpu_record.feature_words) / sizeof(cpu_record.feature_words[0]);

// FNINIT leaves status 0 and control 0x037f; without a coprocessor the
// stores never happen and the 0xffff presets fail the test.
bool x87_present() {
    u16 status = 0xffff;
    u16 control = 0xffff;
    const u32 cr0 = hw::read_cr0();
    // With EM or TS set, the x87 instructions below would raise a device-not-available fault. Both
    // bits stay cleared afterwards.
    if (cr0 & (cr0_ts | cr0_em)) hw::write_cr0(cr0 & ~(cr0_ts | cr0_em));
    hw::x87_init_and_store(&status, &control);
    return status == 0 && (control & 0x103f) == 0x3f;
}

void store_vendor_word(unsigned at, u32 word) {
    // Stores the low byte first, the order in which CPUID packs the vendor text.
    for (unsigned i = 0; i < 4; ++i) cpu_vendor[at + i] = static_cast<u8>(word >> (8 * i));
}

}  // namespace

void cpuid_leaf(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
    const hw::cpuid_result r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

bool eflags_bit_toggles(u32 mask) {
    const u32 saved = hw::read_eflags();
    // Without CPUID the ID flag cannot be changed, so the flipped bit reads back as before. The
    // saved flags are restored either way.
    hw::write_eflags(saved ^ mask);
    const u32 now = hw::read_eflags();
    hw::write_eflags(saved);
    return ((saved ^ now) & mask) != 0;
}

void cpu_read_features() {
    if (features_read) return;
    // Set before the probing, so the early return for a processor without CPUID also counts as
    // done.
    features_read = 1;

    u32* words = cpu_record.feature_words;
    if (x87_present()) words[0] |= 1;
    if (!eflags_bit_toggles(eflags_id)) return;

    u32 eax, ebx, ecx, edx;
    cpuid_leaf(0, 0, &eax, &ebx, &ecx, &edx);
    const u32 max_leaf = eax;
    // The vendor text runs through EBX, EDX, ECX, not in register-name order.
    store_vendor_word(0, ebx);
    store_vendor_word(4, edx);
    store_vendor_word(8, ecx);

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpuid_leaf(1, 0, &eax, &ebx, &ecx, &edx);
        words[4] = ecx;
        // Replaces the whole word, including the x87 bit set by the probe above.
        words[0] = edx;
        const s32 family = static_cast<s32>((eax >> 8) & 0xf);
        s32 model = static_cast<s32>((eax >> 4) & 0xf);
        // From family 6 on, the extended model supplies the upper four bits: EAX 0x906ea gives
        // family 6 and model 0x9e.
        if (family >= 6) model += static_cast<s32>(((eax >> 16) & 0xf) << 4);
        cpu_record.cpu_level = family;
        cpu_record.cpu_family = family;
        cpu_record.cpu_model = model;
    }
    if (max_leaf > 6) {
        cpuid_leaf(7, 0, &eax, &ebx, &ecx, &edx);
        words[16] = ecx;
    }

    cpuid_leaf(0x80000000, 0, &eax, &ebx, &ecx, &edx);
    const u32 max_extended = eax;
    // The upper bound rejects values that are no plausible extended-leaf maximum.
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        cpuid_leaf(0x80000001, 0, &eax, &ebx, &ecx, &edx);
        words[6] = ecx;
        words[1] = edx;
    }
    if (max_extended >= 0x8000001f) {
        cpuid_leaf(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
        // Moves EBX bit 31 to bit 5 of word 8, which callers query as 8 * 32 + 5 = 261.
        if (ebx & 0x80000000u) words[8] |= 1u << 5;
    }
}

bool cpu_feature_present(unsigned bit) {
    cpu_read_features();
    // Bits past the last word are never set; asking for one reads nothing.
    if (bit >= 32 * feature_word_count) return false;
    return (cpu_record.feature_words[bit / 32] >> (bit % 32)) & 1;
}

}  // namespace stub
