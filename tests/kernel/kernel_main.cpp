// The test kernel's report: checks the hand-off that the image made and
// prints, over COM1, one machine-readable line per fact, for the boot-test
// runner (tests/boot). Lines are `key: value` or `check NAME pass|fail`,
// between "TEST-KERNEL BEGIN" and the verdict line "TEST-KERNEL PASS" or
// "TEST-KERNEL FAIL <names of the failed checks>". Then the kernel ends
// QEMU through the isa-debug-exit device, or halts where there is none.
//
// Runs with paging off at an unknown physical address: every global is
// reached relative to the kernel itself, and absolute addresses are only
// read as values, never followed.
#pragma GCC visibility push(hidden)

#include "records/boot_params.h"
#include "tests/kernel/com1.h"
#include "tests/kernel/efi_tables.h"

using records::u16;
using records::u32;
using records::u64;
using records::u8;

extern "C" {
extern u32 entry_eflags, entry_esi, entry_ebx, entry_esp, entry_scratch_word, entry_cr0;
extern u32 entry_bss_first_nonzero, entry_cs, entry_ds, entry_es, entry_fs, entry_gs, entry_ss;
extern u8 entry_gdtr[8], entry_idtr[8];
extern const u8 kernel_start[], kernel_entry[], kernel_end[];
extern const u8 kernel_bss_start[], kernel_bss_end[];
extern const u8 rodata_pattern[64], data_pattern[64], data_tail_pattern[28], bss_marker[16];
extern const u32 absolute_rodata_refs[6], absolute_data_refs[6], data_last_word;
void absolute_code_refs(u32 out[6]);
void kernel_main();
}

namespace {

constexpr u32 link_virtual_to_physical = 0xc0000000;  // 0xc1000000 - 16 MiB
constexpr u32 unrelocated_word = 0xc1000010;          // looks like an address, has no relocation
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_pass = 0x10;  // QEMU exits with (value << 1) | 1: 33
constexpr u8 debug_exit_fail = 0x11;  // 35
constexpr u32 data_selector = 0x18;

u32 addr_of(const void* p) { return reinterpret_cast<u32>(p); }
template <typename T>
const volatile T* at(u32 address) {
    return reinterpret_cast<const volatile T*>(address);
}

using com1::inb;
using com1::outb;
using com1::put;
using com1::put_char;
using com1::put_dec;
using com1::put_escaped;
using com1::put_hex;

void key_hex(const char* key, u64 value, int digits) {
    put(key);
    put(": ");
    put_hex(value, digits);
    put("\n");
}

void key_text(const char* key, const char* value) {
    put(key);
    put(": ");
    put(value);
    put("\n");
}

// ---- checks ----

constexpr int max_checks = 64;
const char* failed_names[max_checks];
int failed_count;
bool all_passed = true;

void check(const char* name, bool passed) {
    put("check ");
    put(name);
    put(passed ? " pass\n" : " fail\n");
    if (!passed) {
        all_passed = false;
        if (failed_count < max_checks) failed_names[failed_count++] = name;
    }
}

u32 crc_table[256];

u32 crc32(u32 address, u32 length) { return com1::crc32(crc_table, at<u8>(address), length); }

// ---- the hand-off ----

bool bytes_equal(const char* a, u32 b, u32 length) {
    const volatile u8* q = at<u8>(b);
    for (u32 i = 0; i < length; ++i)
        if (static_cast<u8>(a[i]) != q[i]) return false;
    return true;
}

// Base 0, limit 0xfffff in 4 KiB units, 32-bit, with the given access byte.
bool flat_descriptor(u32 address, u8 access) {
    const volatile u8* d = at<u8>(address);
    return d[0] == 0xff && d[1] == 0xff && d[2] == 0 && d[3] == 0 && d[4] == 0 && (d[5] | 1) == (access | 1) &&
           d[6] == 0xcf && d[7] == 0;
}

void report_entry_state() {
    key_hex("kernel_load_address", addr_of(kernel_start), 8);
    key_hex("kernel_entry", addr_of(kernel_entry), 8);
    key_hex("kernel_end", addr_of(kernel_end), 8);
    key_hex("entry_esi", entry_esi, 8);
    key_hex("entry_ebx", entry_ebx, 8);
    key_hex("entry_eflags", entry_eflags, 8);
    key_hex("entry_esp", entry_esp, 8);
    key_hex("entry_cs", entry_cs, 4);
    key_hex("entry_ds", entry_ds, 4);
    key_hex("entry_es", entry_es, 4);
    key_hex("entry_fs", entry_fs, 4);
    key_hex("entry_gs", entry_gs, 4);
    key_hex("entry_ss", entry_ss, 4);
    key_hex("entry_cr0", entry_cr0, 8);
    const u16 gdt_limit = static_cast<u16>(entry_gdtr[0] | entry_gdtr[1] << 8);
    const u32 gdt_base = entry_gdtr[2] | entry_gdtr[3] << 8 | entry_gdtr[4] << 16 | static_cast<u32>(entry_gdtr[5]) << 24;
    key_hex("gdt_base", gdt_base, 8);
    key_hex("gdt_limit", gdt_limit, 4);
    key_hex("idt_base", entry_idtr[2] | entry_idtr[3] << 8 | entry_idtr[4] << 16 | static_cast<u32>(entry_idtr[5]) << 24, 8);
    key_hex("idt_limit", static_cast<u16>(entry_idtr[0] | entry_idtr[1] << 8), 4);
    if (entry_bss_first_nonzero == 0xffffffff)
        key_text("bss_at_entry", "zero");
    else
        key_hex("bss_at_entry_first_nonzero", entry_bss_first_nonzero, 8);
    key_hex("bss_size", addr_of(kernel_bss_end) - addr_of(kernel_bss_start), 8);
}

// The descriptor that a GDT selector names (TI = 0, inside the table) is a
// flat 4 GiB 32-bit ring-0 segment of the kind asked for: code (any of
// execute-only, readable, conforming) or writable data. The firmware's
// descriptors differ from the image's own in those type bits.
bool selector_is_flat(u16 selector, bool code) {
    const u16 gdt_limit = static_cast<u16>(entry_gdtr[0] | entry_gdtr[1] << 8);
    const u32 gdt_base = entry_gdtr[2] | entry_gdtr[3] << 8 | entry_gdtr[4] << 16 | static_cast<u32>(entry_gdtr[5]) << 24;
    const u32 index = selector & ~7u;
    if ((selector & 4) || index == 0 || index + 7 > gdt_limit) return false;
    const volatile u8* d = at<u8>(gdt_base + index);
    const u8 access = d[5];
    const bool kind = code ? (access & 0xf8) == 0x98 : (access & 0xfe) == 0x92;  // present, DPL 0, S, type
    return d[0] == 0xff && d[1] == 0xff && d[2] == 0 && d[3] == 0 && d[4] == 0 && kind && d[6] == 0xcf && d[7] == 0;
}

// The checks of one hand-off contract, evaluated before any is printed.
struct contract {
    static constexpr int max_items = 16;
    const char* name;
    int count = 0;
    const char* names[max_items] = {};
    bool passed[max_items] = {};

