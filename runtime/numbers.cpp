/*
 * Turns command-line text into integers. In parse_unsigned and parse_u64_strict, choose_base
 * settles the base, digit_value classifies each character, and the first one that is no digit of
 * that base ends the number. The lenient path wraps modulo 2^64 and reports where it stopped; the
 * strict path rejects overflow, missing digits and trailing text. parse_integer_list drives
 * read_list_integer, whose return code decides whether to stop, go on or expand a range.
 */
#include "runtime/numbers.h"

namespace stub {

namespace {

// Above any base up to 16, so the single test d >= base also stops at punctuation and at the
// terminator.
constexpr unsigned not_a_digit = 99;

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return not_a_digit;
}

// Settles the base and skips a hexadecimal prefix. Base 0 guesses: a
// leading 0x or 0X counts only when a hex digit follows it; any other
// leading 0 means octal and stays in place as the first digit.
const char* choose_base(const char* text, unsigned* base) {
    if (*base == 0) {
        if (text[0] != '0') {
            *base = 10;
        } else if ((text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16) {
            *base = 16;
            return text + 2;
        } else {
            *base = 8;
        }
    } else if (*base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return text + 2;
    }
    return text;
}

// Whether value * base + digit exceeds 2^64 - 1. Worked out from 32-bit
// halves, so that the target needs no 64-bit division helper.
bool append_overflows(u64 value, unsigned base, unsigned digit) {
    // Example in base 10 with value 0x1999999999999999: digit 5 carries 5 into high, which becomes
    // 0xffffffff and fits; digit 6 carries 6, high reaches 0x100000000, and the overflow shows
    // above bit 31.
    const u64 low = static_cast<u64>(static_cast<u32>(value)) * base + digit;
    const u64 high = (value >> 32) * base + (low >> 32);
    return (high >> 32) != 0;
}

}  // namespace

u64 parse_unsigned(const char* text, const char** end, unsigned base) {
    const char* p = choose_base(text, &base);
    u64 value = 0;
    for (;; ++p) {
        const unsigned d = digit_value(*p);
        if (d >= base) break;
        value = value * base + d;
    }
    if (end) *end = p;
    return value;
}

s32 parse_signed(const char* text, const char** end, unsigned base) {
    // Negating as u32 keeps the wrap defined, even for 0x80000000; the minus is skipped first
    // because parse_unsigned takes no sign.
    if (*text == '-') return static_cast<s32>(0u - static_cast<u32>(parse_unsigned(text + 1, end, base)));
    return static_cast<s32>(static_cast<u32>(parse_unsigned(text, end, base)));
}

u32 parse_decimal(const char* text) {
    u32 value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<u32>(*text - '0');
    return value;
}

int parse_u64_strict(const char* text, unsigned base, u64* result) {
    if (*text == '+') ++text;
    const char* p = choose_base(text, &base);
    u64 value = 0;
    bool overflow = false;
    unsigned digits = 0;
    for (;; ++p, ++digits) {
        const unsigned d = digit_value(*p);
        if (d >= base) break;
        if (append_overflows(value, base, d)) overflow = true;
        value = value * base + d;
    }
    // Range is judged before syntax, so an overlong number followed by junk gives err_range. On
    // either error *result stays untouched.
    if (overflow) return err_range;
    if (digits == 0) return err_invalid;
    if (*p == '\n') ++p;
    if (*p != '\0') return err_invalid;
    *result = value;
    return 0;
}

int parse_u32_strict(const char* text, unsigned base, u32* result) {
    u64 value;
    const int rc = parse_u64_strict(text, base, &value);
    if (rc) return rc;
    if (value >> 32) return err_range;
    *result = static_cast<u32>(value);
    return 0;
}

u64 parse_size_suffixed(const char* text, const char** end) {
    const char* p;
    u64 value = parse_unsigned(text, &p, 0);
    unsigned steps = 0;
    switch (*p) {
        case 'K': case 'k': steps = 1; break;
        case 'M': case 'm': steps = 2; break;
        case 'G': case 'g': steps = 3; break;
        case 'T': case 't': steps = 4; break;
        case 'P': case 'p': steps = 5; break;
        case 'E': case 'e': steps = 6; break;
        default: break;
    }
    if (steps) {
        // "64K" gives 64 << 10 = 65536. In a hexadecimal number a trailing E is taken as a digit,
        // so "0x1E" is 30 with no suffix.
        value <<= 10 * steps;
        ++p;
    }
    if (end) *end = p;
    return value;
}

// Returns 0 for no number, 1 when the list ends after it, 2 when a comma was consumed, 3 when a
// hyphen follows; the hyphen is left for the caller. The cursor and *value may be written even
// when 0 is returned.
int read_list_integer(const char** cursor, s32* value) {
    const char* start = *cursor;
    if (!start || !*start) return 0;
    s32 v;
    const char* after;
    if (*start == '-') {
        ++start;
        v = static_cast<s32>(0u - static_cast<u32>(parse_unsigned(start, &after, 0)));
    } else {
        v = static_cast<s32>(static_cast<u32>(parse_unsigned(start, &after, 0)));
    }
    *cursor = after;
    if (value) *value = v;
    if (after == start) return 0;
    if (*after == ',') {
        *cursor = after + 1;
        return 2;
    }
    return *after == '-' ? 3 : 1;
}

// Element 0 receives the count and items start at element 1, so capacity includes the count's
// slot. "1,3-5" with capacity 8 stores 1, 3, 4, 5 and sets values[0] to 4. With capacity 0 nothing
// but element 0 is written, serving as scratch until the count replaces it.
const char* parse_integer_list(const char* text, int capacity, s32* values) {
    // The index is kept in 64 bits: when only counting, ranges may add more
    // than an int holds; element 0 then receives the low 32 bits.
    const bool storing = capacity != 0;
    s64 i = 1;
    const char* cursor = text;
    for (;;) {
        if (storing && i >= capacity) break;
        s32* slot = storing ? &values[i] : &values[0];
        const int kind = read_list_integer(&cursor, slot);
        if (kind == 0) break;
        if (kind == 1) {
            values[0] = static_cast<s32>(static_cast<u32>(i));
            return cursor;
        }
        if (kind == 2) {
            ++i;
            continue;
        }
        // A range a-b: a is in place, b is read next as an ordinary item.
        const s64 first = *slot;
        ++cursor;
        const s64 last = parse_signed(cursor, nullptr, 0);
        // A descending range ends the list with its first number uncounted: "5-3" leaves a count
        // of 0.
        if (last < first) break;
        const s64 span = last - first;
        if (storing) {
            // Stops short of b, which the next pass reads from the cursor and counts itself.
            for (s64 k = 0; k < span && i + k < capacity; ++k) values[i + k] = static_cast<s32>(first + k);
            i = i + span < capacity ? i + span : capacity;
        } else {
            i += span;
        }
    }
    values[0] = static_cast<s32>(static_cast<u32>(i - 1));
    return cursor;
}

}  // namespace stub
