// mkimage --efi-app: a flat position-independent ELF (the UEFI test loader)
// wrapped as a PE32 EFI application, and the ELF files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "imagebuilder/image.h"

namespace {

// Wraps the ELF at EFI_LOADER_ELF through build_efi_app and checks the result at fixed PE header
// offsets, then hands in two altered copies of the same ELF that must end in build_error. SetUp
// reads the file and skips the test when it does not exist; wrap parses the bytes it is given and
// converts them, and at reads single fields of the output.
template <typename T>
T at(const std::vector<uint8_t>& f, size_t offset) {
    T v;
    // Copied because a field's offset need not be aligned for T. Nothing checks the range, so
    // offset + sizeof(T) must fit in f.
    std::memcpy(&v, f.data() + offset, sizeof(T));
    return v;
}

struct EfiApp : ::testing::Test {
    std::vector<uint8_t> elf;
    void SetUp() override {
        if (!std::filesystem::exists(EFI_LOADER_ELF)) GTEST_SKIP() << EFI_LOADER_ELF << " is not built";
        elf = imagebuilder::read_file(EFI_LOADER_ELF);
    }
    std::vector<uint8_t> wrap(const std::vector<uint8_t>& bytes) const {
        return imagebuilder::build_efi_app(imagebuilder::elf_file(bytes, "app"));
    }
};

TEST_F(EfiApp, HeadersSectionsAndEntryPoint) {
    const imagebuilder::elf_file e(elf, "app");
    const std::vector<uint8_t> f = wrap(elf);
    // A fatal check, because the reads at 0x3c and 0x204 below would run off a shorter file.
    ASSERT_GE(f.size(), 0x400u);
    EXPECT_EQ(f[0], 'M');
    EXPECT_EQ(f[1], 'Z');
    const uint32_t pe = at<uint32_t>(f, 0x3c);
    EXPECT_EQ(std::memcmp(f.data() + pe, "PE\0\0", 4), 0);
    EXPECT_EQ(at<uint16_t>(f, pe + 4), 0x014c);  // i386
    const uint16_t sections = at<uint16_t>(f, pe + 6);
    // The optional header starts after the 4-byte signature and the 20-byte COFF header.
    const size_t opt = pe + 24;
    EXPECT_EQ(at<uint16_t>(f, opt), 0x010b);       // PE32
    EXPECT_EQ(at<uint16_t>(f, opt + 68), 10);      // EFI application
    EXPECT_EQ(at<uint32_t>(f, opt + 60), 0x200u);  // SizeOfHeaders
    EXPECT_GE(at<uint32_t>(f, opt + 92), 6u);      // up to the base relocations
    const uint32_t entry = at<uint32_t>(f, opt + 16);
    // ELF address 0 is placed at RVA 0x400, so an e_entry of 0x20 would become 0x420.
    EXPECT_EQ(entry, 0x400 + e.header().e_entry);

    // .reloc with its one empty block, then .text holding the ELF's bytes.
    ASSERT_EQ(sections, 2);
    const size_t table = opt + at<uint16_t>(f, pe + 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + table)), ".reloc");
    EXPECT_EQ(at<uint32_t>(f, opt + 96 + 40), at<uint32_t>(f, table + 12));  // directory -> section
    // The block's 8-byte header plus a single 2-byte entry make 10.
    EXPECT_EQ(at<uint32_t>(f, 0x200 + 4), 10u);
    const size_t text = table + 40;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + text)), ".text");
    const uint32_t vsize = at<uint32_t>(f, text + 8), rva = at<uint32_t>(f, text + 12);
    const uint32_t raw = at<uint32_t>(f, text + 16), raw_at = at<uint32_t>(f, text + 20);
    EXPECT_EQ(rva, 0x400u);
    EXPECT_EQ(raw_at, rva);
    EXPECT_EQ(raw_at + raw, f.size());
    EXPECT_EQ(at<uint32_t>(f, text + 36), 0xe0000020u);
    EXPECT_EQ(at<uint32_t>(f, opt + 56), rva + vsize);  // SizeOfImage
    uint32_t memory_end = 0;
    for (const auto& p : e.segments()) {
        if (p.p_type != PT_LOAD) continue;
        memory_end = std::max(memory_end, p.p_vaddr + p.p_memsz);
        // Only p_filesz bytes exist in the ELF; the rest of p_memsz has nothing to compare with.
        EXPECT_EQ(std::memcmp(f.data() + rva + p.p_vaddr, elf.data() + p.p_offset, p.p_filesz), 0);
    }
    EXPECT_GE(vsize, memory_end);  // the zero-filled rest is covered
}

TEST_F(EfiApp, RefusesRunTimeRelocationsAndAnEntryOutsideTheImage) {
    const imagebuilder::elf_file e(elf, "app");
    // Turn the allocated .dynsym into a relocation section.
    std::vector<uint8_t> with_relocations = elf;
    const auto& eh = e.header();
    // The section is found in the parsed original and changed in the copy, where the header table
    // lies at the same offset. Without a .dynsym the copy would stay equal to the original and the
    // throw expected below would not come.
    for (size_t i = 0; i < e.sections().size(); ++i)
        if (e.section_name(e.sections()[i]) == ".dynsym") {
            const size_t sh = eh.e_shoff + i * sizeof(Elf32_Shdr);
            const uint32_t rel = SHT_REL;
            std::memcpy(with_relocations.data() + sh + offsetof(Elf32_Shdr, sh_type), &rel, 4);
        }
    EXPECT_THROW(wrap(with_relocations), imagebuilder::build_error);

    std::vector<uint8_t> far_entry = elf;
    const uint32_t entry = 0x7fffff00;
    std::memcpy(far_entry.data() + offsetof(Elf32_Ehdr, e_entry), &entry, 4);
    EXPECT_THROW(wrap(far_entry), imagebuilder::build_error);
}

}  // namespace
