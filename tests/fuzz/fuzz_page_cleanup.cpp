// extract_kernel on arbitrary pages: the clean-up of a dirty page, the
// console set up from the page's screen record, the serial console from the
// command line and the RSDP search from the page's EFI record. The input is
// the page (its first 4096 bytes, zeros where it is shorter) and the command
// line (the rest, up to a NUL). The loader's pointers are the only fields
// replaced: cmd_line_ptr names a copy of the command line that starts with
// "nokaslr" (the load-address choice would otherwise place the kernel in
// memory this process does not have), and an EFI record's system table is a
// table of our own, in a block of exactly its size. The page's own
// systab_low picks which: mostly a sound one whose configuration table names
// an ACPI 2.0 table, else one that lies: no signature, 0x10000000 entries
// where there is one (not an ACPI one), a 64-bit ConfigurationTable with a
// high half (a 32-bit table: 1025 entries), or a table placed where its
// bytes would run past 4 GiB. The page lives in a block of exactly its size.
// No payload is given, so every run ends in a halt before anything is
// unpacked (unpack_kernel has a target of its own).
//
// Checks: the page afterwards is the page before with, when dirty_marker was
// set, every byte outside the keep list zeroed; only the cursor, KASLR_FLAG
// and rsdp_address (the address the search must find: the sound table's
// ACPI table, else the BIOS area's RSDP) differ. No byte around text memory
// outside the screen that the record describes (as far as the 32 KiB of
// text memory hold it) changes. Every port written or read is the CRT
// controller's index or data port, or one of the eight registers of the
// UART the serial console was opened on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decompressor/extract_kernel.h"
#include "decompressor/image_layout.h"
#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using stub::u32;
using stub::u64;
using stub::u8;

constexpr u32 page_size = sizeof(records::boot_param_page);
constexpr u32 bios_rsdp = 0xe0000;  // where the BIOS scan finds its RSDP
constexpr u32 efi_rsdp = 0x7fe14000;  // what the EFI configuration table names
// Around text memory: from the monochrome buffer to the end of the largest
// screen a record can describe (more than the 32 KiB of text memory).
constexpr u32 text_area_start = 0xb0000;
constexpr u32 text_area_end = 0xb8000 + 2 * 255 * 255;
constexpr u32 text_cells = 0x8000 / 2;  // of text memory, two bytes each

// Configuration tables of one entry in each layout: the ACPI 2.0 table at
// efi_rsdp, or a table of another vendor's.
struct config_tables {
    u8 acpi32[20] = {};
    u8 acpi64[24] = {};
    u8 other32[20] = {};
    u8 other64[24] = {};
    config_tables() {
        const efi::guid other = {0x49152e77, 0x1ada, 0x4764, {0xb7, 0xa2, 0x7a, 0xfe, 0xfe, 0xd9, 0x5e, 0x8b}};
        for (u8* entry : {acpi32, acpi64}) {
            std::memcpy(entry, &efi::acpi_20_table_guid, 16);
            std::memcpy(entry + 16, &efi_rsdp, 4);
        }
        for (u8* entry : {other32, other64}) std::memcpy(entry, &other, 16);
    }
};

// The system tables a record may name, chosen by the page's systab_low.
enum systab_kind { sound_table, unsigned_table, huge_count, config_out_of_reach, table_past_4gib };
systab_kind systab_kind_of(u32 selector) {
    const u32 k = selector % 8;
    return k < 4 ? sound_table : static_cast<systab_kind>(k - 3);
}

// A system table of the kind in a block of its exact size (nothing at all
// for one past 4 GiB); returns its address, and the block to free.
u32 make_system_table(systab_kind kind, bool wide, const config_tables& config, u8** block) {
    const u32 size = wide ? 0x78 : 0x48;
    *block = nullptr;
    if (kind == table_past_4gib) return 0u - (size - 8);
    u8* t = static_cast<u8*>(std::malloc(size));
    *block = t;
    std::memset(t, 0xee, size);
    u64 signature = efi::system_table_signature;
    if (kind == unsigned_table) signature ^= 0x20;
    u64 count = kind == huge_count ? 0x10000000 : kind == config_out_of_reach && !wide ? 1025 : 1;
    u64 table = stub::addr_of(wide ? (kind == huge_count ? config.other64 : config.acpi64)
                                   : (kind == huge_count ? config.other32 : config.acpi32));
    if (kind == config_out_of_reach && wide) table |= u64{1} << 32;
    std::memcpy(t, &signature, 8);
    std::memcpy(t + (wide ? 0x68 : 0x40), &count, wide ? 8 : 4);
    std::memcpy(t + (wide ? 0x70 : 0x44), &table, wide ? 8 : 4);
    return stub::addr_of(t);
}

