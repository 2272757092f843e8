// Files named in LoadOptions, read from the image's volume: the option
// search and name parsing, the growing buffer, the read pieces, the limits,
// and every failure with what it releases.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/initrd.h"
#include "efi/option_files.h"
#include "efi/options.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

// Runs load_option_files on LoadOptions texts, with files on a fake volume and injected failures,
// and judges it by status, outputs, logged firmware calls and what is still held. Each file named
// by an initrd= option is opened, sized and appended to a single page run, which is replaced by a
// larger one when full. The fixture sets the stub's globals and ties the volume to the loaded
// image before run() makes the call. Outcomes fall into three groups: success hands the pages to
// the caller, not_ready zeroes the outputs, and a failure leaves the outputs as they were.
constexpr uint32_t untouched = 0xdeadbeef;
constexpr uint32_t MiB = 0x100000;
constexpr efi::status volume_corrupted = 0x8000000au;  // EFI_VOLUME_CORRUPTED
constexpr efi::status media_changed = 0x8000000du;     // EFI_MEDIA_CHANGED

// Without the i >> 8 term the bytes would repeat every 256; with it they repeat only after 64 KiB.
// Data that lands a page too early or too late therefore fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

std::vector<uint8_t> concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

struct OptionFilesTest : FirmwareTest {
    // Points into the fake firmware, so it has to be fetched again after reset_firmware.
    fake::file_system* volume = nullptr;
    // Both outputs start from a marker value, so a test can tell "not written" from "set to zero".
    uint32_t base = untouched;
    uint32_t size = untouched;

    void SetUp() override {
        FirmwareTest::SetUp();
        // These are globals of the stub that outlive a test; setting them here keeps the console
        // and Read expectations independent of the tests that ran before.
        stub::nochunk_flag = 0;
        stub::efi_log_level = 7;
        stub::load_option_descriptor_warned = 0;
        stub::load_option_workaround_warned = 0;
        volume = &fw->add_file_system();
        // The stub finds the volume through the image's device handle, so a file on a volume not
        // tied to it would not be found.
        fw->loaded_image.device_handle = volume->handle;
    }

    // Runs even when an ASSERT leaves the test body early, so a flag set to 1 there does not leak
    // into other tests.
    void TearDown() override { stub::nochunk_flag = 0; }

    void file(const std::u16string& name, std::vector<uint8_t> data) { volume->files[name].data = std::move(data); }

    // The default soft limit lies below the hard one, so by default an allocation that runs out of
    // resources is tried a second time.
    efi::status run(uint32_t soft = 0x7fffffff, uint32_t hard = 0xffffffff) {
        return stub::load_option_files(&fw->loaded_image, stub::initrd_option_text, 14, soft, hard, &base, &size);
    }

    // Reads memory at base, so it may only be called once a run has succeeded and size is known to
    // be right.
    std::vector<uint8_t> loaded() const {
        const uint8_t* p = stub::ptr_at<const uint8_t>(base);
        return std::vector<uint8_t>(p, p + size);
    }

    std::vector<std::u16string> opened() const {
        // These are the names as Open received them, after parsing: leading separators are gone
        // and slashes have become backslashes.
        std::vector<std::u16string> names;
        for (const auto& c : fw->calls_named("Open")) names.push_back(c.text);
        return names;
    }

    // The console with CR LF as LF.
    std::string console() const {
        std::string s = fw->console_ascii();
        std::string out;
        for (char ch : s)
            if (ch != '\r') out.push_back(ch);
        return out;
    }

    // After a failure or an empty result: nothing open, nothing allocated.
    void expect_nothing_held() const {
        EXPECT_TRUE(fw->open_files.empty());
        EXPECT_TRUE(fw->outstanding_pages.empty());
        EXPECT_TRUE(fw->outstanding_pools.empty());
    }

    // After success: one page run holding the bytes, everything closed.
    void expect_one_buffer(const std::vector<uint8_t>& bytes) const {
        EXPECT_TRUE(fw->open_files.empty());
        EXPECT_TRUE(fw->outstanding_pools.empty());
        // A wrong size stops the check here, before loaded() would read that many bytes from base.
        ASSERT_EQ(size, bytes.size());
        EXPECT_EQ(loaded(), bytes);
        // Must hold before begin() is dereferenced below. A second entry would mean that an
        // outgrown buffer was not freed.
        ASSERT_EQ(fw->outstanding_pages.size(), 1u);
        const auto& [address, block] = *fw->outstanding_pages.begin();
        EXPECT_EQ(address, base);
        EXPECT_EQ(block.type, efi::loader_data);
        EXPECT_EQ(block.pages, (bytes.size() + 4095) / 4096);
    }
};

