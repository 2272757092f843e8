// LoadOptions to command line (UTF-16 to UTF-8, the 2047-byte cut, the
// EFI_LOAD_OPTION fix-up and its warnings) and the stub's option parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console_firmware.h"
#include "efi/firmware_console.h"
#include "efi/options.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u8;
using bytes_t = std::vector<u8>;

// Restores the globals that these tests read. They outlive a test, so without this a flag set by
// one case, or a warning already given, would decide the result of the next. The values are also
// the defaults of option_state.
void reset_stub_options() {
    stub::efi_log_level = 7;
    stub::nokaslr_flag = 0;
    stub::noinitrd_flag = 0;
    stub::nochunk_flag = 0;
    stub::disable_early_pci_dma_flag = 1;
    stub::graphics_request = {};
    stub::load_option_descriptor_warned = 0;
    stub::load_option_workaround_warned = 0;
}

class Options : public ::testing::Test {
protected:
    void SetUp() override { reset_stub_options(); }
    void TearDown() override { reset_stub_options(); }
    test_fw::console_firmware fw;
};

// Writes each unit low byte first and adds no terminator, so u"a" gives 0x61 0x00. Cases that need
// a 0 unit carry it in the string or append it.
bytes_t utf16(const std::u16string& text) {
    bytes_t b;
    for (char16_t u : text) {
        b.push_back(u8(u));
        b.push_back(u8(u >> 8));
    }
    return b;
}

