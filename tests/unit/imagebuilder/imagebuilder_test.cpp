// The image builder: what it derives from a kernel, what it refuses, and
// that the layout it writes keeps the header's promises.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>

#include "decompressor/image_layout.h"
#include "decompressor/unpack_kernel.h"
#include "imagebuilder/image.h"
#include "records/boot_params.h"
#include "runtime/heap.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/synthetic_kernel.h"

namespace {

using imagebuilder::elf_file;
using test_support::synthetic_kernel;

elf_file kernel_file(const synthetic_kernel& k) { return elf_file(test_support::make_kernel_elf(k), "kernel"); }

// Reads the linked stub from the path in STUB_ELF on first use and keeps it for the rest of the
// run, so the tests that build images share one parsed file and the returned reference stays
// valid.
const elf_file& stub_file() {
    static const elf_file f(imagebuilder::read_file(STUB_ELF), "stub.elf");
    return f;
}
const elf_file& entry_file() {
    static const elf_file f(imagebuilder::read_file(HEAD_ELF), "head.elf");
    return f;
}

// Copies the boot header out instead of pointing into the image, so the result outlives the vector
// and no alignment is assumed. The image must reach at least sizeof(boot_header) bytes past
// header_offset.
records::boot_header header_of(const std::vector<uint8_t>& image) {
    records::boot_header h;
    std::memcpy(&h, image.data() + records::header_offset, sizeof(h));
    return h;
}

TEST(ImageBuilder, DerivesSizesAndRelocationsFromTheKernel) {
    synthetic_kernel k = test_support::sample_kernel(0x6000, false);
    k.entry_offset = 0x10;
    const auto layout = imagebuilder::analyse_kernel(kernel_file(k));
    EXPECT_EQ(layout.entry_offset, 0x10u);
    // Distance from the start of text to the start of data in the linked address space. The
    // initialised part ends at data_off plus the data bytes, and the total size adds the bss after
    // that.
    const uint32_t data_off = test_support::data_virtual(k) - test_support::text_virtual();
    EXPECT_EQ(layout.reloc_limit, data_off + k.data.size());
    EXPECT_EQ(layout.kernel_total_size, data_off + k.data.size() + k.bss_size);
    EXPECT_EQ(layout.kernel_exec_size, 0x6000u);
    ASSERT_EQ(layout.relocations.size(), k.text_pointers.size() + k.data_pointers.size());
    EXPECT_TRUE(std::is_sorted(layout.relocations.begin(), layout.relocations.end()));
    // Entries are full virtual addresses, not offsets from the start of the kernel, so the link
    // base is added to the first pointer's offset.
    EXPECT_EQ(layout.relocations.front(), test_support::text_virtual() + k.text_pointers.front());
}

TEST(ImageBuilder, PayloadIsOneGzipMemberOfElfAndList) {
    const synthetic_kernel k = test_support::sample_kernel(0x3000, false);
    const elf_file kf = kernel_file(k);
    const auto layout = imagebuilder::analyse_kernel(kf);
    const auto content = imagebuilder::decompressed_content(kf, layout);
    const auto member = imagebuilder::gzip_member(content);
    // Flags and timestamp are zero, so the member carries no file name or build time and its
    // header is the same for every build.
    const uint8_t head[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(member.data(), head, sizeof(head)), 0);
    EXPECT_EQ(imagebuilder::gunzip(member), content);
    uint32_t zero, last;
    // The content is the whole ELF file, a zero word directly after it, then the relocations in
    // ascending order. The last four bytes are therefore the highest relocation address.
    std::memcpy(&zero, content.data() + kf.bytes().size(), 4);
    std::memcpy(&last, content.data() + content.size() - 4, 4);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(last, layout.relocations.back());
}

// The rules a kernel can break are tested through mkimage itself, on the
// test kernel (mkimage_test.cpp).

TEST(ImageBuilder, ImageKeepsTheHeaderPromises) {
    const synthetic_kernel k = test_support::sample_kernel(0x8000, false);
    const auto r = imagebuilder::build_image(entry_file(), stub_file(), kernel_file(k));
    const auto& f = r.file;
    const auto h = header_of(f);
    EXPECT_EQ(f[0], 'M');
    EXPECT_EQ(f[1], 'Z');
    EXPECT_EQ(h.boot_flag, 0xaa55);
    EXPECT_EQ(h.header_magic, records::header_magic_hdrs);
    EXPECT_EQ(h.version, 0x020f);
    EXPECT_EQ(h.loadflags, records::LOADED_HIGH);
    EXPECT_EQ(h.code32_start, 0x100000u);
    EXPECT_EQ(h.kernel_alignment, 0x200000u);
    EXPECT_EQ(h.relocatable_kernel, 1);
    EXPECT_EQ(h.min_alignment, 13);
    EXPECT_EQ(h.cmdline_size, 2047u);
    EXPECT_EQ(h.pref_address, 0x1000000u);
    const uint32_t pm = (h.setup_sects + 1) * 512;
    EXPECT_EQ(f.size() - pm, h.syssize * 16u);
    EXPECT_GE(h.init_size, f.size() - pm);
    EXPECT_GE(h.init_size, r.plan.footprint + imagebuilder::minimum_move_distance);
    EXPECT_GE(h.init_size, r.plan.sizes.kernel_total_size);
    EXPECT_EQ(h.init_size % 0x1000, 0u);
    EXPECT_EQ(r.plan.footprint % 0x1000, 0u);
    EXPECT_GE(r.plan.footprint, r.plan.init_bytes + r.plan.bss_size);
    // The 32-bit entry's parameters, among them the alignment it uses when
    // a loader's kernel_alignment is 0 or no power of two: the header's.
    records::entry_param_block ep;
    std::memcpy(&ep, f.data() + pm + *entry_file().symbol("entry_params"), sizeof(ep));
    EXPECT_EQ(ep.init_bytes, h.syssize * 16u);
    EXPECT_EQ(ep.footprint, r.plan.footprint);
    EXPECT_EQ(ep.kernel_alignment, h.kernel_alignment);
    // The payload sits where the header says, and the CRC closes the file.
    EXPECT_EQ(std::memcmp(f.data() + pm + h.payload_offset, "\x1f\x8b\x08", 3), 0);
    EXPECT_EQ(h.payload_length, r.plan.sizes.input_len);
    uint32_t crc;
    std::memcpy(&crc, f.data() + f.size() - 4, 4);
    EXPECT_EQ(crc, imagebuilder::crc32_of(f.data(), f.size() - 4));
    // PE32 wrapper: signature, machine, optional-header magic, subsystem.
    uint32_t pe;
    std::memcpy(&pe, f.data() + 0x3c, 4);
    EXPECT_EQ(std::memcmp(f.data() + pe, "PE\0\0", 4), 0);
    uint16_t machine, magic, subsystem;
    std::memcpy(&machine, f.data() + pe + 4, 2);
    std::memcpy(&magic, f.data() + pe + 24, 2);
    std::memcpy(&subsystem, f.data() + pe + 24 + 68, 2);
    EXPECT_EQ(machine, 0x014c);
    EXPECT_EQ(magic, 0x010b);
    EXPECT_EQ(subsystem, 10);
    // MajorImageVersion 1, MinorImageVersion 0: the image loads its initial
    // RAM disk through the Load File 2 device path and takes its command
    // line from LoadOptions, so a UEFI boot loader may start it as it is.
    const size_t opt = pe + 24;
    uint16_t major, minor;
    std::memcpy(&major, f.data() + opt + 44, 2);
    std::memcpy(&minor, f.data() + opt + 46, 2);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    // The firmware gives the image SizeOfImage bytes and the sections their
    // virtual sizes: both reach past the file over stub_bss, which holds the
    // stub's stack and early heap.
    const uint32_t footprint_end = pm + r.plan.stub_offset + *stub_file().symbol("stub_bss_end");
    ASSERT_GT(footprint_end, f.size());
    uint32_t size_of_image, text_virtual_size, text_rva;
    uint16_t sections, optional_size;
    std::memcpy(&size_of_image, f.data() + opt + 56, 4);
    std::memcpy(&sections, f.data() + pe + 6, 2);
    std::memcpy(&optional_size, f.data() + pe + 20, 2);
    const size_t text = opt + optional_size + 40 * (sections - 1u);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(f.data() + text), 5), ".text");
    std::memcpy(&text_virtual_size, f.data() + text + 8, 4);
    std::memcpy(&text_rva, f.data() + text + 12, 4);
    EXPECT_EQ(text_rva, pm);
    EXPECT_GE(size_of_image, footprint_end);
    EXPECT_GE(text_rva + text_virtual_size, footprint_end);
}

