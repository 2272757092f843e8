#include "runtime/serial_console.h"

#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/numbers.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

// 8250/16550 registers, as offsets from the base port.
constexpr u16 uart_dll = 0;  // divisor latch low (DLAB set)
constexpr u16 uart_ier = 1;  // interrupt enable; divisor latch high (DLAB set)
constexpr u16 uart_dlm = 1;
constexpr u16 uart_fcr = 2;
constexpr u16 uart_lcr = 3;
constexpr u16 uart_mcr = 4;
constexpr u8 lcr_dlab = 0x80;

constexpr s32 uart_clock = 115200;
constexpr s32 default_baud = 9600;
constexpr u16 com1 = 0x3f8;
constexpr u16 com2 = 0x2f8;
// The highest base whose eight registers (base + 0 to base + 7) all lie
// below 0x10000; above it a register's port would wrap round to ports 0 to 6.
constexpr u32 largest_port = 0x10000 - 8;

void uart_write(u16 base, u16 reg, u8 value) { port_io_hooks.write8(value, static_cast<u16>(base + reg)); }
u8 uart_read(u16 base, u16 reg) { return port_io_hooks.read8(static_cast<u16>(base + reg)); }

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

s32 low_rate(const char* text) { return static_cast<s32>(static_cast<u32>(parse_unsigned(text, nullptr, 0))); }

// The rate the UART already runs at, from its divisor latch; 0 when the
// latch reads 0.
s32 current_baud(u16 port) {
    const u8 c = uart_read(port, uart_lcr);
    uart_write(port, uart_lcr, static_cast<u8>(c | lcr_dlab));
    const u8 dll = uart_read(port, uart_dll);
    const u8 dlm = uart_read(port, uart_dlm);
    uart_write(port, uart_lcr, c);
    const s32 divisor = dlm * 256 + dll;
    return divisor ? uart_clock / divisor : 0;
}

// earlyprintk=[serial[,0xPORT|,ttySn]|ttySn][,baud]. Returns the port to
// open (0 for none) and the rate in *baud.
u32 decode_earlyprintk(const char* value, s32* baud) {
    u32 port = 0;
    u32 pos = 0;
    bool port_given = false;
    if (starts_with(value, "serial")) {
        if (value[6] == ',' && value[7] == '0' && value[8] == 'x') {
            const char* end;
            const u32 given = static_cast<u32>(parse_unsigned(value + 7, &end, 16));
            if (given == 0) {
                port = com1;
                pos = 7;
            } else {
                port = given;
                pos = static_cast<u32>(end - value);
            }
            port_given = true;
        } else {
            port = com1;
            pos = value[6] == ',' ? 7 : 6;
        }
    } else {
        pos = value[0] == ',' ? 1 : 0;
    }
    if (!port_given && starts_with(value + pos, "ttyS")) {
        pos += 4;
        port = value[pos] == '1' ? com2 : com1;
        // Step over the unit byte, but never past the terminator.
        if (value[pos]) ++pos;
    }
    if (value[pos] == ',') ++pos;
    *baud = low_rate(value + pos);
    if (*baud == 0) *baud = default_baud;
    // A port whose registers do not all fit below 0x10000 names no port: cut
    // to 16 bits they would reach whatever lies at the bottom of the I/O
    // space (the DMA controller).
    return port <= largest_port ? port : 0;
}

}  // namespace

void serial_port_setup(u16 port, s32 baud) {
    uart_write(port, uart_lcr, 0x03);  // 8 data bits, no parity, 1 stop bit
    uart_write(port, uart_ier, 0x00);  // no interrupts
    uart_write(port, uart_fcr, 0x00);  // FIFOs off
    uart_write(port, uart_mcr, 0x03);  // DTR and RTS
    const s32 divisor = uart_clock / baud;
    const u8 c = uart_read(port, uart_lcr);
    uart_write(port, uart_lcr, static_cast<u8>(c | lcr_dlab));
    uart_write(port, uart_dll, static_cast<u8>(divisor & 0xff));
    uart_write(port, uart_dlm, static_cast<u8>((divisor >> 8) & 0xff));
    uart_write(port, uart_lcr, static_cast<u8>(c & ~lcr_dlab));
    console_serial_port = port;
}

void serial_console_from_options() {
    char early[32];
    if (cmdline_option_value("earlyprintk", early, sizeof early) > 0) {
        s32 baud;
        const u32 port = decode_earlyprintk(early, &baud);
        if (port) serial_port_setup(static_cast<u16>(port), baud);
    }
    if (console_serial_port) return;

    // console=uart8250,io,PORT[,baud...] or console=uart,io,PORT[,baud...]
    char console[64];
    if (cmdline_option_value("console", console, sizeof console) <= 0) return;
    const char* at;
    if (starts_with(console, "uart8250,io,"))
        at = console + 12;
    else if (starts_with(console, "uart,io,"))
        at = console + 8;
    else
        return;
    const char* end;
    const u32 port = static_cast<u32>(parse_unsigned(at, &end, 0));
    if (port == 0 || port > largest_port) return;
    s32 baud = *end == ',' ? low_rate(end + 1) : current_baud(static_cast<u16>(port));
    if (baud == 0) baud = default_baud;
    serial_port_setup(static_cast<u16>(port), baud);
}

}  // namespace stub
