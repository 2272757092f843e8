// Command-line lookup in place, the scan window, the tokeniser and the
// character classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/boot_params.h"
#include "runtime/cmdline.h"
#include "runtime/page.h"

namespace {

using stub::addr_of;
using stub::s32;
using stub::u32;
using stub::u8;

// Spells the table out as runs of equal bits. The runs must join without gap or overlap and end at
// 256, so no byte goes unchecked.
TEST(CharClassTable, MatchesTheIso8859Ranges) {
    struct range {
        unsigned first, last;
        u8 bits;
    };
    const range ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
        {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
        {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
        {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
    };
    unsigned next = 0;
    for (const auto& r : ranges) {
        ASSERT_EQ(r.first, next);
        // The counter is wider than a byte on purpose: for the last run, which ends at 0xff, an
        // 8-bit counter would wrap to 0 and the loop would not end.
        for (unsigned c = r.first; c <= r.last; ++c) EXPECT_EQ(stub::char_class_table[c], r.bits) << std::hex << c;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256u);
    EXPECT_TRUE(stub::is_space('\t'));
    // Where char is signed this argument is negative, so is_space has to turn it into an unsigned
    // byte before it indexes the table.
    EXPECT_TRUE(stub::is_space(static_cast<char>(0xa0)));
    EXPECT_FALSE(stub::is_space('\0'));
    EXPECT_FALSE(stub::is_space(0x1f));
}

// A buffer with guard bytes around it, so that a write outside the given
// size shows.
struct guarded_buffer {
    static constexpr int guard = 8;
    std::vector<char> bytes;
    explicit guarded_buffer(int size) : bytes(static_cast<size_t>(size) + 2 * guard, '#') {}
    char* data() { return bytes.data() + guard; }
    bool guards_intact(int size) const {
        for (int i = 0; i < guard; ++i)
            if (bytes[static_cast<size_t>(i)] != '#' || bytes[static_cast<size_t>(guard + size + i)] != '#')
                return false;
        return true;
    }
};

// result is the full length of the value, even when less of it was stored, or -1 when no word has
// the form name=value.
struct value_case {
    const char* text;
    const char* name;
    int size;
    s32 result;
    const char* buffer;  // nullptr: the buffer is not touched at all
};

TEST(OptionValue, ResultsAndBufferContents) {
    // With "a=1 b=2 a=345" and size 3 the last a wins: the result is 3, while the buffer gets "34"
    // and the terminating NUL. An option that is missing still leaves an empty string if the size
    // is positive. Bytes up to 0x20 separate words, so 0x01 and 0x1f end a value, whereas 0xa0 and
    // quotes belong to it.
    const value_case cases[] = {
        {"a=1 b=2 a=345", "a", 3, 3, "34"},       // last occurrence, cut to size - 1
        {"a=1 b=2 a=345", "a", 16, 3, "345"},
        {"a=1 b=2 a=345", "b", 16, 1, "2"},
        {"a=1 b=2 a=345", "a", 0, 3, nullptr},    // size 0 stores nothing
        {"a=1 b=2 a=345", "a", 1, 3, ""},
        {"a=1 b=2 a=345", "a", -5, 3, nullptr},   // neither does a negative size
        {"earlyprintk", "earlyprintk", 8, -1, ""},
        {"earlyprintk= x", "earlyprintk", 8, 0, ""},
        {"earlyprintk=serial earlyprintk", "earlyprintk", 8, 6, "serial"},
        {"memmap=x", "mem", 8, -1, ""},
        {"xmem=1", "mem", 8, -1, ""},
        {"mem=1=2", "mem", 8, 3, "1=2"},
        {"Mem=1", "mem", 8, -1, ""},              // case-sensitive
        {"early=serial", "earlyprintk", 8, -1, ""},  // a proper prefix of the name is not it
        {"con=ttyS0", "console", 8, -1, ""},
        {"con=ttyS0 console=uart,io,0x3f8", "console", 32, 13, "uart,io,0x3f8"},
        {"a=1\tb=2\nc=\x01" "3\x1f" "d=4", "c", 8, 0, ""},
        {"a=1\x1f" "d=4", "d", 8, 1, "4"},
        {"a=x\xa0y", "a", 8, 3, "x\xa0y"},        // 0xa0 is a word byte here
        {"\xa0" "a=1", "a", 8, -1, ""},
        {"a=\"b c\"", "a", 8, 2, "\"b"},          // quotes are ordinary bytes
        {"", "a", 8, -1, ""},
        {"=v", "", 8, 1, "v"},
        {"a=1 a", "a", 8, 1, "1"},
        {"a=12 a=", "a", 8, 0, ""},               // a later empty value replaces
    };
    for (const auto& c : cases) {
        // Only the allocation is clamped; the function still receives the negative size as it
        // stands.
        const int room = c.size > 0 ? c.size : 0;
        guarded_buffer buffer(room);
        const std::string text = c.text;
        EXPECT_EQ(stub::option_value(addr_of(text.c_str()), c.name, buffer.data(), c.size), c.result)
            << c.text << " / " << c.name << " / " << c.size;
        // A null buffer in the row means size 0 or less, where there is no string to compare. The
        // byte looked at instead is the first one the function could have written.
        if (c.buffer)
            EXPECT_STREQ(buffer.data(), c.buffer) << c.text << " / " << c.name << " / " << c.size;
        else
            EXPECT_EQ(buffer.bytes[guarded_buffer::guard], '#') << c.text;
        EXPECT_TRUE(buffer.guards_intact(room)) << c.text << " / " << c.size;
    }
}

// No command line at all differs from a missing option: both return -1, but here the buffer isn't
// even emptied.
TEST(OptionValue, AddressZeroLeavesBufferAlone) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(stub::option_value(0, "a", buffer, 4), -1);
    EXPECT_EQ(buffer[0], 'x');
}

// result counts from 1, so that 0 can mean absent. -1 is left for address zero.
struct present_case {
    const char* text;
    const char* word;
    s32 result;
};

TEST(OptionPresent, PositionOfTheFirstWholeWord) {
    // In "quiet nokaslr" the word starts at offset 6, which gives 7. A word must be bounded on
    // both sides by a separator or an end of the line; "nokaslr=1" is a different word, and the
    // search goes on behind it to find the plain one at 11. The empty word is not found in any
    // line.
    const present_case cases[] = {
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslr", "nokaslr", 1},
        {"nokaslr=1", "nokaslr", 0},
        {"nokaslrx", "nokaslr", 0},
        {"xnokaslr", "nokaslr", 0},
        {"quiet nokaslr", "", 0},
        {"", "", 0},
        {"   ", "", 0},
        {"a nokaslr nokaslr", "nokaslr", 3},          // first occurrence
        {"nokaslr=1 nokaslr", "nokaslr", 11},
        {"no nokaslr", "nokaslr", 4},                 // a shorter word does not hide the next one
        {"nok\tnokaslr", "nokaslr", 5},
        {"nokas", "nokaslr", 0},                      // NUL inside a partial match
        {"\x01nokaslr\x1f", "nokaslr", 2},
        {"\xa0nokaslr", "nokaslr", 0},
        {"nokaslr\xa0", "nokaslr", 0},
        {"\"nokaslr\"", "nokaslr", 0},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(stub::option_present(addr_of(text.c_str()), c.word), c.result) << c.text << " / " << c.word;
    }
    EXPECT_EQ(stub::option_present(0, "nokaslr"), -1);
}

// A 16-byte-aligned host area larger than the 64 KiB window, with the
// command line starting 9 bytes into it.
struct ScanWindow : ::testing::Test {
    static constexpr u32 window = 0x10000;
    static constexpr u32 start = 9;
    // The extra 16 bytes leave room to move base up to a 16-byte boundary.
    std::vector<char> storage = std::vector<char>(window + 0x400 + 16, 'x');
    char* base = nullptr;

    void SetUp() override {
        const uintptr_t raw = reinterpret_cast<uintptr_t>(storage.data());
        // An address ending in 3 moves up by 13. The outer mask turns the 16 of an already aligned
        // address into 0.
        base = storage.data() + ((16 - (raw & 15)) & 15);
        std::memset(base, 'x', window + 0x400);
        // The only NUL lies 0x3ff bytes behind the window. A scan that ignored the window would
        // see the bytes in between but still stop inside the storage.
        base[window + 0x3ff] = 0;
    }
    u32 cmdline() const { return addr_of(base + start); }
    // index counts from base, not from the start of the command line. No NUL is copied, so the
    // filling after the text remains and the line goes on.
    void put(u32 index, const char* text) { std::memcpy(base + index, text, std::strlen(text)); }
};

// The window is 64 KiB counted from the aligned base, so a line starting at index 9 has 9 bytes
// less to offer. The value takes indexes 11 to 0xffff, 65525 bytes; the buffer is larger, so the
// cut comes from the window and not from the size.
TEST_F(ScanWindow, ValueRunningPastTheLastIndexIsCut) {
    put(start, "a=");
    // Every byte from index 11 up to 0xffff is value; the bytes behind the
    // window would make it longer.
    guarded_buffer buffer(window);
    EXPECT_EQ(stub::option_value(cmdline(), "a", buffer.data(), window), static_cast<s32>(window - start - 2));
    EXPECT_EQ(std::strlen(buffer.data()), window - start - 2);
    EXPECT_TRUE(buffer.guards_intact(window));
}

// The option counts as found once its '=' is seen, even with no byte left for a value. The result
// is therefore 0 and not -1, and the old buffer contents are replaced.
TEST_F(ScanWindow, EqualsAtTheLastIndexGivesAnEmptyValue) {
    put(window - 3, " a=");  // the '=' is the byte at index 0xffff
    char buffer[8] = "junk";
    EXPECT_EQ(stub::option_value(cmdline(), "a", buffer, 8), 0);
    EXPECT_STREQ(buffer, "");
}

// b sits just inside the window and is found, which shows that the scan did get that far and that
// a and nokaslr are missed for their position alone.
TEST_F(ScanWindow, WordsBehindTheWindowAreNotSeen) {
    put(window - 8, " b=7 ");
    put(window, " a=1 nokaslr ");
    char buffer[8];
    EXPECT_EQ(stub::option_value(cmdline(), "a", buffer, 8), -1);
    EXPECT_EQ(stub::option_value(cmdline(), "b", buffer, 8), 1);
    EXPECT_STREQ(buffer, "7");
    EXPECT_EQ(stub::option_present(cmdline(), "nokaslr"), 0);
}

// A word needs its end to be seen. The end of the window is not taken for a separator, and neither
// is the real one right behind it. Moved one byte down, the same word is followed by a space
// inside the window and counts.
TEST_F(ScanWindow, WordCompletedByTheLastByteDoesNotCount) {
    put(window - 8, " nokaslr");  // its r is the byte at index 0xffff
    put(window, " ");             // a separator just behind the window
    EXPECT_EQ(stub::option_present(cmdline(), "nokaslr"), 0);
    put(window - 9, " nokaslr ");  // now the space at 0xffff ends it
    // The n is at index 65528, or offset 65519 from the command line, so the position is 65520.
    EXPECT_EQ(stub::option_present(cmdline(), "nokaslr"), static_cast<s32>(window - 8 - start + 1));
}

// The n is 3 bytes behind the address, which gives 4. Counted from the aligned base it would be
// 13.
TEST_F(ScanWindow, PositionsCountFromTheAddressNotTheBase) {
    put(start, "ab nokaslr ");
    EXPECT_EQ(stub::option_present(cmdline(), "nokaslr"), 4);
}

// Covers the calls that take no address and find the line through active_param_page, which must
// point at the page before any of them runs.
struct PageBound : ::testing::Test {
    records::boot_param_page page{};
    std::string text;
    void SetUp() override { stub::active_param_page = &page; }
    // The page holds only an address, so the string is kept in a member that lives as long as the
    // test. It is assigned before its address is taken, since the assignment may move its storage.
    void use(const std::string& line) {
        text = line;
        page.hdr.cmd_line_ptr = addr_of(text.c_str());
    }
};

TEST_F(PageBound, ReadsTheLineNamedByThePage) {
    use("console=ttyS0 nokaslr");
    EXPECT_EQ(stub::cmdline_address(), addr_of(text.c_str()));
    char buffer[16];
    EXPECT_EQ(stub::cmdline_option_value("console", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "ttyS0");
    // "console=ttyS0" and the space take 14 bytes, so the word starts at position 15.
    EXPECT_EQ(stub::cmdline_option_present("nokaslr"), 15);
}

// A nonzero high half changes nothing, as the low half alone gives the address. A low half of zero
// means there is no line even while the high half is still 1.
TEST_F(PageBound, HighHalfIsIgnoredAndZeroMeansNoLine) {
    use("nokaslr");
    page.cmd_line_ptr_high = 1;
    EXPECT_EQ(stub::cmdline_option_present("nokaslr"), 1);
    page.hdr.cmd_line_ptr = 0;
    char buffer[4] = "abc";
    EXPECT_EQ(stub::cmdline_option_value("nokaslr", buffer, 4), -1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(stub::cmdline_option_present("nokaslr"), -1);
}

TEST(SkipWhiteSpace, UsesTheSpaceClass) {
    // Seven bytes of the space class, then the x.
    char text[] = "\t\xa0 \n\r\v\fx";
    EXPECT_EQ(stub::skip_white_space(text), text + 7);
    char empty[] = "";
    EXPECT_EQ(stub::skip_white_space(empty), empty);
    // 0x01 separates words for option_value but is not skipped here, and with 0xa0 it is the other
    // way round. The two notions of white space must not be swapped.
    char control[] = "\x01x";
    EXPECT_EQ(stub::skip_white_space(control), control);
}

TEST(CommaListContains, WholeElementsOnly) {
    struct list_case {
        const char* list;
        const char* word;
        bool result;
    };
    // A match has to start at the list's start or behind a comma and end at a comma or the list's
    // end. The word itself may contain a comma, so "b,c" matches across two elements. The empty
    // word matches the gap in "a,,b" but not the empty list.
    const list_case cases[] = {
        {"nochunk,debug", "debug", true}, {"nochunk,debug", "deb", false},  {"nochunk,debug", "nochunk", true},
        {"nochunk,x", "no", false},       {"x,no", "no", true},             {"a,", "b", false},
        {"", "a", false},                 {"", "", false},                  {"a,,b", "", true},
        {"debug", "debugx", false},       {"a,b,c", "c", true},             {"a,b,c", "b,c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stub::comma_list_contains(c.list, c.word), c.result) << c.list << " / " << c.word;
}

// next lies behind the token and all white space after it, so in "a=1   " it is the offset of the
// final NUL.
struct token_case {
    std::string text;
    const char* param;
    const char* value;  // nullptr: no value
    size_t next;        // offset of the returned address
};

TEST(NextCmdlineToken, CutsParameterAndValue) {
    // The first '=' cuts, except at the very start of the token: "=x" is all parameter, while
    // "==x" gives "=" and "x". A quote around the whole token or around the value is removed, also
    // when the closing one is missing. In a="b c" d the space at offset 4 is protected, and d at
    // offset 8 is the next token.
    const token_case cases[] = {
        {"a=1 b", "a", "1", 4},
        {"a=\"b c\" d", "a", "b c", 8},
        {"\"a b\" c", "a b", nullptr, 6},
        {"a=b=c", "a", "b=c", 5},
        {"=x", "=x", nullptr, 2},
        {"==x", "=", "x", 3},
        {"a=1   ", "a", "1", 6},
        {"", "", nullptr, 0},
        {"\"", "", nullptr, 1},
        {"\"a=b\" c", "a", "b", 6},               // quote at the token's start and end
        {"a=\"b", "a", "b", 4},
        {"a=\"\"", "a", "", 4},
        {"a=\"", "a", "", 3},
        {"x\"y z\"w q", "x\"y z\"w", nullptr, 8},  // inner quotes protect but stay
        {"a\tb", "a", nullptr, 2},
        {"a\xa0" "b", "a", nullptr, 2},            // 0xa0 has the space class here
        {"a \t\xa0", "a", nullptr, 4},
        {" a", "", nullptr, 1},
    };
    for (const auto& c : cases) {
        // The tokeniser cuts by writing NULs into the text, so it needs a writable copy with its
        // own terminator.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back(0);
        char* param = nullptr;
        // Starts as neither null nor a valid string, so the null check below proves that the
        // function itself stores null when there is no value.
        char* value = reinterpret_cast<char*>(1);
        char* next = stub::next_cmdline_token(text.data(), &param, &value);
        EXPECT_EQ(next - text.data(), static_cast<ptrdiff_t>(c.next)) << c.text;
        ASSERT_NE(param, nullptr) << c.text;
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value) {
            ASSERT_NE(value, nullptr) << c.text;
            EXPECT_STREQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, nullptr) << c.text;
        }
    }
}

// Shows the calling pattern: leading white space is skipped once up front, because a token that
// starts at a space comes back with an empty parameter. After that each returned address is the
// next start, and the loop ends when it points at the NUL.
TEST(NextCmdlineToken, LoopOverAWholeLine) {
    std::string line = "quiet  efi=debug,nochunk \"video=efifb:x y\" -- initrd=a";
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    std::vector<std::pair<std::string, std::string>> seen;
    for (char* p = stub::skip_white_space(text.data()); *p;) {
        char *param, *value;
        p = stub::next_cmdline_token(p, &param, &value);
        // The marker keeps a parameter without a value apart from one with an empty value.
        seen.emplace_back(param, value ? value : "<none>");
    }
    // The double space gives no empty token, the quoted "video=efifb:x y" stays one token, and
    // "--" is returned like any other word: stopping there is up to the caller.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"quiet", "<none>"}, {"efi", "debug,nochunk"}, {"video", "efifb:x y"}, {"--", "<none>"}, {"initrd", "a"}};
    EXPECT_EQ(seen, want);
}

}  // namespace
