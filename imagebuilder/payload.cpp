#include "imagebuilder/payload.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "records/boot_params.h"

namespace imagebuilder {

namespace {

// Two addresses for the same first byte of the kernel. Offsets from the physical one (p_paddr) and
// from the virtual one (sh_addr, r_offset) are compared with each other below, so both must
// describe the same place.
constexpr uint32_t link_physical = records::kernel_link_address;
constexpr uint32_t link_virtual = records::kernel_link_virtual;
constexpr uint32_t page = 0x1000;

uint64_t round_up(uint64_t v, uint32_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Keeps the program header table's order, which the checks on neighbouring and later segments
// depend on.
std::vector<Elf32_Phdr> load_segments(const elf_file& k) {
    std::vector<Elf32_Phdr> out;
    for (const auto& p : k.segments())
        if (p.p_type == PT_LOAD) out.push_back(p);
    return out;
}

void check_segments(const elf_file& k, const std::vector<Elf32_Phdr>& loads) {
    const std::string& w = k.what();
    if (loads.empty()) throw build_error(w + ": the kernel has no PT_LOAD segment");
    const Elf32_Phdr& first = loads.front();
    if (first.p_paddr != link_physical || first.p_vaddr != link_virtual)
        throw build_error(w + ": the first PT_LOAD segment is not linked at physical " + hex(link_physical) +
                          " / virtual " + hex(link_virtual));
    const uint64_t header_end = std::max<uint64_t>(sizeof(Elf32_Ehdr), uint64_t{k.header().e_phoff} +
                                                                           uint64_t{k.header().e_phnum} * sizeof(Elf32_Phdr));
    if (header_end > first.p_filesz)
        throw build_error(w + ": the ELF header and program headers do not lie inside the first PT_LOAD segment's "
                              "destination");
    auto name = [](size_t i) { return "PT_LOAD segment " + std::to_string(i + 1); };
    for (size_t i = 1; i < loads.size(); ++i)
        if (loads[i].p_offset < loads[i - 1].p_offset)
            throw build_error(w + ": PT_LOAD segments are not in ascending p_offset order");
    for (size_t i = 0; i < loads.size(); ++i) {
        const Elf32_Phdr& p = loads[i];
        const std::string n = name(i);
        k.bytes_at(p.p_offset, p.p_filesz, n);
        if (p.p_paddr < link_physical) throw build_error(w + ": " + n + " lies below the 16 MiB link address");
        if (p.p_filesz > p.p_memsz) throw build_error(w + ": " + n + " has a file size above its memory size");
        const uint64_t dest = p.p_paddr - link_physical;
        if (dest > p.p_offset) throw build_error(w + ": " + n + " would move up (p_paddr - 16 MiB > p_offset)");
        // The offsets ascend: the next segment with file bytes is the nearest source above.
        const uint64_t dest_end = dest + p.p_filesz;
        for (size_t j = i + 1; j < loads.size(); ++j) {
            if (!loads[j].p_filesz) continue;
            if (dest_end > loads[j].p_offset)
                throw build_error(w + ": " + n + "'s destination reaches the source of " + name(j));
            break;
        }
        if (dest_end > k.bytes().size()) throw build_error(w + ": " + n + "'s destination reaches the relocation list");
        if (static_cast<uint32_t>(p.p_vaddr - p.p_paddr) != link_virtual - link_physical)
            throw build_error(w + ": " + n + " is not linked at virtual = physical + " + hex(link_virtual - link_physical));
    }
    // Each segment is placed in memory of its own.
    std::vector<size_t> by_address;
    for (size_t i = 0; i < loads.size(); ++i)
        if (loads[i].p_memsz) by_address.push_back(i);
    std::sort(by_address.begin(), by_address.end(), [&](size_t a, size_t b) { return loads[a].p_paddr < loads[b].p_paddr; });
    for (size_t i = 1; i < by_address.size(); ++i) {
        const Elf32_Phdr& low = loads[by_address[i - 1]];
        if (uint64_t{low.p_paddr} + low.p_memsz > loads[by_address[i]].p_paddr)
            throw build_error(w + ": " + name(std::min(by_address[i - 1], by_address[i])) + " and " +
                              name(std::max(by_address[i - 1], by_address[i])) + " have overlapping destinations");
    }
    // The stub copies file bytes only, and the kernel clears the tail of its
    // last segment (its uninitialised data) itself: a tail anywhere else would
    // keep bytes of the decompressed file.
    for (size_t i = 0; i + 1 < loads.size(); ++i)
        if (loads[i].p_memsz > loads[i].p_filesz)
            throw build_error(w + ": " + name(i) +
                              " has a zero-filled tail (p_memsz above p_filesz), which only the last PT_LOAD "
                              "segment may have: the kernel clears only its last segment's tail");
    const uint32_t entry = k.header().e_entry;
    if (entry < link_physical) throw build_error(w + ": the entry point " + hex(entry) + " is not a physical address at or above 16 MiB");
    if (std::none_of(loads.begin(), loads.end(),
                     [&](const Elf32_Phdr& p) { return entry >= p.p_paddr && entry - p.p_paddr < p.p_memsz; }))
        throw build_error(w + ": the entry point " + hex(entry) + " lies outside the kernel's memory image");
}

// True when `value` is an address inside the kernel, virtual or physical.
bool inside_kernel(uint32_t value, uint32_t total_size) {
    return (value >= link_virtual && value - link_virtual <= total_size) ||
           (value >= link_physical && value - link_physical <= total_size);
}

// The relocation sections that the kernel's link kept (--emit-relocs).
std::vector<uint32_t> collect_relocations(const elf_file& k, uint32_t total_size) {
    const std::string& w = k.what();
    std::vector<uint32_t> out;
    bool any = false;
    for (const auto& s : k.sections()) {
        if (s.sh_type == SHT_RELA) throw build_error(w + ": RELA relocation sections are not supported on i386");
        if (s.sh_type != SHT_REL) continue;
        if (s.sh_info >= k.sections().size())
            throw build_error(w + ": " + k.section_name(s) + " applies to section " + std::to_string(s.sh_info) +
                              ", which does not exist");
        const Elf32_Shdr& target = k.sections()[s.sh_info];
        if (!(target.sh_flags & SHF_ALLOC)) continue;
        any = true;
        if (s.sh_link >= k.sections().size() || k.sections()[s.sh_link].sh_type != SHT_SYMTAB)
            throw build_error(w + ": " + k.section_name(s) + " is not linked to a symbol table");
        const Elf32_Shdr& symtab = k.sections()[s.sh_link];
        for (uint32_t i = 0; i < s.sh_size / sizeof(Elf32_Rel); ++i) {
            const auto rel = k.table_entry<Elf32_Rel>(s, i);
            const uint32_t type = ELF32_R_TYPE(rel.r_info);
            const uint32_t symi = ELF32_R_SYM(rel.r_info);
            switch (type) {
                case R_386_NONE:
                case R_386_PC32:
                case R_386_PLT32:
                case R_386_GOTPC:
                case R_386_GOTOFF:
                case R_386_PC16:
                case R_386_PC8:
                    continue;  // relative to the place or the image: unchanged by a move
                case R_386_32: {
                    // Symbol 0 names no symbol and so no address: the word
                    // holds a constant.
                    if (symi == 0) continue;
                    const Elf32_Sym sym = k.symbol_at(symtab, symi);
                    if (sym.st_shndx == SHN_UNDEF) continue;  // a weak symbol left undefined: 0
                    // An absolute symbol is a constant, unless its value is an address
                    // inside the kernel: a linker-script address the linker marked
                    // absolute, which no relocation would move.
                    if (sym.st_shndx == SHN_ABS) {
                        if (inside_kernel(sym.st_value, total_size))
                            throw build_error(w + ": the relocation at " + hex(rel.r_offset) + " refers to " +
                                              k.symbol_name(symtab, symi) + " (absolute, " + hex(sym.st_value) +
                                              "), an address inside the kernel that would not be relocated; "
                                              "define it inside an output section");
                        continue;
                    }
                    out.push_back(rel.r_offset);
                    continue;
                }
                case R_386_16:
                case R_386_8:
                    throw build_error(w + ": an absolute 16- or 8-bit relocation in " + k.section_name(target) +
                                      " at " + hex(rel.r_offset) + " cannot be relocated");
                case R_386_GOT32:
                case R_386_GOT32X:
                    throw build_error(w + ": a GOT relocation in " + k.section_name(target) + " at " +
                                      hex(rel.r_offset) + ": GOT entries are not relocated; build the kernel without a GOT");
                default:
                    throw build_error(w + ": unsupported relocation type " + std::to_string(type) + " in " +
                                      k.section_name(target));
            }
        }
    }
    if (!any) throw build_error(w + ": the kernel's link kept no relocations (link it with --emit-relocs)");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

kernel_layout analyse_kernel(const elf_file& k) {
    const std::string& w = k.what();
    if (k.header().e_type != ET_EXEC) throw build_error(w + ": not an executable ELF file (e_type)");
    const auto loads = load_segments(k);
    check_segments(k, loads);

    kernel_layout l;
    l.entry_offset = k.header().e_entry - link_physical;
    uint64_t mem_end = 0, file_end = 0;
    for (const auto& p : loads) {
        mem_end = std::max<uint64_t>(mem_end, uint64_t{p.p_paddr} + p.p_memsz);
        file_end = std::max<uint64_t>(file_end, uint64_t{p.p_paddr} + p.p_filesz);
    }
    if (mem_end - link_physical > 0x1fffffffull) throw build_error(w + ": the kernel's memory image exceeds 512 MiB");
    l.kernel_total_size = static_cast<uint32_t>(mem_end - link_physical);
    l.reloc_limit = static_cast<uint32_t>(file_end - link_physical);

    uint64_t exec_end = 0;
    for (const auto& s : k.sections())
        if ((s.sh_flags & SHF_ALLOC) && (s.sh_flags & SHF_EXECINSTR) && s.sh_addr >= link_virtual)
            exec_end = std::max<uint64_t>(exec_end, uint64_t{s.sh_addr} + s.sh_size - link_virtual);
    if (exec_end == 0)
        for (const auto& p : loads)
            if (p.p_flags & PF_X) exec_end = std::max<uint64_t>(exec_end, uint64_t{p.p_paddr} + p.p_filesz - link_physical);
    l.kernel_exec_size = static_cast<uint32_t>(std::min<uint64_t>(round_up(exec_end, page), l.kernel_total_size));

    l.relocations = collect_relocations(k, l.kernel_total_size);
    for (uint32_t r : l.relocations) {
        if (r < link_virtual || uint64_t{r} - link_virtual + 4 > l.reloc_limit)
            throw build_error(w + ": the relocation target " + hex(r) +
                              " lies outside the kernel's initialised part (0xc1000000 .. +" + hex(l.reloc_limit) + ")");
    }
    return l;
}

// Appends one zero word and then the ascending addresses: two relocations add 12 bytes, the zero
// at the old end and the addresses at +4 and +8. The zero cannot be mistaken for an entry, since
// analyse_kernel refuses targets below the virtual link address.
std::vector<uint8_t> decompressed_content(const elf_file& k, const kernel_layout& l) {
    std::vector<uint8_t> out = k.bytes();
    const size_t at = out.size();
    out.resize(at + 4 * (1 + l.relocations.size()), 0);
    for (size_t i = 0; i < l.relocations.size(); ++i) std::memcpy(out.data() + at + 4 * (i + 1), &l.relocations[i], 4);
    return out;
}

std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    // libdeflate's strongest level: a smaller stream than zlib's level 9 in
    // about half its time. Any raw deflate stream suits the stub's decoder.
    libdeflate_compressor* const c = libdeflate_alloc_compressor(12);
    if (!c) throw build_error("libdeflate: no compressor");
    const size_t at = out.size();
    out.resize(at + libdeflate_deflate_compress_bound(c, content.size()));
    const size_t n = libdeflate_deflate_compress(c, content.data(), content.size(), out.data() + at, out.size() - at);
    libdeflate_free_compressor(c);
    if (n == 0) throw build_error("libdeflate: the payload did not compress");
    out.resize(at + n);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    const uint32_t isize = static_cast<uint32_t>(content.size());
    for (uint32_t v : {crc, isize})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// Decodes the member in pieces of up to 64 bytes and returns the largest difference between output
// produced and input position, counted from the start of the member. build_image adds it when
// sizing the memory for decoding in place.
int64_t worst_output_lead(const std::vector<uint8_t>& member, uint32_t output_len) {
    constexpr uint32_t piece = 64;
    std::vector<uint8_t> out(output_len);
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw build_error("zlib: inflateInit2 failed");
    z.next_out = out.data();
    z.avail_out = output_len;
    uint32_t pos = 10;  // deflate data starts after the fixed header (FLG 0)
    int64_t worst = INT64_MIN;
    for (;;) {
        // The position before the piece is used, which never understates the lead. If the piece
        // starts at 74 and 500 bytes are out afterwards, the lead is 426.
        const uint32_t read_before = pos;
        const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(member.size()) - pos);
        z.next_in = const_cast<Bytef*>(member.data() + pos);
        z.avail_in = n;
        const int r = inflate(&z, Z_NO_FLUSH);
        // Bytes that inflate left unread are offered again in the next round, because next_in is
        // set from pos each time.
        pos += n - z.avail_in;
        worst = std::max<int64_t>(worst, static_cast<int64_t>(z.total_out) - read_before);
        if (r == Z_STREAM_END) break;
        // n is 0 when the member is used up before the stream's end; without that test a truncated
        // member might never leave the loop.
        if (r != Z_OK || n == 0) {
            inflateEnd(&z);
            throw build_error("zlib: the payload does not decode");
        }
    }
    inflateEnd(&z);
    return worst;
}

// The smallest size is the 10-byte header plus the 8-byte trailer. The last four bytes give the
// output size, and if the data needs more room than that, inflate does not reach the stream's end
// and the call throws.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& member) {
    if (member.size() < 18) throw build_error("gzip member too short");
    uint32_t isize;
    std::memcpy(&isize, member.data() + member.size() - 4, 4);
    std::vector<uint8_t> out(isize);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = const_cast<Bytef*>(member.data() + 10);
    z.avail_in = static_cast<uInt>(member.size() - 10);
    z.next_out = out.data();
    z.avail_out = isize;
    const int r = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (r != Z_STREAM_END) throw build_error("gzip member does not decode");
    return out;
}

}  // namespace imagebuilder
