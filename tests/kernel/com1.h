// COM1 output for the boot fixtures (test kernel and test loader): port
// access, the UART set-up (115200 baud, 8N1, no interrupts) and the number
// and text formats of their reports. Header-only: each fixture is one
// freestanding program.
#pragma once

#include <stdint.h>

namespace com1 {

inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

constexpr uint16_t base = 0x3f8;

inline void init() {
    outb(base + 1, 0x00);  // no interrupts
    outb(base + 3, 0x80);  // divisor latch
    outb(base + 0, 0x01);  // divisor 1: 115200 baud
    outb(base + 1, 0x00);
    outb(base + 3, 0x03);  // 8 data bits, no parity, 1 stop bit
    outb(base + 2, 0xc7);  // FIFO on and cleared
    outb(base + 4, 0x03);  // DTR, RTS
}

inline void put_char(char c) {
    // A bounded wait: a missing UART slows the report, it never stops it.
    for (uint32_t i = 0; i < 100000 && !(inb(base + 5) & 0x20); ++i) asm volatile("pause");
    outb(base, static_cast<uint8_t>(c));
}

inline void put(const char* text) {
    for (; *text; ++text) {
        if (*text == '\n') put_char('\r');
        put_char(*text);
    }
}

inline char hex_digit(uint32_t d) { return static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10); }

// "0x" and exactly `digits` lowercase hex digits.
inline void put_hex(uint64_t value, int digits) {
    put("0x");
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put_char(hex_digit((value >> shift) & 0xf));
}

inline void put_dec(uint32_t value) {
    char digits[11];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) put_char(digits[--n]);
}

// A byte outside printable ASCII, or a backslash, as \xNN: every value
// stays on one line and can be decoded exactly.
inline void put_escaped(uint8_t c) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
        put_char(static_cast<char>(c));
    } else {
        put("\\x");
        put_char(hex_digit(c >> 4));
        put_char(hex_digit(c & 0xf));
    }
}

// 32-byte lines of a 4 KiB page that hold a non-zero byte, as
// "<prefix>page[XXX]: <64 hex digits>"; readers take a missing line as zeros.
inline void put_page(const char* prefix, const volatile uint8_t* bytes) {
    for (uint32_t line = 0; line < 4096; line += 32) {
        bool zero = true;
        for (uint32_t i = 0; i < 32; ++i) zero = zero && bytes[line + i] == 0;
        if (zero) continue;
        put(prefix);
        put("page[");
        put_char(hex_digit(line >> 8));
        put_char(hex_digit((line >> 4) & 0xf));
        put_char(hex_digit(line & 0xf));
        put("]: ");
        for (uint32_t i = 0; i < 32; ++i) {
            put_char(hex_digit(bytes[line + i] >> 4));
            put_char(hex_digit(bytes[line + i] & 0xf));
        }
        put("\n");
    }
}

// CRC-32 as zlib computes it (reflected, polynomial 0xedb88320), with a
// table the caller provides (256 words, filled by crc32_init).
inline void crc32_init(uint32_t* table) {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

inline uint32_t crc32(const uint32_t* table, const volatile uint8_t* p, uint32_t length) {
    uint32_t c = 0xffffffff;
    for (uint32_t i = 0; i < length; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffff;
}

}  // namespace com1
