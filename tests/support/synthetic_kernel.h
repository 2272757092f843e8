// Kernel ELF files made to measure for tests and benchmarks: text and data
// PT_LOAD segments linked like a real kernel (physical 16 MiB, virtual
// 0xc1000000), a .bss, an optional PT_NOTE, and R_386_32 relocations kept
// as a link with --emit-relocs keeps them.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

struct synthetic_kernel {
    std::vector<uint8_t> text;
    std::vector<uint8_t> data;
    uint32_t bss_size = 0x2000;
    uint32_t entry_offset = 0;  // from the kernel's first byte
    bool with_note = true;
    // Offsets within text and data of 32-bit words that hold absolute
    // addresses; the word's value is written as given (a virtual address).
    std::vector<uint32_t> text_pointers;
    std::vector<uint32_t> data_pointers;
    // An extra relocation of this type at text offset 0 (0 = none).
    uint32_t extra_relocation_type = 0;
    bool keep_relocations = true;
};

constexpr uint32_t text_file_offset = 0x1000;

// Virtual addresses of the segments as laid out by make_kernel_elf.
uint32_t text_virtual();
uint32_t data_virtual(const synthetic_kernel& k);

std::vector<uint8_t> make_kernel_elf(const synthetic_kernel& k);

// A kernel of about `text_bytes` of code-like bytes (compressible) or random
// bytes (incompressible), with pointers sprinkled through text and data.
synthetic_kernel sample_kernel(uint32_t text_bytes, bool incompressible, uint32_t seed = 1);

}  // namespace test_support
