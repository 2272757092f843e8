// The kernel command line under UEFI and the options of the EFI stub.
//
// loadoptions_to_cmdline turns the image's UTF-16 LoadOptions into the UTF-8
// command line (at most 2047 bytes) that the PE entry hands to the kernel.
// loadoptions_descriptor_fixup recognises LoadOptions that some firmware
// passes as a whole EFI_LOAD_OPTION record and takes its OptionalData
// instead. parse_stub_options reads the stub's own options from a copy of
// the command line into the variables below.
#pragma once

#include "records/uefi.h"
#include "runtime/types.h"

namespace stub {

// A graphics mode asked for with video=efifb:.
struct graphics_request_record {
    u32 req_kind;           // 0 none, 1 mode number, 2 resolution, 3 auto, 4 list
    u32 req_mode_or_width;  // kind 1: mode number; kind 2: width in pixels
    u32 req_height;         // kind 2: height in pixels
    s32 req_format;         // kind 2: -1 any, 0 RGB reserved 8 bit, 1 BGR reserved 8 bit
    u8 req_depth;           // kind 2: bits per pixel, 0 any
};

// Option variables, set by parse_stub_options in command-line order.
extern u8 nokaslr_flag;                // nokaslr: no random placement
extern u8 noinitrd_flag;               // noinitrd: no initial RAM disk
extern u8 nochunk_flag;                // efi=nochunk: file reads in one piece
extern u8 disable_early_pci_dma_flag;  // built 1; efi=[no_]disable_early_pci_dma
extern graphics_request_record graphics_request;

// Once-flags of the two warnings of loadoptions_descriptor_fixup (each is
// printed once per boot, however often the fix-up runs).
extern u8 load_option_descriptor_warned;
extern u8 load_option_workaround_warned;

// The longest command line made from LoadOptions, in bytes before its NUL.
constexpr u32 cmdline_max_length = 2047;

// Returns the new command line in EfiLoaderData pool memory and stores its
// buffer size (length + 1) through out_size, or returns null (out_size
// untouched) when the pool allocation fails.
char* loadoptions_to_cmdline(const efi::loaded_image* image, u32* out_size);

// Replaces (options, size) by the OptionalData of the EFI_LOAD_OPTION they
// hold (options null when it is empty), or leaves both alone.
void loadoptions_descriptor_fixup(const void** options, u32* size);

// Reads the stub's options from the command line (null: none). Returns
// EFI_SUCCESS or the status of the failed AllocatePool of its copy.
efi::status parse_stub_options(const char* cmdline);

}  // namespace stub