// The memory plan of the 32-bit entry, played on the host: the moved copy
// at the top of an init_size buffer, the stub's own unpack_kernel decoding
// in place from the copy's payload into the buffer's start. An init_size
// that were too small would let the output overrun payload bytes not yet
// read, and the placed kernel would differ from the original.
// Decodes the image's payload in place with `room` bytes between the output
// and the moved copy's first byte; true when the placed kernel is exact.
bool decode_in_place(const synthetic_kernel& k, const imagebuilder::image_result& r, uint32_t room) {
    const auto h = header_of(r.file);
    const uint32_t pm = (h.setup_sects + 1) * 512;

    // Rounding the start up to a page uses at most 0xfff of the extra 0x2000 bytes, so the copy's
    // whole footprint still fits. The vector starts zeroed, which leaves the area behind the
    // copied file bytes clear.
    std::vector<uint8_t> buffer(room + r.plan.footprint + 0x2000);
    uint8_t* output = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buffer.data()) + 0xfff) & ~uintptr_t{0xfff});
    uint8_t* copy = output + room;
    std::memcpy(copy, r.file.data() + pm, r.file.size() - pm);

    fake::reset();
    // The stub keeps its heap state in globals that survive from one decode to the next, so each
    // run must start from zero.
    stub::early_heap_start = stub::early_heap_next = stub::early_heap_end = 0;
    stub::early_heap_live = 0;
    stub::image_size_block = r.plan.sizes;
    stub::payload_layout = {h.payload_offset, r.plan.stub_offset, r.plan.sizes.kernel_total_size};
    {
        // The relocation limit is taken from a fresh analysis of the same kernel, so k must be the
        // kernel that r was built from.
        const auto layout = imagebuilder::analyse_kernel(kernel_file(k));
        stub::payload_layout.reloc_limit = layout.reloc_limit;
    }
    fake::payload_address = stub::addr_of(copy + h.payload_offset);
    // Static, so the handler can write to it without a capture. It outlives the call and is
    // therefore cleared each time.
    static std::string error;
    error.clear();
    uint32_t entry;
    try {
        entry = stub::unpack_kernel(stub::addr_of(output), 0, [](const char* m) { error = m; });
    } catch (const fake::halted&) {
        return false;
    }
    // Any result other than 0 counts as a failed decode, so this helper suits only kernels that
    // enter at their first byte.
    if (entry != 0) return false;

    // Data bytes that hold no pointer are placed unchanged.
    const uint32_t data_off = test_support::data_virtual(k) - test_support::text_virtual();
    // The shift from the link address to where the output landed, modulo 2^32. With the output at
    // 0x3000000 it is 0x2000000, and a stored pointer 0x1000 must read 0x2001000. An output below
    // the link address wraps and still adds up correctly.
    const uint32_t delta = stub::addr_of(output) - 0x1000000;
    std::vector<uint8_t> want_text = k.text, want_data = k.data;
    for (uint32_t o : k.text_pointers) {
        uint32_t v;
        std::memcpy(&v, want_text.data() + o, 4);
        v += delta;
        std::memcpy(want_text.data() + o, &v, 4);
    }
    for (uint32_t o : k.data_pointers) {
        uint32_t v;
        std::memcpy(&v, want_data.data() + o, 4);
        v += delta;
        std::memcpy(want_data.data() + o, &v, 4);
    }
    // Both parts must match, since an overrun may leave the text exact and damage only the data.
    // The bss is not compared.
    return std::memcmp(output, want_text.data(), want_text.size()) == 0 &&
           std::memcmp(output + data_off, want_data.data(), want_data.size()) == 0;
}

