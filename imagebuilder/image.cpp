#include "imagebuilder/image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace imagebuilder {

namespace {

constexpr uint32_t sector = 512;
constexpr uint32_t setup_sects = 2;        // sector 1: header tail; sector 2: .reloc
constexpr uint32_t pe_offset = 0x40;
constexpr uint32_t pe_alignment = sector;  // section and file alignment: RVA = file offset
constexpr uint32_t reloc_offset = 2 * sector;
constexpr uint16_t real_mode_entry = 0x26c;  // right after the header
constexpr uint16_t pe_data_directories = 6;   // up to the base relocations
constexpr uint32_t pe_reloc_block_size = 10;
// Section characteristics: initialised data, read (+ discardable for the
// relocations); code with read, write and execute.
constexpr uint32_t pe_section_data = 0x40000040;
constexpr uint32_t pe_section_reloc = 0x42000040;
constexpr uint32_t pe_section_code = 0xe0000020;
constexpr uint32_t max_image_size = 0x20000000;  // what the image may need in memory

struct pe_section_entry {
    const char* name;
    uint32_t virtual_size, rva, raw_size, raw_offset, characteristics;
};

// What the PE32 headers say; every RVA equals its file offset.
struct pe_plan {
    uint32_t entry_rva = 0;
    uint32_t size_of_code = 0;
    uint32_t size_of_initialized_data = 0;
    uint32_t base_of_code = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t reloc_rva = 0;
    uint16_t major_image_version = 0;
    std::vector<pe_section_entry> sections;
};

// MajorImageVersion of the kernel image: UEFI boot loaders read 1 or more as
// "loads its initial RAM disk through the Load File 2 device path itself and
// takes its command line from LoadOptions", and start such an image with
// LoadImage/StartImage instead of its handover entry.
constexpr uint16_t kernel_image_major_version = 1;

uint32_t align_up(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

template <typename T>
void put(std::vector<uint8_t>& f, size_t at, T v) {
    if (at + sizeof(T) > f.size()) f.resize(at + sizeof(T));
    std::memcpy(f.data() + at, &v, sizeof(T));
}

uint32_t required_symbol(const elf_file& e, const char* name) {
    auto v = e.symbol(name);
    if (!v) throw build_error(e.what() + ": symbol " + name + " is missing");
    return *v;
}

// The bytes a flat 32-bit image made from `e` holds from address 0 up to
// `end`: its PT_LOAD contents, everything else zero.
std::vector<uint8_t> flat_bytes(const elf_file& e, uint32_t end) {
    std::vector<uint8_t> out(end, 0);
    for (const auto& p : e.segments()) {
        if (p.p_type != PT_LOAD || p.p_filesz == 0) continue;
        if (uint64_t{p.p_vaddr} + p.p_filesz > end) throw build_error(e.what() + ": a segment runs past the stub's data");
        std::memcpy(out.data() + p.p_vaddr, e.bytes_at(p.p_offset, p.p_filesz, "a load segment"), p.p_filesz);
    }
    return out;
}

void check_position_independent(const elf_file& e, const std::string& role) {
    for (const auto& s : e.sections()) {
        if ((s.sh_type == SHT_REL || s.sh_type == SHT_RELA) && (s.sh_flags & SHF_ALLOC) && s.sh_size)
            throw build_error(e.what() + ": the " + role + " needs run-time relocations (" + e.section_name(s) + ")");
        const std::string n = e.section_name(s);
        if ((n.rfind(".init_array", 0) == 0 || n.rfind(".ctors", 0) == 0) && s.sh_size)
            throw build_error(e.what() + ": the " + role + " has global constructors (" + n + ")");
    }
}

void check_stub(const elf_file& stub) { check_position_independent(stub, "stub"); }

// Writes `block` over the stub's bytes at its symbol `name`.
template <typename T>
void put_block(std::vector<uint8_t>& stub_bytes, const elf_file& stub, const char* name, const T& block) {
    const uint32_t at = required_symbol(stub, name);
    if (uint64_t{at} + sizeof(T) > stub_bytes.size())
        throw build_error(stub.what() + ": symbol " + name + " lies outside the stub's data");
    std::memcpy(stub_bytes.data() + at, &block, sizeof(T));
}

// The MZ stub's pointer, the COFF header, the PE32 optional header and the
// section table, from offset pe_offset; `limit` is where the header area ends.
void write_pe_headers(std::vector<uint8_t>& f, const pe_plan& p, size_t limit) {
    f[0] = 'M';
    f[1] = 'Z';
    put<uint32_t>(f, 0x3c, pe_offset);
    size_t at = pe_offset;
    std::memcpy(f.data() + at, "PE\0\0", 4);
    at += 4;
    const uint16_t sections = static_cast<uint16_t>(p.sections.size());
    // COFF file header
    put<uint16_t>(f, at + 0, 0x014c);  // i386
    put<uint16_t>(f, at + 2, sections);
    put<uint32_t>(f, at + 4, 0);
    put<uint32_t>(f, at + 8, 0);
    put<uint32_t>(f, at + 12, 0);
    put<uint16_t>(f, at + 16, 96 + 8 * pe_data_directories);
    // executable, line numbers, local symbols and debug stripped, 32-bit
    put<uint16_t>(f, at + 18, 0x0002 | 0x0004 | 0x0008 | 0x0100 | 0x0200);
    at += 20;
    // PE32 optional header
    const size_t opt = at;
    put<uint16_t>(f, opt + 0, 0x010b);
    put<uint8_t>(f, opt + 2, 2);
    put<uint8_t>(f, opt + 3, 20);
    put<uint32_t>(f, opt + 4, p.size_of_code);                      // SizeOfCode
    put<uint32_t>(f, opt + 8, p.size_of_initialized_data);          // SizeOfInitializedData
    put<uint32_t>(f, opt + 12, 0);                                  // SizeOfUninitializedData
    put<uint32_t>(f, opt + 16, p.entry_rva);                        // AddressOfEntryPoint
    put<uint32_t>(f, opt + 20, p.base_of_code);                     // BaseOfCode
    put<uint32_t>(f, opt + 24, 0);                                  // BaseOfData
    put<uint32_t>(f, opt + 28, 0);                                  // ImageBase
    put<uint32_t>(f, opt + 32, pe_alignment);                       // SectionAlignment
    put<uint32_t>(f, opt + 36, pe_alignment);                       // FileAlignment
    put<uint16_t>(f, opt + 44, p.major_image_version);              // MajorImageVersion
    put<uint16_t>(f, opt + 46, 0);                                  // MinorImageVersion
    put<uint32_t>(f, opt + 56, p.size_of_image);                    // SizeOfImage
    put<uint32_t>(f, opt + 60, p.size_of_headers);                  // SizeOfHeaders
    put<uint16_t>(f, opt + 68, 10);                                 // Subsystem: EFI application
    put<uint32_t>(f, opt + 92, pe_data_directories);                // NumberOfRvaAndSizes
    // data directories: [5] base relocations
    put<uint32_t>(f, opt + 96 + 8 * 5, p.reloc_rva);
    put<uint32_t>(f, opt + 96 + 8 * 5 + 4, pe_reloc_block_size);
    at = opt + 96 + 8 * pe_data_directories;

    for (const auto& s : p.sections) {
        std::memset(f.data() + at, 0, 40);
        std::memcpy(f.data() + at, s.name, std::strlen(s.name));
        put<uint32_t>(f, at + 8, s.virtual_size);
        put<uint32_t>(f, at + 12, s.rva);
        put<uint32_t>(f, at + 16, s.raw_size);
        put<uint32_t>(f, at + 20, s.raw_offset);
        put<uint32_t>(f, at + 36, s.characteristics);
        at += 40;
    }
    if (at > limit) throw build_error("internal: PE headers overlap what follows them");
    // The relocation block: page 0, 10 bytes, one padding entry.
    put<uint32_t>(f, p.reloc_rva, 0);
    put<uint32_t>(f, p.reloc_rva + 4, pe_reloc_block_size);
    put<uint16_t>(f, p.reloc_rva + 8, 0);
}

void write_pe_headers(std::vector<uint8_t>& f, const image_plan& p) {
    const uint32_t text_rva = p.pm_offset;
    const uint32_t text_virtual = align_up(p.footprint, pe_alignment);
    pe_plan pe;
    pe.size_of_code = p.init_bytes;
    pe.size_of_initialized_data = p.pm_offset - sector;
    pe.entry_rva = p.efi_entry ? text_rva + p.efi_entry : 0;
    pe.base_of_code = text_rva;
    pe.size_of_image = text_rva + text_virtual;
    pe.size_of_headers = sector;
    pe.reloc_rva = reloc_offset;
    pe.major_image_version = kernel_image_major_version;
    pe.sections = {
        // the setup sectors after the boot sector (the header's tail)
        {".setup", sector, sector, sector, sector, pe_section_data},
        // one empty block of base relocations: the code needs none, but
        // loaders relocate only images that do not say "stripped"
        {".reloc", sector, reloc_offset, sector, reloc_offset, pe_section_reloc},
        // the protected-mode part; its virtual size covers stub_bss
        {".text", text_virtual, text_rva, p.init_bytes, text_rva, pe_section_code},
    };
    write_pe_headers(f, pe, records::header_offset);
}

void write_boot_header(std::vector<uint8_t>& f, const image_plan& p) {
    records::boot_header h{};
    h.setup_sects = static_cast<uint8_t>(p.setup_sects);
    h.root_flags = 1;
    h.syssize = p.init_bytes / 16;
    h.vid_mode = 0xffff;
    h.boot_flag = records::boot_flag_value;
    h.jump = static_cast<uint16_t>(0xeb | ((real_mode_entry - 0x202) << 8));
    h.header_magic = records::header_magic_hdrs;
    h.version = records::boot_protocol_version;
    h.start_sys_seg = 0x1000;
    h.loadflags = records::LOADED_HIGH;
    h.setup_move_size = 0x8000;
    h.code32_start = records::code32_start_value;
    h.initrd_addr_max = 0x7fffffff;
    h.kernel_alignment = records::kernel_alignment_value;
    h.relocatable_kernel = 1;
    h.min_alignment = 13;
    h.xloadflags = p.handover_entry ? records::XLF_EFI_HANDOVER_32 : 0;
    h.cmdline_size = records::cmdline_size_value;
    h.payload_offset = p.payload_offset;
    h.payload_length = p.payload_length;
    h.pref_address = records::kernel_link_address;
    h.init_size = p.init_size;
    h.handover_offset = p.handover_entry;
    std::memcpy(f.data() + records::header_offset, &h, sizeof(h));
    // The real-mode part is not built: its entry stops the processor.
    const uint8_t halt[] = {0xfa, 0xf4, 0xeb, 0xfd};  // cli; hlt; jmp back to hlt
    std::memcpy(f.data() + real_mode_entry, halt, sizeof(halt));
}

}  // namespace

std::vector<uint8_t> build_efi_app(const elf_file& app) {
    check_position_independent(app, "application");
    if (app.header().e_machine != EM_386) throw build_error(app.what() + ": not an i386 ELF file");
    uint64_t lowest = UINT64_MAX, file_end = 0, memory_end = 0;
    for (const auto& ph : app.segments()) {
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_filesz > ph.p_memsz) throw build_error(app.what() + ": a load segment has a file size above its memory size");
        app.bytes_at(ph.p_offset, ph.p_filesz, "a load segment");
        lowest = std::min<uint64_t>(lowest, ph.p_vaddr);
        file_end = std::max<uint64_t>(file_end, uint64_t{ph.p_vaddr} + ph.p_filesz);
        memory_end = std::max<uint64_t>(memory_end, uint64_t{ph.p_vaddr} + ph.p_memsz);
    }
    if (lowest == UINT64_MAX) throw build_error(app.what() + ": no load segment");
    const uint64_t entry = app.header().e_entry;
    if (entry < lowest || entry >= memory_end) throw build_error(app.what() + ": the entry point lies outside the image");
    if (memory_end - lowest > 0x10000000) throw build_error(app.what() + ": the image is larger than 256 MiB");

