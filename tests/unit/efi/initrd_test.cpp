// The initial RAM disk under UEFI: the Load File 2 provider, the fall-back
// to the "initrd=" files, the published table, and what each failure
// reports and releases.
#include <gtest/gtest.h>

#include "tests/unit/efi/firmware_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/initrd.h"
#include "efi/options.h"
#include "efi/tpm.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

// Each byte depends on its index and the seed, so data that is misplaced, cut short or taken from
// the wrong source compares unequal. pattern(3, 1) gives 1, 12, 27. The product alone would repeat
// after 256 bytes; i >> 9 changes the value from one 512-byte block to the next, so a copy shifted
// by a whole page shows as well.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed ^ (i * 13) ^ (i >> 9));
    return v;
}

// Copies the path as raw bytes, end node included, so that the provider registered in the fake
// firmware carries exactly the path that the stub looks up.
std::vector<uint8_t> initrd_path_bytes() {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&stub::initrd_device_path);
    return std::vector<uint8_t>(p, p + sizeof(stub::initrd_device_path));
}

// Start value of the table out-parameter. It is neither null nor a real table, so a test can tell
// "not written" from "written with null"; it is compared but must not be dereferenced.
stub::initrd_config_table* const untouched = reinterpret_cast<stub::initrd_config_table*>(uintptr_t(0x5a5a5a5a));

// EFI_TCG2_PROTOCOL's HashLogExtendEvent, recording what it is asked to
// measure: data, length, and the PCR and tag of the event record.
struct fake_tcg2 {
    efi::tcg2_protocol protocol{};
    struct measurement {
        uint64_t data, length;
        uint32_t pcr, tag;
    };
    std::vector<measurement> measurements;
    efi::status answer = efi::success;
    // The callback is a plain function pointer without a context, so it finds its recorder here.
    // One instance may be alive at a time: a second would take over the recording, and its
    // destructor would clear the pointer.
    static inline fake_tcg2* current = nullptr;

    fake_tcg2() {
        protocol.hash_log_extend_event = hash_log_extend_event;
        current = this;
    }
    ~fake_tcg2() { current = nullptr; }

    static efi::status hash_log_extend_event(efi::tcg2_protocol*, uint64_t, efi::physical_address data,
                                             uint64_t length, efi::tcg2_event* event) {
        const uint8_t* record = reinterpret_cast<const uint8_t*>(event);
        uint32_t pcr, tag;
        // The event record is packed: a 4-byte size, a 4-byte header size and a 2-byte version put
        // the PCR index at 4 + 4 + 2 = 10. The event type follows at 14, so the event's own data,
        // which begins with the tag, starts at 18. Neither offset is a multiple of 4, hence memcpy
        // instead of a cast.
        std::memcpy(&pcr, record + 10, 4);
        std::memcpy(&tag, record + 18, 4);
        current->measurements.push_back({data, length, pcr, tag});
        return current->answer;
    }
};

struct InitrdTest : FirmwareTest {
    fake::file_system* volume = nullptr;
    stub::initrd_config_table* table = untouched;

    // The stub's flags are globals that outlive a test, so they are set back here. Some tests call
    // this again halfway to start over; it does not reset the table member, which they must set to
    // untouched themselves.
    void SetUp() override {
        FirmwareTest::SetUp();
        stub::noinitrd_flag = 0;
        stub::nochunk_flag = 0;
        stub::efi_log_level = 7;
        stub::load_option_descriptor_warned = 0;
        stub::load_option_workaround_warned = 0;
        volume = &fw->add_file_system();
        // The "initrd=" files are looked for on the device the image was loaded from, so that
        // device is made the test volume.
        fw->loaded_image.device_handle = volume->handle;
    }

    void TearDown() override { stub::noinitrd_flag = 0; }

    // The reference lets a test change the provider's data later, for instance between the size
    // probe and the load.
    fake::load_file2_provider& provider(std::vector<uint8_t> data) {
        return fw->add_load_file2_provider(initrd_path_bytes(), std::move(data));
    }

