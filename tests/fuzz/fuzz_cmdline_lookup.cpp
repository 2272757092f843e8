// option_value and option_present on arbitrary bytes, placed so that the
// sanitizer sees any read outside the text or the 64 KiB window and any
// write outside the value buffer; serial_console_from_options on the same
// text must program one UART or touch no port at all, and a line written to
// the console it opened must reach that UART's registers only (ports are
// compared as numbers, so that a register whose port wraps past 0xffff
// shows).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "records/boot_params.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "runtime/serial_console.h"
#include "tests/fakes/fake_platform.h"

namespace {

constexpr size_t window = 0x10000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Looks the name up and checks the results against the text, which begins
// at `text` and may run to `limit` (the window's end or the NUL).
void look_up(const char* text, const char* limit, const char* name, int size) {
    const stub::u32 address = stub::addr_of(text);
    // The value buffer is exactly `size` bytes, so one byte too many shows.
    char* buffer = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 0));
    const stub::s32 length = stub::option_value(address, name, buffer, size);
    check(length >= -1 && length <= static_cast<stub::s32>(window));
    if (size > 0) {
        const stub::s32 stored = length < 0 ? 0 : (length < size - 1 ? length : size - 1);
        check(strnlen(buffer, static_cast<size_t>(size)) == static_cast<size_t>(stored));
    }
    free(buffer);

    const stub::s32 position = stub::option_present(address, name);
    check(position >= 0);
    if (position > 0) {
        const size_t word = strlen(name);
        const char* at = text + position - 1;
        check(word > 0 && at + word < limit);
        check(memcmp(at, name, word) == 0);
        check(static_cast<uint8_t>(at[word]) <= 0x20);
        check(position == 1 || (at[-1] != 0 && static_cast<uint8_t>(at[-1]) <= 0x20));
    }
}

// The serial decoder: either no port access at all, or accesses only to
// the registers of the UART it made the console: the five it programs, and
// the line status register that the console's output polls.
void open_console(const char* text) {
    static records::boot_param_page page;
    page.hdr.cmd_line_ptr = stub::addr_of(text);
    stub::active_param_page = &page;
    stub::install_default_port_hooks();
    stub::console_serial_port = 0;
    fake::state().ports.clear();
    stub::serial_console_from_options();
    const auto base = static_cast<uint16_t>(stub::console_serial_port);
    check(stub::console_serial_port >= 0 && stub::console_serial_port <= 0xffff);
    if (base == 0) {
        check(fake::state().ports.empty());
        return;
    }
    check(!fake::state().ports.empty());
    for (const auto& a : fake::state().ports) check(a.port >= base && a.port - base <= 4);
    fake::state().ports.clear();
    stub::con_cols = stub::con_rows = 0;
    stub::console_write("x\n");
    for (const auto& a : fake::state().ports) check(a.port == base || a.port == base + 5);
}

// A window whose base is 16-byte aligned, every byte `filler`.
char* filled_window(char filler) {
    char* area = static_cast<char*>(aligned_alloc(16, window));
    memset(area, filler, window);
    return area;
}

}  // namespace

// Input: a size byte, a name-length byte (bits 0-3 the length, bits 6-7
// both set: also the window road), the name, then the command line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2) return 0;
    const int size = static_cast<int>(data[0] % 72) - 4;
    const size_t name_length = data[1] % 16;
    if (n < 2 + name_length) return 0;
    char* name = static_cast<char*>(malloc(name_length + 1));
    memcpy(name, data + 2, name_length);
    name[name_length] = 0;
    const uint8_t* line = data + 2 + name_length;
    size_t length = n - 2 - name_length;

    // 1. The line NUL-terminated at the very end of its allocation.
    char* text = static_cast<char*>(malloc(length + 1));
    memcpy(text, line, length);
    text[length] = 0;
    const size_t in_window = window - (stub::addr_of(text) & 15);
    look_up(text, text + (length + 1 < in_window ? length + 1 : in_window), name, size);
    open_console(text);
    free(text);

    // 2. The line without a terminator, ending at the last byte of a 64 KiB
    // window whose base is 16-byte aligned; the bytes before it are filled
    // with a byte chosen by the size byte. Scanning a whole window is slow
    // under coverage tracing, so only inputs with both top bits of the
    // name-length byte set take this road. Each filler has a window of its
    // own, filled once; an input borrows its end and gives it back.
    if ((data[1] & 0xc0) != 0xc0) {
        free(name);
        return 0;
    }
    static const char fillers[] = {' ', 'x', '=', '\t'};
    static char* const areas[4] = {filled_window(fillers[0]), filled_window(fillers[1]), filled_window(fillers[2]),
                                   filled_window(fillers[3])};
    char* const area = areas[data[0] & 3];
    const size_t start = length ? line[0] & 15 : 0;
    if (length > window - start) {
        line += length - (window - start);
        length = window - start;
    }
    memcpy(area + window - length, line, length);
    look_up(area + start, area + window, name, size);
    memset(area + window - length, fillers[data[0] & 3], length);

    free(name);
    return 0;
}