    // Headers, one sector of base relocations, then the flat image: the code
    // reaches everything relative to itself, so it may run at any RVA.
    constexpr uint32_t text_rva = 2 * sector;
    const uint32_t raw = align_up(file_end - lowest, pe_alignment);
    const uint32_t virtual_size = align_up(memory_end - lowest, pe_alignment);
    std::vector<uint8_t> f(text_rva + raw, 0);
    for (const auto& ph : app.segments()) {
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        std::memcpy(f.data() + text_rva + (ph.p_vaddr - lowest), app.bytes_at(ph.p_offset, ph.p_filesz, "a load segment"),
                    ph.p_filesz);
    }
    pe_plan pe;
    pe.size_of_code = raw;
    pe.size_of_initialized_data = sector;
    pe.entry_rva = text_rva + static_cast<uint32_t>(entry - lowest);
    pe.base_of_code = text_rva;
    pe.size_of_image = text_rva + virtual_size;
    pe.size_of_headers = sector;
    pe.reloc_rva = sector;
    pe.sections = {
        {".reloc", sector, sector, sector, sector, pe_section_reloc},
        // code, data and the zero-filled rest (virtual size beyond the raw bytes)
        {".text", virtual_size, text_rva, raw, text_rva, pe_section_code},
    };
    write_pe_headers(f, pe, sector);
    return f;
}