    // Without an image the stub gets a null pointer, as on the handover road, and has neither load
    // options nor a device to read files from. The soft limit bounds the RAM disk from files, the
    // hard limit the one from a provider.
    efi::status run(bool with_image = true, uint32_t soft = 0x7fffffff, uint32_t hard = 0xffffffff) {
        return stub::load_initial_ramdisk(with_image ? &fw->loaded_image : nullptr, soft, hard, &table);
    }

    // Drops the carriage returns, so that the expected texts can end their lines with a plain
    // newline.
    std::string console() const {
        std::string out;
        for (char ch : fw->console_ascii())
            if (ch != '\r') out.push_back(ch);
        return out;
    }

    // Reads the memory the table points to, so it may be called only once a table has been
    // published.
    std::vector<uint8_t> ramdisk() const {
        const uint8_t* p = stub::ptr_at<const uint8_t>(table->initrd_base);
        return std::vector<uint8_t>(p, p + table->initrd_size);
    }

    // The table is installed, handed out, and an 8-byte EfiLoaderData pool.
    void expect_published() const {
        // These are ASSERTs because the lookups further down need a real table. A fatal failure
        // ends this helper, not the test that called it.
        ASSERT_NE(table, untouched);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID), table);
        // The table is the one pool that may remain; any other pool the stub took must have been
        // given back by now.
        ASSERT_EQ(fw->outstanding_pools.size(), 1u);
        const auto& pool = fw->outstanding_pools.at(stub::addr_of(table));
        EXPECT_EQ(pool.type, efi::loader_data);
        EXPECT_EQ(pool.size, 8u);
        EXPECT_TRUE(fw->open_files.empty());
    }

    // Holds for failures and for a successful call without a RAM disk alike: in both cases the
    // out-parameter is not written, no table is installed and all memory and files are returned.
    void expect_nothing_left() const {
        EXPECT_EQ(table, untouched);
        EXPECT_EQ(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID), nullptr);
        EXPECT_TRUE(fw->outstanding_pages.empty());
        EXPECT_TRUE(fw->outstanding_pools.empty());
        EXPECT_TRUE(fw->open_files.empty());
    }
};

