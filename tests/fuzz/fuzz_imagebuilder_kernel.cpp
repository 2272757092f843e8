// mkimage's ELF reader and payload build on mutated kernels, through the
// builder's in-memory entry with the build's own 32-bit entry and stub: every
// input is either built into an image that keeps the header's promises or
// refused with one line that names the kernel. An accepted kernel has a
// zero-filled tail in its last PT_LOAD segment at most, and every word its
// list names is the target of an R_386_32 relocation against a defined
// symbol (not symbol 0, not an undefined weak one). Any other way out
// (another exception, a sanitizer report) is a finding.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imagebuilder/image.h"

namespace {

const imagebuilder::elf_file* entry;
const imagebuilder::elf_file* stub;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The targets of the R_386_32 relocations into allocated sections whose
// symbol is a defined one, ascending; read from a kernel the builder took.
std::vector<uint32_t> relocatable_words(const imagebuilder::elf_file& k) {
    std::vector<uint32_t> out;
    for (const auto& s : k.sections()) {
        if (s.sh_type != SHT_REL || !(k.sections()[s.sh_info].sh_flags & SHF_ALLOC)) continue;
        const Elf32_Shdr& symtab = k.sections()[s.sh_link];
        for (uint32_t i = 0; i < s.sh_size / sizeof(Elf32_Rel); ++i) {
            const auto rel = k.table_entry<Elf32_Rel>(s, i);
            const uint32_t symi = ELF32_R_SYM(rel.r_info);
            if (ELF32_R_TYPE(rel.r_info) == R_386_32 && symi != 0 && k.symbol_at(symtab, symi).st_shndx != SHN_UNDEF)
                out.push_back(rel.r_offset);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    entry = new imagebuilder::elf_file(imagebuilder::read_file(HEAD_ELF), "head.elf");
    stub = new imagebuilder::elf_file(imagebuilder::read_file(STUB_ELF), "stub.elf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    const auto built = imagebuilder::build_kernel_image(*entry, *stub, std::vector<uint8_t>(data, data + n), "kernel");
    if (!built.refusal.empty()) {
        check(built.refusal.rfind("kernel: ", 0) == 0 && built.refusal.size() > 8);
        check(built.refusal.find('\n') == std::string::npos);
        check(built.image.file.empty());
        return 0;
    }
    const imagebuilder::image_plan& p = built.image.plan;
    const std::vector<uint8_t>& f = built.image.file;
    check(f.size() == uint64_t{p.pm_offset} + p.init_bytes);
    check(p.init_size % 0x1000 == 0 && p.init_size <= 0x20000000);
    check(p.init_size >= p.sizes.kernel_total_size && p.init_size >= p.footprint + imagebuilder::minimum_move_distance);
    check(p.sizes.kernel_exec_size <= p.sizes.kernel_total_size);
    // The payload holds the kernel file, the 0 word and the relocation list,
    // ascending and inside the kernel's initialised part.
    const size_t at = p.pm_offset + p.payload_offset;
    const std::vector<uint8_t> content =
        imagebuilder::gunzip(std::vector<uint8_t>(f.begin() + at, f.begin() + at + p.payload_length));
    check(content.size() == p.output_len && content.size() >= n + 4 && (content.size() - n) % 4 == 0);
    check(std::memcmp(content.data(), data, n) == 0);
    const imagebuilder::elf_file kernel(std::vector<uint8_t>(data, data + n), "kernel");
    const std::vector<uint32_t> relocatable = relocatable_words(kernel);
    uint32_t previous = 0;
    for (size_t i = n; i < content.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, content.data() + i, 4);
        check(i == n ? word == 0 : word > previous && word >= 0xc1000000);
        if (i != n) check(std::binary_search(relocatable.begin(), relocatable.end(), word));
        previous = word;
    }
    // The stub copies file bytes only; the kernel clears its last segment's tail.
    std::vector<Elf32_Phdr> loads;
    for (const auto& ph : kernel.segments())
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
    for (size_t i = 0; i + 1 < loads.size(); ++i) check(loads[i].p_memsz == loads[i].p_filesz);
    return 0;
}
