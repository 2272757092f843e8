#include "kaslr/acpi_rsdp.h"

#include "platform/platform.h"
#include "runtime/console.h"
#include "runtime/numbers.h"
#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

// Firmware tables are read field by field; nothing promises their alignment.
struct __attribute__((packed)) unaligned_u32 {
    u32 value;
};
struct __attribute__((packed)) unaligned_u64 {
    u64 value;
};
u32 read_u32(u32 address) { return ptr_at<const unaligned_u32>(address)->value; }
u64 read_u64(u32 address) { return ptr_at<const unaligned_u64>(address)->value; }

// UEFI 2.10, 4.3 (EFI_SYSTEM_TABLE): the signature at its start, and
// NumberOfTableEntries and ConfigurationTable (UINTN and pointer, 8 bytes
// each in the 64-bit layout, 4 in the 32-bit one), which end each layout's
// part that is read here.
constexpr u32 systab64_table_count = 0x68;
constexpr u32 systab64_table = 0x70;
constexpr u32 systab64_read_bytes = 0x78;
constexpr u32 systab32_table_count = 0x40;
constexpr u32 systab32_table = 0x44;
constexpr u32 systab32_read_bytes = 0x48;
// UEFI 2.10, 4.6 (EFI_CONFIGURATION_TABLE): VendorGuid, then VendorTable.
constexpr u32 config_entry64_size = 24;
constexpr u32 config_entry32_size = 20;
constexpr u32 config_vendor_table = 16;
// Firmware installs one configuration table per GUID it publishes, a few
// dozen at most; a count above this bound is no firmware's, and the bound
// keeps the search within 24 KiB of entries.
constexpr u32 config_entries_max = 1024;

// ACPI 6.5, 5.2.5: the RSDP sits on a 16-byte boundary in the first KiB of
// the EBDA or in the BIOS read-only area.
constexpr u32 ebda_segment_pointer = 0x40e;
constexpr u32 ebda_scan_length = 1024;
constexpr u32 bios_area_start = 0xe0000;
constexpr u32 bios_area_end = 0x100000;
constexpr u32 rsdp_checksum_length = 20;
constexpr u32 rsdp_extended_checksum_length = 36;
constexpr u32 rsdp_revision_offset = 15;

// The sum wraps modulo 256. An ACPI checksum byte is chosen so that the covered bytes add up to 0,
// which is what the callers test for.
u8 byte_sum(const u8* bytes, u32 n) {
    u8 sum = 0;
    for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return sum;
}

// The signature is compared first, so the sums run only on likely candidates. Revision 0 or 1
// needs just the 20-byte sum; revision 2 and up must also sum to 0 over all 36 bytes.
bool is_rsdp_at(u32 address) {
    const u8* p = hw::phys_as<const u8>(address);
    if (strncmp(reinterpret_cast<const char*>(p), "RSD PTR ", 8) != 0) return false;
    if (byte_sum(p, rsdp_checksum_length) != 0) return false;
    if (p[rsdp_revision_offset] > 1 && byte_sum(p, rsdp_extended_checksum_length) != 0) return false;
    return true;
}

// Whether `bytes` bytes from `address` end at or below 4 GiB.
bool below_4gib(u32 address, u64 bytes) { return bytes <= (u64{1} << 32) - address; }

u32 scan_for_rsdp(u32 start, u32 length) {
    for (u32 address = start; address < start + length; address += 16)
        if (is_rsdp_at(address)) return address;
    return 0;
}

u32 scan_bios_areas() {
    // The word is a real-mode segment, so multiplying by 16 gives the address: 0x9fc0 becomes
    // 0x9fc00.
    const u32 segment = *hw::phys_as<const u16>(ebda_segment_pointer);
    // Segments up to 0x40, including an unset 0, would start the scan at or below 0x400, so they
    // are skipped and only the BIOS area is searched.
    if (segment > 0x40) {
        if (const u32 found = scan_for_rsdp(segment * 16, ebda_scan_length)) return found;
    }
    return scan_for_rsdp(bios_area_start, bios_area_end - bios_area_start);
}

}  // namespace

