/*
 * Builds small 32-bit x86 kernel images in memory, laid out as ELF executables, for tests to
 * consume. One half fills a synthetic_kernel with seeded pseudo-random text and data and plants
 * absolute pointers in them, recording each pointer's offset. The other half serialises such a
 * description to bytes: contents first, then note, relocations, symbols, strings and section
 * headers, and last the ELF and program headers at the front. Both halves derive the data address
 * from the text size through data_virtual, so the text must have its final size before pointers
 * are planted and must not be resized afterwards.
 */
#include "tests/support/synthetic_kernel.h"

#include <elf.h>

#include <cstring>
#include <random>
#include <string>

namespace test_support {

namespace {

// Virtual minus physical is 0xc0000000 for both loaded segments.
constexpr uint32_t phys_base = 0x1000000;
constexpr uint32_t virt_base = 0xc1000000;

// Rounds up by division, so a need not be a power of two but must not be zero: align(0x1234,
// 0x1000) gives 0x2000, and an exact multiple stays as it is.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Writes the raw bytes of v, growing the buffer with zeros if it is too short. T must be trivially
// copyable, and fields land in host byte order.
template <typename T>
void put(std::vector<uint8_t>& f, size_t at, const T& v) {
    if (at + sizeof(T) > f.size()) f.resize(at + sizeof(T));
    std::memcpy(f.data() + at, &v, sizeof(T));
}

uint32_t data_file_offset(const synthetic_kernel& k) {
    return align(text_file_offset + static_cast<uint32_t>(k.text.size()), 0x1000);
}

}  // namespace

uint32_t text_virtual() { return virt_base; }
// Keeps the distance between text and data the same in memory as in the file. With a text offset
// of 0x1000 and 0x1234 bytes of text, data would sit at file offset 0x3000 and address 0xc1002000.
uint32_t data_virtual(const synthetic_kernel& k) { return virt_base + data_file_offset(k) - text_file_offset; }

std::vector<uint8_t> make_kernel_elf(const synthetic_kernel& k) {
    const uint32_t text_off = text_file_offset;
    const uint32_t data_off = data_file_offset(k);
    const uint32_t data_end = data_off + static_cast<uint32_t>(k.data.size());
    const uint32_t data_vaddr = data_virtual(k);
    const uint32_t bss_vaddr = data_vaddr + static_cast<uint32_t>(k.data.size());

    // The zeroed space before text_off is filled last with the ELF header and up to three program
    // headers, 52 + 3 * 32 = 148 bytes, so text_file_offset must be at least that large.
    std::vector<uint8_t> f(data_end, 0);
    std::memcpy(f.data() + text_off, k.text.data(), k.text.size());
    std::memcpy(f.data() + data_off, k.data.data(), k.data.size());

    // Note data: an ELF note in its own small section after data.
    uint32_t note_off = align(data_end, 4);
    // Three little-endian words (name size 4, descriptor size 4, type 1), then the name with its
    // terminator and four descriptor bytes.
    const uint8_t note[] = {4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 'T', 'S', 'T', 0, 1, 2, 3, 4};
    f.resize(note_off);
    f.insert(f.end(), note, note + sizeof(note));

    // Relocations.
    std::vector<Elf32_Rel> rel_text, rel_data;
    // Relocation offsets are virtual addresses, as in a linked executable, not section offsets.
    // Text and data entries alike refer to symbol 1, the .text section symbol set up below.
    for (uint32_t o : k.text_pointers) rel_text.push_back({virt_base + o, ELF32_R_INFO(1, R_386_32)});
    for (uint32_t o : k.data_pointers) rel_data.push_back({data_vaddr + o, ELF32_R_INFO(1, R_386_32)});
    if (k.extra_relocation_type) rel_text.push_back({virt_base, ELF32_R_INFO(1, k.extra_relocation_type)});
    // Pads the file to 4 bytes, appends the block and returns where it starts. An empty block adds
    // only padding and still yields a valid offset.
    auto append = [&](const void* p, size_t n) {
        const uint32_t at = align(static_cast<uint32_t>(f.size()), 4);
        f.resize(at);
        f.insert(f.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return at;
    };
    // The relocation bytes are written even when keep_relocations is false; only their section
    // headers are then left out.
    const uint32_t rel_text_off = append(rel_text.data(), rel_text.size() * sizeof(Elf32_Rel));
    const uint32_t rel_data_off = append(rel_data.data(), rel_data.size() * sizeof(Elf32_Rel));
    Elf32_Sym syms[2] = {};
    syms[1].st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
    syms[1].st_shndx = 1;
    syms[1].st_value = virt_base;
    const uint32_t symtab_off = append(syms, sizeof(syms));
    const char strtab[] = "\0";
    const uint32_t strtab_off = append(strtab, 1);
    static const char shstr_raw[] = "\0.text\0.data\0.bss\0.note.test\0.rel.text\0.rel.data\0.symtab\0.strtab\0.shstrtab";
    // The explicit length is needed because the table holds embedded NULs; it also includes the
    // literal's own terminator, which ends the last name.
    const std::string shstr(shstr_raw, sizeof(shstr_raw));
    const uint32_t shstr_off = append(shstr.data(), shstr.size());
    // Takes the first match, so .text must stay ahead of .rel.text in the table: it resolves to
    // offset 1, not to the tail of the longer name.
    auto name = [&](const char* n) { return static_cast<uint32_t>(shstr.find(n)); };

    // Entry 0 stays zeroed as the mandatory null section. The relocation sections come last so
    // that dropping them leaves the indices used in link, info and e_shstrndx unchanged.
    std::vector<Elf32_Shdr> sh(k.keep_relocations ? 10 : 8);
    auto sec = [&](size_t i, const char* n, uint32_t type, uint32_t flags, uint32_t addr, uint32_t off, uint32_t size,
                   uint32_t link = 0, uint32_t info = 0, uint32_t entsize = 0) {
        sh[i] = Elf32_Shdr{name(n), type, flags, addr, off, size, link, info, 4, entsize};
    };
    sec(1, ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, virt_base, text_off, static_cast<uint32_t>(k.text.size()));
    sec(2, ".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data_vaddr, data_off, static_cast<uint32_t>(k.data.size()));
    // NOBITS occupies no file bytes, so its offset is merely the end of data, while its address
    // follows data directly.
    sec(3, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, bss_vaddr, data_end, k.bss_size);
    sec(4, ".note.test", SHT_NOTE, 0, 0, note_off, sizeof(note));
    sec(5, ".symtab", SHT_SYMTAB, 0, 0, symtab_off, sizeof(syms), 6, 1, sizeof(Elf32_Sym));
    sec(6, ".strtab", SHT_STRTAB, 0, 0, strtab_off, 1);
    sec(7, ".shstrtab", SHT_STRTAB, 0, 0, shstr_off, static_cast<uint32_t>(shstr.size()));
    if (k.keep_relocations) {
        sec(8, ".rel.text", SHT_REL, 0, 0, rel_text_off, static_cast<uint32_t>(rel_text.size() * sizeof(Elf32_Rel)), 5,
            1, sizeof(Elf32_Rel));
        sec(9, ".rel.data", SHT_REL, 0, 0, rel_data_off, static_cast<uint32_t>(rel_data.size() * sizeof(Elf32_Rel)), 5,
            2, sizeof(Elf32_Rel));
    }
    const uint32_t shoff = align(static_cast<uint32_t>(f.size()), 4);
    f.resize(shoff);
    // The position is passed by value before put grows the buffer, so each header is appended.
    for (const auto& s : sh) put(f, f.size(), s);

    // Without with_note only the PT_NOTE segment disappears; the .note.test section remains.
    const uint16_t phnum = k.with_note ? 3 : 2;
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_386;
    eh.e_version = EV_CURRENT;
    // The entry point is a physical address, unlike the section addresses.
    eh.e_entry = phys_base + k.entry_offset;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_shoff = shoff;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = phnum;
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = static_cast<uint16_t>(sh.size());
    eh.e_shstrndx = 7;
    put(f, 0, eh);
    const Elf32_Phdr text_ph{PT_LOAD, text_off, virt_base, phys_base, static_cast<uint32_t>(k.text.size()),
                             static_cast<uint32_t>(k.text.size()), PF_R | PF_X, 0x1000};
    // The memory size exceeds the file size by bss_size, which makes a loader zero that tail.
    const Elf32_Phdr data_ph{PT_LOAD,
                             data_off,
                             data_vaddr,
                             phys_base + (data_vaddr - virt_base),
                             static_cast<uint32_t>(k.data.size()),
                             static_cast<uint32_t>(k.data.size()) + k.bss_size,
                             PF_R | PF_W,
                             0x1000};
    const Elf32_Phdr note_ph{PT_NOTE, note_off, 0, 0, sizeof(note), sizeof(note), PF_R, 4};
    put(f, sizeof(Elf32_Ehdr), text_ph);
    put(f, sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), data_ph);
    if (k.with_note) put(f, sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr), note_ph);
    return f;
}

// Draws everything from one generator in a fixed order, so equal arguments give equal kernels;
// adding or moving a draw changes all later bytes. Data is an eighth of the text but at least 4096
// bytes, so 0x10000 bytes of text give 0x2000 of data.
synthetic_kernel sample_kernel(uint32_t text_bytes, bool incompressible, uint32_t seed) {
    synthetic_kernel k;
    std::mt19937 rng(seed);
    k.text.resize(text_bytes);
    k.data.resize(std::max<uint32_t>(text_bytes / 8, 0x1000));
    if (incompressible) {
        for (auto& b : k.text) b = static_cast<uint8_t>(rng());
        for (auto& b : k.data) b = static_cast<uint8_t>(rng());
    } else {
        // Code-like: short repeated fragments with some variation.
        static const uint8_t frag[] = {0x55, 0x89, 0xe5, 0x83, 0xec, 0x18, 0x8b, 0x45, 0x08, 0x89, 0x04, 0x24,
                                       0xe8, 0x00, 0x00, 0x00, 0x00, 0xc9, 0xc3, 0x90};
        // About one byte in sixteen is random; the others follow the 20-byte fragment by position,
        // so the pattern stays in phase after a random byte.
        for (size_t i = 0; i < k.text.size(); ++i)
            k.text[i] = (rng() % 16 == 0) ? static_cast<uint8_t>(rng()) : frag[i % sizeof(frag)];
        for (size_t i = 0; i < k.data.size(); ++i) k.data[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : 0);
    }
    // Pointers: every 4 KiB or so in text and data, each naming a place in the kernel.
    const uint32_t dv = data_virtual(k);
    // Steps run from 4096 to 4348 bytes in multiples of 4, so slots stay aligned and never
    // overlap. Planting must follow the fill above, which would otherwise overwrite the pointers.
    // Text of under 20 bytes gets none, which also avoids a modulo by zero for empty text.
    for (uint32_t o = 16; o + 4 <= k.text.size(); o += 4096 + (rng() % 64) * 4) {
        const uint32_t v = text_virtual() + (rng() % text_bytes);
        std::memcpy(k.text.data() + o, &v, 4);
        k.text_pointers.push_back(o);
    }
    for (uint32_t o = 8; o + 4 <= k.data.size(); o += 2048 + (rng() % 64) * 4) {
        // Data pointers target data only, never text or bss.
        const uint32_t v = dv + (rng() % static_cast<uint32_t>(k.data.size()));
        std::memcpy(k.data.data() + o, &v, 4);
        k.data_pointers.push_back(o);
    }
    return k;
}

}  // namespace test_support
