// The test loader: a boot loader of the 32-bit road for the boot tests.
// QEMU starts it as a multiboot kernel (-kernel) with the image as the first
// module and an optional initial RAM disk as the second
// (-initrd "IMAGE OPTIONS,RAMDISK"), and the kernel command line from
// -append. It fills a boot-parameters page itself, copies the image's
// protected-mode part to the load address and jumps to its first byte with
// ESI = page.
//
// QEMU's memory is zero when the machine starts, which would hide an image
// that relies on zeroed memory (its uninitialised data, its heap, the memory
// it unpacks into). So before the jump the loader fills the memory that the
// image may use with a pattern (fill_word): its work area, from the load
// address to output + init_size, and, unless the command line holds the
// word nokaslr, every RAM range below 512 MiB (the end of the random
// placement's range) that the page's memory map offers. Only RAM of the
// firmware's memory map from 1 MiB up is filled, and nothing that the
// loader placed (the ranges it claims: itself, the page, the command line,
// the RAM disk, setup_data, the protected-mode part).
//
// Options (words after the image's file name in the module string):
//   load=ADDR         load address of the protected-mode part (default:
//                     code32_start); sizes take K, M or G: load=17M
//   dirty             set dirty_marker and fill every page byte that the
//                     loader does not set with junk (never 0)
//   screen=off        text_rows 0 (and a marker value in the hardware cursor)
//   mono              video mode 7: text memory at 0xb0000, CRT at 0x3b4
//   cursor=X:Y        cursor position in the page, each below 256 (the screen
//                     is cleared)
//   geometry=COLS:ROWS  text_cols and text_rows in the page, 1 to 255 each
//                     (default 80:25; the hardware cursor counts COLS a row)
//   sti               enter with interrupts on
//   eflags=VALUE      further EFLAGS bits at entry (e.g. 0x244400 for
//                     DF, NT, AC and ID)
//   selector=VALUE    selector for ES, FS and GS at entry (default 0x20, a
//                     flat data segment; DS and SS are always 0x18)
//   nocmdline         cmd_line_ptr 0
//   cmdline=ADDR      place the command line at ADDR
//   page=ADDR         place the page at ADDR
//   ramdisk=keep|ADDR keep the RAM disk where QEMU put it, or move it to
//                     ADDR (default: as high as possible below 4 GiB)
//   e820=BASE:LENGTH:TYPE  memory-map entry (repeatable; replaces the map
//                     from the multiboot information)
//   sd=ADDR:TYPE:LENGTH    setup_data node with LENGTH pattern bytes
//                     (repeatable, chained in order)
//   sdi=ADDR:TYPE:BLOB:LENGTH  indirect setup_data node describing a blob of
//                     LENGTH pattern bytes at BLOB
//   rsdp=ADDR         rsdp_address in the page (64-bit)
//   ebdarsdp=OFFSET:VALID  a revision-2 ACPI RSDP (OEM "TSTLDR") at OFFSET
//                     in the EBDA; VALID 0 makes its 36-byte checksum wrong
//                     (the 20-byte one stays right)
//   uartdiv=PORT:DIVISOR   program the UART at PORT with DIVISOR just before
//                     entering the image (8N1; COM1 carries on working)
//   el32              the EFI loader signature "EL32" in the page's
//                     efi_loader record, as a UEFI loader's page has it
//   efisystab=SIGNED:COUNT  "EL32" and a 32-bit EFI system table of the
//                     loader's own, with its signature (SIGNED 1) or a
//                     spoiled one (0) and NumberOfTableEntries COUNT; its
//                     configuration table holds one entry, an ACPI 2.0
//                     table: a revision-2 RSDP of the loader's (OEM "TSTLDR")
//   kernel_alignment=VALUE  kernel_alignment in the page's header copy (the
//                     image rounds its load address up to it, or to its own
//                     alignment when VALUE is 0 or no power of two)
//
// Everything it does is reported over COM1 in lines that begin "loader: ",
// ending with the page as handed over ("loader: page[XXX]: ...") and
// "loader: entering ...". Errors end QEMU through isa-debug-exit (port 0xf4)
// with the value 0x21 (exit status 67), an unexpected exception with 0x22
// (exit status 69).
#include "records/boot_params.h"
#include "tests/kernel/com1.h"

using records::u16;
using records::u32;
using records::u64;
using records::u8;

extern "C" {
extern u8 loader_start[], loader_end[], interrupt_stubs[];
void load_idt(const void* table_register);
[[noreturn]] void enter_image(u32 entry, u32 page, u32 eflags, u32 selector);
void loader_main(u32 magic, u32 info);
[[noreturn]] void loader_exception(u32 vector, u32 word1, u32 word2, u32 word3);
void* memcpy(void* dest, const void* src, unsigned long n);
void* memmove(void* dest, const void* src, unsigned long n);
void* memset(void* dest, int c, unsigned long n);
}

