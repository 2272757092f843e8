// Number parsing: values, stop positions and the strict parsers' errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/numbers.h"

namespace {

using stub::s32;
using stub::u32;
using stub::u64;

// Checks the number parsers from lenient to strict with tables of text, expected value and stop
// position. The lenient parsers stop at the first byte they can't use, wrap on overflow and report
// how far they got, whereas the strict ones refuse the whole text and leave the result alone. The
// list functions build on the same number syntax: read_list_integer takes one item and reports
// what follows it, and parse_integer_list gathers items and ranges into an array whose element 0
// is the count. Output variables start with odd values so that a missing or unwanted write shows.
struct unsigned_case {
    const char* text;
    unsigned base;
    u64 value;
    size_t consumed;  // bytes before the end pointer
};

TEST(ParseUnsigned, ValuesAndStopPositions) {
    // With base 0 the text picks the base: 0x followed by a hex digit means 16, another leading 0
    // means 8, anything else 10. So "09" stops at the 9 after reading octal 0. Signs and blanks
    // are not skipped; they end the parse with nothing consumed. In base 8, "1019" reads 101,
    // which is 65.
    const unsigned_case cases[] = {
        {"0x1F", 0, 31, 4},
        {"0X1f", 0, 31, 4},
        {"0x", 0, 0, 1},   // octal 0, the x is not consumed
        {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"42", 0, 42, 2},
        {"42abc", 0, 42, 2},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"0xg", 16, 0, 2},  // an explicit base 16 skips the prefix blindly
        {"0x", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0x10", 16, 16, 4},
        {"0x10", 10, 0, 1},
        {"1019", 8, 65, 3},
        {"1012", 2, 5, 3},
        {"99999999999999999999", 10, 7766279631452241919ull, 20},  // wraps modulo 2^64
        {"18446744073709551616", 10, 0, 20},  // 2^64 wraps to 0
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(stub::parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.consumed)) << c.text << " base " << c.base;
    }
    // The end pointer is optional.
    EXPECT_EQ(stub::parse_unsigned("123", nullptr, 0), 123u);
}

TEST(ParseSigned, NegatesTheLowHalf) {
    EXPECT_EQ(stub::parse_signed("-5", nullptr, 0), -5);
    // Only one minus is taken off; the unsigned parser then meets the second one and returns 0.
    EXPECT_EQ(stub::parse_signed("--5", nullptr, 0), 0);
    EXPECT_EQ(stub::parse_signed("7", nullptr, 10), 7);
    // The low 32 bits are reread as signed, so all ones become -1 without a range error.
    EXPECT_EQ(stub::parse_signed("0xffffffff", nullptr, 0), -1);
    EXPECT_EQ(stub::parse_signed("-0x100000002", nullptr, 0), -2);  // low 32 bits only
    const char text[] = "-12,";
    const char* end = nullptr;
    stub::parse_signed(text, &end, 0);
    // The stop position counts the minus sign as well, so it lands on the comma.
    EXPECT_EQ(end, text + 3);
}

TEST(ParseDecimal, DigitsFromTheStartWrapping) {
    EXPECT_EQ(stub::parse_decimal("1234x5"), 1234u);
    EXPECT_EQ(stub::parse_decimal("x1"), 0u);
    EXPECT_EQ(stub::parse_decimal("0x10"), 0u);
    EXPECT_EQ(stub::parse_decimal("4294967296"), 0u);
    // 4294967301 is 2^32 + 5, and the 32-bit total wraps to 5.
    EXPECT_EQ(stub::parse_decimal("4294967301"), 5u);
}

// One strict parse. For a nonzero rc the value is ignored and the output must keep its starting
// content.
struct strict_case {
    const char* text;
    unsigned base;
    int rc;
    u64 value;  // when rc is 0
};

