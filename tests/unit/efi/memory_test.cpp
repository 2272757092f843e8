// Memory services: the memory-map snapshot, page allocation below a limit,
// page release and configuration-table lookup.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <cstring>

#include "efi/efi_globals.h"
#include "efi/memory.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

// Exercises the memory-map snapshot, page allocation, page release and table lookup against a fake
// firmware that logs calls and tracks the pools and pages still outstanding. A test shapes the
// fake, calls into stub, then compares the result with both the log and what the fake still holds.
// The fixture supplies five descriptors, and a hook can add more between two map reads. A test
// that resets the fake must set fw and stub::firmware_systab again before the next call, because
// both refer to the fake's state.
struct MemoryTest : FirmwareTest {

    void SetUp() override {
        FirmwareTest::SetUp();
        // The descriptors start at 1 MiB, 2 MiB and so on with 16 to 20 pages, so each start and
        // page count is unique and a misplaced entry shows up in the comparisons.
        for (unsigned i = 0; i < 5; ++i)
            fw->memory_map.push_back(fake::descriptor(efi::conventional_memory, 0x100000 * (i + 1), 16 + i));
    }

    // Adds `n` descriptors to the map right before the nth GetMemoryMap.
    void grow_before_read(unsigned nth, unsigned n) {
        // The hook runs after this function has returned, so nth and n are captured by value. The
        // count is per call name: 2 means the second GetMemoryMap, even though AllocatePool comes
        // between the two.
        fw->before_call = [this, nth, n](const fake::firmware_call& c) {
            if (c.name != "GetMemoryMap" || c.nth != nth) return;
            for (unsigned i = 0; i < n; ++i)
                fw->memory_map.push_back(fake::descriptor(efi::boot_services_data, 0x40000000 + i * 0x1000, 1));
        };
    }
};

TEST_F(MemoryTest, SnapshotHoldsTheMapWithRoomForEightMore) {
    fw->descriptor_size = 56;
    fw->descriptor_version = 3;
    stub::efi_map_record* record = nullptr;
    ASSERT_EQ(stub::snapshot_memory_map(&record, 0, 0), efi::success);
    ASSERT_NE(record, nullptr);

    EXPECT_EQ(record->map_size, 5u * 56);
    EXPECT_EQ(record->buffer_size, 13u * 56);
    EXPECT_EQ(record->descriptor_size, 56u);
    EXPECT_EQ(record->descriptor_version, 3u);
    EXPECT_EQ(record->map_key, fw->map_key);
    for (unsigned i = 0; i < 5; ++i) {
        const auto* d = reinterpret_cast<const stub::map_descriptor*>(record->descriptors() + i * 56);
        EXPECT_EQ(d->physical_start, fw->memory_map[i].physical_start);
        EXPECT_EQ(d->number_of_pages, fw->memory_map[i].number_of_pages);
    }

    // One EfiLoaderData pool of header plus room, no table, and the read
    // goes straight into the record.
    ASSERT_EQ(fw->outstanding_pools.size(), 1u);
    const auto& pool = fw->outstanding_pools.begin()->second;
    EXPECT_EQ(pool.type, efi::loader_data);
    EXPECT_EQ(pool.size, 20u + 13 * 56);
    EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), nullptr);
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap"}));
    EXPECT_EQ(fw->calls.back().args[1], stub::addr_of(record) + 20u);
}