class InPlaceDecode : public ::testing::TestWithParam<bool> {};

TEST_P(InPlaceDecode, InitSizeLeavesRoomForThisPayload) {
    const synthetic_kernel k = test_support::sample_kernel(0x60000, GetParam(), 7);
    const auto r = imagebuilder::build_image(entry_file(), stub_file(), kernel_file(k));
    // The room passed is exactly what init_size leaves below the footprint, so the copy ends flush
    // with the top of the promised buffer.
    EXPECT_TRUE(decode_in_place(k, r, header_of(r.file).init_size - r.plan.footprint));
}

// The measurement matters: a copy placed 64 KiB lower than the output's
// lead needs spoils the decode of a compressible kernel.
TEST(InPlaceDecodeRoom, TooLittleRoomSpoilsTheDecode) {
    const synthetic_kernel k = test_support::sample_kernel(0x60000, false, 7);
    const auto r = imagebuilder::build_image(entry_file(), stub_file(), kernel_file(k));
    // The payload starts payload_offset bytes into the copy, and that distance already counts
    // towards the lead. With a lead of 0x50000 and an offset of 0x1000, the copy needs 0x4f000
    // bytes of room and the test grants 0x3f000.
    const int64_t needed = r.plan.output_lead - r.plan.payload_offset;
    // Keeps the reduced room above 0x10000, so the cast below cannot wrap a negative value into a
    // huge one and the decode fails for lack of room alone.
    ASSERT_GT(needed, 0x20000);
    EXPECT_FALSE(decode_in_place(k, r, static_cast<uint32_t>(needed - 0x10000)));
}

INSTANTIATE_TEST_SUITE_P(Payloads, InPlaceDecode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Incompressible" : "Compressible"; });

}  // namespace
