// mkimage's ELF reader and payload build on mutated kernels, through the
// builder's in-memory entry with the build's own 32-bit entry and stub: every
// input is either built into an image that keeps the header's promises or
// refused with one line that names the kernel. Any other way out (another
// exception, a sanitizer report) is a finding.
#include <stddef.h>
#include <stdint.h>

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
    uint32_t previous = 0;
    for (size_t i = n; i < content.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, content.data() + i, 4);
        check(i == n ? word == 0 : word > previous && word >= 0xc1000000);
        previous = word;
    }
    return 0;
}
