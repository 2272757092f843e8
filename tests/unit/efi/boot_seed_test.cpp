// The boot seed: rng_get_bytes and publish_boot_seed against the fake
// firmware, with a scriptable RNG protocol. Every pool the code frees is
// looked at just before FreePool, to see that seed bytes were wiped.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/boot_seed.h"
#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u32;
using stub::u8;
using bytes_t = std::vector<u8>;

// An EFI_RNG_PROTOCOL whose GetRNG answers from a script (success once the
// script runs out). It writes its pattern even when it fails, as a firmware
// that fails half-way would, so that a wipe of the buffer can be seen.
struct fake_rng {
    // The code under test finds this table through the fake firmware, but not before install_rng()
    // has registered it.
    efi::rng_protocol protocol{};
    struct request {
        bool default_algorithm;  // null algorithm
        bool raw_algorithm;      // EFI_RNG_ALGORITHM_RAW
        u32 size;
        // Kept so that a test can tell whether the bytes were written straight into the table or
        // went through another buffer.
        u8* buffer;
    };
    std::vector<request> requests;
    // Indexed by call number: {unsupported} makes the first request fail and the second succeed.
    std::vector<efi::status> answers;
    // Runs on across calls, failed ones included, so the first byte of a seed tells which request
    // made it: after one failed 32-byte request the next starts at 0x60.
    u8 next_byte = 0x40;

    // Lets the static get_rng find its script. The constructor sets it and the destructor clears
    // it, so just one fake_rng may be alive at a time.
    static inline fake_rng* current = nullptr;

    fake_rng() {
        protocol.get_rng = get_rng;
        current = this;
    }
    ~fake_rng() { current = nullptr; }

    static efi::status get_rng(efi::rng_protocol*, const efi::guid* algorithm, efi::uintn size, uint8_t* value) {
        fake_rng& rng = *current;
        // Taken before the request is recorded, so it is the index of this call's own answer.
        const size_t n = rng.requests.size();
        // A null algorithm asks for the firmware's default. The test for null comes first so that
        // a null pointer is not dereferenced for the comparison.
        rng.requests.push_back({algorithm == nullptr,
                                algorithm && fake::same_guid(*algorithm, efi::rng_algorithm_raw_guid), size, value});
        for (efi::uintn i = 0; i < size; ++i) value[i] = rng.next_byte++;
        return n < rng.answers.size() ? rng.answers[n] : efi::success;
    }
};

constexpr const char* pool_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
constexpr const char* rng_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
constexpr const char* retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Runs the seed code against the fake firmware with a scripted RNG. A test may add an earlier
// table, sets up the failures it wants, calls publish_boot_seed, and then compares the table now
// in the configuration list, the pools still outstanding, the copies in `freed` and the console
// text.
struct BootSeedTest : FirmwareTest {
    fake_rng rng;
    // The bytes of every pool at the moment it was handed to FreePool.
    std::map<uint64_t, bytes_t> freed;

    void SetUp() override {
        FirmwareTest::SetUp();
        // High enough for the warnings to reach the console, where the tests compare them word for
        // word.
        stub::efi_log_level = 7;
        // Runs before the fake carries out the call, while the pool is still readable and its size
        // still on record. Looking after the call would be too late to tell whether the seed had
        // been wiped.
        fw->before_call = [this](const fake::firmware_call& c) {
            if (c.name != "FreePool") return;
            auto it = fw->outstanding_pools.find(c.args[0]);
            // A pointer that is not an outstanding pool has no known size, so nothing is copied
            // for it.
            if (it == fw->outstanding_pools.end()) return;
            const u8* p = reinterpret_cast<const u8*>(uintptr_t(c.args[0]));
            freed[c.args[0]] = bytes_t(p, p + it->second.size);
        };
    }
    void TearDown() override { stub::firmware_systab = nullptr; }

    void install_rng() { fw->install_protocol(fw->new_handle(), efi::rng_protocol_guid, &rng.protocol); }

