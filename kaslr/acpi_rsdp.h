// Finding the ACPI Root System Description Pointer for the decompressor road:
// from the page, from the EFI configuration table a UEFI loader left behind,
// or by scanning the PC BIOS areas. Also the small readers of the page's EFI
// information that the search uses.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// Kinds of firmware named by the page's efi_loader_record.
constexpr int efi_firmware_64 = 0;  // "EL64"
constexpr int efi_firmware_32 = 1;  // "EL32"
constexpr int efi_firmware_none = 2;

// The RSDP's physical address, 0 when none was found; reads the page
// through active_param_page. Halts when the page advertises EFI but names no
// system table or configuration table; a system table or configuration
// table that cannot be used is passed over like one without an ACPI entry.
u64 locate_acpi_rsdp();

int efi_firmware_type(const records::boot_param_page* page);
u32 system_table_from_page(const records::boot_param_page* page);
// 0 with *table and *count written; -22 when an output is null, the page
// names no system table or no usable EFI; -34, with a console line saying
// why, when the system table cannot be used: it would reach past 4 GiB or
// lacks its signature, or its configuration table lies above or runs past
// 4 GiB or has more than 1024 entries.
int efi_config_table_from_page(const records::boot_param_page* page, u32* table, u32* count);
// The VendorTable of the first entry whose VendorGuid is `guid`; 0 when
// there is none. The search looks for efi::acpi_20_table_guid, then
// efi::acpi_table_guid.
u32 find_vendor_table(const records::boot_param_page* page, u32 table, u32 count, const efi::guid& guid);

}  // namespace stub
