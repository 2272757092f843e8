// The string and memory routines: their own results for the comparisons,
// the bytes each routine may read, and the copies at every small length,
// alignment and overlap with the memory on both sides checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "runtime/string_routines.h"
#include "tests/fakes/fake_platform.h"

namespace {

// Failure reports name a table's case, not its bytes.
template <class T>
    requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

// Pages with an inaccessible page on each side: a routine that touches one
// byte beyond them faults.
class guarded_region {
public:
    explicit guarded_region(size_t bytes) : size_((bytes + page - 1) / page * page) {
        void* m = mmap(nullptr, size_ + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(m);
        if (mprotect(base_ + page, size_, PROT_READ | PROT_WRITE) != 0) std::abort();
    }
    ~guarded_region() { munmap(base_, size_ + 2 * page); }
    guarded_region(const guarded_region&) = delete;
    guarded_region& operator=(const guarded_region&) = delete;

    uint8_t* begin() const { return base_ + page; }
    uint8_t* end() const { return begin() + size_; }
    // `bytes` copied so that they end at the upper guard page.
    const char* flush_end(const void* bytes, size_t n) const {
        std::memcpy(end() - n, bytes, n);
        return reinterpret_cast<const char*>(end() - n);
    }

private:
    static constexpr size_t page = 4096;
    size_t size_;
    uint8_t* base_;
};

// Which case was running when a routine touched a guard page.
char current_case[160];

void report_fault(int) {
    const char prefix[] = "\nfault in the string routines, case: ";
    ssize_t ignored = write(2, prefix, sizeof(prefix) - 1);
    ignored = write(2, current_case, strnlen(current_case, sizeof(current_case)));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // SA_RESETHAND: the faulting access runs again and ends the process.
}

struct StringRoutinesTest : ::testing::Test {
    struct sigaction old_segv {};
    void SetUp() override {
        fake::reset();
        stub::install_default_port_hooks();
        stub::con_cols = stub::con_rows = 0;
        stub::console_serial_port = 0x3f8;
        fake::state().port_reader = [](uint16_t) { return uint8_t{0x20}; };
        std::strcpy(current_case, "(none)");
        struct sigaction sa {};
        sa.sa_handler = report_fault;
        sa.sa_flags = SA_RESETHAND;
        sigaction(SIGSEGV, &sa, &old_segv);
    }
    void TearDown() override {
        sigaction(SIGSEGV, &old_segv, nullptr);
        stub::console_serial_port = 0;
    }
};

// ---- Comparisons -------------------------------------------------------

enum class compare_routine { memcmp, strcmp, strncmp };

struct compare_case {
    const char* name;
    compare_routine routine;
    std::string a, b;
    uint32_t n;  // memcmp and strncmp
    int want;
};

const std::string nul_b("a\0b", 3), nul_c("a\0c", 3);

const compare_case compare_cases[] = {
    {"memcmp_length_0", compare_routine::memcmp, "abc", "xyz", 0, 0},
    {"memcmp_equal", compare_routine::memcmp, "abcd", "abcd", 4, 0},
    {"memcmp_last_byte_larger", compare_routine::memcmp, "abcd", "abcc", 4, 1},
    {"memcmp_last_byte_smaller", compare_routine::memcmp, "abcc", "abcd", 4, 1},
    {"memcmp_high_byte_first", compare_routine::memcmp, "\xff", "\x01", 1, 1},
    {"memcmp_high_byte_second", compare_routine::memcmp, "\x01", "\xff", 1, 1},
    {"memcmp_goes_past_nul", compare_routine::memcmp, nul_b, nul_c, 3, 1},
    {"memcmp_difference_beyond_n", compare_routine::memcmp, "abcd", "abce", 3, 0},
    {"strcmp_abc_abd", compare_routine::strcmp, "abc", "abd", 0, -1},
    {"strcmp_abd_abc", compare_routine::strcmp, "abd", "abc", 0, 1},
    {"strcmp_a_empty", compare_routine::strcmp, "a", "", 0, 97},
    {"strcmp_empty_a", compare_routine::strcmp, "", "a", 0, -97},
    {"strcmp_ff_a", compare_routine::strcmp, "\xff", "a", 0, 158},
    {"strcmp_a_ff", compare_routine::strcmp, "a", "\xff", 0, -158},
    {"strcmp_ff_empty", compare_routine::strcmp, "\xff", "", 0, 255},
    {"strcmp_empty_ff", compare_routine::strcmp, "", "\xff", 0, -255},
    {"strcmp_shorter_first", compare_routine::strcmp, "ab", "abc", 0, -99},
    {"strcmp_equal", compare_routine::strcmp, "abc", "abc", 0, 0},
    {"strcmp_both_empty", compare_routine::strcmp, "", "", 0, 0},
    {"strncmp_limit_0", compare_routine::strncmp, "a", "b", 0, 0},
    {"strncmp_ab_ac_limit_1", compare_routine::strncmp, "ab", "ac", 1, 0},
    {"strncmp_ab_ac_limit_2", compare_routine::strncmp, "ab", "ac", 2, -1},
    {"strncmp_ac_ab_limit_2", compare_routine::strncmp, "ac", "ab", 2, 1},
    {"strncmp_80_a", compare_routine::strncmp, "\x80", "a", 1, 1},
    {"strncmp_a_80", compare_routine::strncmp, "a", "\x80", 5, -1},
    {"strncmp_ff_01_is_one", compare_routine::strncmp, "\xff", "\x01", 1, 1},
    {"strncmp_shorter_first", compare_routine::strncmp, "ab", "abc", 3, -1},
    {"strncmp_longer_first", compare_routine::strncmp, "abc", "ab", 3, 1},
    {"strncmp_stops_at_shared_terminator", compare_routine::strncmp, "ab", "ab", 100, 0},
    {"strncmp_largest_limit", compare_routine::strncmp, "abc", "abd", 0xffffffff, -1},
};

// The bytes of an operand that the routine may read.
size_t readable(const compare_case& c, const std::string& text) {
    const size_t with_nul = std::strlen(text.c_str()) + 1;
    switch (c.routine) {
    case compare_routine::memcmp: return c.n;
    case compare_routine::strcmp: return with_nul;
    case compare_routine::strncmp: return std::min<size_t>(c.n, with_nul);
    }
    return 0;
}

class Compare : public StringRoutinesTest, public ::testing::WithParamInterface<compare_case> {};

TEST_P(Compare, ResultAndBytesRead) {
    const compare_case& c = GetParam();
    std::snprintf(current_case, sizeof(current_case), "%s", c.name);
    // Each operand ends at a guard page after the bytes it may be read to.
    guarded_region ra(1), rb(1);
    const char* a = ra.flush_end(c.a.c_str(), readable(c, c.a));
    const char* b = rb.flush_end(c.b.c_str(), readable(c, c.b));
    int got = 0;
    switch (c.routine) {
    case compare_routine::memcmp: got = stub::memcmp(a, b, c.n); break;
    case compare_routine::strcmp: got = stub::strcmp(a, b); break;
    case compare_routine::strncmp: got = stub::strncmp(a, b, c.n); break;
    }
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Compare, ::testing::ValuesIn(compare_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lengths and searches ----------------------------------------------

struct length_case {
    const char* name;
    const char* text;
    uint32_t max;  // strnlen's limit; 0xffffffff with use_strlen
    bool use_strlen;
    uint32_t want;
};

const length_case length_cases[] = {
    {"strnlen_stops_at_max", "abc", 2, false, 2},
    {"strnlen_stops_at_terminator", "abc", 10, false, 3},
    {"strnlen_max_equals_length", "abc", 3, false, 3},
    {"strnlen_max_0_reads_nothing", "abc", 0, false, 0},
    {"strnlen_empty", "", 5, false, 0},
    {"strlen_abc", "abc", 0xffffffff, true, 3},
    {"strlen_empty", "", 0xffffffff, true, 0},
};

class Length : public StringRoutinesTest, public ::testing::WithParamInterface<length_case> {};

TEST_P(Length, CountsWithoutReadingPastItsLimit) {
    const length_case& c = GetParam();
    std::snprintf(current_case, sizeof(current_case), "%s", c.name);
    guarded_region r(1);
    const char* s = r.flush_end(c.text, std::min<size_t>(c.max, std::strlen(c.text) + 1));
    EXPECT_EQ(c.use_strlen ? stub::strlen(s) : stub::strnlen(s, c.max), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Length, ::testing::ValuesIn(length_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct search_case {
    const char* name;
    const char* haystack;
    const char* needle;  // null: strchr with c
    int c;
    int want;  // offset into the haystack, -1 for null
};

const search_case search_cases[] = {
    {"strstr_empty_needle", "abc", "", 0, 0},
    {"strstr_empty_needle_empty_haystack", "", "", 0, 0},
    {"strstr_empty_haystack", "", "a", 0, -1},
    {"strstr_aab_ab", "aab", "ab", 0, 1},
    {"strstr_needle_longer", "ab", "abc", 0, -1},
    {"strstr_at_the_end", "abcabd", "abd", 0, 3},
    {"strstr_absent", "abcabc", "abd", 0, -1},
    {"strchr_nul_finds_the_terminator", "abc", nullptr, 0, 3},
    {"strchr_low_byte_only", "abc", nullptr, 0x161, 0},
    {"strchr_last_letter", "abc", nullptr, 'c', 2},
    {"strchr_absent", "abc", nullptr, 'z', -1},
    {"strchr_high_byte", "a\xff", nullptr, 0xff, 1},
};

class Search : public StringRoutinesTest, public ::testing::WithParamInterface<search_case> {};

TEST_P(Search, FindsTheFirstOccurrence) {
    const search_case& c = GetParam();
    std::snprintf(current_case, sizeof(current_case), "%s", c.name);
    guarded_region r(1);
    const char* h = r.flush_end(c.haystack, std::strlen(c.haystack) + 1);
    const char* got = c.needle ? stub::strstr(h, c.needle) : stub::strchr(h, c.c);
    if (c.want < 0)
        EXPECT_EQ(got, nullptr);
    else
        EXPECT_EQ(got, h + c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Search, ::testing::ValuesIn(search_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Copies and fills ----------------------------------------------------

// Every length up to 70, then lengths around word, page and 64 KiB edges.
std::vector<uint32_t> copy_lengths() {
    std::vector<uint32_t> v;
    for (uint32_t n = 0; n <= 70; ++n) v.push_back(n);
    for (uint32_t n : {127u, 128u, 129u, 255u, 256u, 1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 65539u}) v.push_back(n);
    return v;
}

constexpr uint32_t guard_bytes = 64;  // checked on each side of a destination
constexpr size_t copy_region_bytes = 2 * 65539 + 4096;

// Where a block lies in its region: `off` bytes above the region's start,
// or (high) ending `off` bytes below its end.
struct placement {
    bool high;
    uint32_t off;
};

uint8_t* place(const guarded_region& r, size_t span, placement p) {
    return p.high ? r.end() - p.off - span : r.begin() + p.off;
}

// Bytes that differ from their neighbours and from a copy shifted by a
// few bytes or by 256.
uint8_t pattern(uint32_t i, uint8_t salt) { return static_cast<uint8_t>(i * 7 + (i >> 8) * 3 + salt); }

// The checked window around [lo, hi): guard bytes, clamped to the region.
struct window {
    uint8_t* lo;
    uint8_t* hi;
};

window around(const guarded_region& r, uint8_t* lo, uint8_t* hi) {
    return {lo - std::min<size_t>(guard_bytes, lo - r.begin()), hi + std::min<size_t>(guard_bytes, r.end() - hi)};
}

void fill(window w, uint8_t salt) {
    for (uint8_t* p = w.lo; p < w.hi; ++p) p[0] = pattern(static_cast<uint32_t>(p - w.lo), salt);
}

// Where the window's bytes first differ from `want`, counted from the
// destination d ("" when they agree).
std::string first_difference(window w, const std::vector<uint8_t>& want, const uint8_t* d) {
    if (std::memcmp(w.lo, want.data(), want.size()) == 0) return "";
    const long at = std::mismatch(w.lo, w.hi, want.begin()).first - d;
    return "byte at destination" + std::string(at >= 0 ? "+" : "") + std::to_string(at);
}

constexpr uint32_t direction_flag = 0x400;

using copy_routine = void* (*)(void*, const void*, uint32_t);

struct copy_kind {
    const char* name;
    copy_routine copy;
    bool warns;  // reports an overlap that a forward copy would spoil
};

const copy_kind copy_kinds[] = {{"memmove", stub::memmove, false}, {"memcpy", stub::memcpy, true}};

const char overlap_warning[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

class Copy : public StringRoutinesTest, public ::testing::WithParamInterface<copy_kind> {};

// Source and destination in regions of their own: every byte of the source
// arrives, the source and the bytes around the destination stay as they were.
TEST_P(Copy, DisjointBlocks) {
    guarded_region src_region(copy_region_bytes), dst_region(copy_region_bytes);
    for (uint32_t n : copy_lengths())
        for (bool high : {false, true})
            for (uint32_t src_off = 0; src_off < 8; ++src_off)
                for (uint32_t dst_off = 0; dst_off < 8; ++dst_off) {
                    std::snprintf(current_case, sizeof(current_case), "%s disjoint n=%u %s src+%u dst+%u",
                                  GetParam().name, n, high ? "high" : "low", src_off, dst_off);
                    uint8_t* s = place(src_region, n, {high, src_off});
                    uint8_t* d = place(dst_region, n, {high, dst_off});
                    const window sw{s, s + n};
                    const window dw = around(dst_region, d, d + n);
                    fill(sw, 1);
                    fill(dw, 0x80);
                    std::vector<uint8_t> want(dw.lo, dw.hi);
                    std::memcpy(want.data() + (d - dw.lo), s, n);
                    std::vector<uint8_t> source(s, s + n);

                    void* r = GetParam().copy(d, s, n);

                    ASSERT_EQ(r, d) << current_case;
                    ASSERT_EQ(__builtin_ia32_readeflags_u32() & direction_flag, 0u) << current_case;
                    ASSERT_EQ(first_difference(dw, want, d), "") << current_case;
                    ASSERT_TRUE(std::equal(s, s + n, source.begin())) << current_case << ": source changed";
                    ASSERT_TRUE(fake::state().ports.empty()) << current_case << ": a disjoint copy printed";
                }
}

// Source and destination overlapping by every small distance both ways
// (and some large ones): the destination ends up with the source's old
// bytes, nothing else in the window changes, and memcpy warns exactly when
// the destination lies above the source and less than n bytes above it.
TEST_P(Copy, OverlappingBlocks) {
    guarded_region region(copy_region_bytes);
    for (uint32_t n : copy_lengths()) {
        std::vector<int> shifts;
        for (int k = -8; k <= 8; ++k) shifts.push_back(k);
        if (n > 70)
            for (int k : {31, 32, 33, static_cast<int>(n / 2), static_cast<int>(n - 1), static_cast<int>(n)}) {
                shifts.push_back(k);
                shifts.push_back(-k);
            }
        for (int shift : shifts)
            for (bool high : {false, true})
                for (uint32_t off = 0; off < 8; ++off) {
                    std::snprintf(current_case, sizeof(current_case), "%s overlap n=%u d=s%+d %s+%u",
                                  GetParam().name, n, shift, high ? "high" : "low", off);
                    const uint32_t distance = static_cast<uint32_t>(shift < 0 ? -shift : shift);
                    uint8_t* lo = place(region, n + distance, {high, off});
                    uint8_t* s = shift >= 0 ? lo : lo + distance;
                    uint8_t* d = shift >= 0 ? lo + distance : lo;
                    const window w = around(region, lo, lo + n + distance);
                    fill(w, 0x33);
                    std::vector<uint8_t> want(w.lo, w.hi);
                    std::memmove(want.data() + (d - w.lo), want.data() + (s - w.lo), n);
                    fake::state().ports.clear();

                    void* r = GetParam().copy(d, s, n);

                    ASSERT_EQ(r, d) << current_case;
                    ASSERT_EQ(__builtin_ia32_readeflags_u32() & direction_flag, 0u) << current_case;
                    ASSERT_EQ(first_difference(w, want, d), "") << current_case;
                    const bool spoils = shift > 0 && distance < n;
                    ASSERT_EQ(fake::uart_output(), GetParam().warns && spoils ? overlap_warning : "") << current_case;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, Copy, ::testing::ValuesIn(copy_kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// memset stores the low byte of c, n times, and nothing around the block.
TEST_F(StringRoutinesTest, MemsetFillsExactlyTheBlock) {
    guarded_region region(copy_region_bytes);
    for (int c : {0x1ab, -2, 0})
        for (uint32_t n : copy_lengths())
            for (bool high : {false, true})
                for (uint32_t off = 0; off < 8; ++off) {
                    std::snprintf(current_case, sizeof(current_case), "memset c=%#x n=%u %s+%u", c, n,
                                  high ? "high" : "low", off);
                    uint8_t* d = place(region, n, {high, off});
                    const window w = around(region, d, d + n);
                    fill(w, 0x55);
                    std::vector<uint8_t> want(w.lo, w.hi);
                    std::fill_n(want.begin() + (d - w.lo), n, static_cast<uint8_t>(c));

                    ASSERT_EQ(stub::memset(d, c, n), d) << current_case;
                    ASSERT_EQ(__builtin_ia32_readeflags_u32() & direction_flag, 0u) << current_case;
                    ASSERT_EQ(first_difference(w, want, d), "") << current_case;
                }
}

}  // namespace
