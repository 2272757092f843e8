// The 32-bit entry's choice of the output address, run on the host: the
// macro of decompressor/output_address.inc through a small cdecl wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" uint64_t output_address_probe(uint32_t load, uint32_t page_alignment, uint32_t built_alignment,
                                         uint32_t init_size);

namespace {

constexpr uint32_t MiB = 0x100000;
constexpr uint32_t built = 2 * MiB;
constexpr uint32_t init_size = 0xd56000;
constexpr uint32_t no_room = 0;

struct output_case {
    const char* name;
    uint32_t load;
    uint32_t alignment;  // the page's kernel_alignment
    uint32_t size;       // the page's init_size
    uint32_t output;     // no_room: the entry stops
};

TEST(OutputAddress, RoundsUpToAPowerOfTwoAlignmentAtLeast16MiBAndNeverPast4GiB) {
    const output_case cases[] = {
        {"1 MiB, the header's alignment", 1 * MiB, built, init_size, 16 * MiB},
        {"16 MiB", 16 * MiB, built, init_size, 16 * MiB},
        {"17 MiB rounds up to 18 MiB", 17 * MiB, built, init_size, 18 * MiB},
        {"32 MiB, already aligned", 32 * MiB, built, init_size, 32 * MiB},
        {"a loader's 16 MiB alignment", 17 * MiB, 16 * MiB, init_size, 32 * MiB},
        {"a loader's 4 KiB alignment", 17 * MiB + 0x1234, 0x1000, init_size, 17 * MiB + 0x2000},
        {"alignment 1", 17 * MiB + 0x1234, 1, init_size, 17 * MiB + 0x1234},
        // 0 or no power of two: the image's own alignment.
        {"alignment 0 at 0x1030000", 0x1030000, 0, init_size, 18 * MiB},
        {"alignment 0 at 32 MiB", 32 * MiB, 0, init_size, 32 * MiB},
        {"alignment 0 at 1 MiB", 1 * MiB, 0, init_size, 16 * MiB},
        {"alignment 3", 17 * MiB, 3, init_size, 18 * MiB},
        {"alignment 0x300000", 0x2100000, 0x300000, init_size, 34 * MiB},
        {"alignment all ones", 17 * MiB, 0xffffffff, init_size, 18 * MiB},
        // Near 4 GiB: the buffer may end at 4 GiB, not past it.
        {"buffer ending at 4 GiB", 0xfe000000, built, 0x2000000, 0xfe000000},
        {"buffer ending one byte past 4 GiB", 0xfe000000, built, 0x2000001, no_room},
        {"init_size past 4 GiB", 0xff400000, built, init_size, no_room},
        {"round-up past 4 GiB", 0xffe00001, built, 0x1000, no_room},
        {"round-up to 2 GiB past 4 GiB", 0x80000001, 0x80000000, 0x1000, no_room},
        {"alignment 0 near 4 GiB", 0xffe00001, 0, 0x1000, no_room},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t got = output_address_probe(c.load, c.alignment, built, c.size);
        EXPECT_EQ(uint32_t(got), c.output);
        if (c.output != no_room) EXPECT_EQ(uint32_t(got >> 32), uint32_t(uint64_t{c.output} + c.size));
    }
}

// The same rule over every power-of-two alignment and values that are none,
// with loads and sizes at the edges: a plain statement of it in 64 bits.
TEST(OutputAddress, SweepAgreesWithThePlainRule) {
    std::vector<uint32_t> alignments = {0, 3, 0x300000, 0x7fffffff, 0xffffffff};
    for (int k = 0; k < 32; ++k) alignments.push_back(uint32_t{1} << k);
    const uint32_t loads[] = {0,          1,          MiB,        16 * MiB - 1, 16 * MiB,   16 * MiB + 1,
                              0x7fffffff, 0x80000000, 0xfe000000, 0xffe00001,   0xfffff000, 0xffffffff};
    const uint32_t sizes[] = {0, 0x1000, init_size, 0x2000000, 0x80000000, 0xffffffff};
    for (uint32_t alignment : alignments)
        for (uint32_t load : loads)
            for (uint32_t size : sizes) {
                const uint64_t a = alignment && !(alignment & (alignment - 1)) ? alignment : built;
                uint64_t output = (uint64_t{load} + a - 1) / a * a;
                const bool fits = output <= 0xffffffff && std::max<uint64_t>(output, 16 * MiB) + size <= 1ull << 32;
                output = std::max<uint64_t>(output, 16 * MiB);
                const uint64_t got = output_address_probe(load, alignment, built, size);
                SCOPED_TRACE(testing::Message() << std::hex << "load 0x" << load << " alignment 0x" << alignment
                                                << " size 0x" << size);
                EXPECT_EQ(uint32_t(got), fits ? uint32_t(output) : no_room);
                if (fits) EXPECT_EQ(uint32_t(got >> 32), uint32_t(output + size));
            }
}

}  // namespace