TEST(ParseStrict, U64ResultsAndErrors) {
    // Strict parsing allows one leading plus and one final newline, and nothing else around the
    // digits. Malformed text gives -22 and a value of 2^64 or more gives -34. "018" fails because
    // the 8 is left over after the octal digits.
    const strict_case cases[] = {
        {"+10", 0, 0, 10},
        {"10\n", 0, 0, 10},
        {"10\n\n", 0, -22, 0},
        {"10 ", 0, -22, 0},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"-1", 0, -22, 0},
        {"++1", 0, -22, 0},
        {"0x", 0, -22, 0},
        {"0x", 16, -22, 0},
        {"0x10", 16, 0, 16},
        {"0x1f", 0, 0, 31},
        {"017", 0, 0, 15},
        {"018", 0, -22, 0},
        {"18446744073709551615", 0, 0, 0xffffffffffffffffull},
        {"18446744073709551616", 0, -34, 0},
        {"99999999999999999999x", 10, -34, 0},  // overflow outranks the trailing byte
        {"0x10000000000000000", 0, -34, 0},
        {"0xffffffffffffffff", 0, 0, 0xffffffffffffffffull},
        {"01777777777777777777777", 0, 0, 0xffffffffffffffffull},
        {"02000000000000000000000", 0, -34, 0},
    };
    for (const auto& c : cases) {
        u64 out = 0x5a5a;
        EXPECT_EQ(stub::parse_u64_strict(c.text, c.base, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.rc == 0 ? c.value : 0x5a5a) << c.text;
    }
}

TEST(ParseStrict, OverflowIsExactInBaseTwo) {
    // 64 ones are 2^64 - 1, the largest value that fits. A one and 64 zeros are exactly one more,
    // so the check must be right to the last bit.
    const std::string ones(64, '1');
    const std::string two_to_64 = "1" + std::string(64, '0');
    u64 out = 3;
    EXPECT_EQ(stub::parse_u64_strict(ones.c_str(), 2, &out), 0);
    EXPECT_EQ(out, 0xffffffffffffffffull);
    out = 3;
    EXPECT_EQ(stub::parse_u64_strict(two_to_64.c_str(), 2, &out), -34);
    EXPECT_EQ(out, 3u);
}

TEST(ParseStrict, U32RangeAndUntouchedResult) {
    u32 out = 77;
    EXPECT_EQ(stub::parse_u32_strict("4294967295", 10, &out), 0);
    EXPECT_EQ(out, 0xffffffffu);
    out = 77;
    // This value fits in 64 bits but not in 32, so the narrower range check has to catch it. The
    // next call overflows 64 bits already and must give the same error.
    EXPECT_EQ(stub::parse_u32_strict("4294967296", 10, &out), -34);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(stub::parse_u32_strict("18446744073709551616", 10, &out), -34);
    EXPECT_EQ(stub::parse_u32_strict("12a", 10, &out), -22);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(stub::parse_u32_strict("0x20\n", 0, &out), 0);
    EXPECT_EQ(out, 32u);
}

TEST(ParseSizeSuffixed, SuffixesShiftAndAreConsumed) {
    // The suffixes multiply by successive powers of 1024, in either case of letter. The base
    // column is not used here, as the parser picks the base itself: "010k" is octal 8 times 1024,
    // or 8192. A suffix is consumed even with no digits before it, as "K" shows.
    const unsigned_case cases[] = {
        {"4k", 0, 4096, 2},
        {"4K", 0, 4096, 2},
        {"16M", 0, 16ull << 20, 3},
        {"3g", 0, 3ull << 30, 2},
        {"2T", 0, 2ull << 40, 2},
        {"1p", 0, 1ull << 50, 2},
        {"1E", 0, 1ull << 60, 2},
        {"2E", 0, 1ull << 61, 2},
        {"16E", 0, 0, 3},           // bits shifted out are lost
        {"0x1e", 0, 30, 4},         // e is a hex digit here
        {"0x1k", 0, 1024, 4},
        {"K", 0, 0, 1},
        {"5x", 0, 5, 1},
        {"5", 0, 5, 1},
        {"7F", 0, 7, 1},            // F lies in the table span but is no suffix
        {"7D", 0, 7, 1},            // below the span
        {"7u", 0, 7, 1},            // above the span
        {"010k", 0, 8192, 4},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(stub::parse_size_suffixed(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.consumed)) << c.text;
    }
    EXPECT_EQ(stub::parse_size_suffixed("1m", nullptr), 1u << 20);
}

// One item read from a list. Kind 0 means no number, 1 a number with no separator after it, 2 a
// number whose comma was consumed and 3 a number followed by a minus that is left in place.
struct list_item_case {
    const char* text;
    int kind;
    s32 value;
    size_t cursor;  // bytes consumed
};

