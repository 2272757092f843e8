// The number parsers on arbitrary NUL-terminated bytes: stop positions stay
// inside the text, the strict parsers agree with the lenient one whenever
// they accept, and the integer list never writes past its capacity.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/numbers.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

// Input: a selector byte (base and list capacity), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 1) return 0;
    static const unsigned bases[] = {0, 2, 8, 10, 16, 0, 16, 7};
    const unsigned base = bases[data[0] & 7];
    const int capacity = (data[0] >> 3) % 12 - 1;  // -1 .. 10
    const size_t length = n - 1;
    char* text = static_cast<char*>(malloc(length + 1));
    memcpy(text, data + 1, length);
    text[length] = 0;
    const char* end_of_text = text + length;
    auto inside = [&](const char* p) { return p >= text && p <= end_of_text; };

    const char* end = nullptr;
    const stub::u64 lenient = stub::parse_unsigned(text, &end, base);
    check(inside(end));
    stub::parse_signed(text, &end, base);
    check(inside(end));
    stub::parse_decimal(text);
    stub::parse_size_suffixed(text, &end);
    check(inside(end));

    stub::u64 wide = 0x1234;
    const int rc = stub::parse_u64_strict(text, base, &wide);
    check(rc == 0 || rc == stub::err_invalid || rc == stub::err_range);
    if (rc == 0) {
        const char* digits = text[0] == '+' ? text + 1 : text;
        check(wide == stub::parse_unsigned(digits, nullptr, base));
        if (digits == text) check(wide == lenient);
    } else {
        check(wide == 0x1234);
    }
    stub::u32 narrow = 0x5678;
    const int rc32 = stub::parse_u32_strict(text, base, &narrow);
    if (rc != 0)
        check(rc32 == rc && narrow == 0x5678);
    else if (wide >> 32)
        check(rc32 == stub::err_range && narrow == 0x5678);
    else
        check(rc32 == 0 && narrow == wide);

    const char* cursor = text;
    while (int kind = stub::read_list_integer(&cursor, nullptr)) {
        check(inside(cursor) && kind >= 1 && kind <= 3);
        if (kind == 1) break;
        if (kind == 3) ++cursor;  // step over the range dash
    }
    check(inside(cursor));

    // Exactly `capacity` elements (one when only counting), so that a write
    // past them shows.
    const size_t elements = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    stub::s32* values = static_cast<stub::s32*>(malloc(elements * sizeof(stub::s32)));
    const char* stop = stub::parse_integer_list(text, capacity, values);
    check(inside(stop));
    if (capacity > 0) check(values[0] >= 0 && values[0] <= capacity - 1);
    if (capacity < 0) check(values[0] == 0);
    free(values);
    free(text);
    return 0;
}
