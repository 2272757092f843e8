// What the stub knows of the image it runs in: the build constants that the
// image builder writes into it, where the payload lies at run time, and its
// zero-initialised data area. The target versions use the linker's symbols
// (image_layout_target.cpp); the host tests provide their own.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

namespace stub {

// Written by the image builder into the linked stub (initialised data).
extern records::image_size_block image_size_block;
extern records::payload_layout_block payload_layout;

// Run-time address of kernel_payload inside the running image.
u32 kernel_payload_address();

// Fills stub_bss with zero bytes (the UEFI entries' first act).
void clear_stub_bss();

}  // namespace stub
