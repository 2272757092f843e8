// Memory services of the EFI stub: a snapshot of the firmware's memory map
// (optionally published for the kernel), page allocation below a limit, page
// release by byte size, and configuration-table lookup. All of them call the
// boot services of firmware_systab and run only while boot services exist.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// A memory-map snapshot: this header, then buffer_size bytes of descriptors,
// in one pool allocation. Published, it is the table the kernel reads under
// exit_memmap_table_guid, so its layout is fixed: the descriptors start at
// offset 20 (read them through map_descriptor).
struct efi_map_record {
    u32 map_size;            // bytes of descriptors the firmware wrote
    u32 descriptor_size;     // stride of the descriptors; every walk steps by it
    u32 descriptor_version;
    u32 map_key;             // for ExitBootServices
    u32 buffer_size;         // room for descriptors; set once, never changed

    u8* descriptors() { return reinterpret_cast<u8*>(this) + sizeof(efi_map_record); }
    const u8* descriptors() const { return reinterpret_cast<const u8*>(this) + sizeof(efi_map_record); }
};
static_assert(sizeof(efi_map_record) == 20);

// EFI_MEMORY_DESCRIPTOR as it lies inside a snapshot: the UEFI layout
// (UEFI 2.10, 7.2), packed, since neither the snapshot's 20-byte header nor
// the firmware's descriptor size promises any alignment.
struct __attribute__((packed)) map_descriptor {
    u32 type;
    u32 pad;
    u64 physical_start;
    u64 virtual_start;
    u64 number_of_pages;
    u64 attribute;
};
static_assert(sizeof(map_descriptor) == sizeof(efi::memory_descriptor));
static_assert(__builtin_offsetof(map_descriptor, physical_start) == offsetof(efi::memory_descriptor, physical_start));
static_assert(__builtin_offsetof(map_descriptor, virtual_start) == offsetof(efi::memory_descriptor, virtual_start));
static_assert(__builtin_offsetof(map_descriptor, number_of_pages) == offsetof(efi::memory_descriptor, number_of_pages));
static_assert(__builtin_offsetof(map_descriptor, attribute) == offsetof(efi::memory_descriptor, attribute));

// The number of whole descriptors in `bytes` of a map with the given stride.
// A stride shorter than a descriptor describes none, so that no walk reads
// past the bytes the firmware wrote and none divides by zero.
inline u32 whole_descriptors(u32 bytes, u32 stride) {
    return stride < sizeof(map_descriptor) ? 0 : bytes / stride;
}

// exit_memmap_table: the configuration table under which the final snapshot
// is published for the kernel (VendorTable = the record, header included).
constexpr efi::guid exit_memmap_table_guid = efi::boot_memmap_table_guid;

// Descriptors of spare room beyond what the size probe reported: the map may
// grow by this many while the snapshot's own pool is allocated.
constexpr u32 snapshot_spare_descriptors = 8;

// Takes a snapshot of the current memory map with room for 8 more
// descriptors, or for `descriptor_limit` descriptors when that is less (0:
// no limit). With `publish` set the record is EfiACPIReclaimMemory pool
// and installed as exit_memmap_table before the map is read; otherwise it is
// EfiLoaderData pool and the caller frees it with FreePool. On failure
// nothing stays allocated or installed and *out is not written; a map that
// does not fit the room fails with EFI_BUFFER_TOO_SMALL, and so does one of
// more than `descriptor_limit` descriptors.
efi::status snapshot_memory_map(efi_map_record** out, u8 publish, u32 descriptor_limit);

// Reads the current map into the record's buffer (all of buffer_size),
// refreshing map_size, the key, the descriptor size and version in place.
// An answer of success with a map_size above buffer_size is no whole map:
// EFI_BUFFER_TOO_SMALL, as for a map that does not fit; so is one of more
// than `descriptor_limit` descriptors (0: no limit) at the stride the read
// answered with.
efi::status read_memory_map(efi_map_record* record, u32 descriptor_limit);

// Allocates EfiLoaderData pages holding `size` bytes, wholly at or below
// `limit`; on success *out receives the first page's address.
efi::status alloc_pages_below(u32 size, u32* out, u32 limit);

// Gives back the pages of an allocation of `size` bytes at `address`.
void return_pages(u32 size, u32 address);

// The VendorTable of the first configuration table under `g`, or null.
void* find_config_table(efi::guid g);

}  // namespace stub
