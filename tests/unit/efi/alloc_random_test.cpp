// The slot search of the randomised aligned allocation, over tables of
// memory maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/alloc_random.h"
#include "efi/efi_globals.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

constexpr uint32_t MiB = 0x100000;
constexpr uint64_t reliable = efi::memory_more_reliable;
constexpr uint64_t hot_plug = efi::memory_hot_pluggable;

efi::memory_descriptor free_range(uint64_t start, uint64_t bytes, uint64_t attribute = 0) {
    return fake::descriptor(efi::conventional_memory, start, bytes / 4096, attribute);
}

struct SlotCase {
    const char* name;
    std::vector<efi::memory_descriptor> map;
    uint32_t size, align, seed, min, max;
    efi::status status;
    uint32_t address;  // expected when status is success
};

// The kernel placement's bounds: 14 MiB at 2 MiB alignment between 16 MiB
// and 512 MiB.
SlotCase kernel(const char* name, std::vector<efi::memory_descriptor> map, uint32_t seed, efi::status st,
                uint32_t address) {
    return {name, std::move(map), 14 * MiB, 2 * MiB, seed, 16 * MiB, 0x1fffffff, st, address};
}

const std::vector<efi::memory_descriptor> one_range = {free_range(16 * MiB, 256 * MiB)};

std::vector<SlotCase> slot_cases() {
    return {
        // One range of 122 slots: 16 MiB .. 258 MiB in steps of 2 MiB.
        kernel("seed0_first_slot", one_range, 0, efi::success, 16 * MiB),
        kernel("seed_half_slot61", one_range, 0x80000000u, efi::success, 138 * MiB),
        kernel("seed_max_slot121_ends_at_272MiB", one_range, 0xffffffffu, efi::success, 258 * MiB),
        // Seed 0 takes the first slot in map order, not the lowest address.
        kernel("seed0_follows_map_order", {free_range(300 * MiB, 32 * MiB), free_range(16 * MiB, 64 * MiB)}, 0,
               efi::success, 300 * MiB),
        // The second descriptor takes over once the first one's slots are used up:
        // 2 + 2 slots, seed 3/4 of the way -> slot 3 = the second's second.
        kernel("walk_crosses_descriptors", {free_range(16 * MiB, 16 * MiB), free_range(64 * MiB, 16 * MiB)},
               0xc0000000u, efi::success, 66 * MiB),
        // A range reaching past max offers only slots that end at or below it.
        kernel("max_cuts_range", {free_range(16 * MiB, 1024 * MiB)}, 0xffffffffu, efi::success, 498 * MiB),
        // Below the minimum, too small, hot-pluggable or not free: no slot.
        kernel("range_below_16MiB", {free_range(1 * MiB, 14 * MiB)}, 0, efi::out_of_resources, 0),
        kernel("range_smaller_than_size", {free_range(16 * MiB, 14 * MiB - 4096)}, 0, efi::out_of_resources, 0),
        kernel("hot_pluggable_never", {free_range(16 * MiB, 256 * MiB, hot_plug)}, 0, efi::out_of_resources, 0),
        kernel("hot_pluggable_skipped", {free_range(16 * MiB, 256 * MiB, hot_plug), free_range(300 * MiB, 14 * MiB)},
               0, efi::success, 300 * MiB),
        kernel("boot_services_data_not_free", {fake::descriptor(efi::boot_services_data, 16 * MiB, 65536)}, 0,
               efi::out_of_resources, 0),
        kernel("range_above_max", {free_range(512 * MiB, 64 * MiB)}, 0, efi::out_of_resources, 0),
        // More reliable memory wins whenever it offers a slot...
        kernel("reliable_preferred_seed0", {free_range(16 * MiB, 256 * MiB), free_range(300 * MiB, 16 * MiB, reliable)},
               0, efi::success, 300 * MiB),
        kernel("reliable_preferred_seed_max",
               {free_range(16 * MiB, 256 * MiB), free_range(300 * MiB, 16 * MiB, reliable)}, 0xffffffffu,
               efi::success, 302 * MiB),
        // ... and shares the choice with everything else when it offers none.
        kernel("reliable_without_slot_shares",
               {free_range(16 * MiB, 256 * MiB), free_range(300 * MiB, 8 * MiB, reliable)}, 0xffffffffu,
               efi::success, 258 * MiB),
        // An empty descriptor at 0 must not read as a range up to max.
        kernel("zero_pages_at_zero", {free_range(0, 0)}, 0xffffffffu, efi::out_of_resources, 0),
        // Alignment below a page counts as a page, min 0 as the alignment,
        // and one byte is one page.
        {"small_align_min0_seed0", {free_range(0, 4096), free_range(0x5000, 4 * 4096)}, 1, 1, 0, 0, 0xffffffff,
         efi::success, 0x5000},
        {"small_align_min0_seed_max", {free_range(0, 4096), free_range(0x5000, 4 * 4096)}, 1, 16, 0xffffffffu, 0,
         0xffffffff, efi::success, 0x8000},
        {"min0_never_address0", {free_range(0, 2 * 4096)}, 1, 1, 0, 0, 0xffffffff, efi::success, 0x1000},
    };
}