    void add(const char* check_name, bool ok) {
        if (count < max_items) names[count] = check_name, passed[count++] = ok;
    }
    bool holds() const {
        for (int i = 0; i < count; ++i)
            if (!passed[i]) return false;
        return true;
    }
    void print() const {
        for (int i = 0; i < count; ++i) check(names[i], passed[i]);
    }
};

// The 32-bit road (the boot protocol): ESI = a page with the header copy,
// EBX = 0, interrupts and every other system flag off, IOPL 0, and the
// image's own table with the flat descriptors at 0x10 and 0x18, 0x18 in
// every data segment register.
contract boot_protocol_contract() {
    const u32 page = entry_esi;
    contract c{"boot-protocol"};
    c.add("page_magic", page != 0 && *at<u32>(page + 0x202) == records::header_magic_hdrs);
    c.add("ebx_zero", entry_ebx == 0);
    c.add("eflags_if_clear", !(entry_eflags & (1u << 9)));
    c.add("eflags_ac_clear", !(entry_eflags & (1u << 18)));
    c.add("eflags_id_clear", !(entry_eflags & (1u << 21)));
    c.add("eflags_iopl_zero", !(entry_eflags & (3u << 12)));
    c.add("ds_data_selector", entry_ds == data_selector);
    c.add("es_data_selector", entry_es == data_selector);
    c.add("fs_data_selector", entry_fs == data_selector);
    c.add("gs_data_selector", entry_gs == data_selector);
    c.add("ss_data_selector", entry_ss == data_selector);
    // The table register names a table whose 0x10 and 0x18 slots are the
    // flat 4 GiB code and data descriptors (the processor may have set the
    // accessed bit, bit 0 of the access byte).
    const u16 gdt_limit = static_cast<u16>(entry_gdtr[0] | entry_gdtr[1] << 8);
    const u32 gdt_base = entry_gdtr[2] | entry_gdtr[3] << 8 | entry_gdtr[4] << 16 | static_cast<u32>(entry_gdtr[5]) << 24;
    c.add("gdt_flat_descriptors", gdt_limit >= 0x1f && flat_descriptor(gdt_base + 0x10, 0x9a) &&
                                      flat_descriptor(gdt_base + 0x18, 0x92));
    return c;
}

// The UEFI roads hand over in the firmware's own mode: ESI = EBX = a page
// with the EL32 loader record (on the PE road one without a header copy),
// the firmware's flat selectors, whatever their numbers, and its interrupt
// flag.
contract efi_contract() {
    const u32 page = entry_esi;
    contract c{"efi"};
    c.add("page_efi_loader_el32", page != 0 && *at<u32>(page + 0x1c0) == records::signature_el32);
    c.add("ebx_is_page", entry_ebx == entry_esi);
    c.add("cs_flat_code", selector_is_flat(static_cast<u16>(entry_cs), true));
    c.add("ds_flat_data", selector_is_flat(static_cast<u16>(entry_ds), false));
    c.add("es_flat_data", selector_is_flat(static_cast<u16>(entry_es), false));
    c.add("ss_flat_data", selector_is_flat(static_cast<u16>(entry_ss), false));
    return c;
}

// The kernel does not know which road brought it here: it tells from what it
// sees. Both contracts leave DF, TF and NT clear, protected mode on, paging
// off and the kernel 2 MiB-aligned; these checks always apply. Of the
// contracts' own checks, the set that holds in full names the hand-off
// ("handoff: boot-protocol" or "handoff: efi") and its lines are printed;
// when neither holds, "handoff: none" and the lines of both, so that the
// verdict names every check that failed. Both cannot hold at once: EBX is 0
// on the one road and the page's address on the other.
void check_entry_state() {
    const contract boot_protocol = boot_protocol_contract();
    const contract efi = efi_contract();
    const contract* recognised = boot_protocol.holds() ? &boot_protocol : efi.holds() ? &efi : nullptr;
    key_text("handoff", recognised ? recognised->name : "none");
    check("eflags_df_clear", !(entry_eflags & (1u << 10)));
    check("eflags_tf_clear", !(entry_eflags & (1u << 8)));
    check("eflags_nt_clear", !(entry_eflags & (1u << 14)));
    check("protected_mode", entry_cr0 & 1);
    check("paging_off", !(entry_cr0 & 0x80000000u));
    check("load_address_2mib_aligned", (addr_of(kernel_start) & 0x1fffff) == 0);
    if (recognised) {
        recognised->print();
    } else {
        boot_protocol.print();
        efi.print();
    }
}

// Each absolute reference, less the link offset, must be the run-time
// physical address of its target.
void check_relocations() {
    const u32 expected[6] = {addr_of(kernel_entry),   addr_of(rodata_pattern),  addr_of(data_pattern),
                             addr_of(bss_marker),     addr_of(data_pattern) + 12, unrelocated_word};
    u32 code[6];
    absolute_code_refs(code);
    const char* targets[5] = {"kernel_entry", "rodata_pattern", "data_pattern", "bss_marker", "data_pattern+12"};
    bool code_ok = true, rodata_ok = true, data_ok = true, addend_ok = true;
    for (int i = 0; i < 5; ++i) {
        put("reloc ");
        put(targets[i]);
        put(": runtime=");
        put_hex(expected[i], 8);
        put(" code=");
        put_hex(code[i], 8);
        put(" rodata=");
        put_hex(absolute_rodata_refs[i], 8);
        put(" data=");
        put_hex(absolute_data_refs[i], 8);
        put("\n");
        const bool addend = i == 4;
        bool& in_code = addend ? addend_ok : code_ok;
        bool& in_rodata = addend ? addend_ok : rodata_ok;
        bool& in_data = addend ? addend_ok : data_ok;
        in_code = in_code && code[i] - link_virtual_to_physical == expected[i];
        in_rodata = in_rodata && absolute_rodata_refs[i] - link_virtual_to_physical == expected[i];
        in_data = in_data && absolute_data_refs[i] - link_virtual_to_physical == expected[i];
    }
    check("reloc_code", code_ok);
    check("reloc_rodata", rodata_ok);
    check("reloc_data", data_ok);
    check("reloc_addend", addend_ok);
    key_hex("reloc_last_word", data_last_word, 8);
    check("reloc_last_word", data_last_word - link_virtual_to_physical == addr_of(data_tail_pattern));
    check("reloc_untouched",
          code[5] == unrelocated_word && absolute_rodata_refs[5] == unrelocated_word && absolute_data_refs[5] == unrelocated_word);
}

void check_segments() {
    bool intact = true;
    for (u32 i = 0; i < 64; ++i) intact = intact && rodata_pattern[i] == static_cast<u8>(i * 7 + 3);
    for (u32 i = 0; i < 64; ++i) intact = intact && data_pattern[i] == static_cast<u8>(i * 13 + 5);
    for (u32 i = 0; i < 28; ++i) intact = intact && data_tail_pattern[i] == static_cast<u8>(i * 11 + 1);
    check("segments_intact", intact);
}

// ---- the serial ports as the image left them ----

// The registers of an 8250/16550 UART, read before the kernel programs
// COM1 for its own report: the image's serial console set-up shows here.
struct uart_state {
    u8 lcr;
    u8 ier;
    u8 mcr;
    u8 iir;
    u16 divisor;
};
uart_state uart_at_entry[2];
constexpr u16 uart_bases[2] = {0x3f8, 0x2f8};

void snapshot_uart(u16 base, uart_state& s) {
    s.lcr = inb(base + 3);
    s.ier = inb(base + 1);
    s.mcr = inb(base + 4);
    s.iir = inb(base + 2);
    outb(base + 3, static_cast<u8>(s.lcr | 0x80));  // divisor latch
    const u8 dll = inb(base);
    const u8 dlm = inb(base + 1);
    outb(base + 3, s.lcr);
    s.divisor = static_cast<u16>(dlm << 8 | dll);
}

void report_uarts() {
    for (int i = 0; i < 2; ++i) {
        const uart_state& s = uart_at_entry[i];
        const char* name = i == 0 ? "uart_3f8" : "uart_2f8";
        put(name);
        put(": lcr=");
        put_hex(s.lcr, 2);
        put(" ier=");
        put_hex(s.ier, 2);
        put(" mcr=");
        put_hex(s.mcr, 2);
        put(" fifo=");
        put((s.iir & 0xc0) == 0xc0 ? "on" : "off");  // IIR bits 7-6: FIFOs enabled
        put(" divisor=");
        put_hex(s.divisor, 4);
        put("\n");
    }
}

// ---- the processor ----

void report_cpuid() {
    u32 before, after;
    asm volatile("pushfl; pushfl; popl %0; movl %0, %1; xorl $0x200000, %0; pushl %0; popfl; pushfl; popl %0; popfl"
                 : "=&r"(after), "=&r"(before));
    if (!((before ^ after) & 0x200000)) {
        key_text("cpuid", "none");
        return;
    }
    u32 a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    const u32 max_leaf = a;
    key_hex("cpuid_max_leaf", max_leaf, 8);
    if (max_leaf < 1) return;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    key_hex("cpuid_1_ecx", c, 8);
    key_hex("cpuid_1_edx", d, 8);
}

// ---- the ACPI RSDP ----

// The EBDA segment from the BIOS data area. The address goes through a
// register so that the compiler does not take the low constant for a null
// pointer's neighbourhood.
u32 ebda_segment() {
    u32 address = 0x40e;
    asm("" : "+r"(address));
    return *at<u16>(address);
}

u8 byte_sum(u32 address, u32 length) {
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + *at<u8>(address + i));
    return sum;
}

