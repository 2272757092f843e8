// The firmware console writer (UTF-8 to UTF-16, CR before LF, pieces of at
// most 127 units) and the levelled log (markers, prefix, truncation).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console_firmware.h"
#include "efi/firmware_console.h"

namespace {

using stub::s32;

// Runs the console writer and the levelled log against a recording console and compares what
// arrives with the expected UTF-16. A test passes text to efi_write_utf8, efi_write_utf16 or
// efi_log and then reads fw, which keeps one entry per console call, so the piece boundaries are
// checked along with the text. The log level is a global that the fixture puts back to 7. Tests
// with several inputs clear fw.writes between them because the entries pile up.
class FirmwareConsole : public ::testing::Test {
protected:
    void SetUp() override { stub::efi_log_level = 7; }
    void TearDown() override { stub::efi_log_level = 7; }
    test_fw::console_firmware fw;
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += char(x);
    return s;
}

struct utf8_case {
    std::string text;
    std::vector<std::u16string> calls;
};

TEST_F(FirmwareConsole, Utf8ToUtf16Conversion) {
    // A CR goes before an LF whatever precedes it, so CR LF becomes CR CR LF. The bytes f0 9f 98
    // 80 are U+1F600; less 0x10000 that is 0xf600, whose upper ten bits 0x3d give 0xd83d and whose
    // lower ten bits 0x200 give 0xde00. In e2 c3 a9 the first byte is rejected alone and the other
    // two still decode to 0xe9.
    const utf8_case cases[] = {
        {"", {}},  // no console call at all
        {"a\nb", {u"a\r\nb"}},
        {"\r\n", {u"\r\r\n"}},
        {"\n\n", {u"\r\n\r\n"}},
        {bytes({0xf0, 0x9f, 0x98, 0x80}), {{0xd83d, 0xde00}}},
        {bytes({0xf4, 0x8f, 0xbf, 0xbf}), {{0xdbff, 0xdfff}}},  // U+10FFFF
        {bytes({0xe2, 0x82, 0xac}), {{0x20ac}}},
        {bytes({0xc3, 0xa9, 'x'}), {{0xe9, 'x'}}},
        {bytes({0xef, 0xbf, 0xbf}), {{0xffff}}},
        // Rejected sequences: each byte stands for itself, and the bytes
        // after the first are decoded afresh.
        {bytes({0xc0, 0x80}), {{0xc0, 0x80}}},                  // overlong
        {bytes({0xe0, 0x9f, 0xbf}), {{0xe0, 0x9f, 0xbf}}},      // overlong (U+07FF in 3 bytes)
        {bytes({0xf0, 0x8f, 0xbf, 0xbf}), {{0xf0, 0x8f, 0xbf, 0xbf}}},  // overlong (U+FFFF in 4)
        {bytes({0xed, 0xa0, 0x80}), {{0xed, 0xa0, 0x80}}},      // an encoded surrogate
        {bytes({0xf4, 0x90, 0x80, 0x80}), {{0xf4, 0x90, 0x80, 0x80}}},  // above U+10FFFF
        {bytes({0xe2, 0x82}), {{0xe2, 0x82}}},                  // cut at the end
        {bytes({0xe2, 'a', 0xac}), {{0xe2, 'a', 0xac}}},        // not a continuation byte
        {bytes({0xe2, 0xc3, 0xa9}), {{0xe2, 0xe9}}},            // a new sequence starts inside
        {bytes({0x80, 0xbf, 0xff, 0xfe}), {{0x80, 0xbf, 0xff, 0xfe}}},  // stray and invalid bytes
        {bytes({0xf8, 0x88, 0x80, 0x80, 0x80}), {{0xf8, 0x88, 0x80, 0x80, 0x80}}},
        {bytes({0x01, 0x7f}), {{0x01, 0x7f}}},
    };
    for (const auto& c : cases) {
        fw.writes.clear();
        stub::efi_write_utf8(c.text.c_str());
        EXPECT_EQ(fw.writes, c.calls) << ::testing::PrintToString(c.text);
    }
}

// A piece closes once it holds 126 units or more. A two-unit character that starts at position
// 125, CR LF or a surrogate pair, fills it to 127, while 200 plain letters give 126 and 74. Text
// that ends on a boundary, such as 252 letters, adds no empty call.
TEST_F(FirmwareConsole, LongTextsAreWrittenInPiecesOfAtMost127Units) {
    struct piece_case {
        std::string text;
        std::vector<size_t> sizes;
    };
    const std::string emoji = bytes({0xf0, 0x9f, 0x98, 0x80});
    const piece_case cases[] = {
        {std::string(200, 'x'), {126, 74}},
        {std::string(126, 'x'), {126}},
        {std::string(127, 'x'), {126, 1}},
        {std::string(252, 'x'), {126, 126}},
        {std::string(125, 'x') + "\n", {127}},               // CR LF from position 125
        {std::string(125, 'x') + emoji + "y", {127, 1}},      // a pair from position 125
        {std::string(124, 'x') + "\n" + "y", {126, 1}},
        {std::string(125, 'x') + bytes({0xc3, 0xa9}) + "y", {126, 1}},
    };
    for (const auto& c : cases) {
        fw.writes.clear();
        stub::efi_write_utf8(c.text.c_str());
        std::vector<size_t> sizes;
        for (const auto& w : fw.writes) sizes.push_back(w.size());
        EXPECT_EQ(sizes, c.sizes) << c.text.size();
    }
    // The pair is never split between two pieces.
    fw.writes.clear();
    stub::efi_write_utf8((std::string(125, 'x') + emoji).c_str());
    ASSERT_EQ(fw.writes.size(), 1u);
    EXPECT_EQ(fw.writes[0].substr(125), (std::u16string{0xd83d, 0xde00}));
}

TEST_F(FirmwareConsole, RandomBytesGiveFullPiecesAndOneUnitPerByteAtMost) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = random() % 600;
        for (int i = 0; i < n; ++i) {
            // The low two bits of r choose the kind of byte and the bits from 8 up its value. No
            // branch gives 0, which would end the C string early and spoil the comparison with
            // text.size().
            const unsigned r = random();
            // Bias toward bytes that start or continue sequences.
            text += char((r & 3) == 0 ? 0x80 + (r >> 8) % 64 : (r & 3) == 1 ? 0xc0 + (r >> 8) % 64 : 1 + (r >> 8) % 255);
        }
        fw.writes.clear();
        stub::efi_write_utf8(text.c_str());
        size_t newlines = 0;
        for (char c : text) newlines += c == '\n';
        size_t units = 0;
        for (size_t i = 0; i < fw.writes.size(); ++i) {
            EXPECT_LE(fw.writes[i].size(), 127u);
            if (i + 1 < fw.writes.size()) {
                EXPECT_GE(fw.writes[i].size(), 126u);
            }
            units += fw.writes[i].size();
        }
        // A byte gives at most one unit (a 4-byte sequence gives two), plus
        // the CR of each line feed.
        EXPECT_LE(units, text.size() + newlines);
        if (text.empty()) {
            EXPECT_TRUE(fw.writes.empty());
        }
    }
}

