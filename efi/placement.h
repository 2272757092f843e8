// Kernel placement under UEFI: a 2 MiB-aligned region between 16 MiB and
// 512 MiB chosen by a seeded slot search, the kernel unpacked into it with the
// decompressor's unpack_kernel, and its code made executable (and read-only
// where the firmware offers the memory attribute protocol). On the UEFI roads
// the kernel runs where it was unpacked.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// Bounds of the kernel's region (EfiLoaderCode).
constexpr u32 kernel_region_alignment = 0x200000;
constexpr u32 kernel_region_lowest = 0x1000000;
constexpr u32 kernel_region_highest = 0x1fffffff;  // last byte, inclusive

// UEFI 2.00: firmware of this revision or older from this vendor gets no
// random placement.
constexpr u32 ami_old_revision_limit = 0x00020000;

// The larger of output_len and kernel_total_size, in whole 8 KiB units.
u32 kernel_region_size();

// The seed for the slot search: 0 (the lowest slot) with nokaslr; otherwise
// the firmware RNG's first word mixed with boot_random_u32("EFI"), or 0 on
// old AMI firmware or when a blocking option was found. Sets KASLR_FLAG in
// the page's loadflags whenever nokaslr is absent.
u32 choose_placement_seed(records::boot_param_page* page);

// The placement step of efi_stub_entry. On success *region holds the
// kernel's address and *entry_offset the offset of its entry point. Every
// failure has been reported (ending in "Failed to decompress kernel").
efi::status place_kernel(records::boot_param_page* page, u32* region, u32* entry_offset);

// unpack_kernel's error handler on the UEFI road: a warning, then back to
// unpack_kernel, which returns its failure value.
void unpack_failure_warning(const char* message);

// Makes the kernel's code executable, and read-only with the memory
// attribute protocol; through the DXE services only RO and XP are taken
// away. Only a refusal of the memory attribute protocol is a failure.
efi::status protect_kernel_text(u32 start, u32 size);

// Takes EFI_MEMORY_RO away again from the pages protect_kernel_text(start,
// size) made read-only, through the memory attribute protocol (without it
// there is nothing to undo), so that the region can go back to the firmware
// as memory the next owner can write.
efi::status unprotect_kernel_text(u32 start, u32 size);

}  // namespace stub