TEST_F(MemoryTest, PublishedSnapshotIsTheBootMemoryMapTable) {
    stub::efi_map_record* record = nullptr;
    ASSERT_EQ(stub::snapshot_memory_map(&record, 1, 0), efi::success);
    EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), record);
    EXPECT_EQ(fw->outstanding_pools.at(stub::addr_of(record)).type, efi::acpi_reclaim_memory);
    // Installed before the map is read, so the key read is the final one.
    EXPECT_EQ(fw->call_names(),
              (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap"}));
    EXPECT_EQ(record->map_key, fw->map_key);
}

// Growth between the probe and the read: 8 descriptors fit, 9 do not.
struct GrowthCase {
    unsigned grow;
    uint8_t publish;
    bool table_before;
};

class SnapshotGrowth : public MemoryTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(SnapshotGrowth, EightMoreAreCapturedNineFailCleanly) {
    const GrowthCase& p = GetParam();
    int old_table = 0;
    if (p.table_before) fw->add_config_table(efi::boot_memmap_table_guid, &old_table);
    grow_before_read(2, p.grow);

    auto* const untouched = reinterpret_cast<stub::efi_map_record*>(0x1234);
    stub::efi_map_record* record = untouched;
    const efi::status st = stub::snapshot_memory_map(&record, p.publish, 0);
    if (p.grow <= 8) {
        ASSERT_EQ(st, efi::success);
        EXPECT_EQ(record->map_size, (5u + p.grow) * 48);
        EXPECT_EQ(record->buffer_size, 13u * 48);
        EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), p.publish ? record : nullptr);
    } else {
        EXPECT_EQ(st, efi::buffer_too_small);
        EXPECT_EQ(record, untouched);
        EXPECT_TRUE(fw->outstanding_pools.empty());
        // After a failed read no table under the GUID remains, even one that
        // was installed before.
        EXPECT_EQ(fw->config_table_count(efi::boot_memmap_table_guid), p.publish || !p.table_before ? 0u : 1u);
    }
}

// Eight and nine sit on either side of the boundary. The last case has a table installed
// beforehand, so publishing has to replace it and the failure has to remove the replacement.
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotGrowth,
                         ::testing::Values(GrowthCase{8, 0, false}, GrowthCase{8, 1, false}, GrowthCase{9, 0, false},
                                           GrowthCase{9, 1, false}, GrowthCase{9, 1, true}));

TEST_F(MemoryTest, ASizeAboveTheBufferIsAFailedRead) {
    // The read answers success with a MapSize beyond the 13 descriptors of
    // room: nothing past the buffer is the map's, and the snapshot fails as
    // for a map that did not fit. A size that reaches exactly the buffer's
    // end is still inside it.
    struct Case {
        uint32_t excess;
        uint8_t publish;
        efi::status expect;
    } cases[] = {
        {8 * 48, 0, efi::success},  {8 * 48 + 1, 0, efi::buffer_too_small}, {8 * 48 + 1, 1, efi::buffer_too_small},
        {0x10000, 1, efi::buffer_too_small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.excess);
        SetUp();
        fw->size_excess["GetMemoryMap"] = c.excess;
        auto* const untouched = reinterpret_cast<stub::efi_map_record*>(0x1234);
        stub::efi_map_record* record = untouched;
        ASSERT_EQ(stub::snapshot_memory_map(&record, c.publish, 0), c.expect);
        if (c.expect == efi::success) {
            EXPECT_EQ(record->map_size, record->buffer_size);
            continue;
        }
        EXPECT_EQ(record, untouched);
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), nullptr);
    }
}

TEST_F(MemoryTest, ADescriptorLimitBoundsTheRoom) {
    // Room for 8 more than the probe found, but never for more than the
    // caller can take: a map beyond the limit fails the read.
    struct Case {
        uint32_t limit;
        unsigned grow;
        uint32_t room;  // descriptors
        efi::status expect;
    } cases[] = {
        {0, 8, 13, efi::success},   {20, 8, 13, efi::success},         {13, 8, 13, efi::success},
        {7, 2, 7, efi::success},    {7, 3, 7, efi::buffer_too_small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        SetUp();
        grow_before_read(2, c.grow);
        stub::efi_map_record* record = nullptr;
        ASSERT_EQ(stub::snapshot_memory_map(&record, 1, c.limit), c.expect);
        EXPECT_EQ(fw->calls_named("AllocatePool")[0].args[1], 20 + c.room * 48);
        if (c.expect == efi::success) {
            EXPECT_EQ(record->buffer_size, c.room * 48);
            EXPECT_EQ(record->map_size, (5 + c.grow) * 48);
        } else {
            EXPECT_TRUE(fw->outstanding_pools.empty());
            EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), nullptr);
        }
    }
}