TEST_F(InitrdTest, DevicePathAndGuidHaveTheirFixedBytes) {
    // Written out by hand rather than built from the structure, so that padding or a changed field
    // shows up. The comparison covers the length too, since the helper copies sizeof the object.
    const std::vector<uint8_t> expected = {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    EXPECT_EQ(initrd_path_bytes(), expected);
}

TEST_F(InitrdTest, ProviderRamDiskIsLoadedBelowTheHardLimitAndPublished) {
    const auto data = pattern(10000, 1);
    auto& lf2 = provider(data);
    fw->set_load_options(u"initrd=a");  // not read: the provider wins
    volume->files[u"a"].data = pattern(10, 2);

    // The soft limit does not bind a provider's RAM disk.
    ASSERT_EQ(run(true, 0x100000, 0x3fffffff), efi::success) << console();
    expect_published();
    EXPECT_EQ(ramdisk(), data);
    // 10000 bytes need 3 pages (2 pages hold 8192), and the last byte of the third page must still
    // lie within the hard limit.
    EXPECT_LE(table->initrd_base + 3 * 4096 - 1, 0x3fffffffu);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");

    // The lookup, then the probe without a buffer, then the load, both on
    // the path that the handle does not cover (its end node).
    const auto locate = fw->calls_named("LocateDevicePath");
    ASSERT_EQ(locate.size(), 1u);
    EXPECT_TRUE(fake::same_guid(locate[0].guid, efi::load_file2_protocol_guid));
    EXPECT_EQ(locate[0].out, stub::addr_of(lf2.handle));
    const auto loads = fw->calls_named("LoadFile");
    ASSERT_EQ(loads.size(), 2u);
    const uint64_t end_node = stub::addr_of(&stub::initrd_device_path.end);
    // The probe passes size 0 and no buffer. The second call passes the size the probe reported
    // and the address of the pages allocated in between.
    EXPECT_EQ(loads[0].args, (std::vector<uint64_t>{0, 0, 0, end_node}));
    EXPECT_EQ(loads[1].args, (std::vector<uint64_t>{0, 10000, table->initrd_base, end_node}));
    const auto pages = fw->calls_named("AllocatePages");
    ASSERT_EQ(pages.size(), 1u);
    // The limit handed to the firmware is the hard one, although the soft limit of 0x100000 is
    // lower.
    EXPECT_EQ(pages[0].args, (std::vector<uint64_t>{efi::allocate_max_address, efi::loader_data, 3, 0x3fffffff}));
    EXPECT_EQ(fw->outstanding_pages.size(), 1u);
    // No file was looked at.
    EXPECT_EQ(fw->count("OpenVolume"), 0u);
}

// A provider's RAM disk is measured into PCR 9 as the initrd event; a
// failed measurement is warned of and the RAM disk still published.
TEST_F(InitrdTest, ProviderRamDiskIsMeasured) {
    for (efi::status answer : {efi::success, efi::device_error}) {
        SCOPED_TRACE(answer);
        SetUp();
        table = untouched;
        fake_tcg2 tcg2;
        tcg2.answer = answer;
        fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol);
        provider(pattern(777, 1));
        ASSERT_EQ(run(), efi::success);
        expect_published();
        ASSERT_EQ(tcg2.measurements.size(), 1u);
        EXPECT_EQ(tcg2.measurements[0].data, table->initrd_base);
        // The measured length is the size of the data, not the 4096 bytes of the page that holds
        // it.
        EXPECT_EQ(tcg2.measurements[0].length, 777u);
        EXPECT_EQ(tcg2.measurements[0].pcr, 9u);
        EXPECT_EQ(tcg2.measurements[0].tag, 0x8f3b22ecu);
        const std::string loaded = "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n";
        // The load is reported before the measurement is tried, so that line appears in both
        // cases. The warning shows the firmware's status: the error bit plus 7 for a device error.
        EXPECT_EQ(console(), answer == efi::success
                                 ? loaded + "EFI stub: Measured initrd data into PCR 9\n"
                                 : loaded + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n");
    }
}

// A provider whose load delivers fewer bytes than its size probe asked
// for: PCR 9 covers exactly the bytes loaded, which are the size published.
TEST_F(InitrdTest, ShortLoadIsMeasuredAndPublishedAsLoaded) {
    fake_tcg2 tcg2;
    fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol);
    auto& lf2 = provider(pattern(10000, 1));
    fw->before_call = [&lf2](const fake::firmware_call& c) {
        if (c.name == "LoadFile" && c.nth == 2) lf2.data.resize(6000);
    };
    ASSERT_EQ(run(), efi::success);
    expect_published();
    EXPECT_EQ(table->initrd_size, 6000u);
    EXPECT_EQ(ramdisk(), pattern(6000, 1));
    ASSERT_EQ(tcg2.measurements.size(), 1u);
    EXPECT_EQ(tcg2.measurements[0].data, table->initrd_base);
    EXPECT_EQ(tcg2.measurements[0].length, table->initrd_size);
}

TEST_F(InitrdTest, EmptyLoadAndFilesAreNotMeasured) {
    fake_tcg2 tcg2;
    fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol);
    auto& lf2 = provider(pattern(100, 1));
    // The hook runs ahead of the second LoadFile: the probe has already reported 100 bytes, and
    // the load then finds nothing to deliver.
    fw->before_call = [&lf2](const fake::firmware_call& c) {
        if (c.name == "LoadFile" && c.nth == 2) lf2.data.clear();
    };
    ASSERT_EQ(run(), efi::success);
    EXPECT_EQ(table->initrd_size, 0u);
    EXPECT_TRUE(tcg2.measurements.empty());

    // Second half, with a RAM disk from a file. The protocol has to be installed again after the
    // restart, while the recorder is kept, so the last check covers both halves.
    SetUp();
    table = untouched;
    fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol);
    volume->files[u"a"].data = pattern(300, 2);
    fw->set_load_options(u"initrd=a");
    ASSERT_EQ(run(), efi::success);
    EXPECT_EQ(table->initrd_size, 300u);
    EXPECT_TRUE(tcg2.measurements.empty());
}

TEST_F(InitrdTest, NoinitrdNeverAsksTheProvider) {
    provider(pattern(100, 1));
    stub::noinitrd_flag = 1;
    EXPECT_EQ(run(), efi::success);
    // The flag is tested before any firmware call, so not even the lookup for a provider takes
    // place.
    EXPECT_TRUE(fw->calls.empty());
    expect_nothing_left();
}

