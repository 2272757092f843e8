// The processor probe: the x87 test, the CPUID leaf rules, the feature words
// and the EFLAGS toggle test, all driven through the fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/cpu_features.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u32;
using stub::hw::cpuid_result;

// Runs the processor probe against scripted CPUID leaves, EFLAGS, CR0 and x87 state, then checks
// the words and family data it leaves in cpu_record. A test first fills the fake with its leaves,
// then calls cpu_read_features, or cpu_feature_present, which runs the probe on first use. The
// probe runs once and is then blocked by features_read, so table-driven tests call SetUp again for
// each case. Several tests also check which leaves were asked for, since a leaf beyond the
// reported limit must not be queried.
constexpr u32 id_flag = 0x200000;

struct CpuFeatures : ::testing::Test {
    void SetUp() override {
        fake::reset();
        // Clearing this flag lets the probe run again; otherwise results of an earlier test would
        // be kept.
        stub::features_read = 0;
        stub::cpu_record = {};
        std::memset(stub::cpu_vendor, 0, sizeof stub::cpu_vendor);
    }
    // The result is given in the order EAX, EBX, ECX, EDX.
    static void leaf(u32 number, cpuid_result r) { fake::state().cpuid_leaves[number] = r; }
    static bool called(u32 number) {
        const auto& calls = fake::state().cpuid_calls;
        return std::find(calls.begin(), calls.end(), number) != calls.end();
    }
    static u32 word(unsigned n) { return stub::cpu_record.feature_words[n]; }
    // Only bit 18 of EFLAGS can change here. The ID flag, bit 21, stays fixed, which tells the
    // probe that CPUID is not available.
    static void no_cpuid() { fake::state().eflags_writable = 0x40000; }
};

TEST_F(CpuFeatures, FullProbeFillsEveryWordFromItsLeaf) {
    // The vendor text "OrvexTestCPU": "Orve" in EBX, "xTes" in EDX, "tCPU" in ECX.
    leaf(0, {0xd, 0x6576724f, 0x55504374, 0x73655478});
    // In EAX 0x000906e9 the family is 6 (bits 8 to 11), the low model digit is 0xe (bits 4 to 7)
    // and the extended model is 9 (bits 16 to 19), giving model 0x9e. The EBX values here and in
    // the next leaves are markers that must not turn up in a feature word.
    leaf(1, {0x000906e9, 0x11111111, 0x40000001, 0xbfebfbff});
    leaf(7, {0, 0x22222222, 0x00400004, 0x33333333});
    leaf(0x80000000, {0x80000020, 0, 0, 0});
    leaf(0x80000001, {0, 0x44444444, 0x00000121, 0x2c100800});
    leaf(0x8000001f, {0, 0x80000000, 0, 0});
    stub::cpu_read_features();

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stub::cpu_vendor), 12), "OrvexTestCPU");
    EXPECT_EQ(stub::cpu_record.cpu_family, 6);
    EXPECT_EQ(stub::cpu_record.cpu_level, 6);
    EXPECT_EQ(stub::cpu_record.cpu_model, 0x9e);
    // Checks the unused words too, so a leaf register stored at a wrong index is noticed. Word 8
    // is built from a single bit: EBX bit 31 of leaf 0x8000001f becomes 0x20.
    for (unsigned n = 0; n < 22; ++n) {
        u32 want = 0;
        switch (n) {
            case 0: want = 0xbfebfbff; break;
            case 1: want = 0x2c100800; break;
            case 4: want = 0x40000001; break;
            case 6: want = 0x00000121; break;
            case 8: want = 0x20; break;
            case 16: want = 0x00400004; break;
        }
        EXPECT_EQ(word(n), want) << "word " << n;
    }
    const std::vector<u32> order = {0, 1, 7, 0x80000000, 0x80000001, 0x8000001f};
    EXPECT_EQ(fake::state().cpuid_calls, order);
    EXPECT_EQ(fake::state().cpuid_subleaves, std::vector<u32>(order.size(), 0));
    EXPECT_TRUE(stub::features_read);

    EXPECT_TRUE(stub::cpu_feature_present(stub::feature_rdrand));
    EXPECT_TRUE(stub::cpu_feature_present(stub::feature_tsc));
    // A feature number is word * 32 + bit, so 261 is word 8, bit 5, the 0x20 set above. The last
    // valid number is 21 * 32 + 31 = 703.
    EXPECT_TRUE(stub::cpu_feature_present(261));
    EXPECT_FALSE(stub::cpu_feature_present(260));
    EXPECT_FALSE(stub::cpu_feature_present(703));
    EXPECT_FALSE(stub::cpu_feature_present(704));  // past the last word
    EXPECT_EQ(fake::state().cpuid_calls.size(), order.size());  // no second probe
}

