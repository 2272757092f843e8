// unpack_kernel on damaged payloads. The input is a gzip member (the seeds
// are payloads the image builder made), a byte that the output buffer holds
// beforehand, and the build block's kernel_total_size, reloc_limit and
// output_len (u32 each, little-endian, output_len last); those are brought into the ranges the builder
// can produce: output_len of at least an ELF header and the 0 word,
// reloc_limit no further than the list's 0 word, kernel_total_size at or
// above reloc_limit. The member lives in a block of exactly its size; the
// output buffer ends where a static area ends, with the area before it
// poisoned, so AddressSanitizer reports any byte read or written past its
// end (and before its start, to within the 8-byte granule).
//
// Checks: every failure (gzip, ELF or relocation) goes to the handler once,
// with one of the unpacking's messages, and returns all ones; nothing halts
// under a handler that returns; a success reports nothing; both leave the
// early heap as they found it (empty).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u8;

// Large enough for every seed.
constexpr u32 buffer_cap = 0x80000;
// The ELF header and the list's 0 word.
constexpr u32 smallest_output = 52 + 4;

// What the console sends to the serial port, and the handler's messages.
std::string serial;
unsigned handled = 0;
std::string handler_message;

u8 line_status(u16) { return 0x20; }  // transmitter empty
void record_serial(u8 value, u16) { serial.push_back(static_cast<char>(value)); }
void record_word(u16, u16) {}

void record_error(const char* message) {
    ++handled;
    handler_message = message;
}

bool one_of(const std::string& s, std::initializer_list<const char*> texts) {
    for (const char* t : texts)
        if (s == t) return true;
    return false;
}

// A value in [low, high]: itself when it lies there, else folded in.
u32 within(u32 value, u32 low, u32 high) {
    return value >= low && value <= high ? value : low + value % (high - low + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const u32 output_len = within(fdp.ConsumeIntegral<u32>(), smallest_output, buffer_cap);
    const u32 reloc_limit = within(fdp.ConsumeIntegral<u32>(), 0, output_len - 4);
    const u32 total = within(fdp.ConsumeIntegral<u32>(), reloc_limit, buffer_cap);
    const u8 stale = fdp.ConsumeIntegral<u8>();  // what the output buffer holds beforehand
    const std::string member = fdp.ConsumeRemainingBytesAsString();

    u8* payload = static_cast<u8*>(std::malloc(member.size() ? member.size() : 1));
    std::memcpy(payload, member.data(), member.size());
    // One area for every input: a fresh allocation of up to a megabyte each
    // time would cost more than the unpacking.
    alignas(8) static u8 area[buffer_cap];
    const u32 buffer_len = output_len > total ? output_len : total;
    u8* const buffer = area + buffer_cap - buffer_len;
    ASAN_UNPOISON_MEMORY_REGION(area, buffer_cap);
    std::memset(buffer, stale, buffer_len);
    ASAN_POISON_MEMORY_REGION(area, buffer_cap - buffer_len);

    stub::image_size_block = {total, 0, static_cast<u32>(member.size()), output_len};
    stub::payload_layout = {0, 0, reloc_limit};
    fake::payload_address = stub::addr_of(payload);
    stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
    stub::early_heap_live = 0;
    stub::con_cols = stub::con_rows = 0;
    stub::console_serial_port = 0x3f8;
    stub::port_io_hooks = {line_status, record_serial, record_word};
    serial.clear();
    handled = 0;
    handler_message.clear();

    bool halted = false;
    u32 result = 0;
    try {
        result = stub::unpack_kernel(stub::addr_of(buffer), 0, record_error);
    } catch (const fake::halted&) {
        halted = true;
    }

    CHECK(!halted && serial.find("System halted") == std::string::npos);
    if (result == stub::unpack_failed) {
        CHECK(handled == 1);
        CHECK(one_of(handler_message, {"Not a gzip file", "header error", "read error", "uncompression error",
                                       "Kernel is not a valid ELF file", "Failed to allocate space for phdrs",
                                       "32-bit relocation outside of kernel!\n"}));
        CHECK(stub::early_heap_live == 0);
    } else {
        CHECK(handled == 0);
        CHECK(stub::early_heap_live == 0);
    }

    std::free(payload);
    return 0;
}
