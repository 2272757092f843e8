// Assembling the image file: MZ/PE32 wrapper, boot sector and header, the
// protected-mode part (32-bit entry, payload, stub) and the CRC-32 trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagebuilder/elf_file.h"
#include "imagebuilder/payload.h"
#include "records/boot_params.h"

namespace imagebuilder {

// Where everything landed, for the checks and for tests.
struct image_plan {
    uint32_t setup_sects = 0;
    uint32_t pm_offset = 0;        // file offset of the protected-mode part
    uint32_t payload_offset = 0;   // from the part's first byte
    uint32_t payload_length = 0;
    uint32_t stub_offset = 0;      // from the part's first byte
    uint32_t init_bytes = 0;       // the part's initialised bytes = offset of stub_bss
    uint32_t bss_size = 0;
    uint32_t footprint = 0;        // to the end of stub_bss, 4 KiB rounded
    uint32_t init_size = 0;
    uint32_t output_len = 0;
    int64_t output_lead = 0;       // worst output written ahead of payload bytes read
    uint32_t efi_entry = 0;        // offsets from the part's first byte, 0 when absent
    uint32_t handover_entry = 0;
    records::image_size_block sizes{};
};

struct image_result {
    std::vector<uint8_t> file;
    image_plan plan;
};

// The margin kept between the output and the unread payload on top of the
// measured lead: zlib may look a few bytes ahead of what it consumes.
constexpr uint32_t inflate_read_ahead_margin = 64;
// The least distance between the load address and the moved copy, so that
// the entry's own code and parameters are never overwritten by the move.
constexpr uint32_t minimum_move_distance = 0x1000;

image_result build_image(const elf_file& entry, const elf_file& stub, const elf_file& kernel);

// The image for a kernel held in memory, or the one-line message that
// refuses it (`refusal` is empty when the image was built); `what` names the
// kernel in messages. Reads and writes no file.
struct kernel_build {
    image_result image;
    std::string refusal;
};
kernel_build build_kernel_image(const elf_file& entry, const elf_file& stub, std::vector<uint8_t> kernel,
                                const std::string& what);

// Wraps a flat position-independent ELF (no run-time relocations, no global
// constructors) as a PE32 EFI application: headers and an empty base
// relocation block, then the ELF's load segments as one read-write-execute
// section whose virtual size covers their zero-filled ends. Every RVA is its
// file offset; the entry point is the ELF's.
std::vector<uint8_t> build_efi_app(const elf_file& app);

uint32_t crc32_of(const uint8_t* data, size_t n);

}  // namespace imagebuilder
