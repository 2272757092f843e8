// The random source: the banner and page hash, the hardware sources the
// processor offers, the i8254 read-back and the fold.
#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "build_banner.h"
#include "kaslr/random.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using namespace kaslr_test;

// The hash as the random source describes it: the banner as whole
// little-endian words (its last word padded with NUL bytes), then the 1024
// words of the page, each step rotating right by 7 and XORing the word in.
u32 reference_hash(const records::boot_param_page& page) {
    std::vector<u8> bytes(stub::build_banner, stub::build_banner + stub::build_banner_length);
    // Rounds up to whole words: 41 bytes become 44, while 44 stay 44. The page therefore starts on
    // a word boundary of the combined bytes.
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    const u8* p = reinterpret_cast<const u8*>(&page);
    bytes.insert(bytes.end(), p, p + sizeof(page));
    u32 h = 0;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        u32 w;
        std::memcpy(&w, bytes.data() + i, 4);
        // The rotation comes before the XOR, so the last word goes in unrotated. It makes the
        // position of a word count; a plain XOR would give the same result in any order.
        h = std::rotr(h, 7) ^ w;
    }
    return h;
}

struct RandomSource : KaslrTest {
    // Counter 0 answers these bytes in turn on port 0x40.
    std::deque<u8> pit_bytes;
    void SetUp() override {
        KaslrTest::SetUp();
        // The multiplier is odd, so the 1024 products are distinct modulo 2^32. The test that
        // swaps two words relies on their being different.
        for (u32 i = 0; i < 1024; ++i) reinterpret_cast<u32*>(&page)[i] = i * 0x9e3779b9u;
        other_ports = [this](uint16_t port) -> uint8_t {
            // An exhausted queue answers 0. As a status byte that has the null-count bit clear, so
            // a timer read ends instead of repeating.
            if (port != 0x40 || pit_bytes.empty()) return 0;
            const u8 b = pit_bytes.front();
            pit_bytes.pop_front();
            return b;
        };
    }
    // Keeps reads and writes of both timer ports in the order they happened and leaves out the
    // UART traffic.
    std::vector<fake::port_access> pit_accesses() const {
        std::vector<fake::port_access> out;
        for (const auto& a : fake::state().ports)
            if (a.port == 0x40 || a.port == 0x43) out.push_back(a);
        return out;
    }
};

TEST(RandomFold, HalvesOfTheProductAdd) {
    EXPECT_EQ(stub::random_fold(0), 0u);
    EXPECT_EQ(stub::random_fold(1), 0x3f39e593u);
    // With C = 0x3f39e593 the product is C * 2^32 - C. Its halves are C - 1 and 2^32 - C, which
    // add up to 0xffffffff.
    EXPECT_EQ(stub::random_fold(0xffffffff), 0xffffffffu);
    // 0x10 * 0x3f39e593 = 0x3_f39e5930: 0xf39e5930 + 3
    EXPECT_EQ(stub::random_fold(0x10), 0xf39e5933u);
}

TEST(BuildBanner, IsTheBuildsTextInWholeWordsPaddedWithNul) {
    const std::string text(stub::build_banner, stub::build_banner_length);
    // Equality means that the text has no NUL inside it. The checks below add that at least one
    // NUL follows it and that the array is a whole number of words.
    EXPECT_EQ(std::strlen(stub::build_banner), stub::build_banner_length);
    EXPECT_EQ(text.rfind("Orvex image version ", 0), 0u) << text;
    EXPECT_NE(text.find(" (build "), std::string::npos) << text;
    EXPECT_EQ(sizeof(stub::build_banner) % 4, 0u);
    EXPECT_GT(sizeof(stub::build_banner), stub::build_banner_length);
    for (size_t i = stub::build_banner_length; i < sizeof(stub::build_banner); ++i) EXPECT_EQ(stub::build_banner[i], 0);
}

// The first three fields set up the processor; the last three say which values go into the hash.
// They differ where RDRAND is offered but fails: the console line names it, yet it contributes
// nothing.
struct source_case {
    bool rdrand;
    bool rdrand_succeeds;
    bool tsc;
    const char* words;
    bool mixes_rdrand;
    bool mixes_tsc;
    bool mixes_pit;
};

TEST_F(RandomSource, EachRowOfTheSourceTable) {
    // The timer is used when RDRAND gave no value and there is no time stamp counter. The second
    // and fourth rows differ only in RDRAND's success, and only the fourth asks the timer.
    const source_case cases[] = {
        {true, true, true, " RDRAND RDTSC", true, true, false},
        {true, true, false, " RDRAND", true, false, false},
        {true, false, true, " RDRAND RDTSC", false, true, false},
        {true, false, false, " RDRAND i8254", false, false, true},
        {false, false, true, " RDTSC", false, true, false},
        {false, false, false, " i8254", false, false, true},
    };
    constexpr u32 rdrand_value = 0x12345678;
    // Wider than 32 bits on purpose: the low half, 0x89abcdef, is what goes into the hash.
    constexpr u64 tsc = 0x1'89abcdefull;
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.words);
        // Each row needs fresh call counters and port records. The port reader is installed again
        // after the reset, since without the UART's status answer the console could not be relied
        // on.
        fake::reset();
        fake::state().port_reader = [this](uint16_t port) -> uint8_t { return port == uart + 5 ? 0x20 : other_ports(port); };
        set_cpu(c.rdrand, c.tsc);
        // With nothing queued each attempt fails, and the source gives up after ten, which is the
        // count expected below.
        if (c.rdrand_succeeds) fake::state().rdrand_answers.push_back({true, rdrand_value});
        fake::state().tsc = tsc;
        // A status byte, then the count with its low byte first: 0x1234. Together with the command
        // written to port 0x43 this makes the four accesses expected below.
        pit_bytes = {0x00, 0x34, 0x12};

        u32 h = reference_hash(page);
        if (c.mixes_rdrand) h ^= rdrand_value;
        if (c.mixes_tsc) h ^= static_cast<u32>(tsc);
        if (c.mixes_pit) h ^= 0x1234;
        EXPECT_EQ(stub::boot_random_u32("Physical"), stub::random_fold(h));
        EXPECT_EQ(console(), std::string("Physical KASLR using") + c.words + "...\n");
        EXPECT_EQ(fake::state().rdrand_calls, c.rdrand ? (c.rdrand_succeeds ? 1u : 10u) : 0u);
        EXPECT_EQ(fake::state().rdtsc_calls, c.tsc ? 1u : 0u);
        EXPECT_EQ(pit_accesses().size(), c.mixes_pit ? 4u : 0u);
    }
}

