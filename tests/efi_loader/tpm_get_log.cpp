// Asks the firmware for its TPM event log, as an earlier boot program would:
// a fixture of the UEFI boot tests, started from the UEFI shell before the
// image. The TCG2 firmware keeps a final-events table of every event it logs
// after the first GetEventLog call, so the events of the image that starts
// next land there as well as in the log.
//
// It calls EFI_TCG2_PROTOCOL.GetEventLog for the crypto-agile format and
// prints "tpm-get-log: ..." lines: the status, the log's location, its last
// entry, the truncated flag, and NumberOfEvents of the final-events table
// right after the call (0xffffffff when there is no such table). Without the
// protocol, or when the call fails, it ends through Exit with the status.
//
// The protocol and the table are declared here from the published TCG
// values, not taken from the stub.
#pragma GCC visibility push(hidden)

#include "tests/efi_loader/efi_fixture.h"

namespace {

using namespace fixture;

constexpr efi::guid tcg2_guid = {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr efi::guid final_events_guid = {0x1e2ed096, 0x30e2, 0x4254,
                                         {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr u32 log_format_crypto_agile = 2;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2

// EFI_TCG2_PROTOCOL up to GetEventLog, its second member.
struct tcg2 {
    void* get_capability;
    efi::status (*get_event_log)(tcg2* self, u32 format, u64* location, u64* last_entry, u8* truncated);
};
static_assert(offsetof(tcg2, get_event_log) == 4);

bool same_guid(const efi::guid& a, const efi::guid& b) {
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (u32 i = 0; i < sizeof(efi::guid); ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// EFI_TCG2_FINAL_EVENTS_TABLE: NumberOfEvents, a u64 at 8 (its low half).
u32 final_events_now() {
    for (u32 i = 0; i < systab->number_of_table_entries; ++i) {
        const efi::configuration_table& t = systab->configuration[i];
        if (same_guid(t.vendor_guid, final_events_guid)) return static_cast<const u32*>(t.vendor_table)[2];
    }
    return 0xffffffff;
}

}  // namespace

extern "C" __attribute__((section(".text.efi_main"), used, force_align_arg_pointer)) efi::status efi_main(
    efi::handle image, efi::system_table* table) {
    systab = table;
    line_tag = "tpm-get-log";
    tcg2* protocol = nullptr;
    efi::status st = table->boot->locate_protocol(&tcg2_guid, nullptr, reinterpret_cast<void**>(&protocol));
    if (st != efi::success || !protocol) give_up("no EFI_TCG2_PROTOCOL", st ? st : efi::not_found, image);
    u64 location = 0, last_entry = 0;
    u8 truncated = 0;
    st = protocol->get_event_log(protocol, log_format_crypto_agile, &location, &last_entry, &truncated);
    report("status", st);
    if (st != efi::success) give_up("GetEventLog failed", st, image);
    report("location", static_cast<u32>(location));
    report("last_entry", static_cast<u32>(last_entry));
    report("truncated", truncated);
    report("final_events", final_events_now());
    return efi::success;
}