TEST_F(CpuFeatures, RdrandBitFollowsLeafOneEcxBit30) {
    // The first value has only bit 30 set and the second has every other bit set, so a test of a
    // wrong bit fails in one of the two rounds.
    for (u32 ecx : {0x40000000u, 0xbfffffffu}) {
        SetUp();
        leaf(0, {1, 0, 0, 0});
        leaf(1, {0, 0, ecx, 0});
        EXPECT_EQ(stub::cpu_feature_present(stub::feature_rdrand), (ecx & 0x40000000u) != 0) << std::hex << ecx;
    }
}

TEST_F(CpuFeatures, CoprocessorWithoutCpuid) {
    no_cpuid();
    stub::cpu_read_features();
    // Without CPUID, word 0 holds just the result of the x87 test in bit 0.
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(stub::cpu_record.cpu_family, 0);
    EXPECT_EQ(stub::cpu_record.cpu_model, 0);
    EXPECT_EQ(stub::cpu_vendor[0], 0);
    EXPECT_TRUE(fake::state().cpuid_calls.empty());

    // A second call changes nothing, even once CPUID would answer.
    fake::state().eflags_writable = id_flag;
    leaf(0, {1, 0, 0, 0});
    leaf(1, {0x600, 0, 0, 0x10});
    stub::cpu_read_features();
    EXPECT_EQ(word(0), 1u);
    EXPECT_TRUE(fake::state().cpuid_calls.empty());
}

// One x87 probe: the starting CR0, what the coprocessor reports, the expected bit 0 of word 0 and
// the exact CR0 writes. An empty write list means CR0 must not be written at all.
struct x87_case {
    u32 cr0;
    bool present;
    uint16_t status, control;
    bool bit0;
    std::vector<u32> cr0_writes;
};

TEST_F(CpuFeatures, X87ProbeAndCr0Bits) {
    // EM is 0x4 and TS is 0x8, so 0x1d, 0x19 and 0x15 all become 0x11, while 0x11 needs no write.
    // The coprocessor counts as present when the status is 0 and the control word has its low six
    // bits set and bit 12 clear: 0x37f and 0x03f pass, 0x37e lacks bit 0.
    const x87_case cases[] = {
        {0x11, true, 0, 0x37f, true, {}},
        {0x1d, true, 0, 0x37f, true, {0x11}},   // TS and EM cleared first
        {0x19, true, 0, 0x37f, true, {0x11}},
        {0x15, true, 0, 0x37f, true, {0x11}},
        {0x11, true, 0, 0x03f, true, {}},
        {0x11, true, 1, 0x37f, false, {}},
        {0x11, true, 0, 0x137f, false, {}},     // bit 12 must be clear
        {0x11, true, 0, 0x37e, false, {}},
        {0x1d, false, 0, 0, false, {0x11}},     // no coprocessor: presets stay
    };
    for (const auto& c : cases) {
        SetUp();
        // With CPUID off, leaf 1 cannot overwrite word 0, so the x87 result stays visible.
        no_cpuid();
        fake::state().cr0 = c.cr0;
        fake::state().x87_present = c.present;
        fake::state().x87_status = c.status;
        fake::state().x87_control = c.control;
        stub::cpu_read_features();
        EXPECT_EQ(word(0), c.bit0 ? 1u : 0u) << std::hex << c.cr0 << " " << c.status << " " << c.control;
        EXPECT_EQ(fake::state().cr0_writes, c.cr0_writes) << std::hex << c.cr0;
    }
}

TEST_F(CpuFeatures, HighestLeafZeroKeepsTheX87Bit) {
    leaf(0, {0, 0, 0, 0});
    // Leaf 1 is filled with values that would show up in words 0 and 4 if the probe read it
    // despite the limit of 0.
    leaf(1, {0x600, 0, 0xff, 0xff});
    stub::cpu_read_features();
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 0u);
    EXPECT_EQ(stub::cpu_record.cpu_family, 0);
    EXPECT_FALSE(called(1));
}

TEST_F(CpuFeatures, LeafOneReplacesTheX87Bit) {
    leaf(0, {1, 0, 0, 0});
    leaf(1, {0x500, 0, 0, 0x10});
    stub::cpu_read_features();
    // Leaf 1 EDX is assigned, not merged: the 1 from the x87 test is gone, else this would be
    // 0x11.
    EXPECT_EQ(word(0), 0x10u);
}

