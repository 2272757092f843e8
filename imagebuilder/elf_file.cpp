/*
 * Parses a 32-bit little-endian i386 ELF image held in memory and answers lookups by section or
 * symbol name. The constructor validates the header, then copies both header tables out; a failed
 * check throws build_error, so no half-checked object exists. Later lookups walk those copies and
 * take names straight from the byte buffer, relying on the section bounds checked at construction.
 * Two helpers load and store whole files as byte vectors.
 */
#include "imagebuilder/elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace imagebuilder {

elf_file::elf_file(std::vector<uint8_t> bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
    // The size test comes first so that memcmp and the identification bytes indexed below stay
    // inside the buffer.
    if (bytes_.size() < sizeof(Elf32_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
        throw build_error(what_ + ": not an ELF file (bad magic)");
    if (bytes_[EI_CLASS] != ELFCLASS32) throw build_error(what_ + ": not a 32-bit ELF file (ELF class)");
    if (bytes_[EI_DATA] != ELFDATA2LSB) throw build_error(what_ + ": not a little-endian ELF file");
    ehdr_ = read<Elf32_Ehdr>(0);
    if (ehdr_.e_machine != EM_386) throw build_error(what_ + ": not an i386 ELF file (machine)");
    if (ehdr_.e_phnum && ehdr_.e_phentsize != sizeof(Elf32_Phdr))
        throw build_error(what_ + ": unexpected program header size");
    // Offsets are summed in 64 bits so they cannot wrap: e_phoff 0xFFFFFFF0 plus 32 gives
    // 0x100000010, which read() rejects, not 0x10.
    for (unsigned i = 0; i < ehdr_.e_phnum; ++i)
        phdrs_.push_back(read<Elf32_Phdr>(uint64_t{ehdr_.e_phoff} + uint64_t{i} * sizeof(Elf32_Phdr)));
    if (ehdr_.e_shnum && ehdr_.e_shentsize != sizeof(Elf32_Shdr))
        throw build_error(what_ + ": unexpected section header size");
    for (unsigned i = 0; i < ehdr_.e_shnum; ++i)
        shdrs_.push_back(read<Elf32_Shdr>(uint64_t{ehdr_.e_shoff} + uint64_t{i} * sizeof(Elf32_Shdr)));
    // NOBITS sections occupy no file bytes, so their offset and size are not held to the file
    // length.
    for (const auto& s : shdrs_)
        if (s.sh_type != SHT_NOBITS && uint64_t{s.sh_offset} + s.sh_size > bytes_.size())
            throw build_error(what_ + ": a section lies outside the file");
}

std::string elf_file::section_name(const Elf32_Shdr& s) const {
    if (ehdr_.e_shstrndx >= shdrs_.size()) return {};
    const Elf32_Shdr& strtab = shdrs_[ehdr_.e_shstrndx];
    if (s.sh_name >= strtab.sh_size) return {};
    const char* p = reinterpret_cast<const char*>(bytes_.data() + strtab.sh_offset + s.sh_name);
    // The name may lack a terminator, so the scan stops at the table's end: size 20 and sh_name 15
    // allow 5 bytes.
    return std::string(p, strnlen(p, strtab.sh_size - s.sh_name));
}

// Returns the first match; the pointer refers into shdrs_ and must not outlive this object.
const Elf32_Shdr* elf_file::section(const std::string& name) const {
    for (const auto& s : shdrs_)
        if (section_name(s) == name) return &s;
    return nullptr;
}

Elf32_Sym elf_file::symbol_at(const Elf32_Shdr& symtab, uint32_t index) const {
    if (uint64_t{index} * sizeof(Elf32_Sym) >= symtab.sh_size) throw build_error(what_ + ": bad symbol index");
    return read<Elf32_Sym>(uint64_t{symtab.sh_offset} + uint64_t{index} * sizeof(Elf32_Sym));
}

std::optional<uint32_t> elf_file::symbol(const std::string& name) const {
    for (const auto& s : shdrs_) {
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= shdrs_.size()) continue;
        const Elf32_Shdr& strtab = shdrs_[s.sh_link];
        // Division drops a partial trailing entry: 40 bytes hold two 16-byte symbols.
        for (uint32_t i = 0; i < s.sh_size / sizeof(Elf32_Sym); ++i) {
            const Elf32_Sym sym = symbol_at(s, i);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
            const char* p = reinterpret_cast<const char*>(bytes_.data() + strtab.sh_offset + sym.st_name);
            if (name == std::string(p, strnlen(p, strtab.sh_size - sym.st_name))) return sym.st_value;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw build_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also makes the write fail, so this one test covers both.
    if (!out) throw build_error("cannot write " + path);
}

}  // namespace imagebuilder
