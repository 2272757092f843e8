// publish_tpm_event_log and tpm_measure_tagged over arbitrary TCG2 answers:
// the protocol missing, with a null interface or present; GetEventLog's
// status, log location and last-entry address for the crypto-agile and the
// TCG 1.2 format (the last entry anywhere in the log, or before it); the
// log's bytes; the final-events table's bytes; HashLogExtendEvent's status;
// one failing pool or table call; a LocateProtocol that answers success and
// hands out no interface. The log and the final-events table each lie at
// the start of a region of firmware memory with an inaccessible page before
// it. The stub may read where an event's own sizes lead it, up to the end of
// the 32-bit address space; this process holds only the regions, each large
// enough for any one event's digests (32 of up to 64 KiB), the log's region
// for the largest copy the firmware grants as well, and the final-events
// region for that many bytes of events after its table's header and one
// event's reach beyond them. The final events are events of the copied
// log: once the table's pool is asked for, the final-events region is
// poisoned from log_size bytes after the table's header on, so that
// AddressSanitizer reports any read of the walk past them. Every other read
// outside the regions faults.
//
// Checks: an installed tpm_log_table is an EfiACPIReclaimMemory block of
// log_size + 12 bytes holding the format that answered, the log's first
// log_size bytes and zeros after them (final_events_bytes 0 for TCG 1.2,
// and never above log_size); no other pool block stays allocated; the
// measurement record handed to the firmware is the tagged event in
// EfiLoaderData pool; a LocateProtocol that hands out nothing finds no TPM
// (no table, no measurement).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/memory.h"
#include "efi/tpm.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u32;
using stub::u64;
using stub::u8;

struct log_answer {
    efi::status status;
    u64 location;
    u64 last_entry;
};

struct tcg2_world {
    efi::tcg2_protocol protocol{};
    log_answer answers[2]{};  // crypto-agile, TCG 1.2
    efi::status hash_status = efi::success;
    unsigned hashes = 0;
    u32 hashed_data = 0, hashed_length = 0;
};
tcg2_world tpm;

efi::status get_event_log(efi::tcg2_protocol* self, efi::tcg2_event_log_format format, efi::physical_address* location,
                          efi::physical_address* last_entry, uint8_t* truncated) {
    CHECK(self == &tpm.protocol && location && last_entry && truncated);
    CHECK(format == efi::tcg2_event_log_format_tcg_2 || format == efi::tcg2_event_log_format_tcg_1_2);
    const log_answer& a = tpm.answers[format == efi::tcg2_event_log_format_tcg_2 ? 0 : 1];
    if (a.status == efi::success) {
        *location = a.location;
        *last_entry = a.last_entry;
        *truncated = 0;
    }
    return a.status;
}

efi::status hash_log_extend_event(efi::tcg2_protocol* self, uint64_t flags, efi::physical_address data, uint64_t length,
                                  efi::tcg2_event* event) {
    CHECK(self == &tpm.protocol && flags == 0 && data == tpm.hashed_data && length == tpm.hashed_length);
    const auto pool = fake::firmware().outstanding_pools.find(stub::addr_of(event));
    CHECK(pool != fake::firmware().outstanding_pools.end() && pool->second.type == efi::loader_data);
    CHECK(event->size <= pool->second.size && event->header.header_size == sizeof(efi::tcg2_event_header));
    ++tpm.hashes;
    return tpm.hash_status;
}

// An answer's addresses: the log's start or 0; no last entry, one inside
// the log, or one before it.
log_answer answer(FuzzedDataProvider& fdp, const u8* log, u32 log_len) {
    log_answer a{fuzz_firmware::status(fdp), 0, 0};
    if (!one_in(fdp, 8)) a.location = stub::addr_of(log);
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 6: break;
        case 7: a.last_entry = stub::addr_of(log) - fdp.ConsumeIntegralInRange<u32>(1, 4096); break;
        default: a.last_entry = stub::addr_of(log) + fdp.ConsumeIntegralInRange<u32>(0, log_len ? log_len - 1 : 0); break;
    }
    if (one_in(fdp, 16)) a.last_entry |= u64{fdp.ConsumeIntegral<u32>()} << 32;
    return a;
}

