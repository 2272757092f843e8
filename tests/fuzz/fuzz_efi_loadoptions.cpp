// LoadOptions of any bytes through the EFI_LOAD_OPTION fix-up and the
// conversion to the command line, with a firmware whose pool blocks are
// heap blocks of exactly the size asked for. The first input byte picks a
// misaligned start, a null pointer and a failing pool; the rest are the
// LoadOptions, held in a block of exactly their size.
//
// Checks: the fix-up leaves the pair alone or points at a tail of the bytes;
// the command line is valid UTF-8 without a line feed, at most 2047 bytes,
// NUL-terminated inside its buffer; each warning appears at most once; the
// console gets terminated pieces of at most 127 units.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/options.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::set<void*> outstanding;
bool fail_pool = false;
unsigned console_lines = 0;
unsigned warning_lines = 0;

efi::status output_string(efi::simple_text_output*, const efi::char16* text) {
    size_t n = 0;
    while (text[n]) ++n;
    check(n <= 127);
    for (size_t i = 0; i < n; ++i) {
        console_lines += text[i] == '\n';
        // "WARNING" reaches the console inside a piece of its own line.
        if (i + 7 <= n && text[i] == 'W' && text[i + 1] == 'A' && text[i + 2] == 'R' && text[i + 3] == 'N') ++warning_lines;
    }
    return efi::success;
}

efi::status allocate_pool(efi::memory_type, efi::uintn size, void** buffer) {
    if (fail_pool) return efi::out_of_resources;
    void* p = malloc(size ? size : 1);
    outstanding.insert(p);
    *buffer = p;
    return efi::success;
}

efi::status free_pool(void* buffer) {
    check(outstanding.erase(buffer) == 1);
    free(buffer);
    return efi::success;
}

// No protocols (so no TPM measurement of the LoadOptions).
efi::status locate_protocol(const efi::guid*, void*, void** iface) {
    *iface = nullptr;
    return efi::not_found;
}

// A strict UTF-8 check: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        size_t k = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        if (!k || i + k > n) return false;
        uint32_t cp = k == 1 ? b : b & (0x7f >> k);
        for (size_t j = 1; j < k; ++j) {
            if ((s[i + j] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + j] & 0x3f);
        }
        const size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (k != shortest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += k;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --n;

    efi::simple_text_output con_out{};
    con_out.output_string = &output_string;
    efi::boot_services boot{};
    boot.allocate_pool = &allocate_pool;
    boot.free_pool = &free_pool;
    boot.locate_protocol = &locate_protocol;
    efi::system_table systab{};
    systab.con_out = &con_out;
    systab.boot = &boot;
    stub::firmware_systab = &systab;
    stub::load_option_descriptor_warned = 0;
    stub::load_option_workaround_warned = 0;
    stub::efi_log_level = 7;
    fail_pool = mode & 4;
    console_lines = warning_lines = 0;

    const uint32_t misalign = mode & 1;
    // Nothing lies after the n bytes of LoadOptions: a read past them shows.
    uint8_t* block = static_cast<uint8_t*>(malloc(n + misalign ? n + misalign : 1));
    uint8_t* options = block + misalign;
    memcpy(options, data, n);
    const bool null_options = mode & 2;

    // The fix-up on its own.
    const void* fixed = null_options ? nullptr : options;
    uint32_t fixed_size = uint32_t(n);
    stub::loadoptions_descriptor_fixup(&fixed, &fixed_size);
    if (null_options || fixed == options) {
        check(fixed_size == n || (null_options && fixed == nullptr));
    } else if (fixed == nullptr) {
        check(fixed_size == 0);
    } else {
        const uint8_t* f = static_cast<const uint8_t*>(fixed);
        check(f > options && f < options + n && f + fixed_size == options + n);
        check(fixed_size > 0);
    }

    // The whole conversion (the fix-up runs again: its warnings must not).
    efi::loaded_image image{};
    image.load_options = null_options ? nullptr : options;
    image.load_options_size = uint32_t(n);
    uint32_t out_size = 0xdeadbeef;
    char* cmdline = stub::loadoptions_to_cmdline(&image, &out_size);
    if (fail_pool) {
        check(cmdline == nullptr && out_size == 0xdeadbeef);
    } else {
        check(cmdline != nullptr);
        check(out_size >= 1 && out_size <= 2048);
        const size_t length = strnlen(cmdline, out_size);
        check(length < out_size);
        // Shorter than its buffer only by a dropped lone high surrogate.
        check(out_size - 1 - length <= 3);
        check(valid_utf8(reinterpret_cast<const uint8_t*>(cmdline), length));
        check(memchr(cmdline, '\n', length) == nullptr);
        check(outstanding.size() == 1);
        free_pool(cmdline);
    }
    check(warning_lines <= 2);
    check(outstanding.empty());
    free(block);
    stub::firmware_systab = nullptr;
    return 0;
}