// Which names reach Open for a given LoadOptions text (every file exists).
struct NameCase {
    const char* what;
    std::u16string options;
    std::vector<std::u16string> names;
};

class OptionFileNames : public OptionFilesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OptionFileNames, OpenTheParsedNames) {
    const NameCase& c = GetParam();
    std::vector<uint8_t> expected;
    // The seed also sets the length, 101 bytes for the first file, 102 for the second, so a
    // skipped or swapped file changes the contents.
    uint8_t seed = 1;
    for (const auto& name : c.names) {
        file(name, pattern(100 + seed, seed));
        expected = concat(expected, pattern(100 + seed, seed));
        ++seed;
    }
    // No NUL is appended, so a name at the end of the text is bounded by the size of the options
    // alone.
    fw->set_load_options(c.options, false);
    ASSERT_EQ(run(), efi::success) << console();
    EXPECT_EQ(opened(), c.names);
    expect_one_buffer(expected);
}

const std::u16string long_name(255, u'n');

// Texts with a NUL inside are built with an explicit length, since construction from a plain
// literal would stop there. In the last case, 255 units go to the first name and the search
// resumes at "xinitrd=b", which yields a second name of 37 units. Test names use the index because
// GoogleTest does not accept the spaces in `what`.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionFileNames,
    ::testing::Values(
        NameCase{"a path from the root", u"initrd=/boot/x.img", {u"boot\\x.img"}},
        NameCase{"any run of leading separators", u"initrd=/\\a/b", {u"a\\b"}},
        NameCase{"among other options", u"root=/dev/sda1 initrd=\\initrd.img quiet", {u"initrd.img"}},
        NameCase{"a longer word ending in the option", u"xinitrd=a", {u"a"}},
        NameCase{"tabs and quotes belong to the name", u"initrd=\"a\tb\"", {u"\"a\tb\""}},
        NameCase{"a line feed ends the name and the search goes on", u"initrd=a\ninitrd=b", {u"a", u"b"}},
        NameCase{"the search goes past a NUL unit", std::u16string(u"quiet\0initrd=a", 14), {u"a"}},
        NameCase{"an empty name before a space", u"initrd= initrd=b", {u"", u"b"}},
        NameCase{"an empty name before a NUL", std::u16string(u"initrd=\0", 8), {u""}},
        NameCase{"a separator as the last unit", u"initrd=/", {u""}},
        NameCase{"a name of 300 units: its first 255, then the search inside the rest",
                 u"initrd=" + long_name + u"xinitrd=b" + std::u16string(36, u'c'),
                 {long_name, u"b" + std::u16string(36, u'c')}}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(OptionFilesTest, OpensEachFileForReadingAndAsksForItsInformation) {
    file(u"a", pattern(10, 3));
    fw->set_load_options(u"initrd=a");
    ASSERT_EQ(run(), efi::success);
    // GetInfo has to precede AllocatePages, as the file's size decides the page count. One Read is
    // enough: once all 10 bytes have arrived, no further call probes for the end.
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"HandleProtocol", "OpenVolume", "Open", "GetInfo",
                                                           "AllocatePages", "Read", "Close", "Close"}));
    const auto open = fw->calls_named("Open").at(0);
    EXPECT_EQ(open.args, (std::vector<uint64_t>{efi::file_mode_read, 0}));
    const auto info = fw->calls_named("GetInfo").at(0);
    EXPECT_EQ(info.args.at(0), 592u);
    EXPECT_TRUE(fake::same_guid(info.guid, efi::file_info_guid));
    EXPECT_TRUE(fake::same_guid(fw->calls_named("HandleProtocol").at(0).guid, efi::simple_file_system_protocol_guid));
    EXPECT_EQ(fw->calls_named("HandleProtocol").at(0).args.at(0), stub::addr_of(volume->handle));
    // The file is closed before the volume.
    EXPECT_EQ(fw->calls_named("Close").at(0).text, u"a");
    EXPECT_EQ(fw->calls_named("Close").at(1).text, u"");
    expect_one_buffer(pattern(10, 3));
    EXPECT_EQ(console(), "");
}

