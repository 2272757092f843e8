// The random load address of the decompressor road: the ranges the kernel
// must not overwrite, the memory options of the command line, the slot areas
// cut from the firmware's memory map and the random slot.
//
// All state lives in the stub's zero-initialised data and serves the one call
// of randomize_load_address per boot; tests assign the globals directly.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// A physical range [start, start + size).
struct mem_region {
    u64 start;
    u64 size;
};

// Slots start, start + 2 MiB, ..., each with room for the whole image.
struct slot_area {
    u64 start;
    u32 count;
};

constexpr unsigned avoid_table_entries = 8;
constexpr unsigned avoid_image = 0;    // payload and the decompression's work area
constexpr unsigned avoid_initrd = 1;
constexpr unsigned avoid_cmdline = 2;
constexpr unsigned avoid_page = 3;
constexpr unsigned avoid_memmap_first = 4;  // 4..7: memmap= / efi_fake_mem= regions
constexpr unsigned memmap_regions_max = 4;
constexpr unsigned slot_areas_max = 100;

constexpr u64 slot_alignment = 0x200000;         // 2 MiB
constexpr u32 kaslr_address_limit = 0x20000000;  // 512 MiB
constexpr u32 cmdline_scan_max = 2047;

// EFI_MEMORY_DESCRIPTOR (UEFI 2.10, 7.2) as the walk reads it: the layout of
// efi::memory_descriptor, packed, because a loader's map and its stride
// (desc_size) promise no alignment.
struct __attribute__((packed)) efi_map_descriptor {
    u32 type;
    u32 pad_04;
    u64 physical_start;
    u64 virtual_start;
    u64 number_of_pages;  // 4 KiB pages
    u64 attribute;
};
static_assert(sizeof(efi_map_descriptor) == sizeof(efi::memory_descriptor));
static_assert(offsetof(efi_map_descriptor, physical_start) == offsetof(efi::memory_descriptor, physical_start));
static_assert(offsetof(efi_map_descriptor, number_of_pages) ==
              offsetof(efi::memory_descriptor, number_of_pages));
static_assert(offsetof(efi_map_descriptor, attribute) == offsetof(efi::memory_descriptor, attribute));

// Ranges to keep clear of, the memory options' results.
extern mem_region avoid_table[avoid_table_entries];
extern s32 memmap_region_count;
extern u8 memmap_overflow;
extern u64 usable_memory_limit;
extern char* tmp_cmdline;

// The slot areas and the lowest address a placement may take.
extern slot_area slot_areas[slot_areas_max];
extern u32 slot_area_count;
extern u32 total_slot_count;
extern u32 min_load_address;

// Chooses the load address (called once by extract_kernel). With nokaslr
// nothing changes; otherwise KASLR_FLAG is set, and on success *output and
// *virtual_address both receive the chosen 2 MiB-aligned address, on failure
// *output keeps its value and *virtual_address becomes 0.
void randomize_load_address(u32 input, u32 input_len, u32* output, u32 needed_size, u32* virtual_address);

// The first phase's option scan over the command line at `cmdline` (non-zero):
// mem=, memmap= and efi_fake_mem=, on a heap copy that is freed again.
void scan_memory_options(u32 cmdline);

// One memmap= (mode 0) or efi_fake_mem= (mode 1) value, split in place.
void parse_memmap_value(int mode, char* value);

// The second phase: walks the memory map, draws a slot and checks it.
void choose_random_slot(u32* output, u32 needed_size, u32* virtual_address);

// Adds the usable pieces of `region` at or above `minimum` to slot_areas.
void carve_region_slots(const mem_region& region, u32 minimum, u32 image_size);
void store_slot_area(const mem_region& piece, u32 image_size);

// Walks the EFI memory map of the page's efi_loader_record when it carries a
// loader signature, otherwise e820_list, carving every free range.
void walk_memory_map(u32 minimum, u32 image_size);

// A random slot among all slot areas; 0 when there is none.
u64 slots_fetch_random();

}  // namespace stub
