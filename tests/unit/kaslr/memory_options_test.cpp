// The option scan of the first phase: mem=, memmap= and efi_fake_mem= with
// every item form, the end of the scan, and the heap copy it works on.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using namespace kaslr_test;

// A plain copy of a range's start and size. The defaulted equality lets EXPECT_EQ compare whole
// vectors of ranges, and the operator below makes a mismatch readable.
struct region {
    u64 start;
    u64 size;
    bool operator==(const region&) const = default;
};

// Goes back to decimal at the end, because std::hex sticks to the stream and would change later
// numbers in the same failure message.
std::ostream& operator<<(std::ostream& os, const region& r) {
    return os << "{0x" << std::hex << r.start << ", 0x" << r.size << std::dec << "}";
}

// Reads back only as many entries as memmap_region_count claims, starting behind the fixed entries
// of the avoid table. A wrong count therefore shows up as a vector of the wrong length.
std::vector<region> memmap_regions() {
    std::vector<region> out;
    for (int i = 0; i < stub::memmap_region_count; ++i) {
        const mem_region& r = stub::avoid_table[stub::avoid_memmap_first + i];
        out.push_back({r.start, r.size});
    }
    return out;
}

struct MemoryOptions : KaslrTest {
    high_block line_block{8192};
    char* line = line_block.as<char>();

    void SetUp() override {
        KaslrTest::SetUp();
        // Has to follow the base set-up, which zeroes the limit through reset_kaslr_globals.
        // Options are expected only to lower it: mem=1G leaves 512 MiB standing, mem=256M replaces
        // it.
        stub::usable_memory_limit = 512 * MiB;
    }
    void scan(const std::string& text) {
        // Copies the closing NUL too, so a shorter line fully replaces a longer one from an
        // earlier call. The text must fit the 8192 bytes of line_block.
        std::memcpy(line, text.c_str(), text.size() + 1);
        stub::scan_memory_options(addr_of(line));
    }
};

struct option_case {
    const char* cmdline;
    u64 limit;
    std::vector<region> regions;
    bool overflow;
};

// Each row gives a command line and the complete state expected after it. Two rules are easy to
// miss. Once four regions are stored, a fifth item sets the overflow flag even if it is a bare
// size: the trailing 128M leaves the limit at 512 MiB. For efi_fake_mem= with an @ address, the
// attribute must contain the 0x40000 bit: 0x50001 does and gives a region, 0x10000 does not.
TEST_F(MemoryOptions, OptionTable) {
    const u64 M = MiB;
    const std::vector<option_case> cases = {
        {"mem=256M", 256 * M, {}, false},
        {"mem=1G", 512 * M, {}, false},
        {"mem=256M mem=384M", 256 * M, {}, false},
        {"mem=nopentium memmap=64M", 64 * M, {}, false},
        {"mem memmap=64M", 64 * M, {}, false},
        // A mem= that names no size is passed over, and the scan reads on.
        {"mem=0 memmap=64M", 64 * M, {}, false},
        {"mem= memmap=64M", 64 * M, {}, false},
        {"mem=xyz memmap=64M", 64 * M, {}, false},
        {"mem=xyz memmap=4M$32M", 512 * M, {{32 * M, 4 * M}}, false},
        {"mem=0 mem=256M efi_fake_mem=2M@48M:0x40000", 256 * M, {{48 * M, 2 * M}}, false},
        {"   \t mem=256M", 256 * M, {}, false},
        {"memmap=64M", 64 * M, {}, false},
        {"memmap=64Mx", 64 * M, {}, false},
        {"memmap=64M@16M", 512 * M, {}, false},
        // A region form at 0 is a region like any other, never a limit.
        {"memmap=16M$0", 512 * M, {{0, 16 * M}}, false},
        {"memmap=128M!0", 512 * M, {{0, 128 * M}}, false},
        {"memmap=128M#0x0,64M", 64 * M, {{0, 128 * M}}, false},
        {"memmap=1M$16M", 512 * M, {{16 * M, M}}, false},
        {"memmap=1M!16M memmap=2M#0x3000000", 512 * M, {{16 * M, M}, {48 * M, 2 * M}}, false},
        {"memmap=\"1M$16M\"", 512 * M, {{16 * M, M}}, false},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M", 512 * M, {{16 * M, M}, {32 * M, M}, {48 * M, M}, {64 * M, M}}, false},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M,1M!80M",
         512 * M,
         {{16 * M, M}, {32 * M, M}, {48 * M, M}, {64 * M, M}},
         true},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M,128M", 512 * M, {{16 * M, M}, {32 * M, M}, {48 * M, M}, {64 * M, M}}, true},
        {"memmap=1M!16M,1M!32M memmap=1M!48M,1M!64M efi_fake_mem=1G",
         512 * M,
         {{16 * M, M}, {32 * M, M}, {48 * M, M}, {64 * M, M}},
         true},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M memmap efi_fake_mem", 512 * M,
         {{16 * M, M}, {32 * M, M}, {48 * M, M}, {64 * M, M}}, false},
        {"memmap=exactmap,1M!16M", 512 * M, {}, false},
        {"memmap=exactmapfoo,1M!16M", 512 * M, {}, false},
        {"memmap=1M!16M,exactmap,1M!32M", 512 * M, {{16 * M, M}}, false},
        // An item without a leading number is passed over.
        {"memmap=junk,1M!16M", 512 * M, {{16 * M, M}}, false},
        {"memmap=,1M!16M", 512 * M, {{16 * M, M}}, false},
        {"memmap=1M!16M,,x,1M!32M", 512 * M, {{16 * M, M}, {32 * M, M}}, false},
        {"efi_fake_mem=junk,2M@48M:0x40000", 512 * M, {{48 * M, 2 * M}}, false},
        {"memmap=64M,1M!16M", 64 * M, {{16 * M, M}}, false},
        {"efi_fake_mem=2G@4G:0x40000", 512 * M, {{4 * GiB, 2 * GiB}}, false},
        {"efi_fake_mem=2G@4G:0x50001", 512 * M, {{4 * GiB, 2 * GiB}}, false},
        {"efi_fake_mem=2G@4G:0x10000", 512 * M, {}, false},
        {"efi_fake_mem=2G@4G", 512 * M, {}, false},
        {"efi_fake_mem=2G@4G-0x40000", 512 * M, {}, false},
        {"efi_fake_mem=2G@4G:0x40000x", 512 * M, {}, false},
        {"efi_fake_mem=2G@4G:", 512 * M, {}, false},
        {"efi_fake_mem=16M@0:0x40000", 512 * M, {{0, 16 * M}}, false},
        {"efi_fake_mem=1G", 512 * M, {}, false},
        {"efi_fake_mem=256M", 256 * M, {}, false},
        {"efi_fake_mem=1M!16M", 512 * M, {{16 * M, M}}, false},
        {"memmap=2G@4G:0x40000", 512 * M, {}, false},
        {"memmap=1M!16M efi_fake_mem=2M@32M:0x40000 memmap=3M$48M",
         512 * M,
         {{16 * M, M}, {32 * M, 2 * M}, {48 * M, 3 * M}},
         false},
        {"-- memmap=64M", 512 * M, {}, false},
        {"quiet -- mem=64M", 512 * M, {}, false},
        {"--=1 memmap=64M", 64 * M, {}, false},
        {"xmemmap=64M memmapx=64M mem2=1M", 512 * M, {}, false},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        // Clears the regions and the overflow flag of the previous row, but also sets the limit to
        // 0, so the limit has to be put back afterwards.
        reset_kaslr_globals();
        stub::usable_memory_limit = 512 * MiB;
        scan(c.cmdline);
        EXPECT_EQ(stub::usable_memory_limit, c.limit);
        EXPECT_EQ(memmap_regions(), c.regions);
        // The flag is an integer that must be exactly 1 or 0, hence the conversion from bool.
        EXPECT_EQ(stub::memmap_overflow, c.overflow ? 1 : 0);
        // The scan works on a copy, which goes back to the heap.
        EXPECT_EQ(std::string(line), c.cmdline);
        EXPECT_EQ(stub::early_heap_live, 0);
    }
}