// The compiler may call these for copies and fills.
extern "C" void* memmove(void* dest, const void* src, unsigned long n) {
    u8* d = static_cast<u8*>(dest);
    const u8* s = static_cast<const u8*>(src);
    if (d < s) {
        for (unsigned long i = 0; i < n; ++i) d[i] = s[i];
    } else {
        while (n--) d[n] = s[n];
    }
    return dest;
}
extern "C" void* memcpy(void* dest, const void* src, unsigned long n) { return memmove(dest, src, n); }
extern "C" void* memset(void* dest, int c, unsigned long n) {
    u8* d = static_cast<u8*>(dest);
    for (unsigned long i = 0; i < n; ++i) d[i] = static_cast<u8>(c);
    return dest;
}

namespace {

using com1::inb;
using com1::outb;
using com1::put;
using com1::put_hex;

// Multiboot (version 1) information, as the multiboot specification lays
// it out (section 3.3).
struct __attribute__((packed)) multiboot_info {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};
struct __attribute__((packed)) multiboot_module {
    u32 mod_start;
    u32 mod_end;
    u32 string;
    u32 reserved;
};
struct __attribute__((packed)) multiboot_mmap_entry {
    u32 size;  // of the rest of the entry
    u64 addr;
    u64 len;
    u32 type;
};

constexpr u32 multiboot_loader_magic = 0x2badb002;
constexpr u32 mbi_has_memory = 1u << 0;
constexpr u32 mbi_has_cmdline = 1u << 2;
constexpr u32 mbi_has_mods = 1u << 3;
constexpr u32 mbi_has_mmap = 1u << 6;

constexpr u16 debug_exit_port = 0xf4;
constexpr u8 exit_loader_error = 0x21;
constexpr u8 exit_unexpected_exception = 0x22;

constexpr u32 code_selector = 0x10;
constexpr u32 eflags_reserved_one = 0x2;
constexpr u32 eflags_if = 0x200;

template <typename T>
T* at(u32 address) {
    return reinterpret_cast<T*>(address);
}
u32 addr_of(const void* p) { return reinterpret_cast<u32>(p); }

void key_hex(const char* key, u64 value, int digits) {
    put("loader: ");
    put(key);
    put(": ");
    put_hex(value, digits);
    put("\n");
}

void put_escaped_text(const char* text) {
    for (; *text; ++text) com1::put_escaped(static_cast<u8>(*text));
}

[[noreturn]] void fail(const char* message, const char* detail = nullptr) {
    put("loader: error: ");
    put(message);
    if (detail) {
        put(": ");
        put_escaped_text(detail);
    }
    put("\n");
    outb(debug_exit_port, exit_loader_error);
    for (;;) asm volatile("cli; hlt");
}

// ---- options ----

struct setup_node_option {
    u32 address;
    u32 type;
    u32 length;
    bool indirect;
    u32 blob;
};

struct loader_options {
    bool load_given = false;
    u32 load_address = 0;
    bool dirty = false;
    bool screen_off = false;
    bool mono = false;
    u8 cursor_x = 0;
    u8 cursor_y = 0;
    u8 text_cols = 80;
    u8 text_rows = 25;
    bool sti = false;
    u32 eflags = 0;
    u32 selector = 0x20;
    bool no_cmdline = false;
    bool cmdline_given = false;
    u32 cmdline_address = 0;
    bool page_given = false;
    u32 page_address = 0;
    enum { ramdisk_high, ramdisk_keep, ramdisk_fixed } ramdisk_mode = ramdisk_high;
    u32 ramdisk_address = 0;
    u32 e820_count = 0;
    records::e820_entry e820[records::e820_max_entries] = {};
    u32 node_count = 0;
    setup_node_option nodes[16] = {};
    u64 rsdp_address = 0;
    bool ebda_rsdp = false;
    u32 ebda_rsdp_offset = 0;
    bool ebda_rsdp_valid = false;
    u32 uart_count = 0;
    u16 uart_port[2] = {};
    u16 uart_divisor[2] = {};
    bool el32 = false;
    bool efi_systab = false;
    bool efi_systab_signed = false;
    u32 efi_systab_count = 0;
    bool kernel_alignment_given = false;
    u32 kernel_alignment = 0;
};

constinit loader_options options;

bool word_is(const char* word, u32 length, const char* name) {
    u32 i = 0;
    for (; i < length && name[i]; ++i)
        if (word[i] != name[i]) return false;
    return i == length && !name[i];
}

bool starts_with(const char* word, u32 length, const char* prefix, const char*& rest) {
    u32 i = 0;
    for (; prefix[i]; ++i)
        if (i >= length || word[i] != prefix[i]) return false;
    rest = word + i;
    return true;
}

// A number (decimal or 0x hex) with an optional K, M or G suffix, ended by
// ':' or the end of the word; returns false on anything else.
bool parse_number(const char*& p, const char* end, u64& value) {
    value = 0;
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    const char* first = p;
    for (; p < end; ++p) {
        u32 d;
        if (*p >= '0' && *p <= '9') {
            d = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            d = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            d = *p - 'A' + 10;
        } else {
            break;
        }
        value = value * base + d;
    }
    if (p == first) return false;
    if (p < end && (*p == 'K' || *p == 'k')) value <<= 10, ++p;
    else if (p < end && (*p == 'M' || *p == 'm')) value <<= 20, ++p;
    else if (p < end && (*p == 'G' || *p == 'g')) value <<= 30, ++p;
    if (p < end && *p != ':') return false;
    if (p < end) ++p;
    return true;
}

bool parse_numbers(const char* p, const char* end, u64* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (p >= end || !parse_number(p, end, values[i])) return false;
    }
    return p == end;
}