TEST_F(MemoryTest, ProbeThatDoesNotAskForABufferIsALoadError) {
    stub::efi_map_record* record = nullptr;

    fw->memory_map.clear();  // an empty map: the probe succeeds
    EXPECT_EQ(stub::snapshot_memory_map(&record, 1, 0), efi::load_error);

    fake::reset_firmware();
    fw = &fake::firmware();
    stub::firmware_systab = fw->system_table();
    fw->memory_map.push_back(fake::descriptor(efi::conventional_memory, 0x100000, 1));
    fw->fail("GetMemoryMap", 1, efi::device_error);
    EXPECT_EQ(stub::snapshot_memory_map(&record, 1, 0), efi::load_error);

    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
}

TEST_F(MemoryTest, SnapshotFailuresLeaveNothingBehind) {
    struct Case {
        const char* call;
        unsigned nth;
        efi::status expect;
    } cases[] = {
        {"AllocatePool", 1, efi::out_of_resources},
        {"InstallConfigurationTable", 1, efi::out_of_resources},
        {"GetMemoryMap", 2, efi::device_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        fake::reset_firmware();
        fw = &fake::firmware();
        stub::firmware_systab = fw->system_table();
        fw->memory_map.push_back(fake::descriptor(efi::conventional_memory, 0x100000, 1));
        fw->fail(c.call, c.nth, c.expect);
        stub::efi_map_record* record = nullptr;
        EXPECT_EQ(stub::snapshot_memory_map(&record, 1, 0), c.expect);
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_EQ(fw->config_table(efi::boot_memmap_table_guid), nullptr);
    }
}

TEST_F(MemoryTest, HugeProbeAnswerIsRefusedBeforeAllocating) {
    // 20 + size + 8 * stride would wrap past 4 GiB.
    fw->descriptor_size = 0x20000000;
    stub::efi_map_record* record = nullptr;
    EXPECT_EQ(stub::snapshot_memory_map(&record, 0, 0), efi::out_of_resources);
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
}

TEST_F(MemoryTest, AllocPagesBelowRoundsLimitAndPages) {
    struct Case {
        // The bound is inclusive and gets lowered to the last byte of a whole page: 0x12345678 + 1
        // rounds down to 0x12345000, so 0x12344fff is passed. The page count is the size rounded
        // up.
        uint32_t size, limit;
        uint64_t max_passed;
        uint32_t pages;
    } cases[] = {
        {1, 0xffffffff, 0xffffffff, 1},
        {4096, 0xffffffff, 0xffffffff, 1},
        {4097, 0xffffffff, 0xffffffff, 2},
        {4096, 0x7fffffff, 0x7fffffff, 1},
        {8192, 0x12345678, 0x12344fff, 2},  // a limit inside a page: pages end before it
        {4096, 0x12345fff, 0x12345fff, 1},
        {4096, 0xfff, 0xfff, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fw->calls.clear();
        uint32_t out = 0;
        // The fake finds no room below 1 MiB, so the 0xfff case ends in not_found, yet the request
        // must still have reached the firmware.
        ASSERT_EQ(stub::alloc_pages_below(c.size, &out, c.limit), c.max_passed >= 0x100000 ? efi::success
                                                                                            : efi::not_found);
        const auto calls = fw->calls_named("AllocatePages");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{efi::allocate_max_address, efi::loader_data, c.pages,
                                                        c.max_passed}));
        if (c.max_passed >= 0x100000) {
            EXPECT_EQ(out, calls[0].out);
            // The last byte of the run is compared because the bound is inclusive, in 64 bits so
            // that a run ending at 4 GiB cannot wrap.
            EXPECT_LE(uint64_t(out) + c.pages * 4096 - 1, c.max_passed);
            EXPECT_EQ(fw->outstanding_pages.at(out).type, efi::loader_data);
        }
    }
}