    // A table an earlier stage published: pool of the fake, `seed_size`
    // declared, `stored` seed bytes 0x11, 0x12, ... behind it.
    stub::boot_seed_table* add_previous(u32 seed_size, u32 stored) {
        void* p = nullptr;
        EXPECT_EQ(fw->boot()->allocate_pool(efi::acpi_reclaim_memory, 4 + stored, &p), efi::success);
        auto* table = static_cast<stub::boot_seed_table*>(p);
        table->seed_size = seed_size;
        for (u32 i = 0; i < stored; ++i) table->seed_bytes()[i] = u8(0x11 + i);
        fw->add_config_table(efi::random_seed_table_guid, table);
        // The allocation above went through the fake firmware too. Clearing the log and the
        // counters keeps it out of the test's counts and lets allocated_block() take the first
        // entry.
        fw->calls.clear();
        fw->occurrences.clear();
        return table;
    }

    // Trusts seed_size, so it fits just those tables whose declared bytes are really there.
    static bytes_t seed_of(const stub::boot_seed_table* t) {
        return bytes_t(t->seed_bytes(), t->seed_bytes() + t->seed_size);
    }
    static bytes_t previous_pattern(u32 n) {
        bytes_t b(n);
        for (u32 i = 0; i < n; ++i) b[i] = u8(0x11 + i);
        return b;
    }
    static bytes_t rng_pattern(u8 first, u32 n) {
        bytes_t b(n);
        for (u32 i = 0; i < n; ++i) b[i] = u8(first + i);
        return b;
    }
    const stub::boot_seed_table* installed() const {
        return static_cast<const stub::boot_seed_table*>(fw->config_table(efi::random_seed_table_guid));
    }
    // False also when the block was never freed, so one check covers both the release and the
    // wipe. The 4-byte header has to be zero as well.
    bool freed_as_zeros(uint64_t address) const {
        auto it = freed.find(address);
        if (it == freed.end()) return false;
        for (u8 b : it->second)
            if (b) return false;
        return true;
    }
    // The new block that AllocatePool handed out (first AllocatePool).
    uint64_t allocated_block() const {
        auto pools = fw->calls_named("AllocatePool");
        return pools.empty() ? 0 : pools[0].out;
    }
};

TEST_F(BootSeedTest, RngGetBytesUsesTheDefaultAlgorithm) {
    u8 buffer[8] = {};
    // Without the protocol the call fails before the RNG is asked, so the byte pattern has not
    // advanced yet.
    EXPECT_EQ(stub::rng_get_bytes(8, buffer), efi::not_found);  // no protocol
    EXPECT_TRUE(rng.requests.empty());

    install_rng();
    rng.answers = {efi::device_error};
    EXPECT_EQ(stub::rng_get_bytes(8, buffer), efi::device_error);
    EXPECT_EQ(stub::rng_get_bytes(8, buffer), efi::success);
    ASSERT_EQ(rng.requests.size(), 2u);
    EXPECT_TRUE(rng.requests[1].default_algorithm);
    EXPECT_EQ(rng.requests[1].size, 8u);
    // The failed request used up 0x40 to 0x47, so the good one begins at 0x48.
    EXPECT_EQ(bytes_t(buffer, buffer + 8), rng_pattern(0x48, 8));
    EXPECT_TRUE(fw->console.empty());
}

TEST_F(BootSeedTest, WithoutRngProtocolNothingHappensEvenWithAPreviousTable) {
    auto* previous = add_previous(16, 16);
    EXPECT_EQ(stub::publish_boot_seed(), efi::not_found);
    // The protocol lookup must be the sole firmware call: nothing is allocated and the old table
    // is left as it was.
    EXPECT_EQ(fw->call_names(), std::vector<std::string>{"LocateProtocol"});
    EXPECT_TRUE(fw->console.empty());
    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(seed_of(previous), previous_pattern(16));
}

TEST_F(BootSeedTest, FreshTableOfRawBytes) {
    install_rng();
    ASSERT_EQ(stub::publish_boot_seed(), efi::success);

    const auto* table = installed();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fw->config_table_count(efi::random_seed_table_guid), 1u);
    EXPECT_EQ(table->seed_size, 32u);
    EXPECT_EQ(seed_of(table), rng_pattern(0x40, 32));
    const auto& pool = fw->outstanding_pools.at(stub::addr_of(table));
    // ACPI reclaim memory is kept after the boot services end until the operating system releases
    // it, so the seed is still there for the kernel to read.
    EXPECT_EQ(pool.type, efi::acpi_reclaim_memory);
    // 4 bytes of seed_size and 32 bytes of seed.
    EXPECT_EQ(pool.size, 36u);

    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_TRUE(rng.requests[0].raw_algorithm);
    EXPECT_EQ(rng.requests[0].size, 32u);
    // The RNG writes directly into the table, so no second copy of the seed is left to wipe.
    EXPECT_EQ(rng.requests[0].buffer, table->seed_bytes());
    EXPECT_TRUE(fw->console.empty());
}

