// The screen record from the graphics output protocol (instance and mode
// choice, pixel formats, the mode list and its key wait), the UGA Draw
// fallback, and the video=efifb: items.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/graphics.h"
#include "efi/options.h"
#include "records/boot_params.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using fake::gop_info;
using fake::gop_mode;
using stub::u32;
using stub::u8;

// Short names for the pixel formats, so that the mode tables below stay readable. Of the four, blt
// alone marks a mode the stub treats as unusable; bitmask is the one format whose masks matter.
constexpr u32 rgb = efi::pixel_red_green_blue_reserved_8bit_per_color;
constexpr u32 bgr = efi::pixel_blue_green_red_reserved_8bit_per_color;
constexpr u32 bitmask = efi::pixel_bit_mask;
constexpr u32 blt = efi::pixel_blt_only;
// The order is red, green, blue, reserved. Red covers bits 11 to 15, green 5 to 10 and blue 0 to
// 4, which makes 16 bits per pixel with nothing reserved.
constexpr efi::pixel_bitmask masks_565 = {0xf800, 0x07e0, 0x001f, 0};
// All 32 bits are covered, the top byte by the reserved mask, so a bitmask mode with these masks
// is listed as "-32" like an rgb one but without a format name.
constexpr efi::pixel_bitmask masks_8888 = {0xff0000, 0xff00, 0xff, 0xff000000};

// The stride is counted in pixels, not bytes: a 32-bit mode with stride 1040 is expected to give a
// line length of 4160.
gop_mode mode(u32 width, u32 height, u32 format, efi::pixel_bitmask masks = {}, u32 stride = 0) {
    return {gop_info(width, height, format, masks, stride)};
}

// Only the answer to a query changes; the geometry stays. Such a mode can therefore still be
// described when it is the current one, because the stub reads that one without a query.
gop_mode failing(gop_mode m) {
    m.query_status = efi::device_error;
    return m;
}


// The fixture around stub::fill_screen_record. A test adds graphics devices to the fake firmware,
// may set a request, calls fill() and then looks at the record, the firmware's call log and the
// console text. Tests with tables call SetUp() again for each row, so that devices, planned
// failures and logged calls of one row do not reach the next.
struct Graphics : FirmwareTest {
    std::unique_ptr<records::boot_param_page> page;

    void SetUp() override {
        FirmwareTest::SetUp();
        // The request and the log level are globals of the stub and outlive a test. A request left
        // over would make the next fill switch modes or wait for a key.
        stub::graphics_request = {};
        // High enough for error messages to reach the console, which many tests compare word for
        // word.
        stub::efi_log_level = 7;
        // Assigning a new page also frees the old one, so SetUp() can run several times in one
        // test.
        page = std::make_unique<records::boot_param_page>();
        std::memset(page.get(), 0, sizeof(*page));
    }
    void TearDown() override {
        stub::graphics_request = {};
        stub::efi_log_level = 7;
    }

    records::screen_record& screen() { return page->screen; }

    // Runs the code under test with whatever devices, request and log level are set at this
    // moment; anything meant to influence it has to be set up before.
    void fill() { stub::fill_screen_record(page.get()); }

    // Takes the text that would follow "video=efifb:". The record is cleared first because the
    // parser changes only the fields an item writes; without this, values from an earlier call
    // would show through.
    void request(const char* items) {
        stub::graphics_request = {};
        stub::parse_efifb_option(items);
    }

    // The mode numbers passed to SetMode, in call order. An empty result means that the firmware's
    // mode was left alone, failed attempts included, since the log is of calls and not of
    // successes.
    std::vector<uint64_t> set_modes() const {
        std::vector<uint64_t> out;
        for (const auto& c : fw->calls_named("GOP.SetMode")) out.push_back(c.args[0]);
        return out;
    }

    // Carriage returns are dropped so that expected texts can be written with plain newlines.
    std::string console() const { return without_cr(fw->console_ascii()); }

    // Every pool the code took (handle buffers, mode information) went back.
    void expect_no_pool_left() const { EXPECT_TRUE(fw->outstanding_pools.empty()); }
};

// Compares the raw bytes, so reserved fields and fields without a check of their own count too.
bool all_zero(const records::screen_record& s) {
    const u8* b = reinterpret_cast<const u8*>(&s);
    return std::all_of(b, b + sizeof(s), [](u8 v) { return v == 0; });
}

// --- video=efifb: items --------------------------------------------------

struct request_case {
    // The item list as it stands after "video=efifb:", separated by commas.
    const char* items;
    // Kind, mode number or width, height, format, depth. The kinds are 0 for no request, 1 for a
    // mode number, 2 for a resolution, 3 for auto and 4 for list. With a resolution, format 0 is
    // rgb, 1 is bgr and -1 means that none was named; depth 0 likewise.
    stub::graphics_request_record expect;
};

