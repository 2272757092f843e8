#include "runtime/console.h"

#include "platform/platform.h"
#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

records::boot_param_page* active_param_page;
port_io_table port_io_hooks;

int con_cols;
int con_rows;
int console_serial_port;
int crt_port;
u32 text_buffer;

namespace {
constexpr u16 uart_lsr = 5;
constexpr u8 lsr_thre = 0x20;  // transmit holding register empty
constexpr unsigned uart_max_polls = 65535;

// Text memory holds 32 KiB (0xb8000-0xbffff, or 0xb0000-0xb7fff for
// monochrome): 16384 cells of two bytes.
constexpr int text_buffer_cells = 0x8000 / 2;

// The rows that screen output uses. A loader's geometry whose rows x columns
// would pass the end of text memory keeps its columns (the width its lines
// are laid out for) and loses the rows that do not fit.
int screen_rows() {
    const int fit = text_buffer_cells / con_cols;
    return con_rows < fit ? con_rows : fit;
}
}  // namespace

u8 port_in8(u16 port) { return hw::port_read8(port); }
void port_out8(u8 value, u16 port) { hw::port_write8(value, port); }
void port_out16(u16 value, u16 port) { hw::port_write16(value, port); }

void install_default_port_hooks() {
    port_io_hooks.read8 = port_in8;
    port_io_hooks.write8 = port_out8;
    port_io_hooks.write16 = port_out16;
}

void serial_write_char(u8 c) {
    const u16 port = static_cast<u16>(console_serial_port);
    // A dead UART delays each byte by the bounded wait; the byte still goes out.
    for (unsigned polls = 1;; ++polls) {
        if (port_io_hooks.read8(static_cast<u16>(port + uart_lsr)) & lsr_thre) break;
        // Gives up after 65535 status reads, so a port that never reports ready cannot hang the
        // boot.
        if (polls == uart_max_polls) break;
        hw::cpu_pause();
    }
    port_io_hooks.write8(c, port);
}

void scroll_screen() {
    if (con_rows <= 0 || con_cols <= 0) return;
    const int rows = screen_rows();
    u8* mem = hw::phys_as<u8>(text_buffer);
    const u32 row_bytes = 2u * static_cast<u32>(con_cols);
    memmove(mem, mem + row_bytes, row_bytes * static_cast<u32>(rows - 1));
    u8* last = mem + row_bytes * static_cast<u32>(rows - 1);
    for (int x = 0; x < con_cols; ++x) last[2 * x] = ' ';
}

void console_write(const char* text) {
    if (console_serial_port) {
        for (const char* p = text; *p; ++p) {
            if (*p == '\n') serial_write_char('\r');
            serial_write_char(static_cast<u8>(*p));
        }
    }
    if (con_rows <= 0 || con_cols <= 0) return;

    const int rows = screen_rows();
    records::screen_record& screen = active_param_page->screen;
    int x = screen.cursor_x;
    int y = screen.cursor_y;
    u8* mem = hw::phys_as<u8>(text_buffer);
    auto new_line = [&] {
        x = 0;
        if (y + 1 < rows)
            ++y;
        else
            scroll_screen();
    };
    // A cursor the loader left outside the screen: below the last row it
    // starts on the last row; past the last column, at the start of the next
    // line, as if its line had wrapped.
    if (y >= rows) y = rows - 1;
    if (x >= con_cols) new_line();
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            new_line();
            continue;
        }
        mem[2 * (y * con_cols + x)] = static_cast<u8>(*p);
        if (++x == con_cols) new_line();
    }
    screen.cursor_x = static_cast<u8>(x);
    screen.cursor_y = static_cast<u8>(y);

    const unsigned pos = static_cast<unsigned>(y * con_cols + x);
    const u16 index = static_cast<u16>(crt_port);
    const u16 data = static_cast<u16>(crt_port + 1);
    port_io_hooks.write8(14, index);
    port_io_hooks.write8(static_cast<u8>((pos >> 8) & 0xff), data);
    port_io_hooks.write8(15, index);
    port_io_hooks.write8(static_cast<u8>(pos & 0xff), data);
}

void print_hex32(u32 value) {
    // Goes from the top nibble down and keeps leading zeros: 0x1f prints as 0000001f.
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned d = (value >> shift) & 0xf;
        const char digit[2] = {static_cast<char>(d <= 9 ? '0' + d : 'a' + d - 10), 0};
        console_write(digit);
    }
}

void print_warning(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void fatal_halt(const char* message) {
    print_warning(message);
    console_write(" -- System halted");
    hw::halt_forever();
}

void report_buffer_overflow() { fatal_halt("detected buffer overflow"); }

}  // namespace stub
