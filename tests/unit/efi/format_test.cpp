// The bounded formatter: conversions, flags, truncation, the UTF-16 rules,
// the storing rule for multi-byte sequences and the grouped decimal
// conversion against the host's formatter.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi/format.h"

namespace {

using stub::addr_of;
using stub::u32;
using stub::u64;

constexpr char canary = '~';

// Calls the formatter with up to 12 argument slots.
u32 format_slots(char* buffer, u32 size, const char* format, std::vector<u32> s) {
    s.resize(12, 0);
    return stub::snprintf(buffer, size, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                          s[11]);
}

u32 slot(const void* p) { return addr_of(p); }
u32 lo(u64 v) { return u32(v); }
u32 hi(u64 v) { return u32(v >> 32); }

struct format_case {
    const char* format;
    std::vector<u32> slots;
    u32 size;
    std::string stored;  // buffer[0 .. min(result, size - 1)], the NUL included; '~' = untouched
    u32 result;
};

// Runs a case in a buffer with canary bytes beyond `size`, so that a store
// outside the size shows.
void check_case(const format_case& c) {
    std::vector<char> buffer(c.size + 16, canary);
    const u32 result = format_slots(buffer.data(), c.size, c.format, c.slots);
    EXPECT_EQ(result, c.result) << c.format;
    if (c.size == 0) {
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(16, canary)) << c.format;
        return;
    }
    const u32 end = std::min(result, c.size - 1);
    EXPECT_EQ(std::string(buffer.data(), end + 1), c.stored) << c.format;
    EXPECT_EQ(buffer[end], 0) << c.format;
    for (u32 i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], canary) << c.format << " at " << i;
}

std::string z(const char* s) { return std::string(s) + '\0'; }
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += char(x);
    return s;
}

