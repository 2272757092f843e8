// TPM measurement and event log against the fake firmware with a
// scriptable EFI_TCG2_PROTOCOL: the tagged-event records, the LoadOptions
// measurement, and tpm_log_table built from the firmware's log and its
// final-events table.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "tests/unit/efi/firmware_test.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/options.h"
#include "efi/tpm.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u64;
using stub::u8;
using bytes_t = std::vector<u8>;

// Writes the low byte first and appends byte by byte, so the packed TCG layouts come out without
// padding. The wider versions are built from this one.
void put16(bytes_t& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
void put32(bytes_t& b, u32 v) {
    put16(b, u16(v));
    put16(b, u16(v >> 16));
}
void put64(bytes_t& b, u64 v) {
    put32(b, u32(v));
    put32(b, u32(v >> 32));
}
// Reads through memcpy because fields in the packed records and blocks need not be aligned.
u32 get32(const bytes_t& b, size_t at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// EFI_TCG2_PROTOCOL: GetEventLog answers per format from `logs` (a format
// it has no answer for is EFI_INVALID_PARAMETER); HashLogExtendEvent keeps
// a copy of each record, since the caller frees it afterwards.
struct fake_tcg2 {
    efi::tcg2_protocol protocol{};
    // location and last_entry are handed out just when status is success, so a failing answer
    // leaves the caller's variables alone.
    struct log_answer {
        efi::status status;
        u64 location;
        u64 last_entry;
    };
    std::map<u32, log_answer> logs;
    std::vector<u32> formats_asked;

    struct measurement {
        u64 flags, data, length;
        bytes_t record;
        // Whether the record lay in an outstanding loader-data pool block large enough for it. If
        // not, record stays empty.
        bool record_in_loader_pool;
    };
    std::vector<measurement> measurements;
    efi::status hash_status = efi::success;

    // The protocol functions are plain function pointers, so they reach their fake through this
    // pointer. It holds one object, so two fakes must not be alive at once.
    static inline fake_tcg2* current = nullptr;

    fake_tcg2() {
        protocol.get_event_log = get_event_log;
        protocol.hash_log_extend_event = hash_log_extend_event;
        current = this;
    }
    ~fake_tcg2() { current = nullptr; }

    static efi::status get_event_log(efi::tcg2_protocol* self, efi::tcg2_event_log_format format,
                                     efi::physical_address* location, efi::physical_address* last_entry,
                                     uint8_t* truncated) {
        fake_tcg2& t = *current;
        EXPECT_EQ(self, &t.protocol);
        // Noted before the lookup, so that formats without an answer are recorded as well; the
        // fallback tests depend on it.
        t.formats_asked.push_back(format);
        auto it = t.logs.find(format);
        if (it == t.logs.end()) return efi::invalid_parameter;
        if (it->second.status == efi::success) {
            *location = it->second.location;
            *last_entry = it->second.last_entry;
            *truncated = 0;
        }
        return it->second.status;
    }

    static efi::status hash_log_extend_event(efi::tcg2_protocol* self, uint64_t flags, efi::physical_address data,
                                             uint64_t length, efi::tcg2_event* event) {
        fake_tcg2& t = *current;
        EXPECT_EQ(self, &t.protocol);
        const auto& pools = fake::firmware().outstanding_pools;
        auto pool = pools.find(stub::addr_of(event));
        // The pool's type and size are checked before the copy is made, so a record that claims to
        // be longer than its block is reported through the flag and not read past its end.
        const bool in_pool = pool != pools.end() && pool->second.type == efi::loader_data &&
                             pool->second.size >= event->size;
        const u8* p = reinterpret_cast<const u8*>(event);
        t.measurements.push_back({flags, data, length, in_pool ? bytes_t(p, p + event->size) : bytes_t{}, in_pool});
        return t.hash_status;
    }
};

struct TpmTest : FirmwareTest {
    fake_tcg2 tcg2;

    void SetUp() override {
        FirmwareTest::SetUp();
        stub::efi_log_level = 7;
        // These flags make a warning appear once per boot. As globals they outlive a test, and
        // without the reset a test's console output would depend on the tests run before it.
        stub::load_option_descriptor_warned = 0;
        stub::load_option_workaround_warned = 0;
    }
    void TearDown() override { stub::firmware_systab = nullptr; }

    // Not part of SetUp, because some tests need a firmware without the protocol.
    void install_tcg2() { fw->install_protocol(fw->new_handle(), efi::tcg2_protocol_guid, &tcg2.protocol); }
};

// --- tpm_measure_tagged ---------------------------------------------------

bytes_t expected_record(u32 tag, const std::string& text) {
    // The text is measured with its NUL: the 12 characters of "Orvex initrd" give 13 bytes of data
    // and a record of 39.
    const u32 len = u32(text.size() + 1);
    bytes_t b;
    // The 26 fixed bytes are the size field with 4, the header with 14, and the tag and data size
    // with 4 each. The header's 14 are its own size, a 2-byte version, the PCR index and the event
    // type.
    put32(b, 26 + len);  // Size
    put32(b, 14);        // HeaderSize
    put16(b, 1);         // HeaderVersion
    put32(b, 9);         // PCRIndex
    put32(b, 6);         // EV_EVENT_TAG
    put32(b, tag);       // taggedEventID
    put32(b, len);       // taggedEventDataSize
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

TEST_F(TpmTest, MeasurementWithoutTcg2IsSilentlyUnsupported) {
    u8 data[4] = {1, 2, 3, 4};
    EXPECT_EQ(stub::tpm_measure_tagged(stub::addr_of(data), 4, stub::tpm_event_initrd), efi::unsupported);
    // The lookup is the sole firmware call: without the protocol no record is allocated, and the
    // missing TPM is not worth a warning.
    EXPECT_EQ(fw->call_names(), std::vector<std::string>{"LocateProtocol"});
    EXPECT_TRUE(fw->console.empty());
}

struct EventCase {
    stub::tpm_event event;
    u32 tag;
    const char* text;
};

// Adds the parameter to TpmTest through WithParamInterface, since the base is already a GoogleTest
// fixture.
struct TpmEvent : TpmTest, ::testing::WithParamInterface<EventCase> {};

TEST_P(TpmEvent, RecordIsATaggedEventIntoPcr9) {
    const EventCase& c = GetParam();
    install_tcg2();
    std::vector<u8> data(300, 0x5a);
    ASSERT_EQ(stub::tpm_measure_tagged(stub::addr_of(data.data()), 300, c.event), efi::success);

    ASSERT_EQ(tcg2.measurements.size(), 1u);
    const auto& m = tcg2.measurements[0];
    EXPECT_EQ(m.flags, 0u);
    // The protocol gets the address of the caller's data, not of a copy, while the record is a
    // separate block.
    EXPECT_EQ(m.data, stub::addr_of(data.data()));
    EXPECT_EQ(m.length, 300u);
    EXPECT_TRUE(m.record_in_loader_pool);
    EXPECT_EQ(m.record, expected_record(c.tag, c.text));
    // The record lives only for the call.
    EXPECT_EQ(fw->call_names(), (std::vector<std::string>{"LocateProtocol", "AllocatePool", "FreePool"}));
    EXPECT_EQ(fw->calls_named("AllocatePool")[0].args, (std::vector<u64>{efi::loader_data, 26 + strlen(c.text) + 1}));
    EXPECT_TRUE(fw->outstanding_pools.empty());
    EXPECT_TRUE(fw->console.empty());
}

INSTANTIATE_TEST_SUITE_P(Events, TpmEvent,
                         ::testing::Values(EventCase{stub::tpm_event_initrd, 0x8f3b22ec, "Orvex initrd"},
                                           EventCase{stub::tpm_event_load_options, 0x8f3b22ed,
                                                     "LOADED_IMAGE::LoadOptions"}));

// The warning names the event by its enum value, 1 for the load options and 0 for the initrd. The
// status of the protocol is returned unchanged, and the record is freed on this path too.
TEST_F(TpmTest, FailedHashLogExtendEventWarnsAndFreesTheRecord) {
    install_tcg2();
    tcg2.hash_status = efi::device_error;
    u8 data[1] = {0};
    EXPECT_EQ(stub::tpm_measure_tagged(stub::addr_of(data), 1, stub::tpm_event_load_options), efi::device_error);
    EXPECT_EQ(fw->console_ascii(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
    EXPECT_TRUE(fw->outstanding_pools.empty());
}

TEST_F(TpmTest, PoolFailureWarnsWithoutMeasuring) {
    install_tcg2();
    // A failed allocation gives the same warning as a failed measurement; just the status differs.
    // HashLogExtendEvent must not be called without a record.
    fw->fail("AllocatePool", 1, efi::out_of_resources);
    u8 data[1] = {0};
    EXPECT_EQ(stub::tpm_measure_tagged(stub::addr_of(data), 1, stub::tpm_event_initrd), efi::out_of_resources);
    EXPECT_EQ(fw->console_ascii(), "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n");
    EXPECT_TRUE(tcg2.measurements.empty());
}

// --- the LoadOptions measurement of loadoptions_to_cmdline ----------------

bytes_t utf16(const std::u16string& text) {
    // Code units with the low byte first and no terminator; a caller that needs the NUL has to
    // include it in the text.
    bytes_t b;
    for (char16_t u : text) put16(b, u16(u));
    return b;
}

TEST_F(TpmTest, RawLoadOptionsAreMeasuredBeforeTheFixUp) {
    install_tcg2();
    // An EFI_LOAD_OPTION: Attributes 1, FilePathListLength 4, Description
    // "A", the end node, then the text as OptionalData.
    bytes_t record;
    put32(record, 1);
    // The length covers the end node alone, which is the 4 bytes appended below.
    put16(record, 4);
    // The NUL is added by hand because a string built from a literal does not contain it, and the
    // description's end is found by it.
    const bytes_t description = utf16(std::u16string(u"A") + u'\0');
    record.insert(record.end(), description.begin(), description.end());
    record.insert(record.end(), {0x7f, 0xff, 0x04, 0x00});
    const bytes_t text = utf16(u"quiet");
    record.insert(record.end(), text.begin(), text.end());
    fw->loaded_image.load_options = record.data();
    fw->loaded_image.load_options_size = u32(record.size());

    u32 size = 0;
    const char* cmdline = stub::loadoptions_to_cmdline(&fw->loaded_image, &size);
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "quiet");

    ASSERT_EQ(tcg2.measurements.size(), 1u);
    // The measurement covers the record where the firmware left it, all 24 bytes: 6 of header, 4
    // of description, 4 of end node and 10 of text. The command line is just the last 10 bytes, so
    // measuring after the fix-up would give another address and length.
    EXPECT_EQ(tcg2.measurements[0].data, stub::addr_of(record.data()));
    EXPECT_EQ(tcg2.measurements[0].length, record.size());
    EXPECT_EQ(tcg2.measurements[0].record, expected_record(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
}

TEST_F(TpmTest, EmptyLoadOptionsAreNotMeasured) {
    install_tcg2();
    fw->loaded_image.load_options = nullptr;
    fw->loaded_image.load_options_size = 0;
    u32 size = 0;
    const char* cmdline = stub::loadoptions_to_cmdline(&fw->loaded_image, &size);
    // Absent options still give a valid empty string, not null. The missing LocateProtocol call
    // below shows that the measurement is skipped before the TPM is looked for.
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "");
    EXPECT_TRUE(tcg2.measurements.empty());
    EXPECT_EQ(fw->count("LocateProtocol"), 0u);
}

TEST_F(TpmTest, FailedLoadOptionsMeasurementLeavesTheCommandLine) {
    install_tcg2();
    tcg2.hash_status = efi::device_error;
    fw->set_load_options(u"root=/dev/sda1 ro");
    u32 size = 0;
    const char* cmdline = stub::loadoptions_to_cmdline(&fw->loaded_image, &size);
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "root=/dev/sda1 ro");
    // The 17 characters and the terminating NUL. A measurement that fails is reported but does not
    // stop the conversion.
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(tcg2.measurements.size(), 1u);
    EXPECT_EQ(tcg2.measurements[0].length, 36u);  // 17 units and the 0 unit
    EXPECT_EQ(fw->console_ascii(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
}

// --- event logs ------------------------------------------------------------

using algorithm_list = std::vector<std::pair<u16, u16>>;  // {algorithmId, digestSize}
const algorithm_list sha1_sha256 = {{0x0004, 20}, {0x000b, 32}};

// Builds event logs in the TCG layouts; every add returns the event's offset.
struct log_builder {
    // Growing the vector may move it, so address() must be called after the last add. Offsets
    // returned by the add functions stay valid.
    bytes_t bytes;
    algorithm_list algorithms;  // digest sizes the event2 records use

    // A 1.2 event has 32 fixed bytes, namely PCR, type, a 20-byte digest and the data size,
    // followed by the data. The digest is made of non-zero bytes so that it stands out in
    // comparisons.
    u32 add_event1(u32 pcr, u32 type, const bytes_t& data) {
        const u32 at = u32(bytes.size());
        put32(bytes, pcr);
        put32(bytes, type);
        for (u8 i = 0; i < 20; ++i) bytes.push_back(u8(0xd0 + i));
        put32(bytes, u32(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }
    // The Spec ID event that heads a crypto-agile log.
    u32 add_spec_id(const algorithm_list& algs, const char (&signature)[16] = "Spec ID Event03", u32 pcr = 0,
                    u32 type = 3, u8 digest_byte = 0) {
        // Remembered so that later event2 records use the digest sizes this header announces.
        // Hence the header must be added first.
        algorithms = algs;
        const u32 at = u32(bytes.size());
        put32(bytes, pcr);
        put32(bytes, type);
        bytes.insert(bytes.end(), 20, digest_byte);
        // The 28 bytes are the signature with 16, the platform class, the four version bytes and
        // the algorithm count. Each algorithm adds 4 and the vendor size 1, so two algorithms give
        // 37.
        put32(bytes, u32(28 + 4 * algs.size() + 1));
        bytes.insert(bytes.end(), signature, signature + 16);
        put32(bytes, 0);  // platformClass
        bytes.insert(bytes.end(), {0, 2, 0, 1});
        put32(bytes, u32(algs.size()));
        for (auto [id, size] : algs) {
            put16(bytes, id);
            put16(bytes, size);
        }
        bytes.push_back(0);  // vendorInfoSize
        return at;
    }
    // A TCG_PCR_EVENT2 with one digest per id (an id not in `algorithms`
    // gets a 4-byte digest); `count` overrides the digest count written.
    u32 add_event2(u32 pcr, u32 type, const std::vector<u16>& ids, const bytes_t& data,
                   std::optional<u32> count = std::nullopt) {
        const u32 at = u32(bytes.size());
        put32(bytes, pcr);
        put32(bytes, type);
        // The count is written separately from the digests that follow, so a record can be made to
        // claim a number it does not hold.
        put32(bytes, count.value_or(u32(ids.size())));
        for (u16 id : ids) {
            put16(bytes, id);
            u16 size = 4;
            // Stops at the first entry for the id, the same choice that the code under test has to
            // make when an algorithm is listed twice.
            for (auto [a, s] : algorithms)
                if (a == id) {
                    size = s;
                    break;
                }
            bytes.insert(bytes.end(), size, u8(id));
        }
        put32(bytes, u32(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }
    u64 address(u32 offset = 0) const { return stub::addr_of(bytes.data()) + u64(offset); }
};

// EFI_TCG2_FINAL_EVENTS_TABLE with `number` as NumberOfEvents and the
// events of `events` (its bytes from `from` on).
bytes_t final_events_table(u64 number, const bytes_t& events = {}) {
    bytes_t b;
    // The version and the event count take 8 bytes each, so the events begin at offset 16.
    put64(b, 1);
    put64(b, number);
    b.insert(b.end(), events.begin(), events.end());
    return b;
}

struct EventLogTest : TpmTest {
    log_builder log;
    // The configuration table refers to these bytes by address, so they live in the fixture for as
    // long as the test.
    bytes_t final_events;

    void SetUp() override {
        TpmTest::SetUp();
        install_tcg2();
    }
    const stub::tpm_log_table* table() const {
        return static_cast<const stub::tpm_log_table*>(fw->config_table(stub::tpm_log_table_guid));
    }
    void add_final_events(const bytes_t& b) {
        // Copied before its address is taken; the argument is often a temporary that is gone after
        // the call.
        final_events = b;
        fw->add_config_table(efi::tcg2_final_events_table_guid, final_events.data());
    }
    // The installed table's block, checked for its pool and returned whole.
    bytes_t block() const {
        const auto* t = table();
        if (!t) return {};
        // The table must itself be an outstanding pool block; otherwise at() throws and the test
        // fails.
        const auto& pool = fw->outstanding_pools.at(stub::addr_of(t));
        EXPECT_EQ(pool.type, efi::acpi_reclaim_memory);
        // The fields take 9 bytes, two 32-bit sizes and a version byte, and the log follows at
        // offset 9. The block is sized with the struct's padded 12 bytes, so 3 bytes are left over
        // behind the log. That is where the 9 and the 3 in the tests come from.
        EXPECT_EQ(pool.size, t->log_size + 12);
        const u8* p = reinterpret_cast<const u8*>(t);
        return bytes_t(p, p + pool.size);
    }
};

TEST_F(EventLogTest, NoProtocolNoTable) {
    // Takes away the protocol that SetUp has just installed.
    fw->protocols.clear();
    stub::publish_tpm_event_log();
    EXPECT_EQ(fw->call_names(), std::vector<std::string>{"LocateProtocol"});
    EXPECT_TRUE(tcg2.formats_asked.empty());
    EXPECT_EQ(table(), nullptr);
}

TEST_F(EventLogTest, CryptoAgileLogAndItsFinalEvents) {
    log.add_spec_id(sha1_sha256);
    log.add_event2(0, 0x80000008, {0x0004, 0x000b}, bytes_t(10, 0xee));
    // The digests are in the opposite order to the header's list, so sizing them by position
    // instead of by id would still need to be caught by the lookup of each id. The log's end is
    // found from this last event's offset plus its size.
    const u32 last = log.add_event2(7, 0x800000e0, {0x000b, 0x0004}, {1, 2, 3});
    tcg2.logs[2] = {efi::success, log.address(), log.address(last)};

    log_builder extra;
    // The final events have no header of their own; their digest sizes come from the header of the
    // main log.
    extra.algorithms = sha1_sha256;
    extra.add_event2(7, 0x800000e0, {0x0004, 0x000b}, bytes_t(5, 0x77));
    const u32 second = extra.add_event2(4, 0x80000003, {0x0004, 0x000b}, {});
    // The second event starts where the first ends, so its offset is the first one's size: 12 + 22
    // + 34 + 4 + 5 = 77 bytes. The second has no data and takes 72, which makes 149.
    const u32 first_size = second;
    const u32 second_size = u32(extra.bytes.size()) - second;
    add_final_events(final_events_table(2, extra.bytes));

    stub::publish_tpm_event_log();

    // Once format 2 delivers a log, the older format is not asked for.
    EXPECT_EQ(tcg2.formats_asked, std::vector<u32>{2});
    ASSERT_NE(table(), nullptr);
    const bytes_t b = block();
    EXPECT_EQ(get32(b, 0), log.bytes.size());
    EXPECT_EQ(get32(b, 4), first_size + second_size);
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(bytes_t(b.begin() + 9, b.end() - 3), log.bytes);
    // The bytes behind the log must be zero and not leftovers of the pool, since the whole block
    // stays in memory for the kernel.
    EXPECT_EQ(bytes_t(b.end() - 3, b.end()), bytes_t(3, 0));
    // The final-events table is only looked up, never replaced.
    EXPECT_EQ(fw->config_table(efi::tcg2_final_events_table_guid), final_events.data());
    EXPECT_EQ(fw->config_table_count(efi::tcg2_final_events_table_guid), 1u);
    EXPECT_TRUE(fw->console.empty());
}

// Format 2 unavailable: failing, or answering without a log.
struct FallbackCase {
    efi::status status;
    // Varied together with a location of 0, to show that the location alone decides whether there
    // is a log.
    u64 last_entry;
};

struct EventLogFallback : EventLogTest, ::testing::WithParamInterface<FallbackCase> {};

TEST_P(EventLogFallback, TcgOneTwoLogHasNoFinalEvents) {
    tcg2.logs[2] = {GetParam().status, 0, GetParam().last_entry};
    // A 1.2 log that even starts like a crypto-agile one (its first event
    // is a TCG_PCR_EVENT either way): its events are sized as 1.2 events,
    // and a final-events table does not count for it.
    log.add_spec_id(sha1_sha256);
    log.add_event1(0, 8, {1, 2, 3, 4});
    const u32 last = log.add_event1(4, 0x80000003, bytes_t(17, 0x42));
    tcg2.logs[1] = {efi::success, log.address(), log.address(last)};
    log_builder extra;
    extra.algorithms = sha1_sha256;
    extra.add_event2(7, 1, {0x0004, 0x000b}, {});
    add_final_events(final_events_table(1, extra.bytes));

    stub::publish_tpm_event_log();

    EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2, 1}));
    ASSERT_NE(table(), nullptr);
    const bytes_t b = block();
    // The last event counts with its 32 fixed bytes and 17 bytes of data. Sizing it by the
    // crypto-agile rules would give a different end.
    EXPECT_EQ(get32(b, 0), last + 32 + 17);
    // Zero although a valid final-events table is installed: that table belongs to the
    // crypto-agile format.
    EXPECT_EQ(get32(b, 4), 0u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(bytes_t(b.begin() + 9, b.end() - 3), log.bytes);
    EXPECT_TRUE(fw->console.empty());
}

// One refusal and two successes without a log; in the last a non-zero last entry must not be taken
// for one.
INSTANTIATE_TEST_SUITE_P(Answers, EventLogFallback,
                         ::testing::Values(FallbackCase{efi::unsupported, 0}, FallbackCase{efi::success, 0},
                                           FallbackCase{efi::success, 0x1000}));

TEST_F(EventLogTest, NoLogInEitherFormatIsSilent) {
    // Neither answers; then both answer without a log.
    stub::publish_tpm_event_log();
    EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2, 1}));
    tcg2.logs[2] = {efi::success, 0, 0};
    tcg2.logs[1] = {efi::success, 0, 0x1000};
    stub::publish_tpm_event_log();
    // The list grows over both runs, so the second run's 2 and 1 follow the first's.
    EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2, 1, 2, 1}));
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw->console.empty());
}

TEST_F(EventLogTest, LastEntryZeroGivesAnEmptyLog) {
    log.add_spec_id(sha1_sha256);
    tcg2.logs[2] = {efi::success, log.address(), 0};
    log_builder extra;
    extra.algorithms = sha1_sha256;
    extra.add_event2(7, 1, {0x0004, 0x000b}, {9});
    add_final_events(final_events_table(1, extra.bytes));

    stub::publish_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    const bytes_t b = block();
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(get32(b, 0), 0u);
    EXPECT_EQ(get32(b, 4), 0u);  // an empty copy holds no final event
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(bytes_t(b.begin() + 9, b.end()), bytes_t(3, 0));
}

// A last event that cannot be sized adds nothing: the copy ends where it
// begins.
struct UnsizedCase {
    const char* name;
    int header;  // 0 good, 1 wrong signature, 2 PCR 1, 3 EV type 4, 4 non-zero digest
    std::vector<u16> ids;
    // Replaces the digest count written to the last event when set; without it the count is the
    // number of ids.
    std::optional<u32> count;
    u32 type;
    bytes_t data;
};

struct EventLogUnsized : EventLogTest, ::testing::WithParamInterface<UnsizedCase> {};

TEST_P(EventLogUnsized, LastEventContributesNothing) {
    const UnsizedCase& c = GetParam();
    switch (c.header) {
    case 0: log.add_spec_id(sha1_sha256); break;
    case 1: log.add_spec_id(sha1_sha256, "Spec ID Event02"); break;
    case 2: log.add_spec_id(sha1_sha256, "Spec ID Event03", 1); break;
    case 3: log.add_spec_id(sha1_sha256, "Spec ID Event03", 0, 4); break;
    case 4: log.add_spec_id(sha1_sha256, "Spec ID Event03", 0, 3, 1); break;
    }
    // A well-formed event stands before the one under test, so the expected size shows that the
    // loss is limited to the last event.
    log.add_event2(0, 5, {0x0004, 0x000b}, {1});
    const u32 last = log.add_event2(1, c.type, c.ids, c.data, c.count);
    tcg2.logs[2] = {efi::success, log.address(), log.address(last)};

    stub::publish_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    const bytes_t b = block();
    // The size equals the last event's offset. The bytes before it are copied even when the header
    // is what makes the event impossible to size.
    EXPECT_EQ(get32(b, 0), last);
    EXPECT_EQ(bytes_t(b.begin() + 9, b.end() - 3), bytes_t(log.bytes.begin(), log.bytes.begin() + last));
}

// The digest count must equal the header's two algorithms, so one digest and three both fail, and
// so does an id the header does not list. EmptyEvent has type 0 and no data at once; an event
// without data but with another type is sized normally, as the final events of the crypto-agile
// test show. The last four rows keep the event good and spoil one property of the header each.
INSTANTIATE_TEST_SUITE_P(
    Events, EventLogUnsized,
    ::testing::Values(UnsizedCase{"DigestCountBelowAlgorithms", 0, {0x0004}, std::nullopt, 5, {1}},
                      UnsizedCase{"DigestCountAboveAlgorithms", 0, {0x0004, 0x000b, 0x0004}, std::nullopt, 5, {1}},
                      UnsizedCase{"UnknownAlgorithm", 0, {0x0004, 0x000c}, std::nullopt, 5, {1}},
                      UnsizedCase{"EmptyEvent", 0, {0x0004, 0x000b}, std::nullopt, 0, {}},
                      UnsizedCase{"WrongSignature", 1, {0x0004, 0x000b}, std::nullopt, 5, {1}},
                      UnsizedCase{"HeaderPcrNotZero", 2, {0x0004, 0x000b}, std::nullopt, 5, {1}},
                      UnsizedCase{"HeaderNotNoAction", 3, {0x0004, 0x000b}, std::nullopt, 5, {1}},
                      UnsizedCase{"HeaderDigestNotZero", 4, {0x0004, 0x000b}, std::nullopt, 5, {1}}),
    [](const ::testing::TestParamInfo<UnsizedCase>& info) { return std::string(info.param.name); });

// final_events_bytes: the events before the first one that cannot be
// sized, NumberOfEvents read as a signed 32-bit count.
struct FinalCase {
    const char* name;
    bool present;
    // Written as 64 bits, so a row can set bits that a 32-bit reading drops.
    u64 number;
    u16 second_algorithm;  // of the second of three events
    int expected_events;   // how many of the three events count
};

struct EventLogFinal : EventLogTest, ::testing::WithParamInterface<FinalCase> {};

TEST_P(EventLogFinal, FinalEventsBytes) {
    const FinalCase& c = GetParam();
    log_builder extra;
    extra.algorithms = sha1_sha256;
    std::vector<u32> ends;
    extra.add_event2(7, 1, {0x0004, 0x000b}, {1, 2});
    ends.push_back(u32(extra.bytes.size()));
    extra.add_event2(7, 1, {c.second_algorithm, 0x000b}, {3});
    ends.push_back(u32(extra.bytes.size()));
    const u32 third = extra.add_event2(7, 1, {0x0004, 0x000b}, bytes_t(40, 4));
    ends.push_back(u32(extra.bytes.size()));
    if (c.present) add_final_events(final_events_table(c.number, extra.bytes));

    // The firmware logged the final events into the log as well: it ends
    // with them.
    log.add_spec_id(sha1_sha256);
    log.add_event2(0, 5, {0x0004, 0x000b}, {1});
    const u32 at = u32(log.bytes.size());
    log.bytes.insert(log.bytes.end(), extra.bytes.begin(), extra.bytes.end());
    tcg2.logs[2] = {efi::success, log.address(), log.address(at + third)};

    stub::publish_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->final_events_bytes, c.expected_events ? ends[c.expected_events - 1] : 0u);
    EXPECT_EQ(table()->log_size, log.bytes.size());
}