// With a null out-parameter the table is still installed, and can be found through the
// configuration table's GUID.
TEST_F(InitrdTest, TableOutIsOptional) {
    provider(pattern(100, 1));
    ASSERT_EQ(stub::load_initial_ramdisk(&fw->loaded_image, 0x7fffffff, 0xffffffff, nullptr), efi::success);
    auto* installed = static_cast<stub::initrd_config_table*>(fw->config_table(stub::ORVEX_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->initrd_size, 100u);
}

// A probe answer other than EFI_BUFFER_TOO_SMALL, success included, is a
// misbehaving provider: EFI_LOAD_ERROR, nothing allocated.
TEST_F(InitrdTest, SizeProbeMustAskForABuffer) {
    for (efi::status answer : {efi::success, efi::device_error, efi::not_found}) {
        SCOPED_TRACE(answer);
        SetUp();
        table = untouched;
        provider(pattern(100, 1));
        // Replaces the answer of the first LoadFile, which is the probe. EFI_NOT_FOUND becomes
        // EFI_LOAD_ERROR like the others here, whereas from the lookup it would lead on to the
        // files.
        fw->fail("LoadFile", 1, answer);
        EXPECT_EQ(run(), efi::load_error);
        EXPECT_EQ(fw->count("AllocatePages"), 0u);
        EXPECT_EQ(fw->count("LoadFile"), 1u);
        expect_nothing_left();
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
    }
}

// The load's own status is replaced by EFI_LOAD_ERROR. By then the pages are allocated, so this
// failure, unlike one in the probe, has something to release.
TEST_F(InitrdTest, FailedLoadReturnsThePages) {
    provider(pattern(10000, 1));
    fw->fail("LoadFile", 2, efi::device_error);
    EXPECT_EQ(run(), efi::load_error);
    EXPECT_EQ(fw->count("FreePages"), 1u);
    expect_nothing_left();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
}

// A provider whose answers do not fit the buffer: the size probe asks for
// no bytes at all, or the load reports more bytes than the buffer it was
// given. Either is a failed load; the pages go back with the size they were
// allocated for, and no byte count beyond the buffer is published or
// measured.
struct lying_provider {
    static inline efi::status (*real)(efi::load_file2_protocol*, efi::device_path*, uint8_t, efi::uintn*, void*);
    static inline efi::uintn probe_answer = 0;
    static inline efi::uintn extra_bytes = 0;
    static efi::status load_file(efi::load_file2_protocol* self, efi::device_path* path, uint8_t policy,
                                 efi::uintn* size, void* buffer) {
        const efi::status st = real(self, path, policy, size, buffer);
        if (!buffer && st == efi::buffer_too_small) {
            if (probe_answer != efi::uintn(-1)) *size = probe_answer;
        } else if (st == efi::success) {
            *size += extra_bytes;
        }
        return st;
    }
};

TEST_F(InitrdTest, ByteCountsThatDoNotFitTheBufferFailTheLoad) {
    struct count_case {
        const char* name;
        efi::uintn probe_answer;  // -1: the provider's own
        efi::uintn extra_bytes;   // added to the load's count
        unsigned allocations;
    };
    const count_case cases[] = {
        {"probe asks for 0 bytes", 0, 0, 0},
        {"load reports one byte more than the buffer", efi::uintn(-1), 1, 1},
        {"load reports a count within the last page but past the buffer", efi::uintn(-1), 100, 1},
        {"load reports 4 GiB less one byte", efi::uintn(-1), 0xffffffffu - 10000, 1},
    };
    fake_tcg2 tcg2;
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        table = untouched;
        fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol);
        auto& lf2 = provider(pattern(10000, 1));
        lying_provider::real = lf2.protocol.load_file;
        lying_provider::probe_answer = c.probe_answer;
        lying_provider::extra_bytes = c.extra_bytes;
        lf2.protocol.load_file = lying_provider::load_file;

        EXPECT_EQ(run(), efi::load_error);
        EXPECT_EQ(fw->count("AllocatePages"), c.allocations);
        if (c.allocations) {
            const auto freed = fw->calls_named("FreePages");
            ASSERT_EQ(freed.size(), 1u);
            EXPECT_EQ(freed[0].args, (std::vector<uint64_t>{fw->calls_named("AllocatePages")[0].out, 3}));
        }
        EXPECT_TRUE(tcg2.measurements.empty());
        expect_nothing_left();
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
    }
}