void parse_option(const char* word, u32 length) {
    const char* end = word + length;
    const char* rest;
    u64 v[4];
    if (word_is(word, length, "dirty")) {
        options.dirty = true;
    } else if (word_is(word, length, "screen=off")) {
        options.screen_off = true;
    } else if (word_is(word, length, "mono")) {
        options.mono = true;
    } else if (word_is(word, length, "sti")) {
        options.sti = true;
    } else if (word_is(word, length, "el32")) {
        options.el32 = true;
    } else if (word_is(word, length, "nocmdline")) {
        options.no_cmdline = true;
    } else if (word_is(word, length, "ramdisk=keep")) {
        options.ramdisk_mode = loader_options::ramdisk_keep;
    } else if (starts_with(word, length, "load=", rest) && parse_numbers(rest, end, v, 1)) {
        options.load_given = true;
        options.load_address = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "cursor=", rest) && parse_numbers(rest, end, v, 2) && v[0] < 256 &&
               v[1] < 256) {
        options.cursor_x = static_cast<u8>(v[0]);
        options.cursor_y = static_cast<u8>(v[1]);
    } else if (starts_with(word, length, "geometry=", rest) && parse_numbers(rest, end, v, 2) && v[0] - 1 < 255 &&
               v[1] - 1 < 255) {
        options.text_cols = static_cast<u8>(v[0]);
        options.text_rows = static_cast<u8>(v[1]);
    } else if (starts_with(word, length, "eflags=", rest) && parse_numbers(rest, end, v, 1)) {
        options.eflags = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "selector=", rest) && parse_numbers(rest, end, v, 1)) {
        options.selector = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "cmdline=", rest) && parse_numbers(rest, end, v, 1)) {
        options.cmdline_given = true;
        options.cmdline_address = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "page=", rest) && parse_numbers(rest, end, v, 1)) {
        options.page_given = true;
        options.page_address = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "ramdisk=", rest) && parse_numbers(rest, end, v, 1)) {
        options.ramdisk_mode = loader_options::ramdisk_fixed;
        options.ramdisk_address = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "e820=", rest) && parse_numbers(rest, end, v, 3) &&
               options.e820_count < records::e820_max_entries) {
        options.e820[options.e820_count++] = {v[0], v[1], static_cast<u32>(v[2])};
    } else if (starts_with(word, length, "sd=", rest) && parse_numbers(rest, end, v, 3) && options.node_count < 16) {
        options.nodes[options.node_count++] = {static_cast<u32>(v[0]), static_cast<u32>(v[1]), static_cast<u32>(v[2]), false, 0};
    } else if (starts_with(word, length, "sdi=", rest) && parse_numbers(rest, end, v, 4) && options.node_count < 16) {
        options.nodes[options.node_count++] = {static_cast<u32>(v[0]), static_cast<u32>(v[1]), static_cast<u32>(v[3]), true,
                                               static_cast<u32>(v[2])};
    } else if (starts_with(word, length, "efisystab=", rest) && parse_numbers(rest, end, v, 2) && v[0] <= 1 &&
               v[1] <= 0xffffffff) {
        options.efi_systab = true;
        options.efi_systab_signed = v[0] == 1;
        options.efi_systab_count = static_cast<u32>(v[1]);
    } else if (starts_with(word, length, "kernel_alignment=", rest) && parse_numbers(rest, end, v, 1) &&
               v[0] <= 0xffffffff) {
        options.kernel_alignment_given = true;
        options.kernel_alignment = static_cast<u32>(v[0]);
    } else if (starts_with(word, length, "rsdp=", rest) && parse_numbers(rest, end, v, 1)) {
        options.rsdp_address = v[0];
    } else if (starts_with(word, length, "ebdarsdp=", rest) && parse_numbers(rest, end, v, 2) && v[0] <= 1024 - 36 &&
               v[0] % 16 == 0) {
        options.ebda_rsdp = true;
        options.ebda_rsdp_offset = static_cast<u32>(v[0]);
        options.ebda_rsdp_valid = v[1] != 0;
    } else if (starts_with(word, length, "uartdiv=", rest) && parse_numbers(rest, end, v, 2) && v[0] <= 0xfff8 &&
               v[1] <= 0xffff && options.uart_count < 2) {
        options.uart_port[options.uart_count] = static_cast<u16>(v[0]);
        options.uart_divisor[options.uart_count++] = static_cast<u16>(v[1]);
    } else {
        char copy[128];
        u32 n = length < sizeof(copy) - 1 ? length : sizeof(copy) - 1;
        memcpy(copy, word, n);
        copy[n] = 0;
        fail("bad option", copy);
    }
}