bytes_t operator+(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes_t le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
bytes_t le16(u16 v) { return {u8(v), u8(v >> 8)}; }
// Type 0x7f, subtype 0xff and a 16-bit length of 4, which counts the header itself: the node that
// ends a whole device path.
const bytes_t end_node = {0x7f, 0xff, 0x04, 0x00};

// An EFI_LOAD_OPTION: Attributes, FilePathListLength, Description and its 0
// unit, FilePathList, OptionalData.
bytes_t load_option(u32 attributes, u16 list_length, const std::u16string& description, const bytes_t& path,
                    const bytes_t& optional) {
    // Packed without padding. Attributes and length take 6 bytes, so with description "x" the path
    // list starts at offset 10 and, after end_node, the optional data at 14. The list length is
    // passed apart from the path, which lets a case make the two disagree.
    return le32(attributes) + le16(list_length) + utf16(description) + bytes_t{0, 0} + path + optional;
}

// LoadOptions in a heap block of exactly their size (the sanitizers see any
// read past it), at an address with the given offset from an aligned start.
struct load_options_block {
    std::unique_ptr<u8[]> block;
    u8* data = nullptr;
    load_options_block(const bytes_t& b, u32 misalign = 0) : block(new u8[b.size() + misalign + 1]) {
        // new[] returns an even address, so a misalign of 1 puts every 16-bit unit on an odd one.
        data = block.get() + misalign;
        std::copy(b.begin(), b.end(), data);
    }
};

struct conversion {
    char* cmdline = nullptr;
    // A successful call overwrites this marker; after a pool failure it must still be there.
    u32 out_size = 0xdeadbeef;
    // Reads up to the first NUL. A null pointer becomes a visible word, because building a
    // std::string from it would be undefined.
    std::string text() const { return cmdline ? std::string(cmdline) : "<null>"; }
};

conversion convert(const void* options, u32 size) {
    efi::loaded_image image{};
    image.load_options = const_cast<void*>(options);
    image.load_options_size = size;
    conversion c;
    c.cmdline = stub::loadoptions_to_cmdline(&image, &c.out_size);
    return c;
}

const std::string too_long = "EFI stub: ERROR: Command line is too long: truncated to ";
const std::string warnings =
    "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
    "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

std::string utf8(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += char(x);
    return s;
}

struct cmdline_case {
    const char* what;
    bytes_t options;
    std::string cmdline;
    std::string messages;
    u32 buffer_size = 0;  // 0: cmdline.size() + 1
};

// At most 2047 bytes of UTF-8 fit. Longer text is cut back to the last space or tab outside double
// quotes, and the message gives the bytes kept: 2000 letters, a space and 100 letters make 2101
// bytes, so 2000 stay. Without such a blank nothing stays. The limit does not split a character
// either: 2 + 2044 + 4 bytes are too many, so that text falls back to the blank after its first
// letter.
std::vector<cmdline_case> cmdline_cases() {
    const std::u16string a2000(2000, u'a');
    // With the 10 letters and the space that the case puts in front, the inner space lands at byte
    // 1012, well below the limit. It is inside the quotes, so the cut falls at byte 10 instead.
    const std::u16string quoted = u"\"" + std::u16string(1000, u'q') + u" " + std::u16string(1100, u'q') + u"\"";
    const bytes_t text = utf16(u"root=/dev/sda quiet");
    // A surrogate pair gives 4 bytes and a lone surrogate becomes U+FFFD in 3, except a high one
    // at the end of the text, which is dropped. A record that the fix-up refuses is read as plain
    // text: attributes 1 are the units 0x0001 and 0, so the command line is the single byte 0x01.
    return {
        {"empty", {}, "", ""},
        {"odd last byte", utf16(u"abc") + bytes_t{0x41}, "abc", ""},
        {"one odd byte", {0x41}, "", ""},
        {"line feed ends", utf16(u"a\nb"), "a", ""},
        {"0 unit ends", utf16(std::u16string(u"ab\0cd", 5)), "ab", ""},
        {"CR and tabs stay", utf16(u"a\r\tb"), "a\r\tb", ""},
        {"2047 letters", utf16(std::u16string(2047, u'x')), std::string(2047, 'x'), ""},
        {"2048 letters", utf16(std::u16string(2048, u'x')), "", too_long + "0 bytes\r\n"},
        {"cut at the last space", utf16(a2000 + u" " + std::u16string(100, u'b')), std::string(2000, 'a'),
         too_long + "2000 bytes\r\n"},
        {"cut at a tab", utf16(std::u16string(1500, u'a') + u"\t" + std::u16string(600, u'b')),
         std::string(1500, 'a'), too_long + "1500 bytes\r\n"},
        {"cut before a quoted run", utf16(std::u16string(10, u'a') + u" " + quoted), std::string(10, 'a'),
         too_long + "10 bytes\r\n"},
        {"no-break space is no cut point",
         utf16(std::u16string(100, u'a') + u" " + std::u16string(1000, u'a') + u"\u00a0" + std::u16string(1000, u'a')),
         std::string(100, 'a'), too_long + "100 bytes\r\n"},
        {"a pair across the limit", utf16(u"a " + std::u16string(2044, u'a') + u"\U0001F600"), "a",
         too_long + "1 bytes\r\n"},
        {"2045 letters and a 2-byte character", utf16(std::u16string(2045, u'a') + u"\u00e9"),
         std::string(2045, 'a') + utf8({0xc3, 0xa9}), ""},
        {"non-ASCII", utf16({0xe9, 0xd83d, 0xde00, 0xdc00}),
         utf8({0xc3, 0xa9, 0xf0, 0x9f, 0x98, 0x80, 0xef, 0xbf, 0xbd}), ""},
        {"lone high surrogate at the end", utf16({'a', 'b', 0xd800}), "ab", ""},
        {"lone high surrogate before a letter", utf16({'a', 0xd800, 'b'}), utf8({'a', 0xef, 0xbf, 0xbd, 'b'}), ""},
        // Counted as 3 bytes, but with 3 bytes left the text ends before it.
        {"lone high surrogate before the end", utf16({'a', 0xd800, 0}), "a", "", 5},
        {"load option", load_option(1, 4, u"x", end_node, text), "root=/dev/sda quiet", warnings},
        {"load option with attribute 2", load_option(2, 4, u"x", end_node, text), "\x02", ""},
        {"load option with list length 8", load_option(1, 8, u"x", end_node, text), "\x01", ""},
        {"load option without optional data", load_option(1, 4, u"x", end_node, {}), "", warnings},
        {"load option with an odd node length", load_option(9, 9, u"", bytes_t{4, 1, 5, 0, 0} + end_node, text),
         "root=/dev/sda quiet", warnings},
    };
}

TEST_F(Options, LoadOptionsToCommandLine) {
    for (const auto& c : cmdline_cases()) {
        // The rows share one fixture. Without this reset, the second row that expects the warnings
        // would find them already given.
        reset_stub_options();
        fw.writes.clear();
        fw.pool_requests.clear();
        load_options_block block(c.options);
        const conversion r = convert(c.options.empty() ? nullptr : block.data, u32(c.options.size()));
        ASSERT_NE(r.cmdline, nullptr) << c.what;
        EXPECT_EQ(r.text(), c.cmdline) << c.what;
        const u32 size = c.buffer_size ? c.buffer_size : u32(c.cmdline.size() + 1);
        EXPECT_EQ(r.out_size, size) << c.what;
        // A single request of the exact final size means that the length has to be known before
        // the text is written: "abc" asks for 4 bytes.
        ASSERT_EQ(fw.pool_requests.size(), 1u) << c.what;
        EXPECT_EQ(fw.pool_requests[0].type, efi::loader_data);
        EXPECT_EQ(fw.pool_requests[0].size, size) << c.what;
        EXPECT_EQ(fw.ascii(), c.messages) << c.what;
        // The buffer belongs to the kernel: it stays allocated.
        EXPECT_EQ(fw.outstanding.count(r.cmdline), 1u) << c.what;
    }
}

TEST_F(Options, EmptyOrNullLoadOptionsGiveAnEmptyCommandLine) {
    const u8 junk[4] = {'x', 0, 'y', 0};
    // A null pointer or a size of 0 is enough by itself: {nullptr, 8} must not be read through,
    // and junk with size 0 must not become "xy". The result is still an allocated string that
    // holds just its NUL.
    for (auto [options, size] : {std::pair<const void*, u32>{nullptr, 0}, {nullptr, 8}, {junk, 0}}) {
        const conversion r = convert(options, size);
        ASSERT_NE(r.cmdline, nullptr);
        EXPECT_EQ(r.text(), "");
        EXPECT_EQ(r.out_size, 1u);
    }
    EXPECT_TRUE(fw.writes.empty());
}

TEST_F(Options, UnalignedLoadOptions) {
    const bytes_t text = utf16(u"a=\u00e9 b");
    // The text has a unit of 0x00e9, so a wrong byte order would show as well as a failed
    // unaligned read.
    load_options_block block(text, 1);
    EXPECT_EQ(convert(block.data, u32(text.size())).text(), utf8({'a', '=', 0xc3, 0xa9, ' ', 'b'}));
}

TEST_F(Options, PoolFailureGivesNullAndLeavesTheSize) {
    const bytes_t text = utf16(u"quiet");
    // Fails the first pool request. Null is then the only sign of the failure: no message is
    // printed and the size is not touched.
    fw.fail_pool_nth = 1;
    const conversion r = convert(text.data(), u32(text.size()));
    EXPECT_EQ(r.cmdline, nullptr);
    EXPECT_EQ(r.out_size, 0xdeadbeefu);
    EXPECT_TRUE(fw.writes.empty());
    EXPECT_TRUE(fw.outstanding.empty());
}

TEST_F(Options, LoadOptionWarningsAppearOncePerBoot) {
    const bytes_t record = load_option(1, 4, u"x", end_node, utf16(u"a"));
    // This call prints both warnings. The next one still skips to the optional data but prints
    // nothing.
    EXPECT_EQ(convert(record.data(), u32(record.size())).text(), "a");
    EXPECT_EQ(convert(record.data(), u32(record.size())).text(), "a");
    // The file loader applies the fix-up again to the same LoadOptions.
    const void* options = record.data();
    u32 size = u32(record.size());
    stub::loadoptions_descriptor_fixup(&options, &size);
    // The record has 16 bytes and the optional data starts at 14, which leaves the one unit of
    // u"a".
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(fw.ascii(), warnings);

    // Each warning has its own flag.
    stub::load_option_workaround_warned = 0;
    fw.writes.clear();
    EXPECT_EQ(convert(record.data(), u32(record.size())).text(), "a");
    EXPECT_EQ(fw.ascii(), "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

struct fixup_case {
    const char* what;
    bytes_t options;
    int optional_offset;  // -1: left alone; otherwise the OptionalData's offset (null when at the end)
};

TEST_F(Options, DescriptorFixup) {
    const bytes_t text = utf16(u"t");
    const bytes_t node = {0x04, 0x04, 0x08, 0x00, 1, 2, 3, 4};
    // Attributes 0x1f09, that is bits 0, 3 and 8 to 12, are accepted; bits 4, 13 and 31 are
    // refused. Offsets are sums: "two nodes" has 6 bytes of header, 4 of text, 2 for its 0 unit
    // and nodes of 8 + 4, so 24. The node lengths must add up to the list length exactly: a claim
    // of 8 is refused both for a lone end node of 4 and for nodes of 8 + 4.
    const fixup_case cases[] = {
        {"plain record", load_option(1, 4, u"x", end_node, text), 14},
        {"allowed attribute bits", load_option(0x1f09, 4, u"x", end_node, text), 14},
        {"attribute bit 4", load_option(0x10, 4, u"x", end_node, text), -1},
        {"attribute bit 13", load_option(0x2000, 4, u"x", end_node, text), -1},
        {"attribute bit 31", load_option(0x80000000u, 4, u"x", end_node, text), -1},
        {"empty description", load_option(0, 4, u"", end_node, text), 12},
        {"two nodes", load_option(1, 12, u"ab", node + end_node, text), 24},
        {"end-of-instance node does not end the list",
         load_option(1, 8, u"", bytes_t{0x7f, 0x01, 0x04, 0x00} + end_node, text), 16},
        {"end node type with bit 7", load_option(1, 4, u"", {0xff, 0xff, 0x04, 0x00}, text), 12},
        {"end node that is longer", load_option(1, 6, u"", {0x7f, 0xff, 0x06, 0x00, 9, 9}, text), 14},
        {"nothing after the end node", load_option(1, 4, u"x", end_node, {}), 0},
        {"list length too large", load_option(1, 8, u"x", end_node, text), -1},
        {"list length too small", load_option(1, 8, u"", node + end_node, text), -1},
        {"node length below 4", load_option(1, 4, u"", {0x7f, 0xff, 0x03, 0x00}, text), -1},
        {"node length past the data", load_option(1, 4, u"", {0x7f, 0xff, 0x40, 0x00}, {}), -1},
        {"no end node", load_option(1, 8, u"", node, {}), -1},
        {"partial node header", load_option(1, 4, u"", {0x7f, 0xff, 0x04}, {}), -1},
        {"unterminated description", le32(1) + le16(4) + utf16(u"abc"), -1},
        {"description with an odd byte", le32(1) + le16(4) + utf16(u"a") + bytes_t{0}, -1},
        {"five bytes", {1, 0, 0, 0, 4}, -1},
        {"six bytes", {1, 0, 0, 0, 4, 0}, -1},
    };
    for (const auto& c : cases) {
        reset_stub_options();
        load_options_block block(c.options);
        const void* options = block.data;
        u32 size = u32(c.options.size());
        stub::loadoptions_descriptor_fixup(&options, &size);
        if (c.optional_offset < 0) {
            // A refused record keeps its pointer and size, since the conversion goes on to read
            // the same bytes as text.
            EXPECT_EQ(options, block.data) << c.what;
            EXPECT_EQ(size, c.options.size()) << c.what;
            EXPECT_EQ(stub::load_option_descriptor_warned, 0) << c.what;
        } else if (c.optional_offset == 0) {
            // With nothing behind the end node the pointer becomes null, not one past the end. The
            // conversion turns that into an empty command line.
            EXPECT_EQ(options, nullptr) << c.what;
            EXPECT_EQ(size, 0u) << c.what;
        } else {
            EXPECT_EQ(options, block.data + c.optional_offset) << c.what;
            EXPECT_EQ(size, c.options.size() - c.optional_offset) << c.what;
            EXPECT_EQ(stub::load_option_descriptor_warned, 1) << c.what;
        }
    }
    const void* options = nullptr;
    u32 size = 64;
    stub::loadoptions_descriptor_fixup(&options, &size);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(size, 64u);
}

// Snapshot of the parser's globals. The defaults equal the reset values, so a row names just what
// its command line changes, and the comparison of all fields also catches a flag that changed by
// accident.
struct option_state {
    int nokaslr = 0, noinitrd = 0, nochunk = 0, pci_dma = 1, log_level = 7;
    bool operator==(const option_state&) const = default;
};

option_state current_options() {
    // Filled by position, so the order must follow the declaration in option_state. The fields are
    // all int, and a swap would still compile.
    return {stub::nokaslr_flag, stub::noinitrd_flag, stub::nochunk_flag, stub::disable_early_pci_dma_flag,
            stub::efi_log_level};
}

std::ostream& operator<<(std::ostream& o, const option_state& s) {
    return o << "{nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd << ", nochunk " << s.nochunk
             << ", pci_dma " << s.pci_dma << ", log " << s.log_level << "}";
}

struct parse_case {
    std::string cmdline;
    option_state expect;
    stub::u32 graphics_kind = 0;  // graphics_request.req_kind afterwards
};

// Options apply from left to right, so the later of quiet (level 4) and efi=debug (level 10) wins.
// An efi= with a list, even an empty one, first clears nochunk, while pci_dma keeps its value
// until a later list names it. Within one list no_disable_early_pci_dma wins in either order.
// Names without effect, such as chunk, do not stop the list.
std::vector<parse_case> parse_cases() {
    const option_state none;
    auto with = [](auto change) {
        option_state s;
        change(s);
        return s;
    };
    const option_state nokaslr = with([](option_state& s) { s.nokaslr = 1; });
    // A word of just -- ends the parsing, quoted or not, but --=x does not. In the long rows 2040
    // letters and a space leave 6 of the 2047 bytes, one too few for nokaslr; 2039 letters leave
    // the 7 it needs, and whatever follows is not seen.
    return {
        {"", none},
        {"quiet efi=debug", with([](option_state& s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](option_state& s) { s.log_level = 4; })},
        {"efi=nochunk efi=debug", with([](option_state& s) { s.log_level = 10; })},
        {"efi=novamap,nochunk", with([](option_state& s) { s.nochunk = 1; })},
        {"efi=nochunk efi=", none},  // an empty list still clears nochunk
        {"efi=nochunk efi", with([](option_state& s) { s.nochunk = 1; })},
        {"efi=nochunkx", none},
        {"efi=chunk,nochunk,debugx", with([](option_state& s) { s.nochunk = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", with([](option_state& s) { s.pci_dma = 0; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", with([](option_state& s) { s.pci_dma = 0; })},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", none},
        {"efi=no_disable_early_pci_dma efi=nochunk", with([](option_state& s) {
             s.pci_dma = 0;
             s.nochunk = 1;
         })},
        {"nokaslr=1", nokaslr},
        {"nokaslr", nokaslr},
        {"-- nokaslr", none},
        {"--=x nokaslr", nokaslr},
        {"quiet -- efi=debug", with([](option_state& s) { s.log_level = 4; })},
        {"\"--\" nokaslr", none},
        {"\"nokaslr\"", nokaslr},
        {"xnokaslr nokaslrx NOKASLR", none},
        {"x\xa0nokaslr\xa0y", nokaslr},  // 0xa0 is white space to the tokeniser
        {"  \t nokaslr\tnoinitrd\n", with([](option_state& s) {
             s.nokaslr = 1;
             s.noinitrd = 1;
         })},
        {"noinitrd=0 quiet=0", with([](option_state& s) {
             s.noinitrd = 1;
             s.log_level = 4;
         })},
        {"video=efifb:list", none, 4},  // parse_efifb_option receives list
        {"video=vga:list video efi", none},
        {"root=/dev/sda1 ro console=ttyS0,115200 initrd=\\a.img", none},
        {std::string(2500, 'a') + " nokaslr " + std::string(492, 'a'), none},   // beyond 2047 bytes
        {std::string(2040, 'a') + " nokaslr", none},                            // cut to "nokasl"
        {std::string(2039, 'a') + " nokaslr", nokaslr},                         // ends at byte 2047
        {std::string(2039, 'a') + " nokaslr" + std::string(10, 'x'), nokaslr},  // cut to "nokaslr"
        {"efi=debug,nochunk quiet noinitrd nokaslr efi=no_disable_early_pci_dma,debug", with([](option_state& s) {
             s.nokaslr = 1;
             s.noinitrd = 1;
             s.pci_dma = 0;
             s.log_level = 10;
         })},
    };
}

TEST_F(Options, ParseStubOptions) {
    for (const auto& c : parse_cases()) {
        reset_stub_options();
        fw.pool_requests.clear();
        std::vector<char> line(c.cmdline.begin(), c.cmdline.end());
        line.push_back(0);
        const std::vector<char> before = line;
        EXPECT_EQ(stub::parse_stub_options(line.data()), efi::success) << c.cmdline;
        EXPECT_EQ(current_options(), c.expect) << c.cmdline;
        EXPECT_EQ(stub::graphics_request.req_kind, c.graphics_kind) << c.cmdline;
        // The line itself is untouched; only the copy was cut, and it is freed.
        EXPECT_EQ(line, before) << c.cmdline;
        ASSERT_EQ(fw.pool_requests.size(), 1u);
        EXPECT_EQ(fw.pool_requests[0].type, efi::loader_data);
        // The 3001-byte row therefore asks for 2048 bytes and the empty one for 1.
        EXPECT_EQ(fw.pool_requests[0].size, std::min<size_t>(c.cmdline.size(), 2047) + 1) << c.cmdline;
        EXPECT_TRUE(fw.outstanding.empty()) << c.cmdline;
        EXPECT_EQ(fw.bad_frees, 0u);
    }
    // Parsing prints nothing, even when its copy is cut; the truncation message belongs to the
    // conversion.
    EXPECT_TRUE(fw.writes.empty());
}

TEST_F(Options, ParseStubOptionsWithoutCommandLine) {
    // No command line is not an error and needs no copy, unlike an empty string, for which a
    // 1-byte pool is requested.
    EXPECT_EQ(stub::parse_stub_options(nullptr), efi::success);
    EXPECT_EQ(current_options(), option_state{});
    EXPECT_TRUE(fw.pool_requests.empty());
}

TEST_F(Options, ParseStubOptionsReturnsThePoolStatus) {
    char line[] = "nokaslr quiet";
    // Two different statuses show that the pool's own status is returned and not a fixed one. The
    // copy comes before the parsing, so a failure leaves every option as it was.
    for (efi::status status : {efi::out_of_resources, efi::device_error}) {
        fw.pool_requests.clear();
        fw.fail_pool_nth = 1;
        fw.fail_status = status;
        EXPECT_EQ(stub::parse_stub_options(line), status);
        EXPECT_EQ(current_options(), option_state{});
        EXPECT_TRUE(fw.outstanding.empty());
    }
    EXPECT_STREQ(line, "nokaslr quiet");
}

// A command line whose 2047th byte is the last one read: the copy ends there
// even when the line goes on without a NUL for a while.
TEST_F(Options, ParseStubOptionsReadsNoFurtherThan2047Bytes) {
    // Exactly as long as the limit: a scan for the NUL that looks at one more byte leaves the
    // block.
    std::unique_ptr<char[]> line(new char[2047]);
    std::memset(line.get(), 'a', 2047);
    // The count of 6 leaves out the literal's NUL. Bytes 2040 to 2045 are replaced and byte 2046
    // keeps its letter, which joins the word.
    std::memcpy(line.get() + 2040, " quiet", 6);
    EXPECT_EQ(stub::parse_stub_options(line.get()), efi::success);  // no NUL within the block
    EXPECT_EQ(stub::efi_log_level, 7);  // "quieta" is no option
}

}  // namespace