TEST_F(InitrdTest, LoadOfZeroBytesPublishesAnEmptyTable) {
    auto& lf2 = provider(pattern(10000, 1));
    fw->before_call = [&lf2](const fake::firmware_call& c) {
        if (c.name == "LoadFile" && c.nth == 2) lf2.data.clear();
    };
    ASSERT_EQ(run(), efi::success);
    expect_published();
    EXPECT_EQ(table->initrd_size, 0u);
    // The base is still that of the pages allocated for the probed 10000 bytes; just the size is
    // taken from what the load delivered.
    EXPECT_EQ(table->initrd_base, fw->calls_named("AllocatePages").at(0).out);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");
}

TEST_F(InitrdTest, PageAllocationNotFoundFallsBackToTheFiles) {
    provider(pattern(10000, 1));
    volume->files[u"a"].data = pattern(300, 2);
    fw->set_load_options(u"initrd=a");
    // Fails the provider's allocation alone. The file road allocates pages too, but that is a
    // later call and succeeds.
    fw->fail("AllocatePages", 1, efi::not_found);
    ASSERT_EQ(run(), efi::success) << console();
    expect_published();
    EXPECT_EQ(ramdisk(), pattern(300, 2));
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\n");
}

// Failures of the lookup, the protocol or the pages with any status but
// EFI_NOT_FOUND end the routine with that status.
struct LookupFailure {
    const char* call;
    efi::status injected;
    bool falls_back;
};

class InitrdLookupFailures : public InitrdTest, public ::testing::WithParamInterface<LookupFailure> {};

// The file is present in every case, so a case that ends with an error also shows that the file
// road was not tried: OpenVolume is not called.
TEST_P(InitrdLookupFailures, EndOrFallBack) {
    const LookupFailure& c = GetParam();
    provider(pattern(10000, 1));
    volume->files[u"a"].data = pattern(300, 2);
    fw->set_load_options(u"initrd=a");
    // The first call of each kind belongs to the provider road, so the file road's later calls are
    // not affected by the injected status.
    fw->fail(c.call, 1, c.injected);
    if (c.falls_back) {
        ASSERT_EQ(run(), efi::success);
        expect_published();
        EXPECT_EQ(ramdisk(), pattern(300, 2));
    } else {
        EXPECT_EQ(run(), c.injected);
        expect_nothing_left();
        char message[80];
        std::snprintf(message, sizeof(message), "EFI stub: ERROR: Failed to load initrd: 0x%x\n", c.injected);
        EXPECT_EQ(console(), message);
        EXPECT_EQ(fw->count("OpenVolume"), 0u);
    }
}

// EFI_NOT_FOUND from AllocatePages also falls back and has its own test above.
INSTANTIATE_TEST_SUITE_P(Lookup, InitrdLookupFailures,
                         ::testing::Values(LookupFailure{"LocateDevicePath", efi::not_found, true},
                                           LookupFailure{"LocateDevicePath", efi::device_error, false},
                                           LookupFailure{"HandleProtocol", efi::not_found, true},
                                           LookupFailure{"HandleProtocol", efi::unsupported, false},
                                           LookupFailure{"AllocatePages", efi::out_of_resources, false},
                                           LookupFailure{"AllocatePages", efi::invalid_parameter, false}));

TEST_F(InitrdTest, AProviderFoundWithoutAHandleOrAnInterfaceIsNoProvider) {
    // The lookup or the protocol answers success and hands out nothing:
    // there is no provider to ask, and the files take its place.
    for (const char* call : {"LocateDevicePath", "HandleProtocol"}) {
        SCOPED_TRACE(call);
        SetUp();
        table = untouched;
        provider(pattern(10000, 1));
        volume->files[u"a"].data = pattern(300, 2);
        fw->set_load_options(u"initrd=a");
        fw->fail(call, 1, efi::success);
        ASSERT_EQ(run(), efi::success) << console();
        expect_published();
        EXPECT_EQ(ramdisk(), pattern(300, 2));
        EXPECT_EQ(fw->count("LoadFile"), 0u);
    }
}