uint32_t crc32_of(const uint8_t* data, size_t n) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

image_result build_image(const elf_file& entry, const elf_file& stub, const elf_file& kernel) {
    const kernel_layout layout = analyse_kernel(kernel);
    const std::vector<uint8_t> content = decompressed_content(kernel, layout);
    const std::vector<uint8_t> member = gzip_member(content);
    check_stub(stub);

    image_plan p;
    p.setup_sects = setup_sects;
    p.pm_offset = (setup_sects + 1) * sector;
    p.output_len = static_cast<uint32_t>(content.size());
    p.payload_length = static_cast<uint32_t>(member.size());

    // The 32-bit entry and its parameter block.
    const Elf32_Shdr* head = entry.section(".head");
    if (!head || head->sh_addr != 0) throw build_error(entry.what() + ": no .head section at address 0");
    const uint8_t* head_bytes = entry.contents(*head);
    const uint32_t params = required_symbol(entry, "entry_params");
    if (uint64_t{params} + sizeof(records::entry_param_block) > head->sh_size)
        throw build_error(entry.what() + ": entry_params lies outside .head");
    p.payload_offset = head->sh_size;

    // The stub: its initialised part ends with the CRC word, stub_bss follows.
    uint32_t stub_align = 16;
    for (const auto& s : stub.sections())
        if (s.sh_flags & SHF_ALLOC) stub_align = std::max<uint32_t>(stub_align, s.sh_addralign);
    p.stub_offset = align_up(uint64_t{p.payload_offset} + p.payload_length, stub_align);
    const uint32_t init_end = required_symbol(stub, "stub_init_end");
    const uint32_t bss_start = required_symbol(stub, "stub_bss_start");
    const uint32_t bss_end = required_symbol(stub, "stub_bss_end");
    const uint32_t crc_slot = required_symbol(stub, "stub_crc_slot");
    if (bss_start != init_end || uint64_t{crc_slot} + 4 != init_end || (init_end & 15) || bss_end < bss_start)
        throw build_error(stub.what() + ": stub_bss must follow the CRC word directly on a 16-byte boundary");
    if (uint64_t{p.stub_offset} + bss_end > max_image_size)
        throw build_error(stub.what() + ": the image needs more than 512 MiB for the stub");
    p.init_bytes = p.stub_offset + init_end;
    p.bss_size = bss_end - bss_start;
    p.footprint = align_up(uint64_t{p.stub_offset} + bss_end, 0x1000);
    if (auto e = stub.symbol("efi_app_entry")) p.efi_entry = p.stub_offset + *e;
    if (auto e = stub.symbol("loader_handover_entry")) p.handover_entry = p.stub_offset + *e;

    // init_size: room for the kernel's memory image, for the moved copy, and
    // for the decode in place — the output written upward from the output
    // address must stay below the payload bytes still to be read in the copy,
    // which begins init_size - footprint above the output address.
    p.output_lead = worst_output_lead(member, p.output_len);
    const int64_t for_decode =
        int64_t{p.footprint} - p.payload_offset + p.output_lead + inflate_read_ahead_margin;
    const int64_t need = std::max<int64_t>({int64_t{layout.kernel_total_size}, for_decode,
                                            int64_t{p.footprint} + minimum_move_distance, int64_t{p.output_len}});
    if (need > max_image_size) throw build_error(kernel.what() + ": the image needs more than 512 MiB (init_size)");
    p.init_size = align_up(static_cast<uint64_t>(need), 0x1000);

    p.sizes.kernel_total_size = layout.kernel_total_size;
    p.sizes.kernel_exec_size = layout.kernel_exec_size;
    p.sizes.input_len = p.payload_length;
    p.sizes.output_len = p.output_len;

    // Protected-mode part.
    std::vector<uint8_t> pm(p.init_bytes, 0);
    std::memcpy(pm.data(), head_bytes, head->sh_size);
    records::entry_param_block ep{p.init_bytes, p.footprint, p.stub_offset + required_symbol(stub, "boot_gdt"),
                                  p.stub_offset + required_symbol(stub, "relocated_tail"),
                                  records::kernel_alignment_value};
    std::memcpy(pm.data() + params, &ep, sizeof(ep));
    std::memcpy(pm.data() + p.payload_offset, member.data(), member.size());
    std::vector<uint8_t> stub_bytes = flat_bytes(stub, init_end);
    const records::payload_layout_block pl{p.payload_offset, p.stub_offset, layout.reloc_limit};
    put_block(stub_bytes, stub, "_ZN4stub16image_size_blockE", p.sizes);
    put_block(stub_bytes, stub, "_ZN4stub14payload_layoutE", pl);
    std::memcpy(pm.data() + p.stub_offset, stub_bytes.data(), stub_bytes.size());

    // The file.
    std::vector<uint8_t> f(p.pm_offset, 0);
    write_pe_headers(f, p);
    write_boot_header(f, p);
    f.insert(f.end(), pm.begin(), pm.end());
    const uint32_t crc = crc32_of(f.data(), f.size() - 4);
    put<uint32_t>(f, f.size() - 4, crc);

    // What the header promises the loader, checked once more.
    if (p.init_bytes % 16 || p.footprint < p.init_bytes + p.bss_size || p.init_size < p.footprint + minimum_move_distance ||
        p.init_size < layout.kernel_total_size)
        throw build_error("internal: the layout breaks the header's promises");
    return {std::move(f), p};
}

kernel_build build_kernel_image(const elf_file& entry, const elf_file& stub, std::vector<uint8_t> kernel,
                                const std::string& what) {
    try {
        return {build_image(entry, stub, elf_file(std::move(kernel), what)), {}};
    } catch (const build_error& e) {
        return {{}, e.what()};
    } catch (const std::bad_alloc&) {
        return {{}, what + ": not enough memory to build the image"};
    }
}

}  // namespace imagebuilder
