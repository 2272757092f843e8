// Leaving the firmware's boot services: the final memory map is published as
// exit_memmap_table and recorded in the page's efi_loader_record, boot
// services end, and the final map becomes the page's e820 entries, continued
// in an e820_ext_node on the setup_data chain when there are more than 128.
// After ExitBootServices has succeeded nothing here calls the firmware.
#pragma once

#include "efi/memory.h"
#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// The value exit_boot stores in above_1m_kib (KiB above 1 MiB), whatever the
// memory size.
constexpr u32 above_1m_kib = 0x8000;

// e820 range_type for each UEFI memory type 0..14; a descriptor of a higher
// type gives no entry.
constexpr u32 efi_e820_type_count = 15;
extern const u8 efi_e820_type_map[efi_e820_type_count];

// What exit_boot hands its callback: the page and the page's loader record.
struct exit_context {
    records::boot_param_page* page;
    records::efi_loader_record* loader;
};

// Called with the final snapshot before each ExitBootServices attempt.
using memmap_callback = efi::status (*)(efi_map_record* map, void* context);

// Writes the snapshot into the context's efi_loader_record ("EL32", system
// table, descriptor stride and version, descriptors, size). Always succeeds.
efi::status record_final_memmap(efi_map_record* map, void* context);

// Takes the final snapshot (published, with room for at most
// `descriptor_limit` descriptors, 0: no limit), passes it to the callback
// and calls ExitBootServices; a stale map key gets exactly one retry with
// the map read again into the same snapshot. A read of more descriptors
// than the limit, whatever their size, fails as a map that does not fit.
efi::status leave_boot_services(efi::handle image, void* context, memmap_callback callback, u32 descriptor_limit);

// Turns the final map that the page's efi_loader_record describes into
// e820_list entries, merging neighbours of one type; entries past the 128th
// go into `ext_node` (ext_node_bytes long, may be null), which is then
// appended to the setup_data chain. EFI_BUFFER_TOO_SMALL when they cannot
// all fit. Calls no firmware service.
efi::status convert_final_memmap(records::boot_param_page* page, records::setup_data_node* ext_node,
                                 u32 ext_node_bytes);

// The last step before the kernel: stops PCI bus masters (unless the option
// turned that off), sizes and allocates the extension node, leaves boot
// services and converts the final map into the page. The final snapshot
// takes no more descriptors than the page and the node hold, so that a map
// that grows past them fails before the exit. On success boot services
// are gone; a failure before the first ExitBootServices leaves no node
// allocated. Should the map still not fit after the exit, no firmware
// service may report it: the machine is halted.
efi::status exit_boot(efi::handle image, records::boot_param_page* page);

}  // namespace stub