// Items are applied from left to right and an invalid one changes nothing, so "mode=7,mode=3x"
// keeps 7. Numbers take a 0x or 0 prefix, which makes "010" eight, and "mode=" without digits is
// mode 0. A depth keeps its low 8 bits: 280 - 256 = 24. Trailing characters spoil an item, and the
// words and the 'x' are case-sensitive.
TEST_F(Graphics, EfifbItems) {
    const request_case cases[] = {
        {"", {0, 0, 0, 0, 0}},
        {"mode=", {1, 0, 0, 0, 0}},
        {"mode=0x3", {1, 3, 0, 0, 0}},
        {"mode=010", {1, 8, 0, 0, 0}},
        {"mode=3x", {0, 0, 0, 0, 0}},
        {"mode=0x100000003", {1, 3, 0, 0, 0}},  // low 32 bits
        {"mode=7,mode=3x", {1, 7, 0, 0, 0}},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1024X768", {0, 0, 0, 0, 0}},
        {"1024x", {0, 0, 0, 0, 0}},
        {"1024xa", {0, 0, 0, 0, 0}},
        {"1024x768-", {0, 0, 0, 0, 0}},
        {"1024x768-rgb32", {0, 0, 0, 0, 0}},
        {"1024x768x", {0, 0, 0, 0, 0}},
        {"1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"1024x768-24", {2, 1024, 768, -1, 24}},
        {"1024x768-280", {2, 1024, 768, -1, 24}},  // low 8 bits
        {"1024x768-xyz", {0, 0, 0, 0, 0}},
        {"800x600-rgb,1024x768", {2, 1024, 768, -1, 0}},
        {"auto", {3, 0, 0, 0, 0}},
        {"auto,bogus", {3, 0, 0, 0, 0}},
        {"autox", {0, 0, 0, 0, 0}},
        {"list", {4, 0, 0, 0, 0}},
        {"listx,", {0, 0, 0, 0, 0}},
        {",,list", {4, 0, 0, 0, 0}},
        // A later item that writes fewer fields leaves the others as they were.
        {"800x600-bgr,list", {4, 800, 600, 1, 0}},
        {"1024x768-16,mode=2", {1, 2, 768, -1, 16}},
        {"mode=5,autox", {1, 5, 0, 0, 0}},
        {"mode=5,auto", {3, 5, 0, 0, 0}},
        {"bogus,1280x1024-32,", {2, 1280, 1024, -1, 32}},
    };
    for (const auto& c : cases) {
        request(c.items);
        const auto& r = stub::graphics_request;
        EXPECT_EQ(r.req_kind, c.expect.req_kind) << c.items;
        EXPECT_EQ(r.req_mode_or_width, c.expect.req_mode_or_width) << c.items;
        EXPECT_EQ(r.req_height, c.expect.req_height) << c.items;
        EXPECT_EQ(r.req_format, c.expect.req_format) << c.items;
        EXPECT_EQ(r.req_depth, c.expect.req_depth) << c.items;
    }
}

// The record gathers over all options on the line. The first one stores kind 1 and number 2,
// "bogus" must not clear them, and the last "auto" rewrites only the kind. That is why number 2 is
// still there beside kind auto.
TEST_F(Graphics, LastValidItemOverAllVideoOptionsWins) {
    char line[] = "video=efifb:mode=2 video=efifb:bogus video=vga:auto video=efifb:auto,x video";
    ASSERT_EQ(stub::parse_stub_options(line), efi::success);
    EXPECT_EQ(stub::graphics_request.req_kind, stub::graphics_request_auto);
    EXPECT_EQ(stub::graphics_request.req_mode_or_width, 2u);
}

// --- colour masks ----------------------------------------------------------

TEST_F(Graphics, MaskPositionAndSize) {
    // The position is the lowest set bit and the size reaches up to the highest one, holes
    // included: 0x0a has bits 1 and 3 set and gives position 1, size 3. An empty mask gives 0 and
    // 0.
    const struct {
        u32 mask;
        u8 position, size;
    } cases[] = {
        {0, 0, 0},          {0xf800, 11, 5},         {0x07e0, 5, 6},       {0x001f, 0, 5},
        {0x0a, 1, 3},       {0x80000000u, 31, 1},     {0xffffffffu, 0, 32}, {0xff000000u, 24, 8},
    };
    for (const auto& c : cases) {
        // Preset to a value no case expects, so that an output the function forgets to write
        // shows, above all for the zero mask.
        u8 position = 0xee, size = 0xee;
        stub::mask_position_size(c.mask, &position, &size);
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

// Masks count only for the bitmask format; the others, an unknown 9 included, give 32 whatever
// masks come with them. For a bitmask the result is the span from the lowest to the highest bit of
// all masks together, not the number of bits set: 0x0c and 0x300 have four bits set but span 8.
TEST_F(Graphics, BitsPerPixel) {
    EXPECT_EQ(stub::gop_bits_per_pixel(rgb, {}), 32);
    EXPECT_EQ(stub::gop_bits_per_pixel(bgr, masks_565), 32);
    EXPECT_EQ(stub::gop_bits_per_pixel(blt, {}), 32);
    EXPECT_EQ(stub::gop_bits_per_pixel(9, {}), 32);
    EXPECT_EQ(stub::gop_bits_per_pixel(bitmask, masks_565), 16);
    EXPECT_EQ(stub::gop_bits_per_pixel(bitmask, masks_8888), 32);
    EXPECT_EQ(stub::gop_bits_per_pixel(bitmask, {}), 0);
    EXPECT_EQ(stub::gop_bits_per_pixel(bitmask, {0x0c, 0, 0x300, 0}), 8);  // bits 2 to 9
}

// --- the record from a graphics output ---------------------------------------

struct format_case {
    const char* name;
    gop_mode m;
    // For each channel the number of bits comes first, then the position of its lowest bit.
    u8 red_width, red_shift, green_width, green_shift, blue_width, blue_shift, pad_width, pad_shift;
    // The line length is in bytes: stride times depth divided by 8.
    uint16_t depth, line_length;
};

// The "holes" row pins down how the depth is found. Its masks have widths 3 and 3, and the
// record's depth is their sum, 6, although the bits span 1 to 10. The line length follows from
// that sum: 1000 * 6 / 8 = 750. In the other rows sum and span agree, so they would not show a
// mix-up of the two.
TEST_F(Graphics, RecordFromEachPixelFormat) {
    const format_case cases[] = {
        {"rgb", mode(1024, 768, rgb, {}, 1040), 8, 0, 8, 8, 8, 16, 8, 24, 32, 4 * 1040},
        {"bgr", mode(1024, 768, bgr, {}, 1040), 8, 16, 8, 8, 8, 0, 8, 24, 32, 4 * 1040},
        {"565", mode(1024, 768, bitmask, masks_565, 1040), 5, 11, 6, 5, 5, 0, 0, 0, 16, 2 * 1040},
        {"holes", mode(1024, 768, bitmask, {0x0a, 0x700, 0, 0}, 1000), 3, 1, 3, 8, 0, 0, 0, 0, 6, 750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::memset(&screen(), 0xff, sizeof(screen()));  // a loader's record is cleared first
        // One instance with a single mode, mode 0 as the current one, and the frame buffer's base
        // address last.
        fw->add_gop({c.m}, 0, 0xc0000000);
        fill();
        const auto& s = screen();
        EXPECT_EQ(s.display_type, 0x70);
        EXPECT_EQ(s.fb_width, 1024);
        EXPECT_EQ(s.fb_height, 768);
        EXPECT_EQ(s.fb_base, 0xc0000000u);
        EXPECT_EQ(s.fb_base_high, 0u);
        EXPECT_EQ(s.fb_flags, 1u);
        EXPECT_EQ(s.fb_pages, 1);
        EXPECT_EQ(s.red_width, c.red_width);
        EXPECT_EQ(s.red_shift, c.red_shift);
        EXPECT_EQ(s.green_width, c.green_width);
        EXPECT_EQ(s.green_shift, c.green_shift);
        EXPECT_EQ(s.blue_width, c.blue_width);
        EXPECT_EQ(s.blue_shift, c.blue_shift);
        EXPECT_EQ(s.pad_width, c.pad_width);
        EXPECT_EQ(s.pad_shift, c.pad_shift);
        EXPECT_EQ(s.fb_depth, c.depth);
        EXPECT_EQ(s.fb_line_length, c.line_length);
        // Height times line length, so the padding at the end of each line is included: 768 * 4160
        // = 3194880 bytes for the first row.
        EXPECT_EQ(s.fb_size, 768u * c.line_length);
        // Fields a graphics fill does not write are left cleared.
        EXPECT_EQ(s.cursor_x, 0);
        EXPECT_EQ(s.text_cols, 0);
        EXPECT_EQ(s.text_rows, 0);
        EXPECT_EQ(s.vesa_attributes, 0);
        EXPECT_EQ(s.reserved_3e[0] | s.reserved_3e[1], 0);
        EXPECT_TRUE(set_modes().empty());  // no request: the firmware's mode as it is
        expect_no_pool_left();
    }
}

// The 64-bit base is split over two 32-bit fields: 0x120000000 becomes low 0x20000000 and high 1.
// The flags go from 1 to 3, so a reader can tell that the high half has to be used.
TEST_F(Graphics, FrameBufferAbove4GiBSetsTheHighHalfAndFlag) {
    fw->add_gop({mode(800, 600, rgb)}, 0, 0x120000000ull);
    fill();
    EXPECT_EQ(screen().fb_base, 0x20000000u);
    EXPECT_EQ(screen().fb_base_high, 1u);
    EXPECT_EQ(screen().fb_flags, 3u);
}

// The first lookup passes size 0 and is answered with buffer_too_small and the size needed; the
// second fills a pool of that size. Two handles of 4 bytes each make the 8 bytes seen below.
TEST_F(Graphics, HandleListIsReadInTwoCallsAndFreed) {
    fw->add_gop({mode(800, 600, rgb)}, 0);
    fw->add_gop({mode(640, 480, rgb)}, 0);
    fill();
    const auto locates = fw->calls_named("LocateHandle");
    ASSERT_EQ(locates.size(), 2u);
    EXPECT_EQ(locates[0].args, (std::vector<uint64_t>{efi::by_protocol, 0}));
    EXPECT_TRUE(fake::same_guid(locates[0].guid, efi::graphics_output_protocol_guid));
    EXPECT_EQ(locates[0].result, efi::buffer_too_small);
    const auto pools = fw->calls_named("AllocatePool");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args, (std::vector<uint64_t>{efi::loader_data, 8}));
    EXPECT_EQ(locates[1].args, (std::vector<uint64_t>{efi::by_protocol, 8}));
    // Without a request no mode is queried, so the handle buffer is the one pool taken and the
    // last one freed.
    EXPECT_EQ(fw->calls_named("FreePool").back().args[0], pools[0].out);
    EXPECT_EQ(screen().fb_width, 800);  // the first usable instance
    EXPECT_TRUE(fw->calls_named("GetMode").empty());  // no UGA
    expect_no_pool_left();
}

// An instance whose handle also carries the console-out protocol beats an earlier usable one.
// Without such a mark the first usable instance is taken.
TEST_F(Graphics, ConsoleOutDeviceInstanceWins) {
    fw->add_gop({mode(800, 600, rgb)}, 0);
    auto& second = fw->add_gop({mode(1024, 768, rgb)}, 0);
    // The interface is null on purpose: the presence of the protocol on the handle decides here,
    // not its pointer. The PCI check of the UGA fallback does look at the pointer.
    fw->install_protocol(second.handle, efi::console_out_device_guid, nullptr);
    fw->add_gop({mode(640, 480, rgb)}, 0);
    fill();
    EXPECT_EQ(screen().fb_width, 1024);

    // The first console-out instance ends the walk.
    SetUp();
    // 800 is unmarked, 1024 and 1280 are marked. If the walk went on after the first marked
    // instance, 1280 would replace 1024.
    for (u32 width : {800u, 1024u, 1280u}) {
        auto& d = fw->add_gop({mode(width, 768, rgb)}, 0);
        if (width != 800) fw->install_protocol(d.handle, efi::console_out_device_guid, nullptr);
    }
    fill();
    EXPECT_EQ(screen().fb_width, 1024);
}

// The console-out mark does not help an instance whose current mode has no frame buffer to draw in
// directly; the unmarked one behind it is used.
TEST_F(Graphics, BltOnlyInstanceIsNeverChosen) {
    auto& blt_only = fw->add_gop({mode(1024, 768, blt)}, 0);
    fw->install_protocol(blt_only.handle, efi::console_out_device_guid, nullptr);
    fw->add_gop({mode(800, 600, bgr)}, 0);
    fill();
    EXPECT_EQ(screen().fb_width, 800);
    EXPECT_EQ(screen().red_shift, 16);
}

// A graphics output that exists but cannot be used has to count like none at all, otherwise the
// UGA device would never be tried.
TEST_F(Graphics, OnlyABltOnlyInstanceFallsBackToUga) {
    fw->add_gop({mode(1024, 768, blt)}, 0);
    fw->add_uga(640, 480);
    fill();
    EXPECT_EQ(screen().display_type, 0x70);
    EXPECT_EQ(screen().fb_width, 640);
    EXPECT_EQ(screen().fb_flags, 0u);  // never set by the UGA fallback
    expect_no_pool_left();
}

TEST_F(Graphics, NeitherGopNorUgaLeaves64ZeroBytes) {
    // A pattern instead of the zeros from SetUp(), so that the zeros checked below must come from
    // the fill itself.
    std::memset(&screen(), 0x5a, sizeof(screen()));
    fill();
    EXPECT_TRUE(all_zero(screen()));
    // One probe for each of the two protocols. Neither finds a handle, so no pool is taken and no
    // second lookup follows.
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"LocateHandle", "LocateHandle"}));
    EXPECT_EQ(console(), "");
}