// Whether the blank-separated text holds the word.
bool has_word(const char* text, const char* word) {
    while (*text) {
        while (*text == ' ') ++text;
        const char* start = text;
        while (*text && *text != ' ') ++text;
        if (text > start && word_is(start, static_cast<u32>(text - start), word)) return true;
    }
    return false;
}

// The module string is "FILE OPTION OPTION ...".
void parse_options(const char* text) {
    while (*text && *text != ' ') ++text;
    while (*text) {
        while (*text == ' ') ++text;
        const char* word = text;
        while (*text && *text != ' ') ++text;
        if (text > word) parse_option(word, static_cast<u32>(text - word));
    }
}

// ---- memory bookkeeping ----

struct region {
    const char* name;
    u64 start;
    u64 size;
};
region claimed[40];
u32 claimed_count;

bool overlaps(u64 a, u64 a_size, u64 b, u64 b_size) { return a < b + b_size && b < a + a_size; }

// Records a range that the loader writes and the image may use; any
// overlap with an earlier one is an error of the test set-up.
void claim(const char* name, u64 start, u64 size) {
    if (start + size > 0x100000000ull) fail("range beyond 4 GiB", name);
    for (u32 i = 0; i < claimed_count; ++i) {
        if (overlaps(start, size, claimed[i].start, claimed[i].size)) {
            put("loader: ");
            put(name);
            put(" overlaps ");
            put(claimed[i].name);
            put("\n");
            fail("overlapping ranges", name);
        }
    }
    if (claimed_count < sizeof(claimed) / sizeof(claimed[0])) claimed[claimed_count++] = {name, start, size};
}

// ---- memory as a loader leaves it ----

constexpr u32 fill_word = 0xa5a5a5a5;
constexpr u64 fill_floor = 0x100000;       // below 1 MiB: the BIOS's areas
constexpr u64 kaslr_limit = 0x20000000;    // where a random placement ends

// The RAM ranges of the firmware's memory map, copied before the fill can
// reach the multiboot information.
region firmware_ram[records::e820_max_entries];
u32 firmware_ram_count;

void note_firmware_ram(const multiboot_info& mbi) {
    if (!(mbi.flags & mbi_has_mmap)) return;
    for (u32 p = mbi.mmap_addr; p < mbi.mmap_addr + mbi.mmap_length && firmware_ram_count < records::e820_max_entries;) {
        const auto& e = *at<const multiboot_mmap_entry>(p);
        if (e.type == records::E820_RAM) firmware_ram[firmware_ram_count++] = {"RAM", e.addr, e.len};
        p += e.size + 4;
    }
}

void fill_words(u64 start, u64 end) {
    start = (start + 3) & ~u64(3);
    end &= ~u64(3);
    if (end <= start) return;
    void* d = at<void>(static_cast<u32>(start));
    u32 count = static_cast<u32>((end - start) / 4);
    asm volatile("rep stosl" : "+D"(d), "+c"(count) : "a"(fill_word) : "memory");
}

// Fills [low, high) where the firmware's memory map has RAM, from 1 MiB up
// and around the claimed ranges; returns the number of bytes filled.
u64 fill_free_memory(u64 low, u64 high) {
    // The claimed ranges in address order.
    region sorted[sizeof(claimed) / sizeof(claimed[0])];
    for (u32 i = 0; i < claimed_count; ++i) {
        u32 j = i;
        for (; j > 0 && sorted[j - 1].start > claimed[i].start; --j) sorted[j] = sorted[j - 1];
        sorted[j] = claimed[i];
    }
    u64 filled = 0;
    for (u32 r = 0; r < firmware_ram_count; ++r) {
        u64 cursor = firmware_ram[r].start > fill_floor ? firmware_ram[r].start : fill_floor;
        if (cursor < low) cursor = low;
        u64 end = firmware_ram[r].start + firmware_ram[r].size;
        if (end > high) end = high;
        for (u32 i = 0; i < claimed_count && cursor < end; ++i) {
            const u64 claim_end = sorted[i].start + sorted[i].size;
            if (claim_end <= cursor) continue;
            const u64 gap_end = sorted[i].start < end ? sorted[i].start : end;
            if (gap_end > cursor) {
                fill_words(cursor, gap_end);
                filled += gap_end - cursor;
            }
            cursor = claim_end;
        }
        if (cursor < end) {
            fill_words(cursor, end);
            filled += end - cursor;
        }
    }
    return filled;
}

