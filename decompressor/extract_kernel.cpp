/*
 * Takes the boot from the loader's parameter page to an unpacked kernel and hands back its entry
 * address. The page is cleaned first, since the screen setup reads it; the consoles come next, so
 * that later steps can print; the heap must be ready before unpack_kernel allocates from it. In
 * between, randomize_load_address may replace both the physical and the virtual address, which is
 * why the alignment checks come after it.
 */
#include "decompressor/extract_kernel.h"

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "kaslr/acpi_rsdp.h"
#include "kaslr/kaslr.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "runtime/serial_console.h"
#include "runtime/string_routines.h"

namespace stub {

const keep_span keep_list[20] = {
    {0x000, 64},   // screen_record
    {0x040, 20},   // apm_record
    {0x058, 8},    // trusted_boot_addr
    {0x060, 16},   // e980_record
    {0x080, 16},   // disk0_params
    {0x090, 16},   // disk1_params
    {0x0a0, 16},   // sysdesc_record
    {0x0b0, 16},   // ofw_record
    {0x1c0, 32},   // efi_loader_record
    {0x1e0, 4},    // above_1m_kib
    {0x1e4, 4},    // entry_scratch
    {0x1e8, 1},    // e820_count
    {0x1e9, 1},    // disk_info_count
    {0x1ea, 1},    // mbr_signature_count
    {0x290, 64},   // mbr_signatures
    {0x1ec, 1},    // secure_boot_state
    {0x1f1, 123},  // header_copy
    {0x2d0, 2560}, // e820_list
    {0xd00, 492},  // disk_info_table
    {0x13c, 4},    // confidential_blob_addr
};

alignas(16) u8 scratch_page[4096];

namespace {

constexpr u32 heap_arena_limit = 0x37ffffff;

// Whatever no span covers ends up zero: the spans at 0x040 (20 bytes) and 0x058 leave 0x054 to
// 0x057 cleared. The page is overwritten only after every span has been saved in scratch_page.
void clean_page(records::boot_param_page* page) {
    u8* bytes = reinterpret_cast<u8*>(page);
    memset(scratch_page, 0, sizeof(scratch_page));
    for (const keep_span& span : keep_list) memcpy(scratch_page + span.offset, bytes + span.offset, span.length);
    memcpy(bytes, scratch_page, sizeof(scratch_page));
}

void set_up_screen(const records::screen_record& screen) {
    // Mode 7 is the monochrome text mode, with its buffer and CRT controller port at other
    // addresses than the colour modes use.
    if (screen.video_mode == 7) {
        text_buffer = 0xb0000;
        crt_port = 0x3b4;
    } else {
        text_buffer = 0xb8000;
        crt_port = 0x3d4;
    }
    con_rows = screen.text_rows;
    con_cols = screen.text_cols;
}

void print_size_line(const char* label, u32 value) {
    console_write(label);
    print_hex32(value);
    console_write("\n");
}

}  // namespace

}  // namespace stub

using namespace stub;

extern "C" u32 extract_kernel(records::boot_param_page* page, u32 output) {
    active_param_page = page;
    page->hdr.loadflags &= static_cast<u8>(~records::KASLR_FLAG);
    if (page->dirty_marker) clean_page(page);

    set_up_screen(page->screen);
    install_default_port_hooks();
    serial_console_from_options();
    page->rsdp_address = locate_acpi_rsdp();

    console_write("early console in extract_kernel\n");
    early_heap_setup();

    const u32 input_data = kernel_payload_address();
    const u32 input_len = image_size_block.input_len;
    const u32 output_len = image_size_block.output_len;
    const u32 kernel_total_size = image_size_block.kernel_total_size;
    // The destination must hold the whole decompressed file as well as the running kernel, so the
    // larger size is what placement has to find room for.
    const u32 needed_size = output_len < kernel_total_size ? kernel_total_size : output_len;
    u32 virtual_address = records::kernel_link_address;

    print_size_line("input_data: 0x", input_data);
    print_size_line("input_len: 0x", input_len);
    print_size_line("output: 0x", output);
    print_size_line("output_len: 0x", output_len);
    print_size_line("kernel_total_size: 0x", kernel_total_size);
    print_size_line("needed_size: 0x", needed_size);

    u32 chosen = output;
    randomize_load_address(input_data, input_len, &chosen, needed_size, &virtual_address);
    output = chosen;

    // The mask demands 8 KiB alignment: 0x1002000 passes, 0x1001000 halts.
    if (output & 0x1fff) fatal_halt("Destination physical address inappropriately aligned");
    if (virtual_address & 0x1fff) fatal_halt("Destination virtual address inappropriately aligned");
    // This tests where the heap starts, not the output address; 0x37ffffff itself is still
    // accepted.
    if (early_heap_start > heap_arena_limit) fatal_halt("Destination address too large");

    console_write("\nDecompressing Orvex... ");
    // With fatal_halt as the handler a gzip error doesn't come back here, so the result is used
    // without a test for unpack_failed.
    const u32 entry_offset = unpack_kernel(output, virtual_address, fatal_halt);
    console_write("done.\nBooting the kernel (entry_offset: 0x");
    print_hex32(entry_offset);
    console_write(").\n");
    return output + entry_offset;
}