TEST_F(Graphics, GopPoolOrLookupFailureTriesUga) {
    // Both failures strike after the probe has already found a graphics output. The UGA path then
    // makes its own lookup and allocation, which succeed, and no error is printed for the switch.
    for (const char* failing_call : {"AllocatePool", "LocateHandle"}) {
        SCOPED_TRACE(failing_call);
        SetUp();
        fw->add_gop({mode(1024, 768, rgb)}, 0);
        fw->add_uga(640, 480);
        // The GOP's allocation is the first; its second lookup the second.
        fw->fail(failing_call, std::string(failing_call) == "AllocatePool" ? 1 : 2, efi::out_of_resources);
        fill();
        EXPECT_EQ(screen().fb_width, 640);
        EXPECT_EQ(screen().fb_base, 0u);
        EXPECT_EQ(console(), "");
        expect_no_pool_left();
    }
}

// --- the mode choice -----------------------------------------------------------

struct choice_case {
    // One row of a mode choice test: a request, the modes of a single instance, and what the stub
    // should do with them.
    const char* items;
    std::vector<gop_mode> modes;
    // The mode the firmware is in before the fill. It stays the one described whenever the request
    // cannot be met.
    u32 current;
    std::vector<uint64_t> set_mode;  // SetMode calls expected
    uint16_t width;                  // of the mode described
    const char* message;             // console output
};