TEST_F(OptionFilesTest, TwoFilesFollowEachOtherWithoutGap) {
    // b fits in the slack of a's last page: no second allocation.
    file(u"a", pattern(5000, 1));
    file(u"b", pattern(3000, 2));
    fw->set_load_options(u"initrd=a initrd=b");
    ASSERT_EQ(run(), efi::success);
    // 5000 bytes take 2 pages, or 8192 bytes, and both files together need 8000.
    EXPECT_EQ(fw->count("AllocatePages"), 1u);
    expect_one_buffer(concat(pattern(5000, 1), pattern(3000, 2)));
}

TEST_F(OptionFilesTest, GrowingBufferTakesTheOldContentsAndFreesTheOldPages) {
    file(u"a", pattern(4096, 1));
    file(u"b", pattern(1, 2));
    file(u"c", pattern(9000, 3));
    fw->set_load_options(u"initrd=a initrd=b initrd=c");
    ASSERT_EQ(run(), efi::success);
    // a: 1 page; b: 2 pages (a's freed); c: 4 pages (the 2 freed).
    const auto allocs = fw->calls_named("AllocatePages");
    // The totals are 4096, 4097 and 13097 bytes, which round up to 1, 2 and 4 pages. Each step
    // crosses the end of the current run and forces a new one.
    ASSERT_EQ(allocs.size(), 3u);
    EXPECT_EQ(allocs[0].args[2], 1u);
    EXPECT_EQ(allocs[1].args[2], 2u);
    EXPECT_EQ(allocs[2].args[2], 4u);
    const auto frees = fw->calls_named("FreePages");
    // Three allocations but two releases: the last run now belongs to the caller. Each release
    // must name the old run's own page count, not the new one.
    ASSERT_EQ(frees.size(), 2u);
    EXPECT_EQ(frees[0].args, (std::vector<uint64_t>{allocs[0].out, 1}));
    EXPECT_EQ(frees[1].args, (std::vector<uint64_t>{allocs[1].out, 2}));
    expect_one_buffer(concat(concat(pattern(4096, 1), pattern(1, 2)), pattern(9000, 3)));
}

TEST_F(OptionFilesTest, NothingNamedAsksTheFirmwareNothing) {
    // "initrd=" with nothing behind it names no file, whereas a single unit after it, even a NUL,
    // makes an empty name that does reach Open, as the name cases show.
    for (const std::u16string& options : {std::u16string(), std::u16string(u"quiet root=/dev/sda"),
                                          std::u16string(u"initrd="), std::u16string(u"initrd")}) {
        SCOPED_TRACE(std::string(options.begin(), options.end()));
        fw->calls.clear();
        // The previous round left zeros here, which would hide a run that does not write its
        // outputs.
        base = size = untouched;
        // No NUL after the text, so "initrd=" is the very end.
        fw->set_load_options(options, false);
        EXPECT_EQ(run(), efi::not_ready);
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(fw->calls.empty());
    }
    fw->loaded_image.load_options = nullptr;
    // A null pointer with a nonzero size must count as no options, not as 16 bytes to search.
    fw->loaded_image.load_options_size = 16;
    EXPECT_EQ(run(), efi::not_ready);
    EXPECT_TRUE(fw->calls.empty());
}

