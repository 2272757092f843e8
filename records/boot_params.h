// Records shared by every stage of the image, by the image builder, the test
// kernel, the test loaders and the unit tests. Every layout is fixed by the x86
// boot protocol (version 2.15): all fields are little-endian and every offset
// is checked at compile time below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace records {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

// The 64-byte video description at the start of the page.
struct __attribute__((packed)) screen_record {
    u8 cursor_x;
    u8 cursor_y;
    u16 ext_mem_kib;
    u16 video_page;
    u8 video_mode;  // 7 selects monochrome text memory (0xb0000, CRT port 0x3b4)
    u8 text_cols;   // 0: no screen output
    u16 reserved_08;
    u16 video_ega_bx;
    u16 reserved_0c;
    u8 text_rows;  // 0: no screen output
    u8 display_type;  // 0x70: EFI frame buffer
    u16 font_points;
    u16 fb_width;
    u16 fb_height;
    u16 fb_depth;
    u32 fb_base;
    u32 fb_size;
    u16 cl_magic;
    u16 cl_offset;
    u16 fb_line_length;
    u8 red_width;
    u8 red_shift;
    u8 green_width;
    u8 green_shift;
    u8 blue_width;
    u8 blue_shift;
    u8 pad_width;
    u8 pad_shift;
    u16 vesapm_seg;
    u16 vesapm_off;
    u16 fb_pages;
    u16 vesa_attributes;
    u32 fb_flags;
    u32 fb_base_high;
    u8 reserved_3e[2];
};
static_assert(sizeof(screen_record) == 64);
static_assert(offsetof(screen_record, video_mode) == 0x06);
static_assert(offsetof(screen_record, text_cols) == 0x07);
static_assert(offsetof(screen_record, text_rows) == 0x0e);
static_assert(offsetof(screen_record, display_type) == 0x0f);
static_assert(offsetof(screen_record, fb_width) == 0x12);
static_assert(offsetof(screen_record, fb_height) == 0x14);
static_assert(offsetof(screen_record, fb_depth) == 0x16);
static_assert(offsetof(screen_record, fb_base) == 0x18);
static_assert(offsetof(screen_record, fb_size) == 0x1c);
static_assert(offsetof(screen_record, fb_line_length) == 0x24);
static_assert(offsetof(screen_record, red_width) == 0x26);
static_assert(offsetof(screen_record, pad_shift) == 0x2d);
static_assert(offsetof(screen_record, fb_pages) == 0x32);
static_assert(offsetof(screen_record, fb_flags) == 0x36);
static_assert(offsetof(screen_record, fb_base_high) == 0x3a);

// The EFI part of the page (offset 0x1c0), written by a UEFI loader or by
// the EFI stub when it leaves boot services.
struct __attribute__((packed)) efi_loader_record {
    u32 loader_signature;  // "EL32" or "EL64" as four bytes
    u32 systab_low;
    u32 desc_size;
    u32 desc_version;
    u32 memmap_low;
    u32 memmap_size;
    u32 systab_high;
    u32 memmap_high;
};
static_assert(sizeof(efi_loader_record) == 32);

constexpr u32 signature_el32 = 0x32334c45;  // 'E' 'L' '3' '2'
constexpr u32 signature_el64 = 0x34364c45;  // 'E' 'L' '6' '4'

// The boot-protocol header: image file offsets 0x1f1 .. 0x26b, and the same
// offsets in the page's header copy.
struct __attribute__((packed)) boot_header {
    u8 setup_sects;
    u16 root_flags;
    u32 syssize;
    u16 ram_size;
    u16 vid_mode;
    u16 root_dev;
    u16 boot_flag;
    u16 jump;
    u32 header_magic;
    u16 version;
    u32 realmode_swtch;
    u16 start_sys_seg;
    u16 kernel_version;
    u8 type_of_loader;
    u8 loadflags;
    u16 setup_move_size;
    u32 code32_start;
    u32 ramdisk_image;
    u32 ramdisk_size;
    u32 bootsect_kludge;
    u16 heap_end_ptr;
    u8 ext_loader_ver;
    u8 ext_loader_type;
    u32 cmd_line_ptr;
    u32 initrd_addr_max;
    u32 kernel_alignment;
    u8 relocatable_kernel;
    u8 min_alignment;
    u16 xloadflags;
    u32 cmdline_size;
    u32 hardware_subarch;
    u64 hardware_subarch_data;
    u32 payload_offset;
    u32 payload_length;
    u64 setup_data;
    u64 pref_address;
    u32 init_size;
    u32 handover_offset;
    u32 kernel_info_offset;
};