TEST_F(InitrdTest, HandoverRoadWithoutProviderHasNoRamDisk) {
    volume->files[u"a"].data = pattern(300, 2);
    fw->set_load_options(u"initrd=a");
    EXPECT_EQ(run(false), efi::success);
    expect_nothing_left();
    // The lookup is still made, but once it finds nothing the missing image ends the routine with
    // success: the options are not read and no volume is opened.
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"LocateDevicePath"}));
    EXPECT_EQ(console(), "");
}

TEST_F(InitrdTest, HandoverRoadStillTakesTheProvider) {
    provider(pattern(500, 3));
    ASSERT_EQ(run(false), efi::success);
    expect_published();
    EXPECT_EQ(ramdisk(), pattern(500, 3));
}

TEST_F(InitrdTest, FilesAreConcatenatedAndPlacedBelowTheSoftLimit) {
    volume->files[u"a"].data = pattern(5000, 4);
    volume->files[u"b"].data = pattern(7000, 5);
    // Both kinds of leading separator are accepted, and the unrelated options around the names are
    // skipped.
    fw->set_load_options(u"root=/dev/sda initrd=\\a initrd=/b quiet");
    ASSERT_EQ(run(true, 0x3fffffff, 0xffffffff), efi::success) << console();
    expect_published();
    std::vector<uint8_t> both = pattern(5000, 4);
    const auto b = pattern(7000, 5);
    // The second file follows directly at byte 5000, without padding up to a page. The 12000 bytes
    // therefore fit in 3 pages, where page-aligned files would take 2 + 2.
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(ramdisk(), both);
    for (const auto& c : fw->calls_named("AllocatePages")) EXPECT_EQ(c.args[3], 0x3fffffffu);
    // Whatever was allocated along the way, one block remains at the end, and it is the one the
    // table points to.
    ASSERT_EQ(fw->outstanding_pages.size(), 1u);
    EXPECT_EQ(fw->outstanding_pages.begin()->first, table->initrd_base);
    EXPECT_EQ(fw->outstanding_pages.begin()->second.pages, 3u);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\n");
}

// What the file road's outcomes make of the call.
TEST_F(InitrdTest, NoFileNamedIsNoRamDisk) {
    fw->set_load_options(u"root=/dev/sda quiet");
    EXPECT_EQ(run(), efi::success);
    expect_nothing_left();
    EXPECT_EQ(console(), "");
}

// The fresh handle carries no file system. That is reported on the console, yet the call succeeds
// without a RAM disk, unlike the missing file further down.
TEST_F(InitrdTest, DeviceWithoutFileSystemIsNoRamDisk) {
    fw->loaded_image.device_handle = fw->new_handle();
    fw->set_load_options(u"initrd=a");
    EXPECT_EQ(run(), efi::success);
    expect_nothing_left();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
}

// No bytes from files means no table at all, whereas a provider that loads zero bytes gets an
// empty table published.
TEST_F(InitrdTest, EmptyFilesAreNoRamDisk) {
    volume->files[u"a"].data = {};
    fw->set_load_options(u"initrd=a");
    EXPECT_EQ(run(), efi::success);
    expect_nothing_left();
    EXPECT_EQ(console(), "");
}

TEST_F(InitrdTest, MissingFileFailsTheBoot) {
    volume->files[u"a"].data = pattern(300, 2);
    // The first file exists and the second does not, so the failure comes when there may already
    // be an open volume and file data to release. A RAM disk that is named but incomplete is an
    // error, not a reason to go on without it.
    fw->set_load_options(u"initrd=a initrd=b");
    EXPECT_EQ(run(), efi::not_found);
    expect_nothing_left();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open file: b\nEFI stub: ERROR: Failed to load initrd: 0x8000000e\n");
}

// Publishing fails: the status is reported and returned, the RAM disk's
// pages (all of them, also when the provider filled fewer) and the table go
// back.
struct PublishFailure {
    bool from_provider;
    const char* call;
};

class InitrdPublishFailures : public InitrdTest, public ::testing::WithParamInterface<PublishFailure> {};