TEST_F(BootSeedTest, WithoutRawAlgorithmTheDefaultOneFillsTheTable) {
    install_rng();
    // Answers the raw request; the retry with the default algorithm finds the script used up and
    // succeeds.
    rng.answers = {efi::unsupported};
    ASSERT_EQ(stub::publish_boot_seed(), efi::success);

    ASSERT_EQ(rng.requests.size(), 2u);
    EXPECT_TRUE(rng.requests[0].raw_algorithm);
    EXPECT_TRUE(rng.requests[1].default_algorithm);
    // The retry must fill the same place, overwriting what the failed request left there.
    EXPECT_EQ(rng.requests[1].buffer, rng.requests[0].buffer);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(seed_of(installed()), rng_pattern(0x60, 32));  // the second call's bytes
    EXPECT_TRUE(fw->console.empty());
}

// A previous table: carried over (then wiped and freed) up to 512 bytes;
// a larger one, or an empty one, is replaced in the list and left alone.
struct PreviousCase {
    u32 seed_size;
    u32 stored;  // bytes behind the header that the test owns
    // Old seed bytes expected behind the 32 new ones; 0 means that the old table is dropped from
    // the list without being read or freed.
    u32 carried;
};

struct BootSeedPrevious : BootSeedTest, ::testing::WithParamInterface<PreviousCase> {};

TEST_P(BootSeedPrevious, NewTableCarriesAndWipesTheOldSeed) {
    const PreviousCase& c = GetParam();
    install_rng();
    auto* previous = add_previous(c.seed_size, c.stored);
    const uint64_t previous_address = stub::addr_of(previous);

    ASSERT_EQ(stub::publish_boot_seed(), efi::success);
    const auto* table = installed();
    ASSERT_NE(table, nullptr);
    // The old pool must not be reused or grown in place.
    ASSERT_NE(table, previous);
    EXPECT_EQ(fw->config_table_count(efi::random_seed_table_guid), 1u);
    // With 512 bytes carried over, seed_size is 544 and the pool holds 548 bytes.
    EXPECT_EQ(table->seed_size, 32 + c.carried);
    EXPECT_EQ(fw->outstanding_pools.at(stub::addr_of(table)).size, 36 + c.carried);
    bytes_t expected = rng_pattern(0x40, 32);
    const bytes_t old = previous_pattern(c.carried);
    // New bytes come first and the old seed follows unchanged.
    expected.insert(expected.end(), old.begin(), old.end());
    EXPECT_EQ(seed_of(table), expected);
    EXPECT_TRUE(fw->console.empty());

    if (c.carried) {
        // Wiped before it went back: the seed bytes are zero at FreePool.
        EXPECT_EQ(fw->count("FreePool"), 1u);
        ASSERT_TRUE(freed.count(previous_address));
        const bytes_t& at_free = freed[previous_address];
        EXPECT_EQ(at_free.size(), 4 + c.stored);
        // Skips the header, since just the seed bytes are secret.
        EXPECT_TRUE(std::all_of(at_free.begin() + 4, at_free.end(), [](u8 b) { return b == 0; }));
        EXPECT_FALSE(fw->outstanding_pools.count(previous_address));
    } else {
        EXPECT_EQ(fw->count("FreePool"), 0u);
        ASSERT_TRUE(fw->outstanding_pools.count(previous_address));
        EXPECT_EQ(previous->seed_size, c.seed_size);
        // Compares the stored bytes rather than seed_size bytes, because the largest case declares
        // far more than exists.
        EXPECT_EQ(bytes_t(previous->seed_bytes(), previous->seed_bytes() + c.stored), previous_pattern(c.stored));
    }
}

// 512 is the last size carried over and 513 the first that is not; 7 checks a length that is no
// multiple of 4. 0xffffffff would wrap in 32 bits, as 36 + 0xffffffff gives 35, so the size limit
// has to be applied before the sizes are added.
INSTANTIATE_TEST_SUITE_P(Sizes, BootSeedPrevious,
                         ::testing::Values(PreviousCase{512, 512, 512}, PreviousCase{513, 513, 0},
                                           PreviousCase{0, 0, 0}, PreviousCase{7, 7, 7},
                                           PreviousCase{0xffffffffu, 16, 0}));