TEST_F(OptionFilesTest, EveryFileEmptyIsNotReadyWithoutBuffer) {
    file(u"a", {});
    file(u"b", {});
    fw->set_load_options(u"initrd=a initrd=b");
    EXPECT_EQ(run(), efi::not_ready);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    // Empty files are still opened and sized. Only the total of zero turns the result into
    // not_ready, with no allocation or Read along the way.
    EXPECT_EQ(opened(), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(fw->count("AllocatePages"), 0u);
    EXPECT_EQ(fw->count("Read"), 0u);
    expect_nothing_held();
}

TEST_F(OptionFilesTest, OptionalDataOfALoadOptionRecordIsSearched) {
    // EFI_LOAD_OPTION: Attributes 1, FilePathListLength 4, Description "d",
    // the end node, then the text.
    std::vector<uint8_t> record = {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7f, 0xff, 4, 0};
    for (char16_t ch : std::u16string(u"initrd=a")) {
        // The text goes in as UTF-16 with the low byte first, directly behind the 14 bytes of the
        // record's head.
        record.push_back(uint8_t(ch));
        record.push_back(uint8_t(ch >> 8));
    }
    // The pointer is taken after the last push_back, because growth could move the vector's
    // storage. The record must also outlive run().
    fw->loaded_image.load_options = record.data();
    fw->loaded_image.load_options_size = uint32_t(record.size());
    file(u"a", pattern(20, 9));
    ASSERT_EQ(run(), efi::success);
    EXPECT_EQ(opened(), (std::vector<std::u16string>{u"a"}));
    expect_one_buffer(pattern(20, 9));
}

TEST_F(OptionFilesTest, MissingOutputsAreRefusedFirst) {
    fw->set_load_options(u"initrd=a");
    // Called directly because run() passes both outputs. The output that is given must stay
    // unwritten too.
    EXPECT_EQ(stub::load_option_files(&fw->loaded_image, stub::initrd_option_text, 14, 0, ~0u, nullptr, &size),
              efi::invalid_parameter);
    EXPECT_EQ(stub::load_option_files(&fw->loaded_image, stub::initrd_option_text, 14, 0, ~0u, &base, nullptr),
              efi::invalid_parameter);
    EXPECT_TRUE(fw->calls.empty());
    EXPECT_EQ(base, untouched);
    EXPECT_EQ(size, untouched);
}

TEST_F(OptionFilesTest, ReadsInPiecesOfOneMebibyteUnlessNochunk) {
    const auto data = pattern(2 * MiB + MiB / 2, 4);
    file(u"big", data);
    fw->set_load_options(u"initrd=big");
    ASSERT_EQ(run(), efi::success);
    std::vector<uint64_t> asked;
    for (const auto& c : fw->calls_named("Read")) asked.push_back(c.args[0]);
    // 2.5 MiB is asked for as two full pieces and the remaining half.
    EXPECT_EQ(asked, (std::vector<uint64_t>{MiB, MiB, MiB / 2}));
    expect_one_buffer(data);

    // A fresh firmware empties the call log, but every pointer into the old one has to be set
    // again: fw, the system table, the volume and the device handle.
    fake::reset_firmware();
    fw = &fake::firmware();
    stub::firmware_systab = fw->system_table();
    volume = &fw->add_file_system();
    fw->loaded_image.device_handle = volume->handle;
    file(u"big", data);
    fw->set_load_options(u"initrd=big");
    stub::nochunk_flag = 1;
    ASSERT_EQ(run(), efi::success);
    ASSERT_EQ(fw->count("Read"), 1u);
    EXPECT_EQ(fw->calls_named("Read")[0].args[0], data.size());
    expect_one_buffer(data);
}

TEST_F(OptionFilesTest, ShortReadsAdvanceByWhatReadReports) {
    // Each Read returns at most 1000 bytes, so the stub has to ask again for what remains: 2500,
    // 1500, 500. The second file must then start at byte 2500, where the data really ended.
    volume->max_read = 1000;
    file(u"a", pattern(2500, 5));
    file(u"b", pattern(700, 6));
    fw->set_load_options(u"initrd=a initrd=b");
    ASSERT_EQ(run(), efi::success);
    std::vector<uint64_t> asked;
    for (const auto& c : fw->calls_named("Read")) asked.push_back(c.args[0]);
    EXPECT_EQ(asked, (std::vector<uint64_t>{2500, 1500, 500, 700}));
    expect_one_buffer(concat(pattern(2500, 5), pattern(700, 6)));
}

// Where the buffer goes: soft_limit first when it is the lower bound, and
// hard_limit again only after EFI_OUT_OF_RESOURCES.
struct LimitCase {
    const char* what;
    uint32_t soft, hard;
    efi::status first_failure;  // injected into the first AllocatePages (0: none)
    efi::status result;
    // The length of this list is also the expected number of tries.
    std::vector<uint64_t> bounds;  // the address argument of each AllocatePages
};

class OptionFileLimits : public OptionFilesTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OptionFileLimits, PlaceTheBuffer) {
    const LimitCase& c = GetParam();
    file(u"a", pattern(6000, 7));
    fw->set_load_options(u"initrd=a");
    if (c.first_failure) fw->fail("AllocatePages", 1, c.first_failure);
    EXPECT_EQ(run(c.soft, c.hard), c.result);
    std::vector<uint64_t> bounds;
    for (const auto& call : fw->calls_named("AllocatePages")) {
        EXPECT_EQ(call.args[0], efi::allocate_max_address);
        bounds.push_back(call.args[3]);
    }
    EXPECT_EQ(bounds, c.bounds);
    if (c.result == efi::success) {
        expect_one_buffer(pattern(6000, 7));
        // 6000 bytes take two pages, and the last byte of the second may lie on the bound but not
        // beyond it. The last bound is the one that applied to the successful try.
        EXPECT_LE(base + 2 * 4096 - 1, c.bounds.back());
    } else {
        expect_nothing_held();
        // Unlike not_ready, which zeroes the outputs, a failed allocation leaves them untouched.
        EXPECT_EQ(base, untouched);
        EXPECT_NE(console().find("ERROR: Failed to allocate memory for files\n"), std::string::npos);
    }
}