// "RSD PTR ", the 20-byte checksum and, from revision 2 on, the 36-byte one.
bool rsdp_valid(u32 address) {
    if (!bytes_equal("RSD PTR ", address, 8) || byte_sum(address, 20) != 0) return false;
    return *at<u8>(address + 15) <= 1 || byte_sum(address, 36) == 0;
}

// The first valid RSDP of the BIOS areas: the first KiB of the EBDA (when
// the BIOS data area names one above segment 0x40), then 0xe0000-0xfffff,
// at 16-byte steps. 0 when there is none.
u32 scan_rsdp() {
    const u32 segment = ebda_segment();
    if (segment > 0x40)
        for (u32 p = segment * 16; p < segment * 16 + 1024; p += 16)
            if (rsdp_valid(p)) return p;
    for (u32 p = 0xe0000; p < 0x100000; p += 16)
        if (rsdp_valid(p)) return p;
    return 0;
}

void report_rsdp(u64 address) {
    key_hex("ebda_segment", ebda_segment(), 4);
    key_hex("rsdp_scan", scan_rsdp(), 8);
    if (!address || address >= 0x100000000ull) return;
    const u32 a = static_cast<u32>(address);
    key_text("rsdp_checksum", rsdp_valid(a) ? "valid" : "invalid");
    key_hex("rsdp_revision", *at<u8>(a + 15), 2);
    put("rsdp_oem: ");
    for (u32 i = 0; i < 6; ++i) put_escaped(*at<u8>(a + 9 + i));
    put("\n");
}