// Runs each row on fresh firmware. The device and the request must both be in place before fill(),
// which makes the choice, and SetUp() has to come first because it clears the request.
void run_choices(Graphics& t, const std::vector<choice_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        t.SetUp();
        t.fw->add_gop(c.modes, c.current);
        t.request(c.items);
        t.fill();
        EXPECT_EQ(t.set_modes(), c.set_mode);
        EXPECT_EQ(t.screen().fb_width, c.width);
        EXPECT_EQ(t.console(), c.message);
        t.expect_no_pool_left();
    }
}

// The current mode is accepted before any check, which is why mode 2 works as the current mode
// although its query fails. Other numbers pass three checks in turn, each with its own message:
// range, query, pixel format. With five modes, 5 is the first number out of range, and 0xffffffff
// has to be compared unsigned, since as -1 it would pass as small. A refused request leaves the
// current mode set.
TEST_F(Graphics, ModeByNumber) {
    const std::vector<gop_mode> modes = {mode(640, 480, rgb), mode(800, 600, rgb), failing(mode(1024, 768, rgb)),
                                         mode(1280, 1024, blt), mode(1600, 1200, bitmask, masks_565)};
    run_choices(*this, {
        {"mode=1", modes, 1, {}, 800, ""},  // the current mode: no SetMode
        {"mode=2", modes, 2, {}, 1024, ""},  // nor a query (its own would fail)
        {"mode=0", modes, 1, {0}, 640, ""},
        {"mode=4", modes, 1, {4}, 1600, ""},
        {"mode=5", modes, 1, {}, 800, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode=0xffffffff", modes, 1, {}, 800, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode=2", modes, 1, {}, 800, "EFI stub: ERROR: Couldn't get mode information\n"},
        {"mode=3", modes, 1, {}, 800, "EFI stub: ERROR: Invalid PixelFormat\n"},
    });
}