TEST(Format, TextAndTruncation) {
    const format_case cases[] = {
        {"abcdef", {}, 4, z("abc"), 6},
        {"abcdef", {}, 0, "", 6},
        {"abcdef", {}, 1, z(""), 6},
        {"abcdef", {}, 6, z("abcde"), 6},
        {"abcdef", {}, 7, z("abcdef"), 6},
        {"", {}, 4, z(""), 0},
        {"%%", {}, 16, z("%"), 1},
        {"100%% sure", {}, 16, z("100% sure"), 9},
        {"x%-%y", {}, 16, z("x"), 1},  // a '%' after a flag is no conversion
        {"ab%", {}, 16, z("ab"), 2},     // a lone '%' at the end
        {"ab%5", {}, 16, z("ab"), 2},
        {"ab%ll", {}, 16, z("ab"), 2},
        {"a%fb", {}, 16, z("a"), 1},
        {"a%zb", {}, 16, z("a"), 1},
        {"a%lzb", {}, 16, z("a"), 1},
        {"a%qb%d", {7}, 16, z("a"), 1},  // the rest of the format is ignored
        {"%d%D%d", {1, 2}, 16, z("1"), 1},  // conversions are case-sensitive
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Format, CharactersAndStrings) {
    const char* ab = "ab";
    const char* abcdef = "abcdef";
    const format_case cases[] = {
        {"%5s", {slot(ab)}, 16, z("   ab"), 5},
        {"%-5s|", {slot(ab)}, 16, z("ab   |"), 6},
        {"%05s", {slot(ab)}, 16, z("   ab"), 5},  // '0' is ignored by s
        {"%.3s", {slot(abcdef)}, 16, z("abc"), 3},
        {"%.0s", {slot(abcdef)}, 16, z(""), 0},
        {"%.10s", {slot(abcdef)}, 16, z("abcdef"), 6},
        {"%*.*s", {5, 2, slot(abcdef)}, 16, z("   ab"), 5},
        {"%-*s|", {4, slot(ab)}, 16, z("ab  |"), 5},
        {"%*s|", {u32(-4), slot(ab)}, 16, z("ab  |"), 5},  // negative width: left-justify
        {"%.*s", {u32(-1), slot(abcdef)}, 16, z("abcdef"), 6},  // negative precision: absent
        {"%s", {0}, 16, z("(null)"), 6},
        {"%.5s", {0}, 16, z(""), 0},
        {"%.6s", {0}, 16, z("(null)"), 6},
        {"%8s", {0}, 16, z("  (null)"), 8},
        {"%ls", {0}, 16, z("(null)"), 6},
        {"%.3ls", {0}, 16, z(""), 0},
        {"%c", {'a'}, 16, z("a"), 1},
        {"%c", {0x141}, 16, z("A"), 1},  // the low 8 bits
        {"%c", {0}, 16, std::string(2, '\0'), 1},  // a 0 byte is stored and counted
        {"%3c|%-3c|", {'x', 'y'}, 16, z("  x|y  |"), 8},
        {"%03c", {'x'}, 16, z("  x"), 3},
        {"%.0c", {'x'}, 16, z("x"), 1},  // precision ignored
        {"%lc", {0}, 16, z(""), 0},
        {"%3lc|", {0}, 16, z("   |"), 4},
        {"%lc", {0xe9}, 16, bytes({0xc3, 0xa9, 0}), 2},
        {"%lc", {0x20ac}, 16, bytes({0xe2, 0x82, 0xac, 0}), 3},
        {"%lc", {0xd800}, 16, bytes({0xef, 0xbf, 0xbd, 0}), 3},  // a lone surrogate
        {"%lc", {0x10041}, 16, z("A"), 1},                        // the low 16 bits
        {"%4lc|", {0xe9}, 16, bytes({' ', ' ', 0xc3, 0xa9, '|', 0}), 5},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Format, Integers) {
    const u64 max64 = ~0ull;
    const u64 min63 = 1ull << 63;
    const format_case cases[] = {
        {"%d", {0}, 16, z("0"), 1},
        {"%d|%i", {u32(-7), 42}, 16, z("-7|42"), 5},
        {"%d", {0x80000000u}, 16, z("-2147483648"), 11},
        {"%u", {0xffffffffu}, 16, z("4294967295"), 10},
        {"%ld|%lu", {u32(-1), u32(-1)}, 32, z("-1|4294967295"), 13},
        {"%05d", {u32(-42)}, 16, z("-0042"), 5},
        {"%+d and % d", {5, 5}, 16, z("+5 and  5"), 9},
        {"%+ d|% +d", {5, 5}, 16, z("+5|+5"), 5},  // '+' wins over ' '
        {"%+d", {u32(-5)}, 16, z("-5"), 2},
        {"%+u|% u|%+x", {5, 5, 5}, 16, z("5|5|5"), 5},  // sign flags only for d and i
        {"%.0d|%.0hhu", {0, 0}, 16, z("|"), 1},
        {"%.3d", {5}, 16, z("005"), 3},
        {"%.3d", {u32(-5)}, 16, z("-005"), 4},
        {"%8.3d|", {5}, 16, z("     005|"), 9},
        {"%-8.3d|", {5}, 16, z("005     |"), 9},
        {"%08.3d|", {5}, 16, z("     005|"), 9},  // a precision cancels '0'
        {"%-05d|", {42}, 16, z("42   |"), 6},     // so does '-'
        {"%+05d", {5}, 16, z("+0005"), 5},
        {"% 05d", {5}, 16, z(" 0005"), 5},
        {"%05d", {123456}, 16, z("123456"), 6},
        {"%5d|%-5d|", {u32(-12), u32(-12)}, 16, z("  -12|-12  |"), 12},
        {"%#d|%#u", {8, 8}, 16, z("8|8"), 3},  // no alternate form for d, i, u
        {"%x|%X", {0xabc, 0xabc}, 16, z("abc|ABC"), 7},
        {"%x", {0}, 16, z("0"), 1},
        {"%#x", {255}, 16, z("0xff"), 4},
        {"%#X", {255}, 16, z("0XFF"), 4},
        {"%#08x", {255}, 16, z("0x0000ff"), 8},
        {"%#8x|", {255}, 16, z("    0xff|"), 9},
        {"%#-8x|", {255}, 16, z("0xff    |"), 9},
        {"%#x", {0}, 16, z("0x0"), 3},
        {"%#.0x", {0}, 16, z(""), 0},
        {"%#.4x", {0x1f}, 16, z("0x001f"), 6},
        {"%o", {8}, 16, z("10"), 2},
        {"%#o", {8}, 16, z("010"), 3},
        {"%#o", {0}, 16, z("0"), 1},
        {"%#.3o", {8}, 16, z("010"), 3},  // the precision already adds the zero
        {"%#5o|", {8}, 16, z("  010|"), 6},
        {"%o", {0xffffffffu}, 16, z("37777777777"), 11},
        {"%p", {0x1234}, 16, z("00001234"), 8},
        {"%#p", {0x1234}, 16, z("0x00001234"), 10},
        {"%p", {0}, 16, z("00000000"), 8},
        {"%.2p", {0x1234}, 16, z("1234"), 4},
        {"%12p|", {0xabcdef}, 16, z("    00abcdef|"), 13},
        {"%llp|%d", {0x10, 7}, 16, z("00000010|7"), 10},  // p takes one slot whatever the qualifier
        {"%hhu", {0x1ff}, 16, z("255"), 3},
        {"%hhd", {0xff}, 16, z("-1"), 2},
        {"%hd", {0x18000}, 16, z("-32768"), 6},
        {"%hu", {0x12345}, 16, z("9029"), 4},
        {"%hx|%hhx", {0x12345, 0x12345}, 16, z("2345|45"), 7},
        {"%llu", {lo(max64), hi(max64)}, 32, z("18446744073709551615"), 20},
        {"%lld", {lo(min63), hi(min63)}, 32, z("-9223372036854775808"), 20},
        {"%llo", {lo(max64), hi(max64)}, 32, z("1777777777777777777777"), 22},
        {"%llx|%d", {0x9abcdef0, 0x12345678, 9}, 32, z("123456789abcdef0|9"), 18},
        {"%#llX", {0, 1}, 32, z("0X100000000"), 11},
        {"%lli", {u32(-2), u32(-1)}, 32, z("-2"), 2},
        {"%*d", {u32(-4), 7}, 16, z("7   "), 4},
        {"%.*d", {u32(-1), 7}, 16, z("7"), 1},
        {"%*.*d|", {6, 3, 7}, 16, z("   007|"), 7},
        {"%5%", {}, 16, z(""), 0},  // "%%" only directly
    };
    for (const auto& c : cases) check_case(c);
}

TEST(Format, Utf16Strings) {
    const char16_t he[] = {0x68, 0xe9, 0};
    const char16_t pair[] = {0xd83d, 0xde00, 0};
    const char16_t low_alone[] = {0xdc00, 0};
    const char16_t high_then_a[] = {0xd800, 'a', 0};
    const char16_t high_at_end[] = {'a', 0xd800, 0};
    const char16_t e_a[] = {0xe9, 0x41, 0};
    const char16_t e[] = {0xe9, 0};
    const char16_t ee[] = {0xe9, 0xe9, 0};
    const char16_t euro[] = {0x20ac, 0};
    const char16_t two_highs[] = {0xd800, 0xd801, 0xdc01, 0};
    const char16_t lows_then_high[] = {0xdc00, 0xdc00, 0xd83d, 0xde00, 0};
    const format_case cases[] = {
        {"%ls", {slot(he)}, 16, bytes({0x68, 0xc3, 0xa9, 0}), 3},
        {"%ls", {slot(pair)}, 16, bytes({0xf0, 0x9f, 0x98, 0x80, 0}), 4},
        {"%ls", {slot(low_alone)}, 16, bytes({0xef, 0xbf, 0xbd, 0}), 3},
        {"%ls", {slot(high_then_a)}, 16, bytes({0xef, 0xbf, 0xbd, 'a', 0}), 4},
        {"%ls", {slot(high_at_end)}, 16, bytes({'a', 0xef, 0xbf, 0xbd, 0}), 4},
        {"%ls", {slot(two_highs)}, 16, bytes({0xef, 0xbf, 0xbd, 0xf0, 0x90, 0x90, 0x81, 0}), 7},
        {"%ls", {slot(lows_then_high)}, 16,
         bytes({0xef, 0xbf, 0xbd, 0xef, 0xbf, 0xbd, 0xf0, 0x9f, 0x98, 0x80, 0}), 10},
        {"%.2ls", {slot(e_a)}, 16, bytes({0xc3, 0xa9, 0}), 2},
        {"%.1ls", {slot(e)}, 16, z(""), 0},
        {"%.3ls", {slot(pair)}, 16, z(""), 0},
        {"%.4ls", {slot(pair)}, 16, bytes({0xf0, 0x9f, 0x98, 0x80, 0}), 4},
        {"%.3ls", {slot(high_then_a)}, 16, z(""), 0},  // a high surrogate needs 4 bytes of room
        {"%.4ls", {slot(high_then_a)}, 16, bytes({0xef, 0xbf, 0xbd, 'a', 0}), 4},
        {"%.2ls", {slot(euro)}, 16, z(""), 0},
        {"%5ls|", {slot(e)}, 16, bytes({' ', ' ', ' ', 0xc3, 0xa9, '|', 0}), 6},  // width counts bytes
        {"%-5ls|", {slot(e)}, 16, bytes({0xc3, 0xa9, ' ', ' ', ' ', '|', 0}), 6},
        // Storing rule: a sequence that does not end before the last byte
        // leaves a NUL at its first byte.
        {"%ls", {slot(ee)}, 3, bytes({0xc3, 0xa9, 0}), 4},
        {"%ls", {slot(ee)}, 4, bytes({0xc3, 0xa9, 0, 0}), 4},
        {"%ls", {slot(ee)}, 5, bytes({0xc3, 0xa9, 0xc3, 0xa9, 0}), 4},
        {"%ls", {slot(euro)}, 3, bytes({0, canary, 0}), 3},
        {"%ls", {slot(euro)}, 1, bytes({0}), 3},
        {"a%lsb", {slot(euro)}, 4, bytes({'a', 0, canary, 0}), 5},
    };
    for (const auto& c : cases) check_case(c);
}

// One output of mixed characters cut at every size: the result never
// changes, the stored text is a prefix of the whole output cut at a
// character boundary, and nothing is stored at or beyond the size.
TEST(Format, EverySizeGivesAWholeCharacterPrefix) {
    const char16_t text[] = {'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 'b', 0};
    const std::string whole = bytes({'a', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80, 'b'});
    const u32 starts[] = {0, 1, 3, 6, 10, 11};  // character boundaries
    for (u32 size = 0; size <= 14; ++size) {
        std::vector<char> buffer(size + 8, canary);
        ASSERT_EQ(format_slots(buffer.data(), size, "%ls", {slot(text)}), whole.size());
        for (u32 i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], canary) << size;
        if (size == 0) continue;
        const std::string stored(buffer.data());
        EXPECT_LE(stored.size(), size - 1);
        EXPECT_EQ(stored, whole.substr(0, stored.size())) << size;
        // The longest boundary prefix that leaves room for the NUL.
        u32 expect = 0;
        for (u32 s : starts)
            if (s <= size - 1) expect = s;
        EXPECT_EQ(stored.size(), expect) << size;
    }
}

TEST(Format, HugeWidthsAreCountedNotStored) {
    char buffer[8];
    std::memset(buffer, canary, sizeof buffer);
    EXPECT_EQ(format_slots(buffer, 4, "%2147483647d", {7}), 2147483647u);
    EXPECT_EQ(std::string(buffer, 4), z("   "));
    // The most negative '*' width: left-justified, 2^31 positions.
    EXPECT_EQ(format_slots(buffer, 4, "%*d", {0x80000000u, 7}), 0x80000000u);
    EXPECT_EQ(std::string(buffer, 4), z("7  "));
    // An output of 4 GiB or more reports the largest length instead of
    // wrapping to a short one; nothing is stored over the earlier bytes.
    EXPECT_EQ(format_slots(buffer, 4, "ab%2147483647d%2147483647d%2147483647dcd", {1, 2, 3}), 0xffffffffu);
    EXPECT_EQ(std::string(buffer, 4), z("ab "));
    EXPECT_EQ(buffer[4], canary);
    // Digits beyond 32 bits wrap as the signed accumulation does.
    EXPECT_EQ(format_slots(buffer, 8, "%4294967299d", {7}), 3u);
    EXPECT_EQ(std::string(buffer, 4), z("  7"));
}

TEST(FourDigitGroups, PutFourDigitsIsExactForEveryGroup) {
    char area[6] = "*****";
    for (u32 v = 0; v < 10000; ++v) {
        stub::put_four_digits(area + 4, v);
        char expect[8];
        std::snprintf(expect, sizeof expect, "%04u", v);
        ASSERT_EQ(std::string(area, 5), std::string(expect) + "*") << v;
    }
}

TEST(FourDigitGroups, SplitFourDigitsIsExactOverTheSumsRange) {
    auto check = [](u32 v) {
        char area[5] = {};
        const u32 q = stub::split_four_digits(area + 4, v);
        char expect[8];
        std::snprintf(expect, sizeof expect, "%04u", v % 10000);
        ASSERT_EQ(q, v / 10000) << v;
        ASSERT_EQ(std::string(area, 4), expect) << v;
    };
    // The largest sum of the grouped conversion is 1,125,520,955.
    for (u32 v : {0u, 1u, 9999u, 10000u, 10001u, 99999999u, 884001615u, 1125520955u, 1128869998u}) check(v);
    for (u32 v = 0; v < 1128869999u; v += 9973) check(v);
    for (u32 v = 1128869999u - 20000; v < 1128869999u; ++v) check(v);
}

std::vector<u64> reference_values() {
    std::vector<u64> values;
    u64 p = 1;
    for (int i = 0; i < 20; ++i, p *= 10)
        for (u64 d : {p - 1, p, p + 1, 2 * p, 9 * p, p * 9 + (p - 1)}) values.push_back(d);
    for (int k = 0; k < 64; ++k)
        for (u64 d : {(1ull << k) - 1, 1ull << k, (1ull << k) + 1}) values.push_back(d);
    for (u64 v : {~0ull, ~0ull - 1, 1ull << 63, (1ull << 63) - 1, 0xffffull, 0xffff0000ffff0000ull,
                  0x0000ffff0000ffffull, 0xffffffff00000000ull, 12345678901234567890ull})
        values.push_back(v);
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        const u64 v = random();
        values.push_back(v);
        values.push_back(v >> (random() % 64));
    }
    return values;
}

TEST(GroupedDecimal, MatchesTheHostFor64BitValues) {
    for (u64 v : reference_values()) {
        char ours[32], host[32];
        ASSERT_EQ(format_slots(ours, sizeof ours, "%llu", {lo(v), hi(v)}),
                  u32(std::snprintf(host, sizeof host, "%" PRIu64, v)));
        ASSERT_STREQ(ours, host) << v;
        const int64_t s = int64_t(v);
        ASSERT_EQ(format_slots(ours, sizeof ours, "%lld", {lo(v), hi(v)}),
                  u32(std::snprintf(host, sizeof host, "%" PRId64, s)));
        ASSERT_STREQ(ours, host) << s;
        ASSERT_EQ(format_slots(ours, sizeof ours, "%u|%d", {lo(v), lo(v)}),
                  u32(std::snprintf(host, sizeof host, "%u|%d", lo(v), int32_t(lo(v)))));
        ASSERT_STREQ(ours, host);
    }
}

// The other numeric conversions agree with the host where the two
// formatters share their meaning (not for the sign flags of u, x and o, nor
// for p, whose forms are the stub's own).
TEST(GroupedDecimal, FlagsWidthAndPrecisionMatchTheHost) {
    const char* formats[] = {"%08llx", "%#llo", "%-22llu|", "%+.12lld", "% 25lld", "%#018llX", "%.0llu", "%030lld"};
    const u64 values[] = {0, 1, 7, 10, 0x8000000000000000ull, ~0ull, 1000000000000ull, 0xfffffffffull};
    for (const char* f : formats)
        for (u64 v : values) {
            // The host prints %#x of 0 without its prefix; the stub gives 0x0.
            if (v == 0 && std::strchr(f, '#') && (std::strchr(f, 'x') || std::strchr(f, 'X'))) continue;
            char ours[48], host[48];
            ASSERT_EQ(format_slots(ours, sizeof ours, f, {lo(v), hi(v)}),
                      u32(std::snprintf(host, sizeof host, f, static_cast<unsigned long long>(v))))
                << f << " " << v;
            ASSERT_STREQ(ours, host) << f << " " << v;
        }
}

}  // namespace