struct AllocRandomTest : ::testing::Test {
    fake::firmware_state* fw = nullptr;
    void SetUp() override {
        fake::reset();
        fake::reset_firmware();
        fw = &fake::firmware();
        fw->map_fixed_pages = false;  // only the address chosen matters here
        stub::firmware_systab = fw->system_table();
    }
};

class SlotSearch : public AllocRandomTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotSearch, ChoosesTheSeededSlot) {
    const SlotCase& c = GetParam();
    fw->memory_map = c.map;
    uint32_t out = 0xdeadbeef;
    EXPECT_EQ(stub::alloc_random_aligned(c.size, c.align, &out, c.seed, efi::loader_code, c.min, c.max), c.status);

    const auto allocs = fw->calls_named("AllocatePages");
    if (c.status == efi::success) {
        EXPECT_EQ(out, c.address);
        ASSERT_EQ(allocs.size(), 1u);
        const uint64_t pages = (uint64_t(c.size) + 4095) / 4096;
        EXPECT_EQ(allocs[0].args, (std::vector<uint64_t>{efi::allocate_address, efi::loader_code, pages, c.address}));
        EXPECT_LE(uint64_t(c.address) + pages * 4096 - 1, c.max);
    } else {
        EXPECT_EQ(out, 0xdeadbeefu);
        EXPECT_TRUE(allocs.empty());
    }
    // The private snapshot is gone in every case.
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

INSTANTIATE_TEST_SUITE_P(Maps, SlotSearch, ::testing::ValuesIn(slot_cases()),
                         [](const ::testing::TestParamInfo<SlotCase>& i) { return std::string(i.param.name); });

TEST_F(AllocRandomTest, RefusedAddressIsFinal) {
    fw->memory_map = one_range;
    fw->fail("AllocatePages", 1, efi::not_found);
    uint32_t out = 7;
    EXPECT_EQ(stub::alloc_random_aligned(14 * MiB, 2 * MiB, &out, 12345, efi::loader_code, 16 * MiB, 0x1fffffff),
              efi::not_found);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(fw->count("AllocatePages"), 1u);
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

TEST_F(AllocRandomTest, SnapshotFailureIsReturned) {
    fw->memory_map = one_range;
    fw->fail("AllocatePool", 1, efi::out_of_resources);
    uint32_t out = 7;
    EXPECT_EQ(stub::alloc_random_aligned(14 * MiB, 2 * MiB, &out, 0, efi::loader_code, 16 * MiB, 0x1fffffff),
              efi::out_of_resources);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
}

TEST_F(AllocRandomTest, WalksByTheFirmwareStride) {
    // With a stride of 64 the descriptors' trailing bytes hold 0xcc filler; a
    // walk by the 40-byte record would read garbage as descriptors.
    fw->descriptor_size = 64;
    fw->memory_map = {fake::descriptor(efi::loader_data, 0, 256), free_range(16 * MiB, 16 * MiB),
                      free_range(64 * MiB, 16 * MiB)};
    uint32_t out = 0;
    ASSERT_EQ(stub::alloc_random_aligned(14 * MiB, 2 * MiB, &out, 0xc0000000u, efi::loader_code, 16 * MiB,
                                         0x1fffffff),
              efi::success);
    EXPECT_EQ(out, 66 * MiB);
}

TEST_F(AllocRandomTest, AllocatesRealPagesAtTheChosenAddress) {
    fw->map_fixed_pages = true;
    fw->memory_map = one_range;
    uint32_t out = 0;
    ASSERT_EQ(stub::alloc_random_aligned(14 * MiB, 2 * MiB, &out, 0, efi::loader_code, 16 * MiB, 0x1fffffff),
              efi::success);
    EXPECT_EQ(out, 16 * MiB);
    EXPECT_EQ(fw->outstanding_pages.at(out).pages, 14 * MiB / 4096);
    stub::ptr_at<uint8_t>(out)[14 * MiB - 1] = 1;  // the whole region is there
}

}  // namespace
