#include "decompressor/image_layout.h"
#include "runtime/string_routines.h"

// Defined by the stub's linker script.
extern "C" stub::u8 stub_image_start[];
extern "C" stub::u8 stub_bss_start[];
extern "C" stub::u8 stub_bss_end[];

namespace stub {

u32 kernel_payload_address() {
    const u32 part_start = addr_of(stub_image_start) - payload_layout.stub_offset;
    return part_start + payload_layout.payload_offset;
}

void clear_stub_bss() {
    // Called from C++ with the caller's stack, which lies outside stub_bss.
    memset(stub_bss_start, 0, static_cast<u32>(stub_bss_end - stub_bss_start));
}

}  // namespace stub