void place_bios_rsdp() {
    u8* p = fake::low(bios_rsdp);
    std::memcpy(p, "RSD PTR ", 8);
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + p[i]);
    p[8] = static_cast<u8>(-sum);  // the checksum byte
}

bool zero(const u8* p, u32 n) {
    static const u8 zeros[0x10000] = {};
    for (u32 done = 0; done < n; done += sizeof(zeros)) {
        const u32 chunk = n - done < sizeof(zeros) ? n - done : sizeof(zeros);
        if (std::memcmp(p + done, zeros, chunk) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static config_tables* const config = [] {
        place_bios_rsdp();
        return new config_tables;
    }();

    auto* page = static_cast<records::boot_param_page*>(std::malloc(page_size));
    std::memset(page, 0, page_size);
    std::memcpy(page, data, size < page_size ? size : page_size);
    const char* rest = size > page_size ? reinterpret_cast<const char*>(data) + page_size : "";
    const size_t rest_length = size > page_size ? strnlen(rest, size - page_size) : 0;
    static const char gate[] = "nokaslr ";
    char* cmdline = static_cast<char*>(std::malloc(sizeof(gate) + rest_length));
    std::memcpy(cmdline, gate, sizeof(gate) - 1);
    std::memcpy(cmdline + sizeof(gate) - 1, rest, rest_length);
    cmdline[sizeof(gate) - 1 + rest_length] = 0;

    page->hdr.cmd_line_ptr = stub::addr_of(cmdline);
    records::efi_loader_record& rec = page->efi_loader;
    const bool wide = rec.loader_signature == records::signature_el64;
    const bool efi_record = (wide || rec.loader_signature == records::signature_el32) && rec.systab_high == 0 &&
                            rec.memmap_high == 0;
    const systab_kind kind = systab_kind_of(rec.systab_low);
    u8* systab_block = nullptr;
    if (wide || rec.loader_signature == records::signature_el32)
        rec.systab_low = make_system_table(kind, wide, *config, &systab_block);

    // What the page must look like afterwards.
    static u8 want[page_size];
    const u8* before = reinterpret_cast<const u8*>(page);
    if (page->dirty_marker) {
        std::memset(want, 0, page_size);
        for (const stub::keep_span& span : stub::keep_list)
            std::memcpy(want + span.offset, before + span.offset, span.length);
    } else {
        std::memcpy(want, before, page_size);
    }
    auto& want_page = *reinterpret_cast<records::boot_param_page*>(want);
    want_page.hdr.loadflags &= static_cast<u8>(~records::KASLR_FLAG);
    // A loader's own value stands (a dirty page has lost it by now).
    if (want_page.rsdp_address == 0) want_page.rsdp_address = efi_record && kind == sound_table ? efi_rsdp : bios_rsdp;
    const u32 rows = page->screen.text_rows, cols = page->screen.text_cols;
    const u32 screen = page->screen.video_mode == 7 ? 0xb0000 : 0xb8000;

    stub::image_size_block = {0x10000, 0x1000, 0, 0x10000};  // no payload: unpacking fails at once
    stub::payload_layout = {0, 0, 0};
    fake::payload_address = 0;
    stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
    stub::early_heap_live = 0;
    stub::con_cols = stub::con_rows = stub::console_serial_port = 0;
    fake::state().ports.clear();

    bool halted = false;
    try {
        extract_kernel(page, records::kernel_link_address);
    } catch (const fake::halted&) {
        halted = true;
    }
    CHECK(halted);

    // Ports: the CRT controller's pair, and the console UART's registers.
    for (const fake::port_access& a : fake::state().ports) {
        const bool crt = stub::crt_port && (a.port == stub::crt_port || a.port == stub::crt_port + 1);
        const bool uart = stub::console_serial_port && a.port >= stub::console_serial_port &&
                          a.port - stub::console_serial_port < 8;
        CHECK(crt || uart);
    }

    u8* after = reinterpret_cast<u8*>(page);
    CHECK(std::memcmp(after + 2, want + 2, page_size - 2) == 0);  // all but the cursor

    // Outside the screen the text-memory area stays as it was (zero); the
    // screen itself is cleared for the next input.
    u8* area = fake::low(text_area_start);
    // The screen is the rows that fit the 32 KiB of text memory.
    const u32 screen_bytes = rows && cols ? 2 * cols * (rows < text_cells / cols ? rows : text_cells / cols) : 0;
    const u32 screen_at = screen - text_area_start;
    CHECK(zero(area, screen_at));
    CHECK(zero(area + screen_at + screen_bytes, text_area_end - text_area_start - screen_at - screen_bytes));
    std::memset(area + screen_at, 0, screen_bytes);

    std::free(systab_block);
    std::free(cmdline);
    std::free(page);
    return 0;
}
