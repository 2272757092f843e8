// Console output of the 32-bit stages: serial console and PC text screen,
// the port routine table, warnings and the fatal halt.
#pragma once

#include "runtime/types.h"

namespace stub {

// Every port access of the 32-bit stub goes through this table.
struct port_io_table {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
extern port_io_table port_io_hooks;

// The default routines: one I/O instruction each.
u8 port_in8(u16 port);
void port_out8(u8 value, u16 port);
void port_out16(u16 value, u16 port);
// Fills port_io_hooks with the default routines.
void install_default_port_hooks();

// console_state
extern int con_cols;             // 0: no screen output
extern int con_rows;             // 0: no screen output
extern int console_serial_port;  // 0: no serial output
extern int crt_port;             // CRT controller index port (0x3d4 or 0x3b4)
extern u32 text_buffer;          // text memory (0xb8000 or 0xb0000)

void serial_write_char(u8 c);
void console_write(const char* text);
void scroll_screen();
void print_hex32(u32 value);
void print_warning(const char* message);
[[noreturn]] void fatal_halt(const char* message);
[[noreturn]] void report_buffer_overflow();

}  // namespace stub
