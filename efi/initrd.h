// The initial RAM disk on the UEFI roads: from a Load File 2 provider that a
// boot loader registers on a fixed vendor media device path, else from the
// "initrd=" files of the image's LoadOptions. The result is published for the
// kernel as the configuration table initrd_config_table.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// Names both the vendor media device path of the Load File 2 provider and
// the configuration table (bytes 27 E4 68 55 FC 68 3D 4F AC 74 CA 55 52 31 CC 68).
constexpr efi::guid ORVEX_EFI_INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d,
                                                   {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The device path a boot loader's Load File 2 provider is found on: one
// vendor media node with the GUID above, then the end node.
struct __attribute__((packed)) initrd_device_path_record {
    efi::vendor_media_device_path vendor;
    efi::device_path end;
};
static_assert(sizeof(initrd_device_path_record) == 24);
extern const initrd_device_path_record initrd_device_path;

// The table installed under ORVEX_EFI_INITRD_MEDIA_GUID (EfiLoaderData pool);
// it and the RAM disk's pages belong to the kernel.
struct initrd_config_table {
    u32 initrd_base;  // physical address of the first byte
    u32 initrd_size;  // bytes
};
static_assert(sizeof(initrd_config_table) == 8);

// "initrd=" as UTF-16 units, without terminator.
constexpr u32 initrd_option_units = 7;
extern const efi::char16 initrd_option_text[initrd_option_units];

// Loads and publishes the initial RAM disk. `image` is the running image's
// loaded-image interface, null on the handover road (no files are read
// there). A Load File 2 RAM disk lies below hard_limit; files lie below
// soft_limit when memory there suffices, else below hard_limit.
//
// EFI_SUCCESS with *table_out written: a RAM disk was loaded and published.
// EFI_SUCCESS with *table_out untouched: no RAM disk (noinitrd, no provider
// and no files), which is no error. Any other status: a failure that has been
// reported; nothing allocated stays. table_out may be null.
efi::status load_initial_ramdisk(const efi::loaded_image* image, u32 soft_limit, u32 hard_limit,
                                 initrd_config_table** table_out);

}  // namespace stub
