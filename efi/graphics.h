// The firmware's linear frame buffer, described to the kernel in the page's
// screen_record (display_type 0x70).
//
// fill_screen_record, the step of efi_stub_entry, clears the record and
// fills it from a Graphics Output Protocol (GOP) instance, choosing and
// setting a mode as the video=efifb: request says; without a usable GOP it
// falls back to UGA Draw, which gives a resolution only. Nothing here can
// fail the boot: without a display the record stays zero.
#pragma once

#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// graphics_request_record.req_kind values.
constexpr u32 graphics_request_none = 0;
constexpr u32 graphics_request_mode = 1;
constexpr u32 graphics_request_resolution = 2;
constexpr u32 graphics_request_auto = 3;
constexpr u32 graphics_request_list = 4;

constexpr u8 display_type_efi = 0x70;

// How long the mode list waits for a key, in microseconds.
constexpr u32 mode_list_wait_us = 10000000;

// Whether text begins with prefix.
bool has_prefix(const char* text, const char* prefix);

// Position of the lowest set bit of mask and the width up to its highest
// set bit (holes included); both 0 for a zero mask.
void mask_position_size(u32 mask, u8* position, u8* size);

// Bits per pixel of a mode: 32 for every format but PixelBitMask, whose
// width is the span of its four masks OR-ed together.
u8 gop_bits_per_pixel(u32 pixel_format, const efi::pixel_bitmask& mask);

// Parses the text after "video=efifb:", a comma-separated list of items
// (mode=N, WxH[-rgb|-bgr|-depth], auto, list), into graphics_request. The
// last valid item wins; invalid items are skipped silently.
void parse_efifb_option(const char* option);

// Waits for a key press or the time-out (microseconds). EFI_SUCCESS with
// the key read, EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or the status of
// the failing event service. The timer event is always closed.
efi::status wait_key_or_timeout(u32 microseconds, efi::input_key* key);

// Picks the GOP instance (the console-out device's, else the first usable
// one), applies graphics_request and fills the graphics fields of `screen`.
// `handle_bytes` is what LocateHandle's size probe reported for `protocol`.
// EFI_SUCCESS, EFI_NOT_FOUND when no instance is usable, or the status of
// the pool allocation or handle lookup.
efi::status setup_graphics_output(records::screen_record* screen, const efi::guid* protocol, u32 handle_bytes);

// The UGA Draw fallback: the resolution of the first UGA handle that is a
// PCI device, else of the first whose GetMode works. Fails silently.
void fill_screen_from_uga(records::screen_record* screen);

// The step of efi_stub_entry: clears the 64 bytes of screen_record, then
// fills it from a GOP, else from UGA Draw.
void fill_screen_record(records::boot_param_page* page);

}  // namespace stub