constexpr size_t header_offset = 0x1f1;
constexpr size_t header_size = 123;
static_assert(sizeof(boot_header) == header_size);
#define RECORDS_HDR_AT(field, off) \
    static_assert(offsetof(boot_header, field) + header_offset == (off), #field)
RECORDS_HDR_AT(setup_sects, 0x1f1);
RECORDS_HDR_AT(root_flags, 0x1f2);
RECORDS_HDR_AT(syssize, 0x1f4);
RECORDS_HDR_AT(ram_size, 0x1f8);
RECORDS_HDR_AT(vid_mode, 0x1fa);
RECORDS_HDR_AT(root_dev, 0x1fc);
RECORDS_HDR_AT(boot_flag, 0x1fe);
RECORDS_HDR_AT(jump, 0x200);
RECORDS_HDR_AT(header_magic, 0x202);
RECORDS_HDR_AT(version, 0x206);
RECORDS_HDR_AT(realmode_swtch, 0x208);
RECORDS_HDR_AT(start_sys_seg, 0x20c);
RECORDS_HDR_AT(kernel_version, 0x20e);
RECORDS_HDR_AT(type_of_loader, 0x210);
RECORDS_HDR_AT(loadflags, 0x211);
RECORDS_HDR_AT(setup_move_size, 0x212);
RECORDS_HDR_AT(code32_start, 0x214);
RECORDS_HDR_AT(ramdisk_image, 0x218);
RECORDS_HDR_AT(ramdisk_size, 0x21c);
RECORDS_HDR_AT(bootsect_kludge, 0x220);
RECORDS_HDR_AT(heap_end_ptr, 0x224);
RECORDS_HDR_AT(ext_loader_ver, 0x226);
RECORDS_HDR_AT(ext_loader_type, 0x227);
RECORDS_HDR_AT(cmd_line_ptr, 0x228);
RECORDS_HDR_AT(initrd_addr_max, 0x22c);
RECORDS_HDR_AT(kernel_alignment, 0x230);
RECORDS_HDR_AT(relocatable_kernel, 0x234);
RECORDS_HDR_AT(min_alignment, 0x235);
RECORDS_HDR_AT(xloadflags, 0x236);
RECORDS_HDR_AT(cmdline_size, 0x238);
RECORDS_HDR_AT(hardware_subarch, 0x23c);
RECORDS_HDR_AT(hardware_subarch_data, 0x240);
RECORDS_HDR_AT(payload_offset, 0x248);
RECORDS_HDR_AT(payload_length, 0x24c);
RECORDS_HDR_AT(setup_data, 0x250);
RECORDS_HDR_AT(pref_address, 0x258);
RECORDS_HDR_AT(init_size, 0x260);
RECORDS_HDR_AT(handover_offset, 0x264);
RECORDS_HDR_AT(kernel_info_offset, 0x268);
#undef RECORDS_HDR_AT

constexpr u32 header_magic_hdrs = 0x53726448;  // "HdrS"
constexpr u16 boot_protocol_version = 0x020f;
constexpr u16 boot_flag_value = 0xaa55;

// loadflags bits
constexpr u8 LOADED_HIGH = 0x01;
constexpr u8 KASLR_FLAG = 0x02;
constexpr u8 QUIET_FLAG = 0x20;
constexpr u8 KEEP_SEGMENTS = 0x40;
constexpr u8 CAN_USE_HEAP = 0x80;
// xloadflags bits
constexpr u16 XLF_EFI_HANDOVER_32 = 0x0004;

// One memory-map entry.
struct __attribute__((packed)) e820_entry {
    u64 range_base;
    u64 range_length;
    u32 range_type;
};
static_assert(sizeof(e820_entry) == 20);

constexpr u32 E820_RAM = 1;
constexpr u32 E820_RESERVED = 2;
constexpr u32 E820_ACPI = 3;
constexpr u32 E820_NVS = 4;
constexpr u32 E820_UNUSABLE = 5;
constexpr u32 E820_PMEM = 7;
constexpr unsigned e820_max_entries = 128;

// Header of a node of the setup_data chain; node_len bytes of data follow.
struct __attribute__((packed)) setup_data_node {
    u64 node_next;
    u32 node_type;
    u32 node_len;
};
static_assert(sizeof(setup_data_node) == 16);

constexpr u32 SETUP_E820_EXT = 1;
constexpr u32 SETUP_PCI = 3;
constexpr u32 SETUP_INDIRECT = 0x80000000;

// Data of an indirect node: a blob that lies elsewhere.
struct __attribute__((packed)) indirect_target {
    u32 target_type;
    u32 target_reserved;
    u64 target_len;
    u64 target_addr;
};
static_assert(sizeof(indirect_target) == 24);

// The 4 KiB boot-parameters page.
struct __attribute__((packed)) boot_param_page {
    screen_record screen;             // 0x000
    u8 apm_record[20];                // 0x040
    u8 pad_054[4];                    // 0x054
    u64 trusted_boot_addr;            // 0x058
    u8 e980_record[16];               // 0x060
    u64 rsdp_address;                 // 0x070
    u8 pad_078[8];                    // 0x078
    u8 disk0_params[16];              // 0x080
    u8 disk1_params[16];              // 0x090
    u8 sysdesc_record[16];            // 0x0a0
    u8 ofw_record[16];                // 0x0b0
    u32 ramdisk_image_high;           // 0x0c0
    u32 ramdisk_size_high;            // 0x0c4
    u32 cmd_line_ptr_high;            // 0x0c8
    u8 pad_0cc[0x13c - 0x0cc];        // 0x0cc
    u32 confidential_blob_addr;       // 0x13c
    u8 edid_block[128];               // 0x140
    efi_loader_record efi_loader;     // 0x1c0
    u32 above_1m_kib;                 // 0x1e0
    u32 entry_scratch;                // 0x1e4
    u8 e820_count;                    // 0x1e8
    u8 disk_info_count;               // 0x1e9
    u8 mbr_signature_count;           // 0x1ea
    u8 kbd_shift_flags;               // 0x1eb
    u8 secure_boot_state;             // 0x1ec
    u8 pad_1ed[2];                    // 0x1ed
    u8 dirty_marker;                  // 0x1ef
    u8 pad_1f0;                       // 0x1f0
    boot_header hdr;                  // 0x1f1
    u8 pad_26c[0x290 - 0x26c];        // 0x26c
    u8 mbr_signatures[64];            // 0x290
    e820_entry e820_list[e820_max_entries];  // 0x2d0
    u8 pad_cd0[0xd00 - 0xcd0];        // 0xcd0
    u8 disk_info_table[492];          // 0xd00
    u8 pad_eec[0x1000 - 0xeec];       // 0xeec
};
static_assert(sizeof(boot_param_page) == 4096);
static_assert(offsetof(boot_param_page, apm_record) == 0x040);
static_assert(offsetof(boot_param_page, trusted_boot_addr) == 0x058);
static_assert(offsetof(boot_param_page, e980_record) == 0x060);
static_assert(offsetof(boot_param_page, rsdp_address) == 0x070);
static_assert(offsetof(boot_param_page, disk0_params) == 0x080);
static_assert(offsetof(boot_param_page, disk1_params) == 0x090);
static_assert(offsetof(boot_param_page, sysdesc_record) == 0x0a0);
static_assert(offsetof(boot_param_page, ofw_record) == 0x0b0);
static_assert(offsetof(boot_param_page, ramdisk_image_high) == 0x0c0);
static_assert(offsetof(boot_param_page, ramdisk_size_high) == 0x0c4);
static_assert(offsetof(boot_param_page, cmd_line_ptr_high) == 0x0c8);
static_assert(offsetof(boot_param_page, confidential_blob_addr) == 0x13c);
static_assert(offsetof(boot_param_page, edid_block) == 0x140);
static_assert(offsetof(boot_param_page, efi_loader) == 0x1c0);
static_assert(offsetof(boot_param_page, above_1m_kib) == 0x1e0);
static_assert(offsetof(boot_param_page, entry_scratch) == 0x1e4);
static_assert(offsetof(boot_param_page, e820_count) == 0x1e8);
static_assert(offsetof(boot_param_page, disk_info_count) == 0x1e9);
static_assert(offsetof(boot_param_page, mbr_signature_count) == 0x1ea);
static_assert(offsetof(boot_param_page, kbd_shift_flags) == 0x1eb);
static_assert(offsetof(boot_param_page, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_param_page, dirty_marker) == 0x1ef);
static_assert(offsetof(boot_param_page, hdr) == header_offset);
static_assert(offsetof(boot_param_page, mbr_signatures) == 0x290);
static_assert(offsetof(boot_param_page, e820_list) == 0x2d0);
static_assert(offsetof(boot_param_page, disk_info_table) == 0xd00);

// The four build constants of the stub, written by the image builder.
struct __attribute__((packed)) image_size_block {
    u32 kernel_total_size;  // kernel memory image; equal to init_size's floor
    u32 kernel_exec_size;   // bytes from the kernel's first byte to the end of its code
    u32 input_len;          // compressed payload length (= payload_length)
    u32 output_len;         // decompressed length: ELF file and relocation list
};
static_assert(sizeof(image_size_block) == 16);

// Where the payload and the stub lie within the protected-mode part, and the
// kernel's relocation bound; written by the image builder next to the sizes.
struct __attribute__((packed)) payload_layout_block {
    u32 payload_offset;  // from the first byte of the protected-mode part
    u32 stub_offset;     // offset of the stub's first byte in the same part
    u32 reloc_limit;     // offset of the kernel's uninitialised data
};
static_assert(sizeof(payload_layout_block) == 12);

// Parameters of the 32-bit entry, patched by the image builder into the
// entry's own bytes (all offsets from the first byte of the protected-mode part).
struct __attribute__((packed)) entry_param_block {
    u32 init_bytes;        // initialised bytes = offset of stub_bss = syssize * 16
    u32 footprint;         // size in memory to the end of stub_bss, 4 KiB rounded
    u32 boot_gdt_offset;
    u32 relocated_tail_offset;
    u32 kernel_alignment;  // the header's built value: in place of a page's that is 0 or no power of two
};
static_assert(sizeof(entry_param_block) == 20);

// Fixed constants of the boot road.
constexpr u32 kernel_link_address = 0x1000000;  // 16 MiB
constexpr u32 kernel_link_virtual = 0xc1000000;
constexpr u32 kernel_alignment_value = 0x200000;  // 2 MiB
constexpr u32 code32_start_value = 0x100000;
constexpr u32 cmdline_size_value = 2047;
constexpr u32 early_heap_size = 0x10000;

}  // namespace records