// ---- the page ----

void report_text(const char* key, u32 address, u32 limit) {
    u32 n = 0;
    const volatile u8* p = at<u8>(address);
    while (n < 65536 && p[n]) ++n;
    put(key);
    put("_length: ");
    put_dec(n);
    put("\n");
    put(key);
    put(": ");
    for (u32 i = 0; i < n && i < limit; ++i) put_escaped(p[i]);
    put("\n");
}

void report_page(u32 page_address) {
    const auto& page = *at<records::boot_param_page>(page_address);
    const auto& hdr = page.hdr;
    key_hex("page_address", page_address, 8);
    key_hex("boot_flag", hdr.boot_flag, 4);
    key_hex("header_magic", hdr.header_magic, 8);
    key_hex("version", hdr.version, 4);
    key_hex("loadflags", hdr.loadflags, 2);
    key_hex("type_of_loader", hdr.type_of_loader, 2);
    key_hex("code32_start", hdr.code32_start, 8);
    key_hex("kernel_alignment", hdr.kernel_alignment, 8);
    key_hex("init_size", hdr.init_size, 8);
    key_hex("payload_offset", hdr.payload_offset, 8);
    key_hex("payload_length", hdr.payload_length, 8);
    key_hex("ramdisk_image", hdr.ramdisk_image, 8);
    key_hex("ramdisk_size", hdr.ramdisk_size, 8);
    key_hex("ramdisk_image_high", page.ramdisk_image_high, 8);
    key_hex("ramdisk_size_high", page.ramdisk_size_high, 8);
    key_hex("cmd_line_ptr", hdr.cmd_line_ptr, 8);
    key_hex("cmd_line_ptr_high", page.cmd_line_ptr_high, 8);
    if (hdr.cmd_line_ptr) report_text("cmdline", hdr.cmd_line_ptr, 4096);
    key_hex("rsdp_address", page.rsdp_address, 16);
    if (page.rsdp_address && page.rsdp_address < 0x100000000ull) {
        key_text("rsdp_signature", bytes_equal("RSD PTR ", static_cast<u32>(page.rsdp_address), 8) ? "valid" : "invalid");
    }
    report_rsdp(page.rsdp_address);
    key_hex("dirty_marker", page.dirty_marker, 2);
    key_hex("secure_boot_state", page.secure_boot_state, 2);
    key_hex("above_1m_kib", page.above_1m_kib, 8);
    key_hex("cursor_x", page.screen.cursor_x, 2);
    key_hex("cursor_y", page.screen.cursor_y, 2);
    key_hex("video_mode", page.screen.video_mode, 2);
    key_hex("text_cols", page.screen.text_cols, 2);
    key_hex("text_rows", page.screen.text_rows, 2);
    key_hex("display_type", page.screen.display_type, 2);
    key_hex("efi_loader_signature", page.efi_loader.loader_signature, 8);
    key_hex("efi_systab", static_cast<u64>(page.efi_loader.systab_high) << 32 | page.efi_loader.systab_low, 16);
    key_hex("efi_memmap", static_cast<u64>(page.efi_loader.memmap_high) << 32 | page.efi_loader.memmap_low, 16);
    key_hex("efi_memmap_size", page.efi_loader.memmap_size, 8);
    key_hex("efi_desc_size", page.efi_loader.desc_size, 8);
    report_efi_tables(page);

    const u32 count = page.e820_count;
    key_hex("e820_count", count, 2);
    for (u32 i = 0; i < count && i < records::e820_max_entries; ++i) {
        const auto& e = page.e820_list[i];
        put("e820[");
        put_dec(i);
        put("]: ");
        put_hex(e.range_base, 16);
        put(" ");
        put_hex(e.range_length, 16);
        put(" ");
        put_dec(e.range_type);
        put("\n");
    }

    key_hex("setup_data", hdr.setup_data, 16);
    u64 node = hdr.setup_data;
    for (u32 i = 0; node && i < 32; ++i) {
        put("setup_data_node[");
        put_dec(i);
        put("]: ");
        put_hex(node, 16);
        if (node >> 32) {
            put(" above-4g\n");
            break;
        }
        const auto& n = *at<records::setup_data_node>(static_cast<u32>(node));
        put(" type=");
        put_hex(n.node_type, 8);
        put(" len=");
        put_hex(n.node_len, 8);
        put(" next=");
        put_hex(n.node_next, 16);
        put("\n");
        if (n.node_type == records::SETUP_INDIRECT && n.node_len >= sizeof(records::indirect_target)) {
            const auto& t = *at<records::indirect_target>(static_cast<u32>(node) + sizeof(records::setup_data_node));
            put("setup_data_target[");
            put_dec(i);
            put("]: type=");
            put_hex(t.target_type, 8);
            put(" len=");
            put_hex(t.target_len, 16);
            put(" addr=");
            put_hex(t.target_addr, 16);
            put("\n");
        }
        node = n.node_next;
    }

    // The whole page, and its CRC-32.
    com1::put_page("", at<u8>(page_address));
    key_hex("page_crc32", crc32(page_address, 4096), 8);

    if (hdr.ramdisk_size && !page.ramdisk_image_high && !page.ramdisk_size_high &&
        hdr.ramdisk_image + hdr.ramdisk_size > hdr.ramdisk_image && hdr.ramdisk_size <= 0x20000000)
        key_hex("ramdisk_crc32", crc32(hdr.ramdisk_image, hdr.ramdisk_size), 8);
}