// The current mode is tried first, then the others by rising number, and the first match wins even
// at a lower depth: plain 1024x768 gives the 16-bit mode 3. A depth must match exactly, so "-32"
// passes over mode 3 and takes 4, while "-24" finds nothing although mode 0 has 32 bits.
TEST_F(Graphics, ModeByResolution) {
    const std::vector<gop_mode> modes = {
        mode(800, 600, rgb),                   // 0
        failing(mode(1024, 768, rgb)),         // 1
        mode(1024, 768, blt),                  // 2
        mode(1024, 768, bitmask, masks_565),   // 3
        mode(1024, 768, bgr),                  // 4
        mode(1024, 768, rgb),                  // 5
    };
    const char* none = "EFI stub: ERROR: Couldn't find requested mode\n";
    run_choices(*this, {
        {"800x600", modes, 0, {}, 800, ""},  // the current mode matches: no query, no SetMode
        {"1024x768", modes, 0, {3}, 1024, ""},  // the first match, failed and blt-only modes passed over
        {"1024x768-bgr", modes, 0, {4}, 1024, ""},
        {"1024x768-rgb", modes, 0, {5}, 1024, ""},
        {"1024x768-32", modes, 0, {4}, 1024, ""},
        {"1024x768-16", modes, 0, {3}, 1024, ""},
        {"1024x768-rgb", modes, 5, {}, 1024, ""},
        {"800x600-bgr", modes, 0, {}, 800, none},
        {"800x600-24", modes, 0, {}, 800, none},
        {"1280x1024", modes, 0, {}, 800, none},
    });
    // The current mode is judged from its Info, without a query.
    SetUp();
    fw->add_gop(modes, 0);
    request("800x600-rgb");
    fill();
    EXPECT_TRUE(fw->calls_named("GOP.QueryMode").empty());
}