TEST_P(InitrdPublishFailures, ReleaseTheRamDisk) {
    const PublishFailure& c = GetParam();
    if (c.from_provider) {
        // 3 pages asked for, 1 page's worth delivered.
        auto& lf2 = provider(pattern(10000, 1));
        fw->before_call = [&lf2](const fake::firmware_call& call) {
            // The probe still reports 10000 bytes, so 3 pages are allocated. Freeing by the loaded
            // size of 100 bytes would return 1 page and leave 2 behind.
            if (call.name == "LoadFile" && call.nth == 2) lf2.data.resize(100);
        };
    } else {
        volume->files[u"a"].data = pattern(10000, 2);
        fw->set_load_options(u"initrd=a");
    }
    // The "Loaded" line expected below shows that this first call comes after the RAM disk is
    // complete, so it belongs to publishing. When the installation fails, the table's pool exists
    // already and must be freed as well.
    fw->fail(c.call, 1, efi::out_of_resources);
    EXPECT_EQ(run(), efi::out_of_resources);
    expect_nothing_left();
    ASSERT_EQ(fw->count("FreePages"), 1u);
    // The fake accepted the release, and the count is the 3 pages allocated, on both roads.
    EXPECT_EQ(fw->calls_named("FreePages")[0].result, efi::success);
    EXPECT_EQ(fw->calls_named("FreePages")[0].args[1], 3u);
    const std::string loaded = c.from_provider ? "Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n"
                                               : "Loaded initrd from command line option\n";
    EXPECT_EQ(console(), "EFI stub: " + loaded + "EFI stub: ERROR: Failed to load initrd: 0x80000009\n");
}

INSTANTIATE_TEST_SUITE_P(Publish, InitrdPublishFailures,
                         ::testing::Values(PublishFailure{true, "AllocatePool"},
                                           PublishFailure{true, "InstallConfigurationTable"},
                                           PublishFailure{false, "AllocatePool"},
                                           PublishFailure{false, "InstallConfigurationTable"}));

// The fake's LocateDevicePath, which the tests above rely on: the longest
// whole-node prefix among the handles with the protocol wins.
TEST_F(InitrdTest, FakeLocateDevicePathTakesTheLongestWholeNodePrefix) {
    const std::vector<uint8_t> path_bytes = initrd_path_bytes();
    const std::vector<uint8_t> vendor(path_bytes.begin(), path_bytes.begin() + 20);
    std::vector<uint8_t> end = {0x7f, 0xff, 4, 0};
    std::vector<uint8_t> two = vendor;
    two.insert(two.end(), vendor.begin(), vendor.end());
    two.insert(two.end(), end.begin(), end.end());

    auto& short_one = fw->add_load_file2_provider(initrd_path_bytes(), {});
    // Passes a copy, because the bytes of `two` are used below as the path to search for.
    fw->add_load_file2_provider(std::vector<uint8_t>(two), {});  // longer than the path asked for
    efi::device_path* path = reinterpret_cast<efi::device_path*>(two.data());
    efi::handle h = nullptr;
    auto* bs = fw->system_table()->boot;
    ASSERT_EQ(bs->locate_device_path(&efi::load_file2_protocol_guid, &path, &h), efi::success);
    // Both handles' paths are prefixes of `two`: the second is longer.
    EXPECT_NE(h, short_one.handle);
    // The path is advanced past the part that matched, two nodes of 20 bytes, and now stands at
    // the end node. The shorter provider would have left it at 20.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(path), two.data() + 40);

    path = const_cast<efi::device_path*>(reinterpret_cast<const efi::device_path*>(&stub::initrd_device_path));
    // Now the longer provider cannot match, as its second node has no counterpart in this path.
    // The shorter one wins and leaves the end node at offset 20, which is what the stub passes on
    // to LoadFile.
    ASSERT_EQ(bs->locate_device_path(&efi::load_file2_protocol_guid, &path, &h), efi::success);
    EXPECT_EQ(h, short_one.handle);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(path), reinterpret_cast<const uint8_t*>(&stub::initrd_device_path) + 20);

    // Handles are filtered by protocol: the two providers do not answer a search for a file
    // system.
    EXPECT_EQ(bs->locate_device_path(&efi::simple_file_system_protocol_guid, &path, &h), efi::not_found);
}

}  // namespace