TEST_F(MemoryOptions, OnlyTheFirst2047CharactersAreRead) {
    // The 2046 letters and the space fill all 2047 characters, so the option begins just past the
    // part that is read and the limit stays as it was.
    scan(std::string(2046, 'a') + " mem=256M");
    EXPECT_EQ(stub::usable_memory_limit, 512 * MiB);
    // A token cut at the limit is read as far as it goes: mem=2.
    scan(std::string(2041, 'a') + " mem=256M");
    // Here 2041 letters, a space and "mem=2" make 2047 characters. The rest, "56M", is lost
    // together with its suffix, which leaves a limit of two bytes.
    EXPECT_EQ(stub::usable_memory_limit, 2u);
}

TEST_F(MemoryOptions, NoRoomForTheCopyHalts) {
    // Leaves four bytes of heap, too few for the nine that the text and its NUL take.
    stub::early_heap_next = stub::early_heap_end - 4;
    std::memcpy(line, "mem=256M", 9);
    // The fake machine turns a halt into an exception, so the test can go on to look at the
    // console and at the limit, which no option has touched yet.
    EXPECT_THROW(stub::scan_memory_options(addr_of(line)), fake::halted);
    EXPECT_EQ(console(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
    EXPECT_EQ(stub::usable_memory_limit, 512 * MiB);
}

TEST_F(MemoryOptions, ParseValueDirectly) {
    // A null value, as an option without "=" would have, must change neither the count nor the
    // flag.
    stub::parse_memmap_value(0, nullptr);
    EXPECT_EQ(stub::memmap_region_count, 0);
    EXPECT_EQ(stub::memmap_overflow, 0);

    char value[] = "1M!16M,2M!32M";
    stub::parse_memmap_value(0, value);
    EXPECT_EQ(memmap_regions(), (std::vector<region>{{16 * MiB, MiB}, {32 * MiB, 2 * MiB}}));

    // Pretends that the table is full without storing two more regions. The bare size that follows
    // must then raise the overflow flag and leave the limit alone, although 64 MiB is lower than
    // 512 MiB.
    stub::memmap_region_count = 4;
    char limit_only[] = "64M";
    stub::parse_memmap_value(1, limit_only);
    EXPECT_EQ(stub::memmap_overflow, 1);
    EXPECT_EQ(stub::usable_memory_limit, 512 * MiB);
}

}  // namespace
