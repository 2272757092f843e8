// Console output, warnings and the fatal halt.
#include <gtest/gtest.h>

#include <string>

#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"

namespace {

using fake::port_access;

// Drives the console writers against the fake platform, then inspects the recorded port accesses,
// the fake text memory and the cursor kept in the parameter page. SetUp starts each test with no
// screen and no serial port, so a test turns on the outputs it needs through use_screen or
// console_serial_port. With neither set, a write must leave the ports alone. The console settings
// are globals, so they have to be reset before each test.
struct ConsoleTest : ::testing::Test {
    records::boot_param_page page{};
    void SetUp() override {
        fake::reset();
        stub::active_param_page = &page;
        stub::install_default_port_hooks();
        stub::con_cols = 0;
        stub::con_rows = 0;
        stub::console_serial_port = 0;
        stub::crt_port = 0x3d4;
        stub::text_buffer = 0xb8000;
    }
    void use_screen(int cols, int rows) {
        stub::con_cols = cols;
        stub::con_rows = rows;
    }
    // Bytes written to the UART data register.
    std::string serial_bytes() const {
        std::string out;
        for (const auto& a : fake::state().ports)
            if (a.kind == port_access::write8 && a.port == 0x3f8) out += static_cast<char>(a.value);
        return out;
    }
    // Uses the current con_cols as the row stride, so use_screen must run first. A cell is two
    // bytes, character then attribute: with 3 columns, cell (1, 1) starts at offset 2 * (1 * 3 +
    // 1) = 8.
    char cell(int x, int y) const { return static_cast<char>(*fake::low(0xb8000 + 2 * (y * stub::con_cols + x))); }
};

TEST_F(ConsoleTest, SerialTranslatesLineFeedsOnly) {
    stub::console_serial_port = 0x3f8;
    // Bit 0x20 of the line status register says the transmitter can take a byte, so no polling
    // delay occurs.
    fake::state().port_reader = [](uint16_t) { return uint8_t{0x20}; };
    stub::console_write("a\nb\r\n");
    EXPECT_EQ(serial_bytes(), "a\r\nb\r\r\n");
}

TEST_F(ConsoleTest, DeadUartDelaysButSendsEachByte) {
    stub::console_serial_port = 0x3f8;
    fake::state().port_reader = [](uint16_t) { return uint8_t{0}; };
    stub::serial_write_char('x');
    unsigned reads = 0;
    for (const auto& a : fake::state().ports) reads += a.kind == port_access::read8;
    // The wait gives up after 65535 status reads. It pauses between reads but not after the last,
    // hence one pause fewer.
    EXPECT_EQ(reads, 65535u);
    EXPECT_EQ(fake::state().pauses, 65534u);
    EXPECT_EQ(serial_bytes(), "x");
}

TEST_F(ConsoleTest, CharacterLandsAtCursorAndMovesHardwareCursor) {
    use_screen(80, 25);
    page.screen.cursor_x = 5;
    page.screen.cursor_y = 2;
    stub::console_write("Q");
    // Cell 2 * 80 + 5 = 165 starts at byte 330. The hardware cursor then moves to 166, sent as
    // high byte 0 and low byte 166.
    EXPECT_EQ(*fake::low(0xb8000 + 330), 'Q');
    EXPECT_EQ(page.screen.cursor_x, 6);
    EXPECT_EQ(page.screen.cursor_y, 2);
    const std::vector<port_access> want = {{port_access::write8, 0x3d4, 14},
                                           {port_access::write8, 0x3d5, 0},
                                           {port_access::write8, 0x3d4, 15},
                                           {port_access::write8, 0x3d5, 166}};
    EXPECT_EQ(fake::state().ports, want);
}

TEST_F(ConsoleTest, FullLineWrapsThenLineFeedAddsAnother) {
    use_screen(4, 5);
    // The fourth character wraps to row 1 at once, so the line feed goes on to row 2.
    stub::console_write("abcd\n");
    EXPECT_EQ(page.screen.cursor_x, 0);
    EXPECT_EQ(page.screen.cursor_y, 2);
}

TEST_F(ConsoleTest, LineFeedOnLastRowScrollsAndKeepsAttributes) {
    use_screen(3, 2);
    for (int i = 0; i < 6; ++i) *fake::low(0xb8000 + 2 * i + 1) = static_cast<uint8_t>(0x10 + i);
    page.screen.cursor_y = 0;
    // The second line feed comes on the last row: "cd" moves up, row 1 is blanked and the cursor
    // stays there.
    stub::console_write("ab\ncd\n");
    EXPECT_EQ(cell(0, 0), 'c');
    EXPECT_EQ(cell(1, 0), 'd');
    EXPECT_EQ(cell(0, 1), ' ');
    EXPECT_EQ(cell(1, 1), ' ');
    EXPECT_EQ(*fake::low(0xb8000 + 7), 0x13);  // last row's attribute kept
    EXPECT_EQ(page.screen.cursor_x, 0);
    EXPECT_EQ(page.screen.cursor_y, 1);
}

TEST_F(ConsoleTest, EmptyTextStillWritesCursorRegisters) {
    use_screen(80, 25);
    page.screen.cursor_x = 1;
    stub::console_write("");
    EXPECT_EQ(fake::state().ports.size(), 4u);
}

TEST_F(ConsoleTest, NoScreenNoSerialTouchesNothing) {
    stub::console_write("hello\n");
    EXPECT_TRUE(fake::state().ports.empty());
}

TEST_F(ConsoleTest, HexAndFatalHalt) {
    stub::console_serial_port = 0x3f8;
    fake::state().port_reader = [](uint16_t) { return uint8_t{0x20}; };
    stub::print_hex32(0xd56000);
    stub::print_hex32(0xffffffff);
    EXPECT_EQ(serial_bytes(), "00d56000ffffffff");
    // serial_bytes reads the whole log, so the hex digits must be dropped before the halt text is
    // compared.
    fake::state().ports.clear();
    EXPECT_THROW(stub::report_buffer_overflow(), fake::halted);
    EXPECT_EQ(serial_bytes(), "\r\n\r\ndetected buffer overflow\r\n\r\n -- System halted");
}

}  // namespace