TEST_F(MemoryTest, AllocPagesBelowKeepsOutOnFailureAndNeverWrapsThePageCount) {
    uint32_t out = 0xabcd;
    // A size near 4 GiB must ask for 0x100000 pages, not wrap to none.
    EXPECT_EQ(stub::alloc_pages_below(0xfffff001, &out, 0xffffffff), efi::out_of_resources);
    // Adding 4095 to 0xfffff001 gives 0x100000000, which is zero in 32 bits; the right count is
    // 0x100000 pages.
    EXPECT_EQ(fw->calls_named("AllocatePages").at(0).args[2], 0x100000u);
    EXPECT_EQ(out, 0xabcdu);

    // A limit inside the first page leaves no whole page below it: no call.
    fw->calls.clear();
    // 0xffe + 1 rounds down to zero, so no bound is left to pass. One byte more, 0xfff, is the
    // lowest limit that leads to a call.
    EXPECT_EQ(stub::alloc_pages_below(1, &out, 0xffe), efi::not_found);
    EXPECT_EQ(stub::alloc_pages_below(1, &out, 0), efi::not_found);
    EXPECT_TRUE(fw->calls.empty());
    EXPECT_EQ(out, 0xabcdu);

    fw->fail("AllocatePages", 0, efi::out_of_resources);
    EXPECT_EQ(stub::alloc_pages_below(1, &out, 0xffffffff), efi::out_of_resources);
    EXPECT_EQ(out, 0xabcdu);
}

TEST_F(MemoryTest, ReturnPagesFreesWholePagesAndIgnoresSizeZero) {
    uint32_t out = 0;
    ASSERT_EQ(stub::alloc_pages_below(4097, &out, 0xffffffff), efi::success);
    fw->calls.clear();

    // Size zero is tried while the pages are still held, so the release below also shows that this
    // call left them alone.
    stub::return_pages(0, out);
    EXPECT_TRUE(fw->calls.empty());

    // The size is in bytes and rounds up as it does on allocation, so 4097 gives back both pages.
    stub::return_pages(4097, out);
    ASSERT_EQ(fw->calls.size(), 1u);
    EXPECT_EQ(fw->calls[0].args, (std::vector<uint64_t>{out, 2}));
    EXPECT_TRUE(fw->outstanding_pages.empty());

    // The status of FreePages is discarded.
    stub::return_pages(4096, out);
    EXPECT_EQ(fw->calls.back().result, efi::not_found);
}

TEST_F(MemoryTest, FindConfigTableGivesTheFirstExactMatch) {
    int first = 0, second = 0, other = 0;
    efi::guid near = efi::dxe_services_table_guid;
    // The near miss differs in one bit of the last byte and is listed first, so a comparison that
    // stopped early would return it.
    near.data4[7] ^= 1;
    fw->add_config_table(near, &other);
    fw->add_config_table(efi::dxe_services_table_guid, &first);
    fw->add_config_table(efi::dxe_services_table_guid, &second);

    EXPECT_EQ(stub::find_config_table(efi::dxe_services_table_guid), &first);
    EXPECT_EQ(stub::find_config_table(near), &other);
    EXPECT_EQ(stub::find_config_table(efi::acpi_20_table_guid), nullptr);
    // The lookup reads the table list directly and makes no firmware call.
    EXPECT_TRUE(fw->calls.empty());
}

TEST_F(MemoryTest, ACountWithoutATableFindsNothing) {
    fw->system_table()->number_of_table_entries = 3;
    fw->system_table()->configuration = nullptr;
    EXPECT_EQ(stub::find_config_table(efi::dxe_services_table_guid), nullptr);
}

}  // namespace