// The largest area wins. In the first row 1024x768 has 786432 pixels against 480000 and 307200.
// Only the product counts, so 768x1024 ties with 1024x768. SetMode is skipped when the best mode
// is already the current one.
TEST_F(Graphics, ModeAuto) {
    run_choices(*this, {
        {"auto", {mode(800, 600, rgb), mode(1024, 768, rgb), mode(640, 480, rgb)}, 2, {1}, 1024, ""},
        // Equal area: more bits per pixel wins.
        {"auto", {mode(1024, 768, bitmask, masks_565), mode(1024, 768, rgb)}, 0, {1}, 1024, ""},
        {"auto", {mode(1024, 768, rgb), mode(1024, 768, bitmask, masks_565)}, 0, {}, 1024, ""},
        // Full tie: the current mode stays, else the lower mode number.
        {"auto", {mode(1024, 768, rgb), mode(1024, 768, bgr)}, 1, {}, 1024, ""},
        {"auto", {mode(640, 480, rgb), mode(1024, 768, rgb), mode(1024, 768, bgr)}, 0, {1}, 1024, ""},
        {"auto", {mode(768, 1024, rgb), mode(1024, 768, bgr)}, 1, {}, 1024, ""},
        // Failed queries and unusable modes are passed over.
        {"auto", {mode(640, 480, rgb), failing(mode(1920, 1080, rgb)), mode(1600, 1200, blt), mode(800, 600, rgb)},
         0, {3}, 800, ""},
    });
}

TEST_F(Graphics, AModeReportedWithoutItsInformationIsAFailedQuery) {
    // QueryMode answers EFI_SUCCESS and leaves Info null: nothing to read,
    // whatever asked for the mode.
    const std::string list_frame = "Available graphics modes are 0-1\n  * = current mode\n  - = unusable mode\n"
                                   "\nPress any key to continue (or wait 10 seconds)\n";
    const struct {
        const char* items;
        unsigned queries;
        std::string message;
    } cases[] = {
        {"mode=1", 1, "EFI stub: ERROR: Couldn't get mode information\n"},
        {"1024x768", 1, "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"auto", 1, ""},
        {"list", 2, list_frame},  // no mode line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        SetUp();
        fw->add_gop({mode(640, 480, rgb), mode(1024, 768, rgb)}, 0);
        // Count 0 makes this hold for each query instead of a single one: "list" asks twice and
        // neither answer yields a mode line. The status is success, so the null information
        // pointer is all that tells the stub of the failure.
        fw->fail("GOP.QueryMode", 0, efi::success);
        request(c.items);
        fill();
        // Choosing a mode queries only the one that is not current, hence 1; the list queries
        // both.
        EXPECT_EQ(fw->count("GOP.QueryMode"), c.queries);
        EXPECT_TRUE(set_modes().empty());
        EXPECT_EQ(screen().fb_width, 640);
        EXPECT_EQ(console(), c.message);
        expect_no_pool_left();
    }
}

// The larger mode 1 is chosen, but the switch fails. The record must then describe the mode still
// in force, 640x480, and not the one that was picked.
TEST_F(Graphics, FailedSetModeIsReportedAndTheCurrentModeDescribed) {
    fw->add_gop({mode(640, 480, rgb), mode(1024, 768, rgb)}, 0);
    fw->fail("GOP.SetMode", 1, efi::device_error);
    request("auto");
    fill();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(screen().fb_width, 640);
    EXPECT_EQ(screen().display_type, 0x70);
}

// A message is dropped when the log level equals its own: at 3 the error for the invalid mode 9 is
// gone, at the fixture's 7 it would show. The fallback to the current mode does not depend on
// this.
TEST_F(Graphics, ErrorsAreLevelThree) {
    fw->add_gop({mode(640, 480, rgb)}, 0);
    stub::efi_log_level = 3;
    request("mode=9");
    fill();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(screen().fb_width, 640);
}

// --- the mode list ---------------------------------------------------------------

const std::vector<gop_mode> listed_modes = {
    mode(1024, 768, rgb),                 // 0, current
    mode(800, 600, bitmask, masks_8888),  // 1
    mode(640, 480, blt),                  // 2
    failing(mode(320, 240, rgb)),         // 3: left out
    mode(320, 200, 7),                    // 4
    mode(1280, 1024, bgr),                // 5
    mode(1280, 1024, bitmask, masks_565), // 6
};

// The star stands for the current mode, the minus for blt-only and unknown formats. The suffix is
// the format's name, the depth for a bitmask mode, or "xxx" for an unknown format such as 7. Mode
// 3 has no line because its query fails, yet the range in the heading still runs to 6.
const char* const listed_text =
    "Available graphics modes are 0-6\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0 * : Resolution 1024x768-rgb\n"
    "Mode   1   : Resolution 800x600-32\n"
    "Mode   2  -: Resolution 640x480-blt\n"
    "Mode   4  -: Resolution 320x200-xxx\n"
    "Mode   5   : Resolution 1280x1024-bgr\n"
    "Mode   6   : Resolution 1280x1024-16\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

// The list is something the user asked for, so it is printed even at level 0, where errors would
// be silent. After the key the fill goes on with the current mode; a list request never switches.
TEST_F(Graphics, ListShowsEveryModeWhateverTheLogLevelAndWaitsForAKey) {
    fw->add_gop(listed_modes, 0);
    stub::efi_log_level = 0;
    request("list");
    fill();
    EXPECT_EQ(console(), listed_text);
    EXPECT_TRUE(set_modes().empty());
    EXPECT_EQ(screen().fb_width, 1024);

    const auto timers = fw->calls_named("SetTimer");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].args[1], efi::timer_relative);
    // The firmware's timer counts in units of 100 ns, so 10 s is 10,000,000 microseconds times 10.
    EXPECT_EQ(timers[0].args[2], 100000000u);  // ten seconds in 100 ns units
    EXPECT_EQ(fw->count("ReadKeyStroke"), 1u);
    EXPECT_EQ(fw->count("Stall"), 0u);
    // The timer's event has to be closed after the wait, whichever way it ended.
    EXPECT_TRUE(fw->open_events.empty());
    expect_no_pool_left();
}