// Failures after the block was allocated: it is wiped and freed, and a
// previous table stays installed and untouched.
struct FailureCase {
    const char* name;
    // Script for fake_rng::answers; an empty one means that the RNG succeeds.
    std::vector<efi::status> rng_answers;
    bool fail_install;
    bool with_previous;
    efi::status expected;
};

struct BootSeedFailure : BootSeedTest, ::testing::WithParamInterface<FailureCase> {};

// Whichever step fails after the allocation, the new block has to be wiped and returned, the old
// table has to stay in the list with its seed intact, and the caller gets the status of the
// failing step.
TEST_P(BootSeedFailure, BlockIsWipedAndPreviousTableKept) {
    const FailureCase& c = GetParam();
    install_rng();
    rng.answers = c.rng_answers;
    // Comes before the failure is armed; add_previous also resets the call counters, so the
    // failure hits the first install made by the code under test.
    stub::boot_seed_table* previous = c.with_previous ? add_previous(24, 24) : nullptr;
    if (c.fail_install) fw->fail("InstallConfigurationTable", 1, efi::out_of_resources);

    EXPECT_EQ(stub::publish_boot_seed(), c.expected);

    const uint64_t block = allocated_block();
    ASSERT_NE(block, 0u);
    EXPECT_TRUE(freed_as_zeros(block)) << "the new block was not wiped before FreePool";
    // 36 bytes alone, or 60 with the 24 old ones, so the room for the old seed was part of the
    // block that was wiped.
    EXPECT_EQ(freed.at(block).size(), 36u + (c.with_previous ? 24 : 0));
    EXPECT_FALSE(fw->outstanding_pools.count(block));
    // Also holds without an earlier table: both sides are then null.
    EXPECT_EQ(installed(), previous);
    if (previous) {
        EXPECT_EQ(previous->seed_size, 24u);
        EXPECT_EQ(seed_of(previous), previous_pattern(24));
        EXPECT_TRUE(fw->outstanding_pools.count(stub::addr_of(previous)));
    }
    EXPECT_EQ(fw->console_ascii(), std::string(rng_warning) + (c.with_previous ? retain_warning : ""));
}

// When raw bytes are unsupported and the default algorithm fails too, the second status is the one
// returned. In the install cases the RNG has succeeded, so the block holds a complete seed when it
// is wiped.
INSTANTIATE_TEST_SUITE_P(
    Failures, BootSeedFailure,
    ::testing::Values(FailureCase{"GetRngFails", {efi::device_error}, false, false, efi::device_error},
                      FailureCase{"GetRngFailsWithPrevious", {efi::device_error}, false, true, efi::device_error},
                      FailureCase{"DefaultAlgorithmFails", {efi::unsupported, efi::not_ready}, false, true,
                                  efi::not_ready},
                      FailureCase{"InstallFails", {}, true, false, efi::out_of_resources},
                      FailureCase{"InstallFailsWithPrevious", {}, true, true, efi::out_of_resources}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(BootSeedTest, OutOfPoolWarnsAndKeepsPreviousTable) {
    install_rng();
    fw->fail("AllocatePool", 0, efi::out_of_resources);
    EXPECT_EQ(stub::publish_boot_seed(), efi::out_of_resources);
    EXPECT_EQ(fw->console_ascii(), pool_warning);
    // Without a block there is nowhere to put a seed, so the RNG must not be asked.
    EXPECT_TRUE(rng.requests.empty());

    fw->console.clear();
    // Must come before add_previous, which allocates through the same AllocatePool that was told
    // to fail.
    fw->failures.clear();
    // Declares 2000 bytes but holds 8, so the code may rely on nothing beyond the header here.
    auto* previous = add_previous(2000, 8);  // too long to carry: still "retained"
    fw->fail("AllocatePool", 0, efi::out_of_resources);
    EXPECT_EQ(stub::publish_boot_seed(), efi::out_of_resources);
    EXPECT_EQ(fw->console_ascii(), std::string(pool_warning) + retain_warning);
    EXPECT_EQ(installed(), previous);
    EXPECT_EQ(previous->seed_size, 2000u);
    EXPECT_EQ(fw->count("FreePool"), 0u);
    EXPECT_TRUE(rng.requests.empty());
}

}  // namespace
