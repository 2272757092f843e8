// From a kernel ELF to the compressed payload: the relocation list, the
// checks that in-place placement relies on, the gzip member and the sizes
// derived from the kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "imagebuilder/elf_file.h"

namespace imagebuilder {

struct kernel_layout {
    uint32_t entry_offset = 0;       // e_entry - 16 MiB
    uint32_t kernel_total_size = 0;  // highest p_paddr + p_memsz - 16 MiB
    uint32_t kernel_exec_size = 0;   // first byte to the end of the code, 4 KiB rounded
    uint32_t reloc_limit = 0;        // first byte to the start of the uninitialised data
    std::vector<uint32_t> relocations;  // virtual addresses of absolute words, ascending
};

// Reads the kernel's layout and relocations; throws build_error naming the
// broken rule for a kernel that in-place placement cannot handle.
kernel_layout analyse_kernel(const elf_file& kernel);

// ELF file, the 0 word, the entries ascending.
std::vector<uint8_t> decompressed_content(const elf_file& kernel, const kernel_layout& layout);

// One gzip member: FLG 0, MTIME 0, XFL 2, OS 3, deflate data from
// libdeflate at its strongest level.
std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& content);

// The largest amount by which the output written runs ahead of the member's
// bytes already read, over the whole decode (member bytes counted from the
// member's first byte). The decode is stepped in small pieces of input; the
// bound is conservative by one piece.
int64_t worst_output_lead(const std::vector<uint8_t>& member, uint32_t output_len);

// The decoded content of a member, for checks.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& member);

}  // namespace imagebuilder