// ---- the text screen ----

u16 crtc_cursor(u16 port) {
    outb(port, 14);
    const u8 high = inb(port + 1);
    outb(port, 15);
    const u8 low = inb(port + 1);
    return static_cast<u16>(high << 8 | low);
}

// Non-blank rows of an 80x25 text buffer, with their numbers; "unmapped"
// when every byte reads 0xff (no memory decodes there).
void report_screen(const char* name, u32 base) {
    const volatile u8* cells = at<u8>(base);
    bool unmapped = true;
    for (u32 i = 0; i < 80 * 25 * 2; ++i) unmapped = unmapped && cells[i] == 0xff;
    if (unmapped) {
        key_text(name, "unmapped");
        return;
    }
    u32 rows = 0;
    for (u32 row = 0; row < 25; ++row) {
        u32 end = 0;
        for (u32 col = 0; col < 80; ++col) {
            const u8 c = cells[(row * 80 + col) * 2];
            if (c != ' ' && c != 0) end = col + 1;
        }
        if (!end) continue;
        ++rows;
        put(name);
        put("[");
        put_char(static_cast<char>('0' + row / 10));
        put_char(static_cast<char>('0' + row % 10));
        put("]: ");
        for (u32 col = 0; col < end; ++col) put_escaped(cells[(row * 80 + col) * 2]);
        put("\n");
    }
    put(name);
    put("_rows: ");
    put_dec(rows);
    put("\n");
}

}  // namespace

extern "C" void kernel_main() {
    for (int i = 0; i < 2; ++i) snapshot_uart(uart_bases[i], uart_at_entry[i]);
    com1::init();
    com1::crc32_init(crc_table);
    put("\nTEST-KERNEL BEGIN\n");
    report_entry_state();
    report_uarts();
    report_cpuid();
    check_entry_state();
    check_relocations();
    check_segments();
    if (entry_esi) report_page(entry_esi);
    report_screen("screen_b8000", 0xb8000);
    report_screen("screen_b0000", 0xb0000);
    key_hex("hw_cursor_3d4", crtc_cursor(0x3d4), 4);
    key_hex("hw_cursor_3b4", crtc_cursor(0x3b4), 4);

    if (all_passed) {
        put("TEST-KERNEL PASS\n");
    } else {
        put("TEST-KERNEL FAIL");
        for (int i = 0; i < failed_count; ++i) {
            put(" ");
            put(failed_names[i]);
        }
        put("\n");
    }
    outb(debug_exit_port, all_passed ? debug_exit_pass : debug_exit_fail);
    // Without the exit device the write does nothing: stay here.
    for (;;) asm volatile("cli; hlt");
}