// ---- the page ----

alignas(4096) u8 page_buffer[4096];
char cmdline_buffer[16384];
u32 crc_table[256];

struct __attribute__((packed)) idt_gate {
    u16 offset_low;
    u16 selector;
    u8 zero;
    u8 type;  // 0x8e: present, ring 0, 32-bit interrupt gate
    u16 offset_high;
};
idt_gate idt[256];
struct __attribute__((packed)) {
    u16 limit;
    u32 base;
} idt_register;

// Known junk for the bytes that a dirty page carries: never 0, so that the
// image's clean-up shows in every byte.
u8 junk(u32 offset) { return static_cast<u8>((offset * 167 + 0x3b) % 255 + 1); }

void set_up_interrupts() {
    for (u32 n = 0; n < 256; ++n) {
        const u32 handler = addr_of(interrupt_stubs) + 16 * n;
        idt[n] = {static_cast<u16>(handler), static_cast<u16>(code_selector), 0, 0x8e, static_cast<u16>(handler >> 16)};
    }
    idt_register = {sizeof(idt) - 1, addr_of(idt)};
    load_idt(&idt_register);
}

void write_crtc_cursor(u16 port, u16 position) {
    outb(port, 14);
    outb(port + 1, static_cast<u8>(position >> 8));
    outb(port, 15);
    outb(port + 1, static_cast<u8>(position));
}

// The text screen as a BIOS leaves it in mode 3 (or 7), cleared.
void set_up_screen(records::screen_record& screen) {
    u32 text_base = 0xb8000;
    u16 crt_port = 0x3d4;
    if (options.mono) {
        // Graphics controller register 6, memory map select (bits 3-2):
        // 10b decodes 0xb0000-0xb7fff, so text memory is there.
        outb(0x3ce, 6);
        outb(0x3cf, static_cast<u8>((inb(0x3cf) & ~0x0c) | 0x08));
        // Miscellaneous output bit 0 clear: the CRT controller at 0x3b4.
        outb(0x3c2, static_cast<u8>(inb(0x3cc) & ~0x01));
        text_base = 0xb0000;
        crt_port = 0x3b4;
    }
    volatile u8* cells = at<volatile u8>(text_base);
    for (u32 i = 0; i < 80 * 25; ++i) {
        cells[2 * i] = ' ';
        cells[2 * i + 1] = 0x07;
    }
    // With the screen off, a marker position that the image must leave alone.
    write_crtc_cursor(crt_port, options.screen_off ? 0x0123
                                                   : static_cast<u16>(options.cursor_y * options.text_cols +
                                                                      options.cursor_x));

    screen.cursor_x = options.cursor_x;
    screen.cursor_y = options.cursor_y;
    screen.video_page = 0;
    screen.video_mode = options.mono ? 7 : 3;
    screen.text_cols = options.text_cols;
    screen.text_rows = options.screen_off ? 0 : options.text_rows;
    screen.display_type = 1;  // VGA
    screen.font_points = 16;
}

u32 copy_cmdline(const multiboot_info& mbi) {
    // QEMU passes "LOADER-FILE APPEND-TEXT": the kernel's command line is
    // everything after the first space.
    const char* text = "";
    if (mbi.flags & mbi_has_cmdline) {
        const char* raw = at<const char>(mbi.cmdline);
        put("loader: mbi_cmdline: ");
        put_escaped_text(raw);
        put("\n");
        while (*raw && *raw != ' ') ++raw;
        text = *raw ? raw + 1 : raw;
    }
    u32 n = 0;
    while (text[n] && n < sizeof(cmdline_buffer) - 1) {
        cmdline_buffer[n] = text[n];
        ++n;
    }
    cmdline_buffer[n] = 0;
    if (text[n]) fail("command line longer than the loader's buffer");
    return n;
}

u32 fill_e820(const multiboot_info& mbi, records::e820_entry* list) {
    if (options.e820_count) {
        for (u32 i = 0; i < options.e820_count; ++i) list[i] = options.e820[i];
        return options.e820_count;
    }
    if (!(mbi.flags & mbi_has_mmap)) return 0;
    u32 count = 0;
    for (u32 p = mbi.mmap_addr; p < mbi.mmap_addr + mbi.mmap_length && count < records::e820_max_entries;) {
        const auto& e = *at<const multiboot_mmap_entry>(p);
        list[count++] = {e.addr, e.len, e.type};
        p += e.size + 4;
    }
    return count;
}