TEST(ReadListInteger, KindsValuesAndCursor) {
    // A nonempty text that holds no number still stores 0, so "x" changes the 99 to 0. The value
    // wraps to 32 bits: 4294967297 is 2^32 + 1 and gives 1.
    const list_item_case cases[] = {
        {"7,8", 2, 7, 2},
        {"3-5", 3, 3, 1},
        {"-4", 1, -4, 2},
        {"12x", 1, 12, 2},
        {"0x10,", 2, 16, 5},
        {"-x", 0, 0, 1},   // cursor after the skipped '-'
        {"x", 0, 0, 0},
        {",", 0, 0, 0},
        {"4294967297", 1, 1, 10},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        s32 value = 99;
        EXPECT_EQ(stub::read_list_integer(&cursor, &value), c.kind) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(cursor - c.text, static_cast<ptrdiff_t>(c.cursor)) << c.text;
    }
    const char* empty = "";
    s32 value = 99;
    EXPECT_EQ(stub::read_list_integer(&empty, &value), 0);
    EXPECT_EQ(value, 99);  // nothing read, nothing written
    const char* none = nullptr;
    EXPECT_EQ(stub::read_list_integer(&none, &value), 0);
    const char* text = "5,";
    // A null value pointer is allowed and just skips over the item.
    EXPECT_EQ(stub::read_list_integer(&text, nullptr), 2);
}

struct list_case {
    const char* text;
    int capacity;
    std::vector<s32> array;  // the elements written, from element 0
    size_t cursor;
};

TEST(ParseIntegerList, CountsRangesAndCapacity) {
    // Capacity includes the count in element 0, so capacity 3 leaves room for two values. "1-10"
    // then stores 1 and 2 and stops with the cursor still on the 10. A range that runs downwards
    // ends the parse and adds nothing, not even its first number.
    const list_case cases[] = {
        {"1-3,5", 10, {4, 1, 2, 3, 5}, 5},
        {"5-5", 10, {1, 5}, 3},
        {"5-3", 10, {0}, 2},          // stops at the 3
        {"1-10", 3, {2, 1, 2}, 2},
        {"1,2,3,4", 3, {2, 1, 2}, 4},
        {"", 10, {0}, 0},
        {"x", 10, {0}, 0},
        {"7", 10, {1, 7}, 1},
        {"7,", 10, {1, 7}, 2},
        {"-3--1,0x10", 10, {4, -3, -2, -1, 16}, 10},
        {"1,x", 10, {1, 1}, 2},
        {"4", 1, {0}, 0},             // no room for any value
    };
    for (const auto& c : cases) {
        std::vector<s32> array(12, -999);
        const char* stop = stub::parse_integer_list(c.text, c.capacity, array.data());
        for (size_t k = 0; k < c.array.size(); ++k) EXPECT_EQ(array[k], c.array[k]) << c.text << " element " << k;
        // Elements from the capacity onwards must keep their -999 filler.
        for (size_t k = c.capacity ? static_cast<size_t>(c.capacity) : 1; k < array.size(); ++k)
            EXPECT_EQ(array[k], -999) << c.text << " wrote past capacity at " << k;
        EXPECT_EQ(stop - c.text, static_cast<ptrdiff_t>(c.cursor)) << c.text;
    }
}

TEST(ParseIntegerList, CountingOnlyUsesElementZero) {
    s32 array[2] = {-1, -999};
    const char text[] = "1-3,5";
    EXPECT_EQ(stub::parse_integer_list(text, 0, array), text + 5);
    // Capacity 0 counts what the list would hold, three from the range and one more, and stores
    // none of the values.
    EXPECT_EQ(array[0], 4);
    EXPECT_EQ(array[1], -999);
}

TEST(ParseIntegerList, HugeRangesStayInsideTheArray) {
    std::vector<s32> array(5, -999);
    // The range covers 2^32 values, more than a 32-bit count can hold, yet only the three that fit
    // may be written.
    const char text[] = "-2147483648-2147483647";
    stub::parse_integer_list(text, 4, array.data());
    EXPECT_EQ(array[0], 3);
    EXPECT_EQ(array[1], -2147483647 - 1);
    EXPECT_EQ(array[3], -2147483646);
    EXPECT_EQ(array[4], -999);
    // Counting only: 2^31 values, which element 0 receives as its low 32 bits.
    s32 count = 0;
    stub::parse_integer_list("0-2147483647", 0, &count);
    EXPECT_EQ(static_cast<u32>(count), 0x80000000u);
}

}  // namespace