// The injected failure hits only the first AllocatePages, so a retry can succeed. The second and
// third cases differ just in the status: out_of_resources moves on to the hard limit, not_found
// ends the search.
INSTANTIATE_TEST_SUITE_P(
    Limits, OptionFileLimits,
    ::testing::Values(
        LimitCase{"below the soft limit", 0x7fffffff, 0xffffffff, 0, efi::success, {0x7fffffff}},
        LimitCase{"no room below it: below the hard limit", 0x7fffffff, 0xffffffff, efi::out_of_resources,
                  efi::success, {0x7fffffff, 0xffffffff}},
        LimitCase{"any other failure is final", 0x7fffffff, 0xffffffff, efi::not_found, efi::not_found,
                  {0x7fffffff}},
        LimitCase{"a soft limit not below the hard one is not tried", 0xffffffff, 0x3fffffff, 0, efi::success,
                  {0x3fffffff}},
        LimitCase{"equal limits: one try", 0x3fffffff, 0x3fffffff, efi::out_of_resources, efi::out_of_resources,
                  {0x3fffffff}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return "case" + std::to_string(info.index); });

// Each failure with its status, its message and what it releases: the call
// fails as a whole, the outputs keep their contents, nothing stays held.
// The scene: "initrd=a initrd=b", a of 5000 and b of 5000 bytes (b grows the
// buffer from 2 to 3 pages).
struct FailureCase {
    const char* what;
    const char* call;  // injected failure (nullptr: the scene is changed instead)
    unsigned nth;
    efi::status injected;
    // Runs after both files exist, so it can remove or alter them. A plain function pointer
    // suffices because the scenes get everything through their parameters.
    void (*scene)(fake::firmware_state&, fake::file_system&);
    efi::status result;
    // The whole console output after the "EFI stub: " prefix, so a second message would fail the
    // test.
    const char* message;
};

class OptionFileFailures : public OptionFilesTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OptionFileFailures, ReleaseEverything) {
    const FailureCase& c = GetParam();
    file(u"a", pattern(5000, 1));
    file(u"b", pattern(5000, 2));
    fw->set_load_options(u"initrd=a initrd=b");
    if (c.call) fw->fail(c.call, c.nth, c.injected);
    if (c.scene) c.scene(*fw, *volume);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(base, untouched);
    EXPECT_EQ(size, untouched);
    // When the second file fails, the first is already in memory, so its pages and the open volume
    // have to be released as well.
    expect_nothing_held();
    EXPECT_EQ(console(), std::string("EFI stub: ") + c.message);
}

void no_file_system(fake::firmware_state& fw, fake::file_system&) { fw.loaded_image.device_handle = fw.new_handle(); }
void b_missing(fake::firmware_state&, fake::file_system& v) { v.files.erase(u"b"); }
void b_shorter_than_said(fake::firmware_state&, fake::file_system& v) { v.files[u"b"].info_size = 6000; }
void info_beyond_the_record(fake::firmware_state& fw, fake::file_system&) { fw.size_excess["GetInfo"] = 600; }
void a_beyond_4gib(fake::firmware_state&, fake::file_system& v) { v.files[u"a"].info_size = 0x100000000ull + 16; }
void total_beyond_4gib(fake::firmware_state&, fake::file_system& v) { v.files[u"b"].info_size = 0xffffffffu - 4999; }

