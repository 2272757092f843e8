// The EFI configuration tables as the kernel finds them through the system
// table of the page's efi_loader record: every table's GUID and address, the
// boot seed's size, and the TPM event log that the image copied for the
// kernel with the tagged events in it and in the firmware's final-events
// table, and which of the final events the copy already holds. The layouts
// are read here byte by byte from the published TCG and UEFI formats,
// independently of the image's own declarations.
#pragma GCC visibility push(hidden)

#include "tests/kernel/efi_tables.h"

#include "tests/kernel/com1.h"

namespace {

using records::u16;
using records::u32;
using records::u64;
using records::u8;
using com1::put;
using com1::put_char;
using com1::put_dec;
using com1::put_escaped;
using com1::put_hex;

u8 byte_at(u32 address) { return *reinterpret_cast<const volatile u8*>(address); }
u32 u16_at(u32 address) { return byte_at(address) | byte_at(address + 1) << 8; }
u32 u32_at(u32 address) { return u16_at(address) | u16_at(address + 2) << 16; }

void key_hex(const char* key, u32 value) {
    put(key);
    put(": ");
    put_hex(value, 8);
    put("\n");
}

// IA32 EFI_SYSTEM_TABLE: NumberOfTableEntries at 64, ConfigurationTable at
// 68; EFI_CONFIGURATION_TABLE entries of a GUID and a pointer, 20 bytes.
constexpr u32 systab_table_count = 64;
constexpr u32 systab_tables = 68;
constexpr u32 config_entry_size = 20;
constexpr u32 max_tables = 256;

struct guid_bytes {
    u8 b[16];
};
// In the UEFI byte order: the first three fields little-endian.
constexpr guid_bytes boot_seed_guid = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                        0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};  // 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr guid_bytes tpm_log_guid = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                      0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};  // b7799cb0-eca2-4943-9667-1fae07b747fa
constexpr guid_bytes final_events_guid = {{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                           0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};  // 1e2ed096-30e2-4254-bd89-863bbef82325

void put_guid(u32 address) {
    static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (u32 i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) put_char('-');
        const u8 b = byte_at(address + order[i]);
        put_char(com1::hex_digit(b >> 4));
        put_char(com1::hex_digit(b & 0xf));
    }
}

struct config_tables {
    u32 entries = 0;
    u32 count = 0;

    u32 find(const guid_bytes& g) const {
        for (u32 i = 0; i < count; ++i) {
            bool same = true;
            for (u32 b = 0; b < 16; ++b) same = same && byte_at(entries + i * config_entry_size + b) == g.b[b];
            if (same) return u32_at(entries + i * config_entry_size + 16);
        }
        return 0;
    }
};

// ---- TPM event logs (TCG PC Client formats) ----

constexpr u32 ev_no_action = 3;
constexpr u32 ev_event_tag = 6;
constexpr u16 alg_sha256 = 0x000b;
constexpr u32 max_algorithms = 8;
constexpr u32 max_events = 1024;
constexpr u32 max_event_data = 0x100000;

// The log's first event, a TCG_PCR_EVENT whose data is the
// TCG_EfiSpecIDEventStruct: "Spec ID Event03" at 32, numberOfAlgorithms at
// 56, then {algorithmId u16, digestSize u16} pairs.
struct spec_id {
    bool valid = false;
    u32 size = 0;  // bytes of the first event
    u32 algorithms = 0;
    u16 id[max_algorithms];
    u16 digest_size[max_algorithms];
};

spec_id read_spec_id(u32 log) {
    spec_id s;
    static const char signature[16] = "Spec ID Event03";
    bool same = u32_at(log) == 0 && u32_at(log + 4) == ev_no_action;
    for (u32 i = 0; i < 20; ++i) same = same && byte_at(log + 8 + i) == 0;
    for (u32 i = 0; i < 16; ++i) same = same && byte_at(log + 32 + i) == static_cast<u8>(signature[i]);
    s.algorithms = u32_at(log + 56);
    if (!same || s.algorithms == 0 || s.algorithms > max_algorithms) return s;
    for (u32 i = 0; i < s.algorithms; ++i) {
        s.id[i] = static_cast<u16>(u16_at(log + 60 + 4 * i));
        s.digest_size[i] = static_cast<u16>(u16_at(log + 62 + 4 * i));
    }
    s.size = 32 + u32_at(log + 28);
    s.valid = true;
    return s;
}

// A TCG_PCR_EVENT2: PCRIndex, EventType, digest count, the digests, EventSize
// and the event data.
struct event2 {
    u32 size = 0;  // 0: not readable with the log's algorithms
    u32 pcr = 0;
    u32 type = 0;
    u32 sha256 = 0;  // address of the SHA-256 digest, 0 when absent
    u32 data = 0;
    u32 data_size = 0;
};

event2 read_event(u32 at, const spec_id& s) {
    event2 e;
    e.pcr = u32_at(at);
    e.type = u32_at(at + 4);
    const u32 count = u32_at(at + 8);
    if (count != s.algorithms) return e;
    u32 offset = 12;
    for (u32 i = 0; i < count; ++i) {
        const u16 id = static_cast<u16>(u16_at(at + offset));
        u32 j = 0;
        while (j < s.algorithms && s.id[j] != id) ++j;
        if (j == s.algorithms) return e;
        if (id == alg_sha256 && s.digest_size[j] == 32) e.sha256 = at + offset + 2;
        offset += 2 + s.digest_size[j];
    }
    e.data_size = u32_at(at + offset);
    if (e.data_size > max_event_data) return e;
    e.data = at + offset + 4;
    e.size = offset + 4 + e.data_size;
    return e;
}