TEST_F(FirmwareConsole, TheWriterHandsTheStringToConOut) {
    const efi::char16 text[] = {'h', 'i', 0};
    EXPECT_EQ(stub::efi_write_utf16(text), efi::success);
    EXPECT_EQ(fw.writes, std::vector<std::u16string>{u"hi"});
}

struct level_case {
    s32 log_level;
    const char* format;
    bool printed;
    bool prefixed;
};

// A message with a level prints when that level is below the log level, so debug is silent at 7
// and prints at 8. Without a marker, or with the no-level one, it prints even at -5 and gets no
// prefix.
TEST_F(FirmwareConsole, LevelsAgainstTheLogLevel) {
    const level_case cases[] = {
        {7, EFI_LOG_DEBUG "DEBUG: d\n", false, false},
        {7, EFI_LOG_INFO "i\n", true, true},
        {7, EFI_LOG_WARNING "WARNING: w\n", true, true},
        {7, EFI_LOG_ERROR "ERROR: e\n", true, true},
        {4, EFI_LOG_WARNING "WARNING: w\n", false, false},  // quiet
        {4, EFI_LOG_ERROR "ERROR: e\n", true, true},
        {4, EFI_LOG_LEVEL(0) "x\n", true, true},
        {10, EFI_LOG_DEBUG "DEBUG: d\n", true, true},  // efi=debug
        {8, EFI_LOG_DEBUG "DEBUG: d\n", true, true},
        {0, EFI_LOG_LEVEL(0) "x\n", false, false},
        {-5, EFI_LOG_LEVEL(0) "x\n", false, false},  // the comparison is signed
        {-5, "plain\n", true, false},
        {-5, EFI_LOG_NOLEVEL "plain\n", true, false},
        {4, EFI_LOG_NOLEVEL "plain\n", true, false},
    };
    for (const auto& c : cases) {
        stub::efi_log_level = c.log_level;
        fw.writes.clear();
        const s32 result = stub::efi_log(c.format);
        // The marker is two bytes, 0x01 and one character, and is neither printed nor counted.
        const std::string body = std::string(c.format + (c.format[0] == 1 ? 2 : 0));
        if (!c.printed) {
            EXPECT_EQ(result, 0) << c.format + 2;
            EXPECT_TRUE(fw.writes.empty()) << c.format + 2;
            continue;
        }
        // The result counts the body's bytes before the CR is added and leaves out the prefix. The
        // bodies end in their one LF, so the CR belongs just before the last character.
        EXPECT_EQ(result, s32(body.size())) << body;
        std::string expect = (c.prefixed ? "EFI stub: " : "") + body;
        expect.insert(expect.size() - 1, "\r");
        EXPECT_EQ(fw.ascii(), expect);
        EXPECT_EQ(fw.writes.size(), c.prefixed ? 2u : 1u) << body;
    }
}