// How far one event's digests and size field may reach: 32 digests of up
// to 64 KiB each, and the fixed fields.
constexpr u32 event_reach = 0x220000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_firmware::firmware_region log_region(event_reach + fuzz_firmware::allocation_limit);
    static fuzz_firmware::firmware_region final_region(sizeof(efi::tcg2_final_events_table) + event_reach +
                                                       fuzz_firmware::allocation_limit);
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();
    tpm = {};
    tpm.protocol.get_event_log = get_event_log;
    tpm.protocol.hash_log_extend_event = hash_log_extend_event;

    // None, one whose interface is null, or the protocol.
    const int kind = fdp.ConsumeIntegralInRange<int>(0, 15);
    const bool with_tpm = kind < 14;
    if (kind < 15) fw.install_protocol(fw.new_handle(), efi::tcg2_protocol_guid, with_tpm ? &tpm.protocol : nullptr);

    const std::vector<u8> log_bytes = fdp.ConsumeBytes<u8>(fdp.ConsumeIntegralInRange<size_t>(0, 4096));
    u8* log = log_region.place(log_bytes);
    const u32 log_len = static_cast<u32>(log_bytes.size());
    tpm.answers[0] = answer(fdp, log, log_len);
    tpm.answers[1] = answer(fdp, log, log_len);
    if (fdp.ConsumeBool()) {
        u8* final_events = final_region.place(fdp.ConsumeBytes<u8>(fdp.ConsumeIntegralInRange<size_t>(0, 2048)));
        fw.add_config_table(efi::tcg2_final_events_table_guid, final_events);
    }
    // The table's pool is log_size + 12 bytes, asked for before the walk.
    fw.before_call = [](const fake::firmware_call& c) {
        if (c.name != "AllocatePool" || c.args[0] != efi::acpi_reclaim_memory) return;
        const u64 end = sizeof(efi::tcg2_final_events_table) + (c.args[1] - stub::tpm_log_table_overhead);
        if (end < final_region.size()) ASAN_POISON_MEMORY_REGION(final_region.start() + end, final_region.size() - end);
    };
    tpm.hash_status = fuzz_firmware::status(fdp);
    const stub::tpm_event event = fdp.ConsumeBool() ? stub::tpm_event_initrd : stub::tpm_event_load_options;
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"LocateProtocol", "AllocatePool", "InstallConfigurationTable"});
    fuzz_firmware::inject_empty_success(fdp, fw, {"LocateProtocol"});

    stub::publish_tpm_event_log();
    fw.before_call = nullptr;
    ASAN_UNPOISON_MEMORY_REGION(final_region.start(), final_region.size());

    const auto* table = static_cast<const stub::tpm_log_table*>(fw.config_table(stub::tpm_log_table_guid));
    if (table) {
        CHECK(with_tpm);
        const int format = tpm.answers[0].status == efi::success && tpm.answers[0].location ? 0 : 1;
        CHECK(table->log_version == (format == 0 ? 2 : 1));
        const auto pool = fw.outstanding_pools.find(stub::addr_of(table));
        CHECK(pool != fw.outstanding_pools.end() && pool->second.type == efi::acpi_reclaim_memory);
        CHECK(pool->second.size == u64{table->log_size} + stub::tpm_log_table_overhead);
        CHECK(std::memcmp(table->log_bytes(), log, table->log_size) == 0);
        for (u32 i = 0; i < 3; ++i) CHECK(table->log_bytes()[table->log_size + i] == 0);
        if (format == 1) CHECK(table->final_events_bytes == 0);
        CHECK(table->final_events_bytes <= table->log_size);
        if (u32(tpm.answers[format].last_entry) == 0) CHECK(table->log_size == 0);
        CHECK(fw.outstanding_pools.size() == 1);
    } else {
        CHECK(fw.outstanding_pools.empty());
    }

    // A measurement of a few bytes of the log (or of a byte of its own).
    static const u8 lone = 0x5a;
    tpm.hashed_data = log_len ? stub::addr_of(log) : stub::addr_of(&lone);
    tpm.hashed_length = log_len ? log_len : 1;
    const auto pools_before = fw.outstanding_pools;
    const efi::status st = stub::tpm_measure_tagged(tpm.hashed_data, tpm.hashed_length, event);
    CHECK(fuzz_firmware::same_blocks(fw.outstanding_pools, pools_before));
    // A LocateProtocol that handed out nothing found no TPM: no table, no
    // measurement.
    const std::vector<fake::firmware_call> locates = fw.calls_named("LocateProtocol");
    const auto handed_nothing = [&](size_t i) {
        return i < locates.size() && locates[i].injected && locates[i].result == efi::success;
    };
    if (handed_nothing(0)) CHECK(!table);
    if (handed_nothing(1)) CHECK(tpm.hashes == 0 && st != efi::success);
    if (!with_tpm) CHECK(tpm.hashes == 0);
    if (st == efi::success) CHECK(tpm.hashes == 1);

    return 0;
}
