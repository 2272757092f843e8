// extract_kernel: page clean-up, console set-up, the size lines, the
// address checks and the hand-over to unpack_kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/extract_kernel.h"
#include "decompressor/image_layout.h"
#include "imagebuilder/payload.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/page.h"
#include "tests/fakes/fake_image.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/synthetic_kernel.h"

namespace {

// The fixture gives extract_kernel a zeroed boot page and a real gzip payload. SetUp clears the
// stub's globals, builds and packs a sample kernel, and publishes its sizes and address; each test
// then changes the page or the output address and calls extract_kernel. Results are read back from
// the page, the fake's low memory and the recorded port accesses. The payload and the output
// buffer are members because the stub's globals hold plain 32-bit addresses into them, so they
// must outlive the call.
struct ExtractTest : ::testing::Test {
    alignas(4096) records::boot_param_page page{};
    std::vector<uint8_t> payload, out_storage;
    uint32_t output = 0;

    void SetUp() override {
        fake::reset();
        // These globals outlast a test, so heap and console state from an earlier run would leak
        // into the next one without the reset.
        stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
        stub::early_heap_live = 0;
        stub::con_cols = stub::con_rows = stub::console_serial_port = 0;
        stub::active_param_page = nullptr;
        const auto k = test_support::sample_kernel(0x3000, false, 5);
        const imagebuilder::elf_file f(test_support::make_kernel_elf(k), "kernel");
        const auto layout = imagebuilder::analyse_kernel(f);
        const auto content = imagebuilder::decompressed_content(f, layout);
        payload = imagebuilder::gzip_member(content);
        // output_len is the size of the whole decompressed content, not of the kernel in memory,
        // so either it or kernel_total_size may be the larger.
        stub::image_size_block = {layout.kernel_total_size, layout.kernel_exec_size,
                                  static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(content.size())};
        stub::payload_layout = {0x40, 0, layout.reloc_limit};
        fake::payload_address = stub::addr_of(payload.data());
        // Rounding up to 8 KiB costs at most 0x1fff bytes, so the 0x4000 of slack leaves more than
        // 0x2000 spare behind the larger of the two sizes.
        out_storage.assign(std::max<size_t>(content.size(), layout.kernel_total_size) + 0x4000, 0);
        // Rounds up to the 8 KiB alignment that extract_kernel insists on: storage at 0x5001234
        // gives 0x5002000.
        output = (stub::addr_of(out_storage.data()) + 0x1fff) & ~0x1fffu;
        page.screen.text_cols = 80;
        page.screen.text_rows = 25;
        page.screen.video_mode = 3;
        // KASLR_FLAG starts out set so that a test can see the boot clear it.
        page.hdr.loadflags = records::LOADED_HIGH | records::KASLR_FLAG;
        page.hdr.cmd_line_ptr = stub::addr_of(cmdline);
    }
    char cmdline[16] = "nokaslr";

    // Reads the text screen at `base` as 25 strings. A cell is two bytes, character then
    // attribute, so row 1 starts at base + 160. Zero bytes count as spaces and trailing spaces are
    // dropped, so an untouched row comes back as an empty string.
    std::vector<std::string> screen_rows(uint32_t base) const {
        std::vector<std::string> rows;
        for (int y = 0; y < 25; ++y) {
            std::string r;
            for (int x = 0; x < 80; ++x) {
                const char c = static_cast<char>(*fake::low(base + 2 * (y * 80 + x)));
                r += c ? c : ' ';
            }
            while (!r.empty() && r.back() == ' ') r.pop_back();
            rows.push_back(r);
        }
        return rows;
    }
};

TEST_F(ExtractTest, GoodBootPrintsItsLinesAndReturnsTheEntry) {
    const uint32_t entry = extract_kernel(&page, output);
    // The entry equals the output address because this kernel's entry offset is 0, as the last
    // expected line also shows.
    EXPECT_EQ(entry, output);
    EXPECT_EQ(page.hdr.loadflags & records::KASLR_FLAG, 0);
    const auto rows = screen_rows(0xb8000);
    auto hex = [](uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "%08x", v);
        return std::string(b);
    };
    const uint32_t needed = std::max(stub::image_size_block.output_len, stub::image_size_block.kernel_total_size);
    const std::vector<std::string> want = {
        "No EFI environment detected.",
        "early console in extract_kernel",
        "input_data: 0x" + hex(fake::payload_address),
        "input_len: 0x" + hex(stub::image_size_block.input_len),
        "output: 0x" + hex(output),
        "output_len: 0x" + hex(stub::image_size_block.output_len),
        "kernel_total_size: 0x" + hex(stub::image_size_block.kernel_total_size),
        "needed_size: 0x" + hex(needed),
        "",
        "",
        "KASLR disabled: 'nokaslr' on cmdline.",
        "",
        "",
        "Decompressing Orvex... Parsing ELF... Performing relocations... done.",
        "Booting the kernel (entry_offset: 0x00000000).",
    };
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + want.size()), want);
    EXPECT_EQ(page.screen.cursor_x, 0);
    // The last line ends in a newline, so the cursor rests on row 15, just below the 15 expected
    // rows. That is under 25, so nothing has scrolled away.
    EXPECT_EQ(page.screen.cursor_y, want.size());
    EXPECT_EQ(stub::active_param_page, &page);
}

