// The main routine of the 32-bit decompressor.
#pragma once

#include "records/boot_params.h"
#include "runtime/types.h"

// Called from assembly (relocated_tail) with the page and the aligned output
// address; returns the address of the kernel's entry point. Returns only on
// success: every failure halts with a message.
extern "C" stub::u32 extract_kernel(records::boot_param_page* page, stub::u32 output);

namespace stub {

// Spans of the page that survive the clean-up of a dirty page.
struct keep_span {
    u32 offset;
    u32 length;
};
extern const keep_span keep_list[20];

// 4 KiB in stub_bss in which a cleaned page is assembled.
extern u8 scratch_page[4096];

}  // namespace stub