// A marker counts only at the start of the format, so the last text prints its 0x01 too. An octal
// escape takes at most three digits, which makes "\0018" the byte 0x01 followed by the character
// 8.
TEST_F(FirmwareConsole, MarkersThatAreNoMarkers) {
    // 0x01 followed by anything but '0' to '7' or 'c' is printed whole.
    for (const char* format : {"\0018 x", "\0019", "\001", "\001C", "a\0013"}) {
        fw.writes.clear();
        // At -100 a message with a level would be silent, so the output shows that no level was
        // taken from these texts.
        stub::efi_log_level = -100;
        EXPECT_EQ(stub::efi_log(format), s32(std::strlen(format)));
        std::u16string expect;
        for (const char* p = format; *p; ++p) expect += char16_t(static_cast<unsigned char>(*p));
        EXPECT_EQ(fw.writes, std::vector<std::u16string>{expect});
    }
}

TEST_F(FirmwareConsole, AnErrorMessageIsPrefixInOneCallAndTextInAnother) {
    EXPECT_EQ(stub::efi_log(EFI_LOG_ERROR "ERROR: Failed to parse options\n"), 31);
    EXPECT_EQ(fw.writes, (std::vector<std::u16string>{u"EFI stub: ", u"ERROR: Failed to parse options\r\n"}));
}

TEST_F(FirmwareConsole, FormatsItsArguments) {
    const char16_t name[] = {'f', 0xe9, 0};
    // The result counts UTF-8 bytes: 5 for "n=-3 ", 3 for the f and the two-byte 0xe9, 11 for the
    // space and the hex number, and 1 for the LF make 20.
    EXPECT_EQ(stub::efi_log(EFI_LOG_INFO "%s=%d %ls 0x%08x\n", "n", -3, name, 0xbeef), 20);
    EXPECT_EQ(fw.writes, (std::vector<std::u16string>{u"EFI stub: ", u"n=-3 f\u00e9 0x0000beef\r\n"}));
}

TEST_F(FirmwareConsole, EmptyFormatPrintsNothing) {
    EXPECT_EQ(stub::efi_log(""), 0);
    EXPECT_EQ(stub::efi_log(EFI_LOG_NOLEVEL), 0);
    EXPECT_TRUE(fw.writes.empty());
    EXPECT_EQ(stub::efi_log(EFI_LOG_ERROR), 0);  // a levelled empty message still has its prefix
    EXPECT_EQ(fw.writes, std::vector<std::u16string>{u"EFI stub: "});
}

// The text has 256 bytes including its NUL, so 255 is the longest that prints whole. A longer one
// prints its first 255 bytes and the notice, and the call returns -1. The prefix goes out
// separately and takes none of this room.
TEST_F(FirmwareConsole, TruncationAt256Bytes) {
    const std::string fits(255, 'a');
    EXPECT_EQ(stub::efi_log("%s", fits.c_str()), 255);
    EXPECT_EQ(fw.ascii(), fits);

    fw.writes.clear();
    const std::string too_long(256, 'b');
    EXPECT_EQ(stub::efi_log(EFI_LOG_WARNING "%s", too_long.c_str()), -1);
    EXPECT_EQ(fw.ascii(), "EFI stub: " + std::string(255, 'b') + "[Message truncated]\r\n");
    ASSERT_EQ(fw.writes.size(), 5u);  // prefix, 126 + 126 + 3 units, the notice
    EXPECT_EQ(fw.writes.back(), u"[Message truncated]\r\n");

    fw.writes.clear();
    EXPECT_EQ(stub::efi_log("%s%s", too_long.c_str(), too_long.c_str()), -1);
    EXPECT_EQ(fw.ascii(), std::string(255, 'b') + "[Message truncated]\r\n");

    // A character that does not fit whole is dropped, not cut.
    fw.writes.clear();
    const char16_t e[] = {0xe9, 0};
    // After 254 bytes there is room for one more, but 0xe9 needs two in UTF-8. After 253 the same
    // character ends exactly at 255 and the call succeeds.
    EXPECT_EQ(stub::efi_log("%s%ls", std::string(254, 'c').c_str(), e), -1);
    EXPECT_EQ(fw.ascii(), std::string(254, 'c') + "[Message truncated]\r\n");
    fw.writes.clear();
    EXPECT_EQ(stub::efi_log("%s%ls", std::string(253, 'c').c_str(), e), 255);
    EXPECT_EQ(fw.text(), std::u16string(253, u'c') + u"\u00e9");
}

// Relies on the fixture's log level of 7: at 8 the message would be formatted and a string read at
// address 16.
TEST_F(FirmwareConsole, SuppressedMessagesAreNotFormatted) {
    // A suppressed message never reads its arguments: a bad string pointer
    // does no harm.
    EXPECT_EQ(stub::efi_log(EFI_LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char*>(16)), 0);
    EXPECT_TRUE(fw.writes.empty());
}

}  // namespace