TEST_F(ExtractTest, MonochromeModeWritesToMonochromeMemoryAndPort) {
    // Mode 7 is the monochrome text mode, with its memory at 0xb0000 and its CRT controller index
    // at port 0x3b4.
    page.screen.video_mode = 7;
    extract_kernel(&page, output);
    EXPECT_EQ(screen_rows(0xb0000)[1], "early console in extract_kernel");
    EXPECT_EQ(screen_rows(0xb8000)[0], "");
    bool mono_port = false;
    for (const auto& a : fake::state().ports) mono_port |= a.port == 0x3b4;
    EXPECT_TRUE(mono_port);
}

TEST_F(ExtractTest, NoRowsOrNoColumnsMeansNoScreen) {
    for (int which = 0; which < 2; ++which) {
        // Restores both dimensions and the fakes, so that each round has exactly one dimension at
        // 0: the rows first, then the columns.
        SetUp();
        (which ? page.screen.text_cols : page.screen.text_rows) = 0;
        page.hdr.cmd_line_ptr = stub::addr_of(cmdline);
        extract_kernel(&page, output);
        EXPECT_EQ(screen_rows(0xb8000)[0], "");
        // With no screen there is no cursor to program, and the serial port is 0, so no port may
        // be touched at all.
        EXPECT_TRUE(fake::state().ports.empty());
    }
}

TEST_F(ExtractTest, CleanPageKeepsTheLoadersFields) {
    page.rsdp_address = 0x12345;
    page.cmd_line_ptr_high = 7;
    extract_kernel(&page, output);
    EXPECT_EQ(page.cmd_line_ptr_high, 7u);  // not dirty: left as the loader filled it
}

TEST_F(ExtractTest, DirtyPageIsZeroedOutsideTheKeepList) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&page);
    // The pattern changes from byte to byte, so a kept byte that came from the wrong offset would
    // show up.
    for (size_t i = 0; i < sizeof(page); ++i) bytes[i] = static_cast<uint8_t>(0xa5 ^ i);
    // A screen and header the boot can use.
    page.screen = {};
    page.screen.text_cols = 80;
    page.screen.text_rows = 25;
    page.hdr.cmd_line_ptr = stub::addr_of(cmdline);
    page.hdr.setup_data = 0;
    page.dirty_marker = 1;
    // Taken after the edits above, so kept bytes are compared with what the boot was really given.
    std::vector<uint8_t> before(bytes, bytes + sizeof(page));
    extract_kernel(&page, output);
    std::vector<bool> kept(sizeof(page), false);
    for (const auto& span : stub::keep_list)
        for (uint32_t i = 0; i < span.length; ++i) kept[span.offset + i] = true;
    for (size_t i = 0; i < sizeof(page); ++i) {
        if (i < sizeof(records::screen_record) || (i >= 0x1f1 && i < 0x26c) || i == 0x1e4 + 0 ||
            (i >= 0x1e4 && i < 0x1e8))
            continue;  // written by the boot itself (cursor, loadflags, entry scratch)
        if (kept[i])
            EXPECT_EQ(bytes[i], before[i]) << "kept byte " << i;
        else
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(page.dirty_marker, 0);
    EXPECT_EQ(page.cmd_line_ptr_high, 0u);
    EXPECT_EQ(page.rsdp_address, 0u);  // the loader's value went, and the scan found none
}

TEST_F(ExtractTest, OutputNotAlignedTo8KiBHalts) {
    stub::console_serial_port = 0x3f8;
    fake::state().port_reader = [](uint16_t) { return uint8_t{0x20}; };
    EXPECT_THROW(extract_kernel(&page, output + 0x1000), fake::halted);
    EXPECT_NE(fake::uart_output(0x3f8).find("\r\n\r\nDestination physical address inappropriately aligned\r\n\r\n -- System halted"),
              std::string::npos);
}

}  // namespace