// As high as the memory map allows below 4 GiB and initrd_addr_max.
u32 high_ramdisk_address(const records::e820_entry* map, u32 count, u32 size, u32 initrd_addr_max) {
    u64 best = 0;
    for (u32 i = 0; i < count; ++i) {
        if (map[i].range_type != records::E820_RAM) continue;
        u64 top = map[i].range_base + map[i].range_length;
        if (top > 0x100000000ull) top = 0x100000000ull;
        if (top > u64(initrd_addr_max) + 1) top = u64(initrd_addr_max) + 1;
        if (top < size) continue;
        const u64 start = (top - size) & ~u64(0xfff);
        if (start >= map[i].range_base && start >= 0x100000 && start > best) best = start;
    }
    if (!best) fail("no room for the RAM disk");
    return static_cast<u32>(best);
}

void fill_pattern(u32 address, u32 length, u32 seed) {
    u8* p = at<u8>(address);
    for (u32 i = 0; i < length; ++i) p[i] = static_cast<u8>((i + seed) * 73 + 11);
}

void build_setup_data(records::boot_param_page& page) {
    u32 previous = 0;
    for (u32 i = 0; i < options.node_count; ++i) {
        const setup_node_option& o = options.nodes[i];
        const u32 data_length = o.indirect ? sizeof(records::indirect_target) : o.length;
        claim("setup_data node", o.address, sizeof(records::setup_data_node) + data_length);
        auto& node = *at<records::setup_data_node>(o.address);
        node.node_next = 0;
        node.node_type = o.indirect ? records::SETUP_INDIRECT : o.type;
        node.node_len = data_length;
        if (o.indirect) {
            claim("setup_data blob", o.blob, o.length);
            auto& target = *at<records::indirect_target>(o.address + sizeof(records::setup_data_node));
            target = {o.type, 0, o.length, o.blob};
            fill_pattern(o.blob, o.length, i);
        } else {
            fill_pattern(o.address + sizeof(records::setup_data_node), o.length, i);
        }
        if (previous)
            at<records::setup_data_node>(previous)->node_next = o.address;
        else
            page.hdr.setup_data = o.address;
        previous = o.address;
        key_hex("setup_data_node", o.address, 8);
    }
}

// A revision-2 RSDP of the loader's (OEM "TSTLDR") at r. With valid false
// its 20-byte checksum is right and the 36-byte one is not: a reader must
// skip it.
void write_rsdp(u8* r, bool valid) {
    memset(r, 0, 36);
    memcpy(r, "RSD PTR ", 8);
    memcpy(r + 9, "TSTLDR", 6);
    r[15] = 2;      // revision
    r[20] = 36;     // length
    u8 sum = 0;
    for (u32 i = 0; i < 20; ++i) sum = static_cast<u8>(sum + r[i]);
    r[8] = static_cast<u8>(-sum);
    sum = 0;
    for (u32 i = 0; i < 36; ++i) sum = static_cast<u8>(sum + r[i]);
    r[32] = static_cast<u8>(-sum + (valid ? 0 : 1));
}

// ebdarsdp=: such an RSDP in the first KiB of the EBDA, where a firmware
// may put one.
void plant_ebda_rsdp() {
    u32 bda_word = 0x40e;  // through a register: not a null pointer's neighbourhood
    asm("" : "+r"(bda_word));
    const u32 segment = *at<volatile u16>(bda_word);
    if (segment <= 0x40) fail("no EBDA for ebdarsdp=");
    const u32 address = segment * 16 + options.ebda_rsdp_offset;
    write_rsdp(at<u8>(address), options.ebda_rsdp_valid);
    key_hex("ebda_rsdp", address, 8);
}

// efisystab=: a 32-bit EFI system table (UEFI 2.10, 4.3: the signature at
// 0, NumberOfTableEntries at 0x40, ConfigurationTable at 0x44) whose
// configuration table (4.6) has one entry, the ACPI 2.0 table naming the
// loader's own RSDP. The rest of the table is 0.
struct efi_tables {
    alignas(16) u8 rsdp[36];
    u8 system_table[0x48];
    u8 config_table[20];
};
constinit efi_tables loader_efi_tables = {};