INSTANTIATE_TEST_SUITE_P(
    Failures, OptionFileFailures,
    ::testing::Values(
        FailureCase{"no file system on the device", nullptr, 0, 0, no_file_system, efi::unsupported,
                    "ERROR: Failed to handle fs_proto\n"},
        FailureCase{"HandleProtocol", "HandleProtocol", 1, efi::device_error, nullptr, efi::device_error,
                    "ERROR: Failed to handle fs_proto\n"},
        FailureCase{"OpenVolume", "OpenVolume", 1, media_changed, nullptr,
                    media_changed, "ERROR: Failed to open volume\n"},
        FailureCase{"first Open", "Open", 1, efi::access_denied, nullptr, efi::access_denied,
                    "ERROR: Failed to open file: a\n"},
        FailureCase{"a missing second file frees the first", nullptr, 0, 0, b_missing, efi::not_found,
                    "ERROR: Failed to open file: b\n"},
        FailureCase{"first GetInfo", "GetInfo", 1, efi::device_error, nullptr, efi::device_error,
                    "ERROR: Failed to get file info\n"},
        FailureCase{"second GetInfo", "GetInfo", 2, efi::buffer_too_small, nullptr, efi::buffer_too_small,
                    "ERROR: Failed to get file info\n"},
        FailureCase{"GetInfo answering success without a record", "GetInfo", 1, efi::success, nullptr,
                    efi::device_error, "ERROR: Failed to get file info\n"},
        FailureCase{"GetInfo claiming more than the record holds", nullptr, 0, 0, info_beyond_the_record,
                    efi::device_error, "ERROR: Failed to get file info\n"},
        FailureCase{"first allocation", "AllocatePages", 1, efi::not_found, nullptr, efi::not_found,
                    "ERROR: Failed to allocate memory for files\n"},
        FailureCase{"growing allocation", "AllocatePages", 2, efi::not_found, nullptr, efi::not_found,
                    "ERROR: Failed to allocate memory for files\n"},
        FailureCase{"a file beyond 4 GiB", nullptr, 0, 0, a_beyond_4gib, efi::out_of_resources,
                    "ERROR: Failed to allocate memory for files\n"},
        FailureCase{"files together beyond 4 GiB", nullptr, 0, 0, total_beyond_4gib, efi::out_of_resources,
                    "ERROR: Failed to allocate memory for files\n"},
        FailureCase{"first Read", "Read", 1, efi::device_error, nullptr, efi::device_error,
                    "ERROR: Failed to read file\n"},
        FailureCase{"Read of the second file", "Read", 2, volume_corrupted, nullptr,
                    volume_corrupted, "ERROR: Failed to read file\n"},
        FailureCase{"no byte before the file's end", nullptr, 0, 0, b_shorter_than_said, efi::device_error,
                    "ERROR: Failed to read file\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(OptionFilesTest, FilesBeyondFourGibAreRefusedBeforeAnyByteIsRead) {
    file(u"a", pattern(10, 1));
    file(u"b", pattern(10, 2));
    // The size of b fits in 32 bits by itself, but with the 10 bytes of a the sum is 0x100000002,
    // which would wrap to 2 and seem to fit in the page already held.
    volume->files[u"b"].info_size = 0xfffffff8u;
    fw->set_load_options(u"initrd=a initrd=b");
    EXPECT_EQ(run(), efi::out_of_resources);
    // a was read; b never is, nor is anything allocated for it.
    EXPECT_EQ(fw->count("Read"), 1u);
    EXPECT_EQ(fw->count("AllocatePages"), 1u);
    expect_nothing_held();
}

TEST_F(OptionFilesTest, ReadReportingMoreThanAskedIsAFailedRead) {
    file(u"a", pattern(100, 1));
    fw->set_load_options(u"initrd=a");
    // The file's Read claims one byte more than asked for.
    fw->size_excess["Read"] = 1;
    EXPECT_EQ(run(), efi::device_error);
    expect_nothing_held();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read file\n");
}

}  // namespace