TEST_F(RandomSource, RdrandSucceedingOnTheTenthAttemptContributes) {
    set_cpu(true, false);
    // Nine failures put the success on the last attempt allowed; giving up one attempt sooner
    // would lose the value.
    for (int i = 0; i < 9; ++i) fake::state().rdrand_answers.push_back({false, 0});
    fake::state().rdrand_answers.push_back({true, 0xcafef00d});
    EXPECT_EQ(stub::boot_random_u32("EFI"), stub::random_fold(reference_hash(page) ^ 0xcafef00d));
    EXPECT_EQ(fake::state().rdrand_calls, 10u);
    EXPECT_EQ(console(), "EFI KASLR using RDRAND...\n");
    EXPECT_TRUE(pit_accesses().empty());
}

TEST_F(RandomSource, TimerIsAskedAgainWhileItReportsNullCount) {
    // Three rounds of status, low byte and high byte. Bit 0x40 in the first two statuses says that
    // the count is not yet loaded, so 0x2211 and 0x4433 are read but dropped.
    const u8 answers[] = {0x40, 0x11, 0x22, 0x40, 0x33, 0x44, 0x00, 0x34, 0x12};
    pit_bytes.assign(std::begin(answers), std::end(answers));
    EXPECT_EQ(stub::boot_random_u32("Physical"), stub::random_fold(reference_hash(page) ^ 0x1234));
    using fake::port_access;
    std::vector<port_access> want;
    for (int i = 0; i < 9; ++i) {
        // Each round starts with a new read-back command, so the retry latches the counter again
        // rather than reading on.
        if (i % 3 == 0) want.push_back({port_access::write8, 0x43, 0xc2});
        want.push_back({port_access::read8, 0x40, answers[i]});
    }
    EXPECT_EQ(pit_accesses(), want);
}

TEST_F(RandomSource, TimerThatNeverLoadsIsAskedABoundedNumberOfTimes) {
    // Nothing at port 0x40: every read gives 0xff, null count included. The
    // fake gives up long after the bound, so that a wait without one fails.
    struct runaway {};
    unsigned reads = 0;
    other_ports = [&](uint16_t port) -> uint8_t {
        if (port == 0x40 && ++reads > 100000) throw runaway{};
        return 0xff;
    };
    u32 value = 0;
    ASSERT_NO_THROW(value = stub::boot_random_u32("Physical"));
    // The last count read is mixed in: the value rests on the banner and page.
    EXPECT_EQ(value, stub::random_fold(reference_hash(page) ^ 0xffff));
    EXPECT_EQ(console(), "Physical KASLR using i8254...\n");
    EXPECT_EQ(pit_accesses().size(), 4u * 1000);

    // A counter that loads on the last attempt still gives its count.
    unsigned statuses = 0;
    reads = 0;
    other_ports = [&](uint16_t port) -> uint8_t {
        if (port != 0x40) return 0xff;
        const unsigned i = reads++ % 3;
        if (i == 0) return ++statuses < 1000 ? 0x40 : 0x00;
        return i == 1 ? 0x34 : 0x12;
    };
    EXPECT_EQ(stub::boot_random_u32("Physical"), stub::random_fold(reference_hash(page) ^ 0x1234));
}

TEST_F(RandomSource, EveryPageWordCountsInOrderAndThePurposeOnlyNamesTheLine) {
    set_cpu(false, true);
    // A constant counter leaves the page as the one input that changes between calls.
    fake::state().tsc = 77;
    const u32 base = stub::boot_random_u32("Physical");
    EXPECT_EQ(stub::boot_random_u32("Physical"), base);
    EXPECT_EQ(stub::boot_random_u32("x"), base);

    u8* bytes = reinterpret_cast<u8*>(&page);
    // The first and last bytes of the page are among the offsets, so a hash that missed either end
    // would fail. Each byte is restored before the next one is changed.
    for (u32 offset : {0u, 0x228u, 0x2d0u, 0xfffu}) {
        ++bytes[offset];
        EXPECT_NE(stub::boot_random_u32("Physical"), base) << offset;
        --bytes[offset];
    }
    // Swapping two different words changes the value: the order counts.
    u32* words = reinterpret_cast<u32*>(&page);
    std::swap(words[10], words[11]);
    EXPECT_NE(stub::boot_random_u32("Physical"), base);
    std::swap(words[10], words[11]);
    EXPECT_EQ(stub::boot_random_u32("Physical"), base);
}

}  // namespace
