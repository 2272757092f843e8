#include "efi/firmware_console.h"

#include <stdarg.h>

#include "efi/efi_globals.h"
#include "efi/format.h"

namespace stub {

constinit s32 efi_log_level = 7;

namespace {

constexpr u32 utf16_buffer_units = 128;
// A character starts at position 125 at the latest and adds at most two
// units, so the terminating 0 unit always fits.
constexpr u32 utf16_flush_at = 126;
constexpr u32 message_buffer_size = 256;

u32 leading_ones(u8 b) {
    u32 n = 0;
    while (n < 8 && (b & (0x80u >> n))) ++n;
    return n;
}

// Decodes one character; returns its code point and stores the bytes it
// takes. A byte that starts no valid shortest-form sequence of a scalar
// value stands for itself (one byte).
u32 decode_utf8(const u8* p, u32* consumed) {
    const u8 b = p[0];
    const u32 n = leading_ones(b);
    *consumed = 1;
    if (n < 2 || n > 4) return b;
    u32 cp = b & (0x7fu >> n);
    for (u32 i = 1; i < n; ++i) {
        // A NUL is no continuation byte, so this never reads past the text.
        if ((p[i] & 0xc0) != 0x80) return b;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return b;
    const u32 shortest = 1 + (cp > 0x7f) + (cp > 0x7ff) + (cp > 0xffff);
    if (n != shortest) return b;
    *consumed = n;
    return cp;
}

}  // namespace

efi::status efi_write_utf16(const efi::char16* text) {
    // A system table without a console loses the text, as a failing
    // OutputString does.
    efi::simple_text_output* con_out = firmware_systab->con_out;
    if (!con_out) return efi::unsupported;
    return con_out->output_string(con_out, text);
}

void efi_write_utf8(const char* text) {
    efi::char16 buffer[utf16_buffer_units];
    const u8* p = reinterpret_cast<const u8*>(text);
    u32 position = 0;
    while (*p) {
        if (*p == '\n') buffer[position++] = '\r';
        u32 consumed;
        const u32 cp = decode_utf8(p, &consumed);
        if (cp <= 0xffff) {
            buffer[position++] = efi::char16(cp);
        } else {
            buffer[position++] = efi::char16(0xd800 + ((cp - 0x10000) >> 10));
            buffer[position++] = efi::char16(0xdc00 + (cp & 0x3ff));
        }
        p += consumed;
        if (*p == 0 || position >= utf16_flush_at) {
            buffer[position] = 0;
            efi_write_utf16(buffer);  // a failing console only loses this piece
            position = 0;
        }
    }
}

s32 efi_log(const char* format, ...) {
    bool has_level = false;
    s32 level = 0;
    u32 marker = 0;
    if (format[0] == '\001') {
        if (format[1] >= '0' && format[1] <= '7') {
            has_level = true;
            level = format[1] - '0';
            marker = 2;
        } else if (format[1] == 'c') {
            marker = 2;
        }
    }
    if (has_level && !(level < efi_log_level)) return 0;
    if (has_level) efi_write_utf8("EFI stub: ");

    char message[message_buffer_size];
    va_list args;
    va_start(args, format);
    const u32 length = vsnprintf(message, sizeof message, format + marker, args);
    va_end(args);
    efi_write_utf8(message);
    if (length >= message_buffer_size) {
        efi_write_utf8("[Message truncated]\n");
        return -1;
    }
    return s32(length);
}

}  // namespace stub
