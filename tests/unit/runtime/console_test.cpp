// Console output, warnings and the fatal halt.
#include <gtest/gtest.h>

#include <string>

#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "tests/fakes/fake_platform.h"

namespace {

using fake::port_access;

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
    std::string serial_bytes() const { return fake::uart_output(0x3f8); }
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

// Geometries and cursors from a loader that do not fit: every write and
// scroll stays inside the 32 KiB of text memory, and the cursor ends on the
// screen.
TEST_F(ConsoleTest, WritesAndScrollsStayInsideTextMemory) {
    struct geometry_case {
        const char* name;
        int cols, rows;
        uint8_t cursor_x, cursor_y;
        uint8_t video_mode;
        int rows_used;  // what fits: 16384 cells / cols, at most rows
    };
    const geometry_case cases[] = {
        {"255 x 255", 255, 255, 0, 0, 3, 64},
        {"255 x 255, cursor at the far corner", 255, 255, 254, 254, 3, 64},
        {"monochrome 255 x 255", 255, 255, 10, 200, 7, 64},
        {"160 x 120", 160, 120, 0, 119, 3, 102},
        {"128 x 128: exactly full", 128, 128, 0, 0, 3, 128},
        {"1 x 255", 1, 255, 0, 0, 3, 255},
        {"80 x 25, cursor past both ends", 80, 25, 250, 250, 3, 25},
    };
    // Long lines and many of them: every row and column is written, and the
    // screen scrolls.
    std::string text;
    for (int line = 0; line < 300; ++line) text += std::string(size_t(line % 7 == 0 ? 300 : 40), 'a' + line % 26) + "\n";
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t base = c.video_mode == 7 ? 0xb0000 : 0xb8000;
        for (size_t i = 0; i < fake::state().low_memory.size(); ++i) fake::state().low_memory[i] = uint8_t(i * 7);
        const std::vector<uint8_t> before = fake::state().low_memory;
        stub::text_buffer = base;
        use_screen(c.cols, c.rows);
        page.screen.cursor_x = c.cursor_x;
        page.screen.cursor_y = c.cursor_y;
        stub::console_write(text.c_str());
        const auto& after = fake::state().low_memory;
        for (size_t i = 0; i < after.size(); ++i) {
            // Scrolling moves whole cells, attributes too, within the rows used.
            const bool on_screen = i >= base && i < base + 2u * c.cols * c.rows_used;
            if (!on_screen && after[i] != before[i]) {
                ADD_FAILURE() << "byte " << std::hex << i << " written";
                break;
            }
        }
        EXPECT_LT(page.screen.cursor_x, c.cols);
        EXPECT_LT(page.screen.cursor_y, c.rows_used);
        // The last row holds the text's last line, scrolled up into it.
        EXPECT_EQ(page.screen.cursor_y, c.rows_used - 1);
    }
}

TEST_F(ConsoleTest, CursorOutsideTheScreenStartsOnIt) {
    struct cursor_case {
        uint8_t x, y;
        int at_x, at_y;  // where the first character lands
    };
    const cursor_case cases[] = {
        {79, 3, 79, 3},    // the last column is on the screen
        {80, 3, 0, 4},     // past the last column: the next line
        {200, 3, 0, 4},
        {5, 25, 5, 24},    // below the last row: the last row
        {5, 255, 5, 24},
        {80, 24, 0, 24},   // past the last column of the last row: scrolled, then the last row
        {255, 255, 0, 24},
    };
    for (const cursor_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        use_screen(80, 25);
        std::fill(fake::state().low_memory.begin() + 0xb8000, fake::state().low_memory.begin() + 0xc0000, 0);
        page.screen.cursor_x = c.x;
        page.screen.cursor_y = c.y;
        stub::console_write("Q");
        EXPECT_EQ(cell(c.at_x, c.at_y), 'Q');
        EXPECT_EQ(page.screen.cursor_x, (c.at_x + 1) % 80);
        EXPECT_EQ(page.screen.cursor_y, c.at_y + (c.at_x == 79));
    }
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