void place_efi_system_table(records::efi_loader_record& record) {
    efi_tables& t = loader_efi_tables;
    write_rsdp(t.rsdp, true);
    // ACPI 2.0 table GUID 8868e871-e4f1-11d3-bc22-0080c73c8881, as stored.
    static constexpr u8 acpi_20_guid[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                            0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    memcpy(t.config_table, acpi_20_guid, 16);
    const u32 rsdp = addr_of(t.rsdp);
    memcpy(t.config_table + 16, &rsdp, 4);
    memcpy(t.system_table, options.efi_systab_signed ? "IBI SYST" : "IBI SYSX", 8);
    memcpy(t.system_table + 0x40, &options.efi_systab_count, 4);
    const u32 config = addr_of(t.config_table);
    memcpy(t.system_table + 0x44, &config, 4);
    record.loader_signature = records::signature_el32;
    record.systab_low = addr_of(t.system_table);
    key_hex("efi_systab_rsdp", rsdp, 8);
}

void program_uart_divisor(u16 port, u16 divisor) {
    outb(port + 3, 0x83);  // divisor latch, 8N1
    outb(port + 0, static_cast<u8>(divisor));
    outb(port + 1, static_cast<u8>(divisor >> 8));
    outb(port + 3, 0x03);
}

}  // namespace

extern "C" void loader_exception(u32 vector, u32 word1, u32 word2, u32 word3) {
    put("loader: unexpected exception vector=");
    put_hex(vector, 2);
    put(" stack=");
    put_hex(word1, 8);
    put(" ");
    put_hex(word2, 8);
    put(" ");
    put_hex(word3, 8);
    put("\n");
    outb(debug_exit_port, exit_unexpected_exception);
    for (;;) asm volatile("cli; hlt");
}

