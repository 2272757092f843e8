// Files named in the image's LoadOptions, read from the volume the image was
// loaded from and returned back to back in one run of EfiLoaderData pages.
// load_initial_ramdisk uses it with "initrd=" when no Load File 2 provider
// offers a RAM disk.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// An EFI_FILE_INFO with room for a name of 255 UTF-16 units and its NUL. It
// lives on the stack: the parsed name is built in its FileName area and
// passed to Open, and GetInfo then fills the whole record. No pool is used.
constexpr u32 file_info_record_size = 592;
constexpr u32 file_name_max_units = 255;
struct file_info_record {
    efi::file_info info;
    efi::char16 file_name[file_name_max_units + 1];
};
static_assert(sizeof(file_info_record) == file_info_record_size);
static_assert(offsetof(file_info_record, file_name) == 80);

// The most bytes asked of one Read: 1 MiB, or no limit with efi=nochunk.
constexpr u32 read_chunk_default = 0x100000;
constexpr u32 read_chunk_unlimited = 0xffffffff;

// Reads every file that `option` (UTF-16 text without terminator,
// `option_bytes` long) names in image's LoadOptions, in their order, into
// one buffer of EfiLoaderData pages placed below soft_limit when that is
// lower than hard_limit and memory there suffices, else below hard_limit.
//
// Results:
//   EFI_SUCCESS            *base_out, *size_out: the buffer and its byte count (> 0)
//   EFI_NOT_READY          no file named, or every named file empty: 0 and 0
//   EFI_INVALID_PARAMETER  base_out or size_out null
//   EFI_OUT_OF_RESOURCES   also when the files together pass 4 GiB (refused
//                          before any byte of the file that passes it is read)
//   EFI_DEVICE_ERROR       also when a Read reports success with 0 bytes, or
//                          more than asked for, before the file's end
//   otherwise              the status of the failing firmware call
// On every failure the outputs keep their contents, the message is printed
// and nothing stays allocated or open.
efi::status load_option_files(const efi::loaded_image* image, const efi::char16* option, u32 option_bytes,
                              u32 soft_limit, u32 hard_limit, u32* base_out, u32* size_out);

}  // namespace stub