TEST_F(Graphics, ListWithoutModes) {
    // The count is overwritten after the mode is added, so a current mode exists although the
    // device claims none. The last number is computed as 0 - 1 in 32 unsigned bits, which prints
    // as 4294967295, and no mode line follows.
    fw->add_gop({mode(1024, 768, rgb)}, 0).mode.max_mode = 0;
    request("list");
    fill();
    EXPECT_EQ(console(), std::string("Available graphics modes are 0-4294967295\n"
                                     "  * = current mode\n  - = unusable mode\n\n"
                                     "Press any key to continue (or wait 10 seconds)\n"));
}

// A timeout is a normal end of the wait, since the ten seconds have then passed. Any other failure
// returns early, so the stub prints a message and stalls instead to give the user the same time to
// read the list.
TEST_F(Graphics, ListGoesOnAfterATimeoutButStallsWhenTheKeyCannotBeRead) {
    const std::string failure = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
    const struct {
        const char* name;
        // Changes the fake firmware after the device is added and before the fill runs.
        std::function<void(fake::firmware_state&)> scene;
        bool stalls;
    } cases[] = {
        {"key", [](fake::firmware_state&) {}, false},
        {"timeout", [](fake::firmware_state& f) { f.signalled_event = 1; }, false},
        {"wait fails", [](fake::firmware_state& f) { f.fail("WaitForEvent", 1, efi::device_error); }, true},
        {"read fails", [](fake::firmware_state& f) { f.fail("ReadKeyStroke", 1, efi::not_ready); }, true},
        {"no ConIn", [](fake::firmware_state& f) { f.system_table()->con_in = nullptr; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fw->add_gop(listed_modes, 0);
        c.scene(*fw);
        request("list");
        fill();
        EXPECT_EQ(console(), std::string(listed_text) + (c.stalls ? failure : ""));
        const auto stalls = fw->calls_named("Stall");
        ASSERT_EQ(stalls.size(), c.stalls ? 1u : 0u);
        if (c.stalls) {
            // Stall takes microseconds, unlike the timer, so the same ten seconds are 10,000,000
            // here.
            EXPECT_EQ(stalls[0].args[0], 10000000u);
        }
        EXPECT_EQ(screen().fb_width, 1024);
        EXPECT_TRUE(fw->open_events.empty());
    }
}

// --- waiting for a key -------------------------------------------------------------

TEST_F(Graphics, WaitKeyOrTimeout) {
    const struct {
        const char* name;
        std::function<void(fake::firmware_state&)> scene;
        efi::status result;
        // The complete sequence of firmware calls. Once CreateEvent has succeeded, every path ends
        // in CloseEvent, and without a console input device nothing is called at all.
        std::vector<std::string> calls;
    } cases[] = {
        {"key", [](fake::firmware_state&) {}, efi::success,
         {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}},
        {"timer", [](fake::firmware_state& f) { f.signalled_event = 1; }, efi::timeout,
         {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        {"no ConIn", [](fake::firmware_state& f) { f.system_table()->con_in = nullptr; }, efi::unsupported, {}},
        {"CreateEvent fails", [](fake::firmware_state& f) { f.fail("CreateEvent", 1, efi::out_of_resources); },
         efi::out_of_resources, {"CreateEvent"}},
        {"SetTimer fails", [](fake::firmware_state& f) { f.fail("SetTimer", 1, efi::device_error); },
         efi::device_error, {"CreateEvent", "SetTimer", "CloseEvent"}},
        {"WaitForEvent fails", [](fake::firmware_state& f) { f.fail("WaitForEvent", 1, efi::device_error); },
         efi::device_error, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        {"ReadKeyStroke fails", [](fake::firmware_state& f) { f.fail("ReadKeyStroke", 1, efi::not_ready); },
         efi::not_ready, {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fw->next_key = {0x17, u'q'};
        c.scene(*fw);
        efi::input_key key{};
        // The longest wait in microseconds, chosen for the conversion to 100 ns units: the product
        // 42949672950 needs 64 bits, and a 32-bit multiplication would give 4294967286, about a
        // tenth of the time.
        EXPECT_EQ(stub::wait_key_or_timeout(0xffffffffu, &key), c.result);
        EXPECT_EQ(fw->call_names(), c.calls);
        EXPECT_TRUE(fw->open_events.empty());
        if (c.result == efi::success) {
            EXPECT_EQ(key.unicode_char, u'q');
        }
        if (!c.calls.empty() && c.calls[0] == "CreateEvent") {
            EXPECT_EQ(fw->calls[0].args, (std::vector<uint64_t>{efi::evt_timer, 0}));
        }
        if (c.calls.size() > 2 && c.calls[2] == "WaitForEvent") {
            // 64-bit trigger time; the key's event comes first.
            EXPECT_EQ(fw->calls[1].args[2], 0xffffffffull * 10);
            // Two events are waited for. Index 0 is the key and index 1 the timer, which is why a
            // signalled_event of 1 plays the timeout.
            EXPECT_EQ(fw->calls[2].args[0], 2u);
        }
    }
}

// --- UGA Draw -----------------------------------------------------------------

struct uga_handle {
    // One UGA device as the fake should present it; a row may leave out the GetMode status, which
    // then is success.
    u32 width, height;
    bool pci;
    efi::status get_mode = efi::success;
};

// The walk keeps the first handle whose GetMode succeeds, lets a PCI handle replace it and stops
// there. A handle that fails GetMode is passed over even if it is the PCI one, so the plain
// 800x600 stays in that row. A resolution of 0x0 leaves the record empty, while one non-zero
// dimension is enough to fill it.
TEST_F(Graphics, UgaResolutionChoice) {
    int pci_io = 0;  // any non-null interface marks a PCI device
    const struct {
        const char* name;
        std::vector<uga_handle> handles;
        uint16_t width, height;
    } cases[] = {
        {"PCI handle after a plain one", {{800, 600, false}, {1024, 768, true}}, 1024, 768},
        {"PCI handle first stops the walk", {{1024, 768, true}, {800, 600, true}, {640, 480, false}}, 1024, 768},
        {"two plain handles: the first", {{800, 600, false}, {640, 480, false}}, 800, 600},
        {"failed GetMode passed over", {{800, 600, false, efi::device_error}, {640, 480, false}}, 640, 480},
        {"failed GetMode on the PCI handle", {{800, 600, false}, {1024, 768, true, efi::device_error}}, 800, 600},
        {"zero resolution", {{0, 0, true}}, 0, 0},
        {"width alone", {{640, 0, false}}, 640, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& h : c.handles) {
            auto& d = fw->add_uga(h.width, h.height);
            d.status = h.get_mode;
            if (h.pci) fw->install_protocol(d.handle, efi::pci_io_protocol_guid, &pci_io);
        }
        fill();
        const auto& s = screen();
        EXPECT_EQ(s.fb_width, c.width);
        EXPECT_EQ(s.fb_height, c.height);
        if (c.width || c.height) {
            EXPECT_EQ(s.display_type, 0x70);
            EXPECT_EQ(s.fb_depth, 32);
            EXPECT_EQ(s.red_width + s.green_width + s.blue_width + s.pad_width, 32);
            // The fallback always describes 32-bit pixels with blue lowest, the same layout as the
            // bgr format of a graphics output.
            EXPECT_EQ(s.red_shift, 16);
            EXPECT_EQ(s.green_shift, 8);
            EXPECT_EQ(s.blue_shift, 0);
            EXPECT_EQ(s.pad_shift, 24);
            // UGA Draw reports a resolution but no frame buffer address, so the base, size, line
            // length and flags stay zero.
            EXPECT_EQ(s.fb_base | s.fb_base_high | s.fb_size | s.fb_flags, 0u);
            EXPECT_EQ(s.fb_line_length | s.fb_pages, 0);
        } else {
            EXPECT_TRUE(all_zero(s));
        }
        expect_no_pool_left();
    }
}

// Here the pointer has to be non-null as well: a handle that merely carries the PCI protocol with
// a null interface ranks as a plain one, and the first handle wins.
TEST_F(Graphics, UgaHandleWithANullPciInterfaceIsNoPciDevice) {
    fw->add_uga(800, 600);
    auto& second = fw->add_uga(1024, 768);
    fw->install_protocol(second.handle, efi::pci_io_protocol_guid, nullptr);
    fill();
    EXPECT_EQ(screen().fb_width, 800);
}

TEST_F(Graphics, UgaFailuresLeaveTheRecordZero) {
    // With no graphics output present, the first allocation is already the UGA list's. In the
    // second case that pool has been taken when the lookup fails, so it must be freed on the way
    // out.
    for (const auto& [name, nth] : {std::pair{"AllocatePool", 1u}, std::pair{"LocateHandle", 3u}}) {
        SCOPED_TRACE(name);
        SetUp();
        fw->add_uga(800, 600);
        fw->fail(name, nth, efi::device_error);  // LocateHandle 1: GOP probe, 2: UGA probe, 3: UGA list
        fill();
        EXPECT_TRUE(all_zero(screen()));
        EXPECT_EQ(console(), "");
        expect_no_pool_left();
    }
}

}  // namespace