// "_event[<index>]: offset=... pcr=... type=... sha256=..." and, for a
// tagged event, "tag=... data=<escaped bytes>".
void report_event(u32 index, u32 offset, const event2& e) {
    put("_event[");
    put_dec(index);
    put("]: offset=");
    put_hex(offset, 8);
    put(" pcr=");
    put_dec(e.pcr);
    put(" type=");
    put_hex(e.type, 8);
    put(" sha256=");
    if (e.sha256) {
        for (u32 i = 0; i < 32; ++i) {
            put_char(com1::hex_digit(byte_at(e.sha256 + i) >> 4));
            put_char(com1::hex_digit(byte_at(e.sha256 + i) & 0xf));
        }
    } else {
        put("none");
    }
    if (e.type == ev_event_tag && e.data_size >= 8) {
        const u32 length = u32_at(e.data + 4);
        put(" tag=");
        put_hex(u32_at(e.data), 8);
        put(" data=");
        for (u32 i = 0; i < length && 8 + i < e.data_size && i < 64; ++i) put_escaped(byte_at(e.data + 8 + i));
    }
    put("\n");
}

// Walks the events at `base` + `offset` up to `limit` bytes from `base` (or
// `count` events); reports the tagged ones, or all with `every`, as
// "<key>_event[i]"; then "<key>_event_count" and "<key>_walked" (the offset
// from `base` where the walk ended).
void walk_events(const char* key, u32 base, u32 offset, u32 limit, u32 count, bool every, const spec_id& s) {
    u32 n = 0;
    while (n < count && n < max_events && offset < limit) {
        const event2 e = read_event(base + offset, s);
        if (e.size == 0 || e.size > limit - offset) break;
        if (every || e.type == ev_event_tag) {
            put(key);
            report_event(n, offset, e);
        }
        offset += e.size;
        ++n;
    }
    put(key);
    put("_event_count: ");
    put_dec(n);
    put("\n");
    put(key);
    put("_walked: ");
    put_hex(offset, 8);
    put("\n");
}

// The firmware logs each event that comes after the first GetEventLog call
// into its final-events table as well as into the log. So the log copied
// for the kernel ends, byte for byte, with the final events that had been
// logged when it was copied: reports the largest number of leading final
// events (at `first`, `count` of them) that the log's events (from `start`
// to `size`) end with, and their bytes, as "tpm_final_in_log_events" and
// "tpm_final_in_log_bytes".
void report_final_events_in_log(u32 log, u32 start, u32 size, u32 first, u32 count, const spec_id& s) {
    u32 events = 0, matched = 0, bytes = 0;
    for (u32 k = 1; k <= count && k <= max_events; ++k) {
        const event2 e = read_event(first + bytes, s);
        if (e.size == 0 || e.size > size - start - bytes) break;
        bytes += e.size;
        bool same = true;
        for (u32 i = 0; i < bytes && same; ++i) same = byte_at(log + size - bytes + i) == byte_at(first + i);
        if (same) events = k, matched = bytes;
    }
    put("tpm_final_in_log_events: ");
    put_dec(events);
    put("\n");
    key_hex("tpm_final_in_log_bytes", matched);
}

// The image's copy of the log: log_size u32, final_events_bytes u32,
// log_version u8, then the log from its first byte.
void report_tpm_log(u32 table, const config_tables& tables) {
    key_hex("tpm_log_table", table);
    const u32 log_size = u32_at(table);
    key_hex("tpm_log_size", log_size);
    key_hex("tpm_final_events_bytes", u32_at(table + 4));
    put("tpm_log_version: ");
    put_hex(byte_at(table + 8), 2);
    put("\n");
    if (byte_at(table + 8) != 2 || log_size > 0x1000000) return;
    const u32 log = table + 9;
    const spec_id s = read_spec_id(log);
    put("tpm_log_spec_id: ");
    put(s.valid ? "valid" : "invalid");
    put("\n");
    if (!s.valid || s.size > log_size) return;
    walk_events("tpm_log", log, s.size, log_size, max_events, false, s);

    // EFI_TCG2_FINAL_EVENTS_TABLE: Version u64, NumberOfEvents u64, events.
    const u32 final_events = tables.find(final_events_guid);
    if (!final_events) return;
    const u32 number = u32_at(final_events + 8);
    key_hex("tpm_final_number_of_events", number);
    walk_events("tpm_final", final_events + 16, 0, max_event_data, number, true, s);
    report_final_events_in_log(log, s.size, log_size, final_events + 16, number, s);
}

}  // namespace

void report_efi_tables(const volatile records::boot_param_page& page) {
    if (page.efi_loader.loader_signature != records::signature_el32 || page.efi_loader.systab_high ||
        !page.efi_loader.systab_low)
        return;
    const u32 systab = page.efi_loader.systab_low;
    config_tables tables;
    tables.count = u32_at(systab + systab_table_count);
    tables.entries = u32_at(systab + systab_tables);
    key_hex("efi_config_tables", tables.count);
    if (!tables.entries || tables.count > max_tables) return;
    for (u32 i = 0; i < tables.count; ++i) {
        put("efi_config_table[");
        put_dec(i);
        put("]: ");
        put_guid(tables.entries + i * config_entry_size);
        put(" ");
        put_hex(u32_at(tables.entries + i * config_entry_size + 16), 8);
        put("\n");
    }
    if (const u32 seed = tables.find(boot_seed_guid)) key_hex("boot_seed_size", u32_at(seed));
    if (const u32 log = tables.find(tpm_log_guid)) report_tpm_log(log, tables);
}
