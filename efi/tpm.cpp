#include "efi/tpm.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "efi/memory.h"
#include "runtime/string_routines.h"

namespace stub {

// Rows stand in the order of tpm_event, which indexes them. The lengths include the NUL: 12
// characters give 13, and 25 give 26, which fills the slot exactly, so a longer text needs a
// larger slot.
constinit const tagged_event_row tagged_event_table[tpm_event_count] = {
    {9, 0x8f3b22ec, 13, "Orvex initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Firmware records are read byte by byte: nothing promises their alignment.
u16 read_u16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 read_u32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u64 read_u64(const u8* p) { return u64(read_u32(p)) | u64(read_u32(p + 4)) << 32; }

constexpr char spec_id_signature[16] = "Spec ID Event03";
static_assert(sizeof(spec_id_signature) == sizeof(efi::tcg_efi_spec_id_event::signature));

// Offsets in a crypto-agile log's first event (a TCG_PCR_EVENT whose event
// data is a TCG_EfiSpecIDEventStruct).
constexpr u32 spec_id_offset = sizeof(efi::tcg_pcr_event);
constexpr u32 spec_id_algorithms_offset = spec_id_offset + offsetof(efi::tcg_efi_spec_id_event, number_of_algorithms);
constexpr u32 spec_id_digest_sizes_offset = spec_id_offset + sizeof(efi::tcg_efi_spec_id_event);
static_assert(spec_id_algorithms_offset == 56 && spec_id_digest_sizes_offset == 60);

// UEFI's TCG2 protocol names a TPM's PCR banks in a 32-bit bitmap
// (EFI_TCG2_EVENT_ALGORITHM_BITMAP): a log that claims more algorithms is
// no log of such a TPM. The bound also keeps the digest lookups of one event
// at most 32 x 32 steps.
constexpr u32 spec_id_algorithms_max = 32;

// Bytes of firmware memory from `start` up to `end` (at most 2^32: the
// records lie in the 32-bit address space), read byte by byte, since
// nothing promises their alignment. A read that does not fit is refused.
struct record_bytes {
    u32 start;
    u64 end;

    bool fits(u64 offset, u64 length) const { return u64(start) + offset + length <= end; }
    const u8* at(u64 offset) const { return ptr_at<const u8>(u32(start + offset)); }
    u16 u16_at(u64 offset) const { return read_u16(at(offset)); }
    u32 u32_at(u64 offset) const { return read_u32(at(offset)); }
};

bool is_spec_id_event(const record_bytes& header) {
    if (header.u32_at(offsetof(efi::tcg_pcr_event, pcr_index)) != 0) return false;
    if (header.u32_at(offsetof(efi::tcg_pcr_event, event_type)) != efi::tcg_ev_no_action) return false;
    const u8* digest = header.at(offsetof(efi::tcg_pcr_event, digest));
    for (u32 i = 0; i < efi::tcg_sha1_digest_size; ++i)
        if (digest[i]) return false;
    return memcmp(header.at(spec_id_offset), spec_id_signature, sizeof(spec_id_signature)) == 0;
}

// The number of algorithms a Spec ID event names, or 0 when it is none or
// what it names does not lie inside its own event data (EventSize bytes)
// and its bytes.
u32 spec_id_algorithms(const record_bytes& header) {
    if (!header.fits(0, sizeof(efi::tcg_pcr_event))) return 0;
    const u64 described = spec_id_offset + u64(header.u32_at(offsetof(efi::tcg_pcr_event, event_size)));
    if (described < spec_id_digest_sizes_offset || !header.fits(0, spec_id_digest_sizes_offset)) return 0;
    if (!is_spec_id_event(header)) return 0;
    const u32 algorithms = header.u32_at(spec_id_algorithms_offset);
    if (algorithms > spec_id_algorithms_max) return 0;
    const u64 used = spec_id_digest_sizes_offset + 4 * u64(algorithms);
    return used <= described && header.fits(0, used) ? algorithms : 0;
}

// The byte size of the TCG_PCR_EVENT (TCG 1.2 format) at `event`, or 0
// when the event would run past the end of the 32-bit address space.
u64 tcg_pcr_event_size(u32 event) {
    const record_bytes e{event, address_space_end};
    if (!e.fits(0, sizeof(efi::tcg_pcr_event))) return 0;
    const u64 size = sizeof(efi::tcg_pcr_event) + u64(e.u32_at(offsetof(efi::tcg_pcr_event, event_size)));
    return e.fits(0, size) ? size : 0;
}

void warn_measurement(tpm_event event, efi::status st) {
    efi_log(EFI_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", s32(event), st);
}

}  // namespace

u32 crypto_agile_event_size(const u8* event, const u8* header, u64 event_end, u64 header_end) {
    const record_bytes h{addr_of(header), header_end};
    const u32 algorithms = spec_id_algorithms(h);
    const record_bytes e{addr_of(event), event_end};
    if (algorithms == 0 || !e.fits(0, sizeof(efi::tcg_pcr_event2_head))) return 0;
    const u32 count = e.u32_at(offsetof(efi::tcg_pcr_event2_head, digest_count));
    if (count != algorithms) return 0;

    u64 offset = sizeof(efi::tcg_pcr_event2_head);
    for (u32 i = 0; i < count; ++i) {
        if (!e.fits(offset, 2)) return 0;
        const u16 algorithm = e.u16_at(offset);
        offset += 2;
        // The first entry for the algorithm gives its digest size.
        u32 j = 0;
        while (j < algorithms && h.u16_at(spec_id_digest_sizes_offset + 4 * j) != algorithm) ++j;
        if (j == algorithms) return 0;
        offset += h.u16_at(spec_id_digest_sizes_offset + 4 * j + 2);
    }
    if (!e.fits(offset, 4)) return 0;
    const u32 event_size = e.u32_at(offset);
    if (e.u32_at(offsetof(efi::tcg_pcr_event2_head, event_type)) == 0 && event_size == 0) return 0;
    const u64 size = offset + 4 + event_size;
    return e.fits(0, size) ? u32(size) : 0;
}

efi::status tpm_measure_tagged(u32 data, u32 length, tpm_event event) {
    efi::boot_services* bs = firmware_systab->boot;

    // Only the pointer tells whether there is a TPM.
    efi::tcg2_protocol* tcg2 = nullptr;
    bs->locate_protocol(&efi::tcg2_protocol_guid, nullptr, reinterpret_cast<void**>(&tcg2));
    if (!tcg2) return efi::unsupported;

    const tagged_event_row& row = tagged_event_table[event];
    // The text directly follows the packed 26-byte struct: 26 + 13 = 39 bytes for the initial RAM
    // disk, 26 + 26 = 52 for the load options.
    const u32 record_size = sizeof(tagged_measurement) + row.event_text_len;
    void* pool = nullptr;
    efi::status st = bs->allocate_pool(efi::loader_data, record_size, &pool);
    if (st != efi::success) {
        warn_measurement(event, st);
        return st;
    }

    tagged_measurement* record = static_cast<tagged_measurement*>(pool);
    record->event.size = record_size;
    record->event.header.header_size = sizeof(efi::tcg2_event_header);
    record->event.header.header_version = efi::tcg2_event_header_version;
    record->event.header.pcr_index = row.event_pcr;
    record->event.header.event_type = efi::tcg_ev_event_tag;
    record->tagged.tagged_event_id = row.event_tag;
    record->tagged.tagged_event_data_size = row.event_text_len;
    memcpy(reinterpret_cast<u8*>(record) + sizeof(tagged_measurement), row.event_text, row.event_text_len);

    st = tcg2->hash_log_extend_event(tcg2, 0, data, length, &record->event);
    // The record is needed only during the call; freeing it before the status test covers both
    // outcomes.
    bs->free_pool(record);
    if (st != efi::success) {
        warn_measurement(event, st);
        return st;
    }
    return efi::success;
}

void publish_tpm_event_log() {
    efi::boot_services* bs = firmware_systab->boot;

    efi::tcg2_protocol* tcg2 = nullptr;
    if (bs->locate_protocol(&efi::tcg2_protocol_guid, nullptr, reinterpret_cast<void**>(&tcg2)) != efi::success ||
        !tcg2)
        return;

    // The crypto-agile log where the firmware keeps one, else the TCG 1.2
    // log; the answer that holds a log names the format.
    efi::physical_address location = 0;
    efi::physical_address last_entry = 0;
    u8 truncated = 0;
    u8 version = 2;
    efi::status st = tcg2->get_event_log(tcg2, efi::tcg2_event_log_format_tcg_2, &location, &last_entry, &truncated);
    if (st != efi::success || location == 0) {
        version = 1;
        st = tcg2->get_event_log(tcg2, efi::tcg2_event_log_format_tcg_1_2, &location, &last_entry, &truncated);
        if (st != efi::success || location == 0) return;
    }

    // The log runs from its location to the end of its last entry. Only the
    // low halves of the addresses count. Its first event, the Spec ID event
    // of a crypto-agile log, ends before the last entry when that is another
    // event; the last event reaches no further than the end of the 32-bit
    // address space, in either format: one that would is sized 0, like one
    // that cannot be sized. A last entry below the log's start describes no
    // log.
    const u8* log = ptr_at<const u8>(u32(location));
    const u8* last = ptr_at<const u8>(u32(last_entry));
    const u64 header_end = u32(last_entry) > u32(location) ? u32(last_entry) : address_space_end;
    u64 log_size = 0;
    if (u32(last_entry) != 0 && u32(last_entry) >= u32(location)) {
        const u64 last_size = version == 1 ? tcg_pcr_event_size(u32(last_entry))
                                           : crypto_agile_event_size(last, log, address_space_end, header_end);
        log_size = u64(u32(last_entry) - u32(location)) + last_size;
    }

    // A size whose block would pass 4 GiB cannot be allocated at all.
    void* pool = nullptr;
    if (log_size > 0xffffffffull - tpm_log_table_overhead ||
        bs->allocate_pool(efi::acpi_reclaim_memory, u32(log_size) + tpm_log_table_overhead, &pool) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    // The events the firmware already put into its final-events table were
    // logged after the first GetEventLog, into the log as well; the kernel
    // must not count them twice. They are events of the copied log, so
    // their sum never exceeds log_size: an event that would take it past,
    // like one that cannot be sized, ends the walk, and nothing beyond
    // log_size bytes of the table's events is read.
    u32 final_events_bytes = 0;
    const u8* final_events =
        version == 2 ? static_cast<const u8*>(find_config_table(efi::tcg2_final_events_table_guid)) : nullptr;
    const record_bytes final_table{addr_of(final_events), address_space_end};
    if (final_events && final_table.fits(0, sizeof(efi::tcg2_final_events_table))) {
        const s32 events = s32(u32(read_u64(final_events + offsetof(efi::tcg2_final_events_table, number_of_events))));
        // The events end inside the address space as well; an event would
        // start at its very end.
        const u64 first = u64(addr_of(final_events)) + sizeof(efi::tcg2_final_events_table);
        const u64 events_end = first + log_size < address_space_end ? first + log_size : address_space_end;
        for (s32 i = 0; i < events && first + final_events_bytes < events_end; ++i) {
            const u8* event = ptr_at<const u8>(u32(first + final_events_bytes));
            const u32 size = crypto_agile_event_size(event, log, events_end, header_end);
            if (size == 0) break;
            final_events_bytes += size;
        }
    }

    tpm_log_table* table = static_cast<tpm_log_table*>(pool);
    memset(table, 0, u32(log_size) + tpm_log_table_overhead);
    table->log_size = u32(log_size);
    table->final_events_bytes = final_events_bytes;
    table->log_version = version;
    memcpy(table->log_bytes(), log, u32(log_size));

    if (bs->install_configuration_table(&tpm_log_table_guid, table) != efi::success) {
        bs->free_pool(table);
        return;
    }
    // A copy taken now would mislead whatever the firmware starts after a
    // failed boot: it goes again with the failure.
    holdings.tpm_log = table;
}

}  // namespace stub
