// The EFI stub and the firmware's TPM support (EFI_TCG2_PROTOCOL).
//
// tpm_measure_tagged hashes a buffer into a PCR and logs it as a tagged
// event; the stub measures the raw LoadOptions and an initial RAM disk
// received through Load File 2, both into PCR 9. publish_tpm_event_log
// copies the firmware's event log into tpm_log_table, so that the kernel
// still has it after boot services are gone. Without the protocol both do
// nothing and say nothing.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// The tagged events the stub measures: indexes into tagged_event_table.
enum tpm_event : u32 {
    tpm_event_initrd = 0,
    tpm_event_load_options = 1,
};
constexpr u32 tpm_event_count = 2;

// One row of tagged_event_table. The text is logged with its NUL, which
// event_text_len counts; it lies in a fixed slot, so the table holds no
// pointers.
constexpr u32 tagged_event_text_slot = 26;
struct tagged_event_row {
    u32 event_pcr;
    u32 event_tag;
    u32 event_text_len;
    char event_text[tagged_event_text_slot];
};
extern const tagged_event_row tagged_event_table[tpm_event_count];

// The record handed to HashLogExtendEvent: an EFI_TCG2_EVENT whose event
// data is a TCG_PCClientTaggedEvent, the row's text following it.
struct __attribute__((packed)) tagged_measurement {
    efi::tcg2_event event;
    efi::tcg_tagged_event tagged;
};
static_assert(sizeof(tagged_measurement) == 26);
static_assert(__builtin_offsetof(tagged_measurement, tagged) == 18);

// tpm_log_table: the configuration table for the kernel. One
// EfiACPIReclaimMemory pool block of log_size + 12 bytes, zero-filled, so the
// 3 bytes after the log are zero.
struct __attribute__((packed)) tpm_log_table {
    u32 log_size;            // bytes of log_bytes
    u32 final_events_bytes;  // bytes of the final-events table's events at copy time; 0 for TCG 1.2
    u8 log_version;          // 1: TCG 1.2 format, 2: crypto-agile format

    u8* log_bytes() { return reinterpret_cast<u8*>(this) + sizeof(tpm_log_table); }
    const u8* log_bytes() const { return reinterpret_cast<const u8*>(this) + sizeof(tpm_log_table); }
};
static_assert(sizeof(tpm_log_table) == 9);
constexpr u32 tpm_log_table_overhead = 12;

constexpr efi::guid tpm_log_table_guid = efi::tpm_event_log_table_guid;

// Measures `length` bytes at `data` into the event's PCR and logs the
// event's tagged record. Returns EFI_UNSUPPORTED in silence without the
// TCG2 protocol; a pool failure or a failed HashLogExtendEvent prints a
// level-4 warning and returns its status. Callers skip empty buffers and go
// on whatever the result.
efi::status tpm_measure_tagged(u32 data, u32 length, tpm_event event);

// Installs tpm_log_table with a copy of the firmware's event log (the
// crypto-agile format where the firmware has it, else TCG 1.2). Only pool
// exhaustion is reported; every other failure is silent and the boot goes on.
void publish_tpm_event_log();

// The end of the 32-bit address space, past which no firmware record lies.
constexpr u64 address_space_end = u64(1) << 32;

// The byte size of the TCG_PCR_EVENT2 at `event`, measured against the
// digest sizes of the crypto-agile log whose first event is at `header`, or
// 0 when the header is no Spec ID event, the event's digests do not match
// it, or the event is an empty one (EventType 0, EventSize 0). Every byte
// read lies below `event_end` for the event and below `header_end` and
// inside the header's own event data for the header; an event or a header
// that does not fit there is sized 0 as well, as is a header that names
// more than 32 algorithms.
u32 crypto_agile_event_size(const u8* event, const u8* header, u64 event_end = address_space_end,
                            u64 header_end = address_space_end);

}  // namespace stub