TEST_F(CpuFeatures, StandardLeafLimits) {
    struct limit_case {
        u32 highest;
        bool leaf1, leaf7;
    };
    // Leaf 1 is read only for a highest leaf from 1 to 0xffff, while leaf 7 has just the lower
    // bound. That is why 0x10000 skips leaf 1 but still reads leaf 7.
    const limit_case cases[] = {
        {1, true, false}, {6, true, false}, {7, true, true}, {0xffff, true, true}, {0x10000, false, true},
    };
    for (const auto& c : cases) {
        SetUp();
        leaf(0, {c.highest, 0, 0, 0});
        leaf(1, {0x600, 0, 0, 0});
        leaf(7, {0, 0, 5, 0});
        stub::cpu_read_features();
        EXPECT_EQ(called(1), c.leaf1) << std::hex << c.highest;
        EXPECT_EQ(called(7), c.leaf7) << std::hex << c.highest;
        EXPECT_EQ(word(16), c.leaf7 ? 5u : 0u) << std::hex << c.highest;
        EXPECT_EQ(stub::cpu_record.cpu_family, c.leaf1 ? 6 : 0) << std::hex << c.highest;
    }
}

TEST_F(CpuFeatures, ExtendedLeafLimits) {
    struct limit_case {
        u32 highest;
        bool leaf1, leaf1f;
    };
    // Leaf 0x80000001 needs a limit from 0x80000001 to 0x8000ffff. Leaf 0x8000001f has no upper
    // bound, so 0x80010000 gives only the second.
    const limit_case cases[] = {
        {0, false, false},          {0x7fffffff, false, false}, {0x80000000, false, false},
        {0x80000001, true, false},  {0x8000001e, true, false},  {0x8000001f, true, true},
        {0x8000ffff, true, true},   {0x80010000, false, true},
    };
    for (const auto& c : cases) {
        SetUp();
        leaf(0x80000000, {c.highest, 0, 0, 0});
        leaf(0x80000001, {0, 0, 3, 4});
        leaf(0x8000001f, {0, 0x80000000, 0, 0});
        stub::cpu_read_features();
        EXPECT_EQ(called(0x80000001), c.leaf1) << std::hex << c.highest;
        EXPECT_EQ(called(0x8000001f), c.leaf1f) << std::hex << c.highest;
        EXPECT_EQ(word(6), c.leaf1 ? 3u : 0u);
        EXPECT_EQ(word(1), c.leaf1 ? 4u : 0u);
        EXPECT_EQ(word(8), c.leaf1f ? 0x20u : 0u);
    }
}

TEST_F(CpuFeatures, MemoryEncryptionBitNeedsEbxBit31) {
    leaf(0x80000000, {0x8000001f, 0, 0, 0});
    // All bits but EBX bit 31 are set, so nothing else may turn on the feature.
    leaf(0x8000001f, {0xffffffff, 0x7fffffff, 0xffffffff, 0xffffffff});
    stub::cpu_read_features();
    EXPECT_EQ(word(8), 0u);
}

TEST_F(CpuFeatures, ExtendedModelOnlyFromFamilySix) {
    struct model_case {
        u32 eax;
        int family, model;
    };
    // For family 6 and above the extended digit is put in front: 9 and 0xe give 0x9e. Family 5
    // ignores it and keeps 0xe. The last case sets the extended family bits to 0xff, and the
    // family must still be 6.
    const model_case cases[] = {
        {0x000906e0, 6, 0x9e}, {0x000905e0, 5, 0xe}, {0x00090fe0, 15, 0x9e}, {0x0ff906e0, 6, 0x9e},
    };
    for (const auto& c : cases) {
        SetUp();
        leaf(0, {1, 0, 0, 0});
        leaf(1, {c.eax, 0, 0, 0});
        stub::cpu_read_features();
        EXPECT_EQ(stub::cpu_record.cpu_family, c.family) << std::hex << c.eax;
        EXPECT_EQ(stub::cpu_record.cpu_level, c.family) << std::hex << c.eax;
        EXPECT_EQ(stub::cpu_record.cpu_model, c.model) << std::hex << c.eax;
    }
}

TEST_F(CpuFeatures, EflagsToggleRestoresTheFlags) {
    fake::state().eflags_value = 0x246;
    fake::state().eflags_writable = id_flag;
    EXPECT_TRUE(stub::eflags_bit_toggles(id_flag));
    EXPECT_EQ(fake::state().eflags_value, 0x246u);
    EXPECT_FALSE(stub::eflags_bit_toggles(0x40000));
    // Only one of the two bits can change here, so a mask passes as soon as any of its bits
    // toggles.
    EXPECT_TRUE(stub::eflags_bit_toggles(id_flag | 0x40000));
    // Starts with the ID flag already set, so the toggle has to work by clearing it and must set
    // it again afterwards.
    fake::state().eflags_value = 0x200246;
    EXPECT_TRUE(stub::eflags_bit_toggles(id_flag));
    EXPECT_EQ(fake::state().eflags_value, 0x200246u);
}

TEST_F(CpuFeatures, CpuidLeafPassesSubleafAndOutputsInOrder) {
    leaf(0xd, {1, 2, 3, 4});
    u32 a, b, c, d;
    stub::cpuid_leaf(0xd, 1, &a, &b, &c, &d);
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(fake::state().cpuid_subleaves, std::vector<u32>{1});
}

}  // namespace