extern "C" void loader_main(u32 magic, u32 info) {
    com1::init();
    com1::crc32_init(crc_table);
    set_up_interrupts();
    put("\nloader: test loader of the 32-bit road\n");
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    const auto& mbi = *at<const multiboot_info>(info);
    if (!(mbi.flags & mbi_has_mods) || mbi.mods_count < 1) fail("no image module (-initrd)");
    const multiboot_module* mods = at<const multiboot_module>(mbi.mods_addr);
    for (u32 i = 0; i < mbi.mods_count; ++i) {
        put("loader: module[");
        com1::put_dec(i);
        put("]: ");
        put_hex(mods[i].mod_start, 8);
        put(" ");
        put_hex(mods[i].mod_end, 8);
        put(" ");
        put_escaped_text(at<const char>(mods[i].string));
        put("\n");
    }
    if (mbi.mods_count > 2) fail("more than two modules");
    parse_options(at<const char>(mods[0].string));
    const u32 cmdline_length = copy_cmdline(mbi);

    // The image: the boot-protocol header, then the protected-mode part.
    const u32 image = mods[0].mod_start;
    const u32 image_size = mods[0].mod_end - mods[0].mod_start;
    if (image_size < 0x400) fail("image too small");
    const auto& hdr = *at<const records::boot_header>(image + records::header_offset);
    if (hdr.boot_flag != records::boot_flag_value) fail("no boot flag 0xaa55");
    if (hdr.header_magic != records::header_magic_hdrs) fail("no HdrS header");
    if (hdr.version < 0x0203) fail("boot protocol older than 2.03");
    if (!(hdr.loadflags & records::LOADED_HIGH)) fail("image not loaded high");
    const u32 setup_sects = hdr.setup_sects ? hdr.setup_sects : 4;
    const u32 pm_offset = (setup_sects + 1) * 512;
    if (pm_offset >= image_size) fail("no protected-mode part");
    const u32 pm_size = image_size - pm_offset;
    const u32 load = options.load_given ? options.load_address : hdr.code32_start;
    if (load != hdr.code32_start && !hdr.relocatable_kernel) fail("image not relocatable");
    const u32 built_alignment = hdr.kernel_alignment;  // before the module's bytes may be moved over
    key_hex("setup_sects", setup_sects, 2);
    key_hex("pm_offset", pm_offset, 8);
    key_hex("pm_size", pm_size, 8);
    key_hex("load_address", load, 8);

    note_firmware_ram(mbi);
    claim("loader", addr_of(loader_start), addr_of(loader_end) - addr_of(loader_start));
    const u32 page_address = options.page_given ? options.page_address : addr_of(page_buffer);
    if (options.page_given) claim("page", page_address, 4096);
    auto& page = *at<records::boot_param_page>(page_address);
    u8* bytes = at<u8>(page_address);
    for (u32 i = 0; i < 4096; ++i) bytes[i] = options.dirty ? junk(i) : 0;

    set_up_screen(page.screen);
    memcpy(bytes + records::header_offset, at<const u8>(image + records::header_offset), records::header_size);
    page.hdr.type_of_loader = 0xff;
    page.hdr.ramdisk_image = 0;
    page.hdr.ramdisk_size = 0;
    page.hdr.setup_data = 0;
    page.e820_count = static_cast<u8>(fill_e820(mbi, page.e820_list));
    if (mbi.flags & mbi_has_memory) {
        page.above_1m_kib = mbi.mem_upper;
        page.screen.ext_mem_kib = static_cast<u16>(mbi.mem_upper > 0xffff ? 0xffff : mbi.mem_upper);
    }
    if (options.dirty) {
        page.dirty_marker = 1;
        // The junk must not look like an EFI loader record: the page's
        // efi_loader_record survives the clean-up and the image acts on it.
        page.efi_loader.loader_signature = 0x4b4e554a;  // "JUNK"
        page.efi_loader.systab_high = 0;
        page.efi_loader.memmap_high = 0;
    }
    if (options.el32) page.efi_loader.loader_signature = records::signature_el32;
    if (options.efi_systab) place_efi_system_table(page.efi_loader);
    if (options.kernel_alignment_given) page.hdr.kernel_alignment = options.kernel_alignment;

    // The RAM disk moves first, while the image module is still needed.
    if (mbi.mods_count == 2) {
        const u32 source = mods[1].mod_start;
        const u32 size = mods[1].mod_end - mods[1].mod_start;
        u32 dest = source;
        if (options.ramdisk_mode == loader_options::ramdisk_high)
            dest = high_ramdisk_address(page.e820_list, page.e820_count, size, hdr.initrd_addr_max);
        else if (options.ramdisk_mode == loader_options::ramdisk_fixed)
            dest = options.ramdisk_address;
        claim("ramdisk", dest, size);
        if (dest != source && overlaps(dest, size, image, image_size)) fail("RAM disk would overwrite the image module");
        memmove(at<u8>(dest), at<const u8>(source), size);
        page.hdr.ramdisk_image = dest;
        page.hdr.ramdisk_size = size;
        key_hex("ramdisk_image", dest, 8);
        key_hex("ramdisk_size", size, 8);
        key_hex("ramdisk_crc32", com1::crc32(crc_table, at<const u8>(dest), size), 8);
    }

    claim("protected-mode part", load, pm_size);
    memmove(at<u8>(load), at<const u8>(image + pm_offset), pm_size);

    if (options.no_cmdline) {
        page.hdr.cmd_line_ptr = 0;
    } else if (options.cmdline_given) {
        claim("command line", options.cmdline_address, cmdline_length + 1);
        memcpy(at<char>(options.cmdline_address), cmdline_buffer, cmdline_length + 1);
        page.hdr.cmd_line_ptr = options.cmdline_address;
    } else {
        page.hdr.cmd_line_ptr = addr_of(cmdline_buffer);
    }
    build_setup_data(page);
    if (options.rsdp_address) page.rsdp_address = options.rsdp_address;
    if (options.ebda_rsdp) plant_ebda_rsdp();

    // The image's work area: the output address as its 32-bit entry computes
    // it (the load address rounded up to kernel_alignment, or to the image's
    // own alignment when the page's is 0 or no power of two, at least
    // 16 MiB), and init_size bytes from there.
    u64 alignment = page.hdr.kernel_alignment;
    if (alignment == 0 || (alignment & (alignment - 1))) alignment = built_alignment;
    u64 output = (u64(load) + alignment - 1) & ~(alignment - 1);
    if (output < 0x1000000) output = 0x1000000;
    u64 filled = fill_free_memory(load, output + page.hdr.init_size);
    if (!has_word(cmdline_buffer, "nokaslr")) {
        for (u32 i = 0; i < page.e820_count; ++i) {
            const records::e820_entry& e = page.e820_list[i];
            if (e.range_type == records::E820_RAM)
                filled += fill_free_memory(e.range_base, e.range_base + e.range_length < kaslr_limit
                                                             ? e.range_base + e.range_length
                                                             : kaslr_limit);
        }
    }
    key_hex("memory_fill", filled, 8);

    const u32 eflags = eflags_reserved_one | options.eflags | (options.sti ? eflags_if : 0);
    key_hex("page_address", page_address, 8);
    key_hex("cmd_line_ptr", page.hdr.cmd_line_ptr, 8);
    put("loader: cmdline: ");
    put_escaped_text(cmdline_buffer);
    put("\n");
    key_hex("e820_count", page.e820_count, 2);
    com1::put_page("loader: ", bytes);
    key_hex("page_crc32", com1::crc32(crc_table, bytes, 4096), 8);
    put("loader: entering ");
    put_hex(load, 8);
    put(" eflags=");
    put_hex(eflags, 8);
    put(" selector=");
    put_hex(options.selector, 4);
    put("\n");
    // Last, so that the lines above still go out as before.
    for (u32 i = 0; i < options.uart_count; ++i) program_uart_divisor(options.uart_port[i], options.uart_divisor[i]);
    enter_image(load, page_address, eflags, options.selector);
}