// An unknown algorithm in the second event ends the count at 1 although the third is good, since
// its start can no longer be found. 0xffffffff reads as -1 and gives no events, and 0x100000001
// keeps just its low half, 1.
INSTANTIATE_TEST_SUITE_P(
    Tables, EventLogFinal,
    ::testing::Values(FinalCase{"Absent", false, 3, 0x0004, 0}, FinalCase{"NoEvents", true, 0, 0x0004, 0},
                      FinalCase{"All", true, 3, 0x0004, 3}, FinalCase{"OnlyTheCount", true, 2, 0x0004, 2},
                      FinalCase{"SecondUnknownAlgorithm", true, 3, 0x0012, 1},
                      FinalCase{"NegativeCount", true, 0xffffffffu, 0x0004, 0},
                      FinalCase{"LowHalfOfTheCount", true, 0x100000001ull, 0x0004, 1}),
    [](const ::testing::TestParamInfo<FinalCase>& info) { return std::string(info.param.name); });

TEST_F(EventLogTest, FirstDigestSizeEntryOfAnAlgorithmCounts) {
    log.add_spec_id({{0x0004, 20}, {0x0004, 32}});
    const u32 event = log.add_event2(0, 5, {0x0004, 0x0004}, {1, 2, 3});
    // With the first entry's 20 bytes the event has 12 + 44 + 4 + 3 = 63 bytes; using the later
    // entry's 32 would give 87.
    EXPECT_EQ(stub::crypto_agile_event_size(log.bytes.data() + event, log.bytes.data()), 12 + 2 * (2 + 20) + 4 + 3u);

    log_builder none;
    none.add_spec_id({});
    const u32 empty = none.add_event2(0, 5, {}, {1});
    // The event's digest count of 0 does match the header here, but a header without algorithms is
    // refused as such, and 0 means that the event cannot be sized.
    EXPECT_EQ(stub::crypto_agile_event_size(none.bytes.data() + empty, none.bytes.data()), 0u);
}