int efi_firmware_type(const records::boot_param_page* page) {
    const records::efi_loader_record& efi = page->efi_loader;
    int kind = efi_firmware_none;
    if (efi.loader_signature == records::signature_el64) {
        kind = efi_firmware_64;
    } else if (efi.loader_signature == records::signature_el32) {
        kind = efi_firmware_32;
    } else {
        console_write("No EFI environment detected.\n");
    }
    // This overrides a valid signature: the readers here use only the low halves, which would
    // point at the wrong memory if a high half were set.
    if (efi.systab_high || efi.memmap_high) {
        console_write("EFI system table is located above 4GB and cannot be accessed.\n");
        return efi_firmware_none;
    }
    return kind;
}

u32 system_table_from_page(const records::boot_param_page* page) {
    const u32 systab = page->efi_loader.systab_low;
    if (!systab) console_write("EFI system table not found.");
    return systab;
}

int efi_config_table_from_page(const records::boot_param_page* page, u32* table, u32* count) {
    if (!table || !count) return err_invalid;
    const u32 systab = system_table_from_page(page);
    if (!systab) return err_invalid;
    const int kind = efi_firmware_type(page);
    if (kind == efi_firmware_none) return err_invalid;
    const bool wide = kind == efi_firmware_64;

    // The loader's record names the table; nothing of it is read before it
    // is known to lie below 4 GiB and to be a system table at all.
    if (!below_4gib(systab, wide ? systab64_read_bytes : systab32_read_bytes)) {
        console_write("EFI system table is located above 4GB and cannot be accessed.\n");
        return err_range;
    }
    if (read_u64(systab) != efi::system_table_signature) {
        console_write("EFI system table has a bad signature.\n");
        return err_range;
    }
    const u64 address = wide ? read_u64(systab + systab64_table) : read_u32(systab + systab32_table);
    const u64 entries = wide ? read_u64(systab + systab64_table_count) : read_u32(systab + systab32_table_count);
    if (entries > config_entries_max) {
        console_write("EFI config table has too many entries.\n");
        return err_range;
    }
    const u32 entry_size = wide ? config_entry64_size : config_entry32_size;
    if (address >> 32 || !below_4gib(static_cast<u32>(address), entries * entry_size)) {
        console_write("EFI config table is located above 4GB and cannot be accessed.\n");
        return err_range;
    }
    *table = static_cast<u32>(address);
    *count = static_cast<u32>(entries);
    return 0;
}

u32 find_vendor_table(const records::boot_param_page* page, u32 table, u32 count, const efi::guid& guid) {
    const int kind = efi_firmware_type(page);
    if (kind == efi_firmware_none || count == 0) return 0;
    // The stride depends on the firmware's pointer width: entry 2 lies at table + 48 for 64-bit
    // firmware and at table + 40 for 32-bit.
    const u32 entry_size = kind == efi_firmware_64 ? config_entry64_size : config_entry32_size;
    for (u32 i = 0; i < count; ++i) {
        const u32 entry = table + i * entry_size;
        u32 vendor_table;
        if (kind == efi_firmware_64) {
            const u64 value = read_u64(entry + config_vendor_table);
            if (value >> 32) {
                console_write("Error: EFI config table entry located above 4GB.\n");
                return 0;
            }
            vendor_table = static_cast<u32>(value);
        } else {
            vendor_table = read_u32(entry + config_vendor_table);
        }
        if (memcmp(ptr_at<const u8>(entry), &guid, sizeof(efi::guid)) == 0) return vendor_table;
    }
    return 0;
}

u64 locate_acpi_rsdp() {
    const records::boot_param_page* page = active_param_page;
    if (page->rsdp_address) return page->rsdp_address;

    if (efi_firmware_type(page) != efi_firmware_none) {
        if (!system_table_from_page(page)) fatal_halt("EFI support advertised, but unable to locate system table.");
        u32 table = 0;
        u32 count = 0;
        const int config = efi_config_table_from_page(page, &table, &count);
        if (config == err_invalid || (config == 0 && table == 0)) fatal_halt("EFI config table not found.");
        // A table that cannot be used (err_range) counts as one without an
        // ACPI entry: the BIOS areas are scanned instead.
        if (config == 0) {
            if (const u32 found = find_vendor_table(page, table, count, efi::acpi_20_table_guid)) return found;
            if (const u32 found = find_vendor_table(page, table, count, efi::acpi_table_guid)) return found;
        }
        console_write("Error getting RSDP address.\n");
    }
    return scan_bios_areas();
}

}  // namespace stub
