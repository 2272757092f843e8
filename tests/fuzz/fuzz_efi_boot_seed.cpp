// publish_boot_seed over arbitrary RNG answers and previous seed tables: the
// protocol missing, present with a null interface, or present, GetRNG's
// status for the raw and the default algorithm (a failing call may still
// have written some bytes), a previous table of any seed_size in a block of
// exactly the bytes it claims (or, for a claim that is not carried over, of
// its size field and a few bytes), one failing pool or table call, and a
// LocateProtocol that answers success and hands out no interface.
//
// Checks: without the protocol (or with none handed out) nothing changes;
// otherwise the new table holds 32 + n bytes, the fresh bytes followed by
// the previous seed (n its size when at most 512); a carried-over seed is
// wiped before its table is freed, and so is every new block that is given
// back; after a failure the previous table is still the one installed,
// untouched.
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/boot_seed.h"
#include "efi/memory.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u8;

struct rng_world {
    efi::rng_protocol protocol{};
    efi::status raw_status = efi::success;
    efi::status default_status = efi::success;
    u32 partial = 0;  // bytes a failing call writes
    u8 fill = 0;
    unsigned calls = 0;
    std::vector<u8> fresh;  // the bytes the call that counted wrote
};
rng_world rng;

efi::status get_rng(efi::rng_protocol* self, const efi::guid* algorithm, efi::uintn length, uint8_t* value) {
    CHECK(self == &rng.protocol && length == stub::boot_seed_fresh_bytes);
    ++rng.calls;
    const bool raw = algorithm && fake::same_guid(*algorithm, efi::rng_algorithm_raw_guid);
    CHECK(raw == (rng.calls == 1) && (raw || !algorithm));
    const efi::status st = raw ? rng.raw_status : rng.default_status;
    const u32 written = st == efi::success ? length : rng.partial;
    for (u32 i = 0; i < written; ++i) value[i] = static_cast<u8>(rng.fill + 7 * i + rng.calls);
    rng.fresh.assign(value, value + length);
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    rng = {};
    rng.protocol.get_rng = get_rng;

    // None, one whose interface is null, or the protocol.
    const int rng_kind = fdp.ConsumeIntegralInRange<int>(0, 15);
    const bool with_rng = rng_kind < 14;
    if (rng_kind < 15) fw.install_protocol(fw.new_handle(), efi::rng_protocol_guid, with_rng ? &rng.protocol : nullptr);
    rng.raw_status = fdp.ConsumeBool() ? efi::unsupported : fuzz_firmware::status(fdp);
    rng.default_status = fuzz_firmware::status(fdp);
    rng.partial = fdp.ConsumeIntegralInRange<u32>(0, stub::boot_seed_fresh_bytes);
    rng.fill = fdp.ConsumeIntegral<u8>();

    // The previous table, in firmware pool so that it can be freed.
    stub::boot_seed_table* previous = nullptr;
    std::vector<u8> previous_bytes;
    if (fdp.ConsumeBool()) {
        const u32 seed_size = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<u32>(0, 600) : fdp.ConsumeIntegral<u32>();
        const u32 held = seed_size <= 600 ? seed_size : 8;
        previous = static_cast<stub::boot_seed_table*>(fw.firmware_pool(sizeof(stub::boot_seed_table) + held));
        previous->seed_size = seed_size;
        for (u32 i = 0; i < held; ++i) previous->seed_bytes()[i] = fdp.ConsumeIntegral<u8>();
        previous_bytes.assign(reinterpret_cast<u8*>(previous), reinterpret_cast<u8*>(previous) + 4 + held);
        fw.add_config_table(stub::boot_seed_table_guid, previous);
    }
    const u32 carried = previous && previous->seed_size <= stub::boot_seed_carry_limit ? previous->seed_size : 0;
    fuzz_firmware::inject_failure(fdp, fw, {"LocateProtocol", "AllocatePool", "InstallConfigurationTable"});
    fuzz_firmware::inject_empty_success(fdp, fw, {"LocateProtocol"});

    // Whatever the stub gives back must hold no seed bytes any more.
    bool previous_freed = false;
    fw.before_call = [&](const fake::firmware_call& c) {
        if (c.name != "FreePool") return;
        u8* block = reinterpret_cast<u8*>(static_cast<uintptr_t>(c.args[0]));
        const auto pool = fw.outstanding_pools.find(c.args[0]);
        CHECK(pool != fw.outstanding_pools.end());
        if (block == reinterpret_cast<u8*>(previous)) {
            previous_freed = true;
            for (u32 i = 0; i < carried; ++i) CHECK(previous->seed_bytes()[i] == 0);
        } else {
            for (u32 i = 0; i < pool->second.size; ++i) CHECK(block[i] == 0);
        }
    };
    const auto pools_before = fw.outstanding_pools;

    const efi::status st = stub::publish_boot_seed();
    fw.before_call = nullptr;
    auto* now = static_cast<stub::boot_seed_table*>(fw.config_table(stub::boot_seed_table_guid));
    CHECK(fw.config_table_count(stub::boot_seed_table_guid) <= 1);

    if (!with_rng || rng.calls == 0) {
        // No protocol (or no pool for the table): nothing asked, nothing changed.
        CHECK(st != efi::success);
        CHECK(now == previous && !previous_freed);
    } else if (st == efi::success) {
        CHECK(now != nullptr && now != previous);
        CHECK(now->seed_size == stub::boot_seed_fresh_bytes + carried);
        CHECK(std::memcmp(now->seed_bytes(), rng.fresh.data(), stub::boot_seed_fresh_bytes) == 0);
        if (carried)
            CHECK(std::memcmp(now->seed_bytes() + stub::boot_seed_fresh_bytes, previous_bytes.data() + 4, carried) == 0);
        const auto pool = fw.outstanding_pools.find(stub::addr_of(now));
        CHECK(pool != fw.outstanding_pools.end() && pool->second.type == efi::acpi_reclaim_memory &&
              pool->second.size == sizeof(stub::boot_seed_table) + stub::boot_seed_fresh_bytes + carried);
        CHECK(previous_freed == (carried != 0));
        CHECK(fw.outstanding_pools.size() == pools_before.size() + 1 - previous_freed);
    } else {
        CHECK(now == previous && !previous_freed);
        if (previous) CHECK(std::memcmp(previous, previous_bytes.data(), previous_bytes.size()) == 0);
        CHECK(fuzz_firmware::same_blocks(fw.outstanding_pools, pools_before));
    }
    return 0;
}