// --- records that do not fit the bytes they lie in ---------------------------

// Bytes placed so that they end where an inaccessible page begins: a read
// past them stops the test.
struct guarded_bytes {
    size_t pages;
    u8* mem;
    u8* data;
    size_t size;
    explicit guarded_bytes(const bytes_t& b) : pages((b.size() + 4095) / 4096 + 1), size(b.size()) {
        mem = static_cast<u8*>(::mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(mem + (pages - 1) * 4096, 4096, PROT_NONE);
        data = mem + (pages - 1) * 4096 - size;
        std::memcpy(data, b.data(), size);
    }
    ~guarded_bytes() { ::munmap(mem, pages * 4096); }
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    u64 address(u32 offset = 0) const { return stub::addr_of(data) + u64(offset); }
    u64 end() const { return address(u32(size)); }
};

void set32(bytes_t& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

TEST_F(EventLogTest, SpecIdEventThatDoesNotHoldItsAlgorithmsSizesEverythingZero) {
    struct header_case {
        const char* name;
        u32 algorithms;     // numberOfAlgorithms written
        u32 event_size;     // the Spec ID event's EventSize
        size_t listed;      // digestSizes entries present
    };
    const header_case cases[] = {
        // Its digestSizes would reach 16 GiB past the header.
        {"numberOfAlgorithms near 2^32", 0xffffffffu, 28 + 4 * 2 + 1, 2},
        {"one algorithm more than EventSize holds", 3, 28 + 4 * 2 + 1, 2},
        {"EventSize shorter than the fixed part", 2, 20, 2},
        {"more algorithms than a TPM has PCR banks", 33, 28 + 4 * 33 + 1, 33},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        algorithm_list algs(c.listed, {0x0004, 20});
        algs[1] = {0x000b, 32};
        log_builder header;
        header.add_spec_id(algs);
        set32(header.bytes, 56, c.algorithms);
        set32(header.bytes, 28, c.event_size);
        header.bytes.resize(32 + std::min<size_t>(c.event_size, header.bytes.size() - 32));
        const guarded_bytes h(header.bytes);

        log_builder events;
        events.algorithms = sha1_sha256;
        events.add_event2(0, 5, {0x0004, 0x000b}, {1}, c.algorithms);
        EXPECT_EQ(stub::crypto_agile_event_size(events.bytes.data(), h.data), 0u);
    }
}

TEST_F(EventLogTest, SizingReadsNothingPastTheEventOrTheLastEntry) {
    log.add_spec_id(sha1_sha256);
    const u32 second = log.add_event2(0, 5, {0x0004, 0x000b}, bytes_t(9, 1));
    const guarded_bytes g(log.bytes);
    const u8* header = g.data;
    const u8* event = g.data + second;
    const u32 whole = u32(log.bytes.size()) - second;
    EXPECT_EQ(stub::crypto_agile_event_size(event, header, g.end(), g.end()), whole);
    // The event's bytes end one byte early: inside its data, its EventSize,
    // its second digest, its first algorithm id, its head.
    for (u32 cut : {1u, 9u, 10u, 40u, 12 + 22 + 1u, 12 + 1u, whole - 4}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(stub::crypto_agile_event_size(event, header, g.end() - cut, g.end()), 0u);
    }
    // The Spec ID event reaches past the last entry named by the log.
    EXPECT_EQ(stub::crypto_agile_event_size(event, header, g.end(), g.address(60 + 4)), 0u);
    EXPECT_EQ(stub::crypto_agile_event_size(event, header, g.end(), g.address(60 + 8)), whole);
}

TEST_F(EventLogTest, EventSizeThatWouldPassFourGibSizesZero) {
    // EventSize 0xffffff00: the size would wrap in 32 bits to a few bytes
    // beyond the event's digests, which lie at the end of readable memory.
    log.add_spec_id(sha1_sha256);
    log.add_event2(7, 1, {0x0004, 0x000b}, {1, 2});
    const u32 last = log.add_event2(7, 5, {0x0004, 0x000b}, {});
    set32(log.bytes, log.bytes.size() - 4, 0xffffff00u);
    const guarded_bytes g(log.bytes);
    tcg2.logs[2] = {efi::success, g.address(), g.address(last)};

    // The final events: the log's second event, then its last one.
    log_builder extra;
    extra.algorithms = sha1_sha256;
    extra.add_event2(7, 1, {0x0004, 0x000b}, {1, 2});
    const u32 first_size = u32(extra.bytes.size());
    extra.bytes.insert(extra.bytes.end(), log.bytes.begin() + last, log.bytes.end());
    const guarded_bytes f(final_events_table(5, extra.bytes));
    fw->add_config_table(efi::tcg2_final_events_table_guid, f.data);

    stub::publish_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_size, last);
    EXPECT_EQ(table()->final_events_bytes, first_size);
}

TEST_F(EventLogTest, LastEntryBelowTheLogsStartGivesAnEmptyLog) {
    for (u32 format : {2u, 1u}) {
        SCOPED_TRACE(format);
        SetUp();
        log = {};
        log.add_spec_id(sha1_sha256);
        log.add_event1(0, 8, {1, 2});
        tcg2.logs.clear();
        tcg2.logs[format] = {efi::success, log.address(64), log.address()};
        stub::publish_tpm_event_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(block().size(), 12u);
        EXPECT_EQ(table()->log_size, 0u);
        EXPECT_TRUE(fw->console.empty());
    }
}

TEST_F(EventLogTest, OutOfPoolReportsAndInstallsNothing) {
    log.add_event1(0, 8, {1});
    // Format 2 has no answer, so the older log is used. Location and last entry are equal because
    // the log is a single event.
    tcg2.logs[1] = {efi::success, log.address(), log.address()};
    fw->fail("AllocatePool", 1, efi::out_of_resources);
    stub::publish_tpm_event_log();
    EXPECT_EQ(fw->console_ascii(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(table(), nullptr);
}

TEST_F(EventLogTest, FailedInstallationFreesTheBlockSilently) {
    log.add_event1(0, 8, {1});
    tcg2.logs[1] = {efi::success, log.address(), log.address()};
    // The table was not taken over, so the block is still the stub's to free; the check below
    // compares the freed address with the allocated one.
    fw->fail("InstallConfigurationTable", 1, efi::out_of_resources);
    stub::publish_tpm_event_log();
    EXPECT_EQ(fw->count("FreePool"), 1u);
    EXPECT_EQ(fw->calls_named("FreePool")[0].args[0], fw->calls_named("AllocatePool")[0].out);
    EXPECT_TRUE(fw->outstanding_pools.empty());
    EXPECT_TRUE(fw->console.empty());
}

TEST_F(EventLogTest, LogTooLargeForAnyBlockIsReportedWithoutAllocating) {
    // A log whose location has the low half 0 and whose one 1.2 event ends
    // 4 bytes below 4 GiB: 0xfffffffc bytes, and with the 12 bytes of the
    // table the block size would wrap to 8.
    bytes_t event;
    put32(event, 0);
    put32(event, 8);
    event.insert(event.end(), 20, 0);
    put32(event, 0);
    const u32 at = stub::addr_of(event.data());
    set32(event, 28, 0xfffffffcu - at - 32);
    tcg2.logs[1] = {efi::success, u64(1) << 32, at};
    stub::publish_tpm_event_log();
    EXPECT_EQ(fw->console_ascii(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(fw->count("AllocatePool"), 0u);
    EXPECT_EQ(table(), nullptr);
}

// A TCG 1.2 last event whose EventSize runs past 4 GiB cannot be sized, as
// in the crypto-agile format: the copy ends where it begins. (The pool is a
// megabyte, as on a small firmware, so that a size reaching past the
// address space shows as a refusal, not as a copy that runs off the log.)
TEST_F(EventLogTest, TcgOneTwoLastEventPastFourGibSizesZero) {
    log.add_event1(0, 8, {1, 2, 3});
    const u32 last = log.add_event1(4, 5, {});
    const guarded_bytes g(log.bytes);
    // EventSizes that make the event end one byte past 4 GiB, and the largest.
    const u32 fields_end = u32(g.address(last) + 32);
    for (const u32 event_size : {u32((u64(1) << 32) - fields_end + 1), 0xffffffffu}) {
        SCOPED_TRACE(event_size);
        SetUp();
        fw->allocation_limit = 1 << 20;
        std::memcpy(g.data + last + 28, &event_size, 4);
        tcg2.logs[1] = {efi::success, g.address(), g.address(last)};

        stub::publish_tpm_event_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->log_size, last);
        EXPECT_EQ(bytes_t(table()->log_bytes(), table()->log_bytes() + last),
                  bytes_t(log.bytes.begin(), log.bytes.begin() + last));
        EXPECT_TRUE(fw->console.empty());
    }
}

// The final events are events of the copied log, so their sum never
// exceeds log_size: an event that would take it past ends the walk, and
// nothing beyond log_size bytes of the table's events is read (each table
// ends where an inaccessible page begins).
TEST_F(EventLogTest, FinalEventsNeverSumPastTheCopiedLog) {
    log.add_spec_id(sha1_sha256);
    log.add_event2(7, 1, {0x0004, 0x000b}, {1});
    const u32 last = log.add_event2(7, 1, {0x0004, 0x000b}, bytes_t(40, 4));
    const u32 log_size = u32(log.bytes.size());
    constexpr u32 head = 12 + (2 + 20) + (2 + 32) + 4;  // an event's bytes before its data
    constexpr u32 claims_100_mib = 100 << 20;
    struct final_case {
        const char* name;
        std::vector<u32> data;  // each event's EventSize; 100 MiB claimed without the bytes
        u64 count;
        u32 expected;
    };
    const final_case cases[] = {
        {"the log's last two events", {1, 40}, 2, (head + 1) + (head + 40)},
        {"one event exactly as long as the log", {log_size - head}, 1, log_size},
        {"one event a byte longer than the log", {log_size - head + 1}, 1, 0},
        {"a second event that would end a byte past the log", {1, log_size - 2 * head}, 2, head + 1},
        {"a first event that claims 100 MiB", {claims_100_mib}, 1, 0},
        {"a first event that claims 100 MiB, and a second", {claims_100_mib, 1}, 2, 0},
    };
    for (const final_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tcg2.logs[2] = {efi::success, log.address(), log.address(last)};
        log_builder events;
        events.algorithms = sha1_sha256;
        for (u32 size : c.data) {
            events.add_event2(7, 1, {0x0004, 0x000b}, bytes_t(size == claims_100_mib ? 0 : size, 5));
            set32(events.bytes, events.bytes.size() - (size == claims_100_mib ? 4 : size + 4), size);
        }
        const guarded_bytes t(final_events_table(c.count, events.bytes));
        fw->add_config_table(efi::tcg2_final_events_table_guid, t.data);

        stub::publish_tpm_event_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->log_size, log_size);
        EXPECT_EQ(table()->final_events_bytes, c.expected);
    }
}

}  // namespace
