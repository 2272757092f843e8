// The video=efifb: item parser over any text. Input bytes 0x80 to 0x8b stand
// for the item words and separators (so that the fuzzer reaches every item
// form without a dictionary); the others are taken as they are. The text
// lies in a heap block of exactly its length and NUL, so a read past the NUL
// stops the run.
//
// Checks: the request starts from a random earlier request and ends as a
// plain model of the items says (last valid item wins, each item writing
// only its own fields), with req_kind 0 to 4.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "efi/graphics.h"
#include "efi/options.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const char* const words[] = {"mode=", "auto", "list", "x", "-", "rgb", "bgr", ",", "0x", "1024", "768", "-24"};
static_assert(sizeof words / sizeof words[0] == 0x0c);

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// A number as the stub's lenient parser reads it: base 0 guesses (0x and a
// hex digit: 16; a leading 0: 8; else 10), wrapping modulo 2^64.
uint64_t read_number(const std::string& s, size_t& i, int base) {
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    if (base == 0) {
        if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && digit_value(at(i + 2)) < 16) {
            base = 16;
            i += 2;
        } else if (at(i) == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    uint64_t v = 0;
    while (i < s.size() && digit_value(s[i]) < base) v = v * uint64_t(base) + uint64_t(digit_value(s[i++]));
    return v;
}

bool at_item_end(const std::string& s, size_t i) { return i >= s.size() || s[i] == ','; }

bool starts(const std::string& s, size_t i, const char* word) { return s.compare(i, strlen(word), word) == 0; }

// One item at i into r; returns whether it was valid and leaves i at its end.
bool model_item(const std::string& s, size_t& i, stub::graphics_request_record& r) {
    if (starts(s, i, "mode=")) {
        size_t j = i + 5;
        const uint64_t n = read_number(s, j, 0);
        if (!at_item_end(s, j)) return false;
        r.req_kind = 1;
        r.req_mode_or_width = uint32_t(n);
        i = j;
        return true;
    }
    if (i < s.size() && is_decimal(s[i])) {
        size_t j = i;
        const uint64_t w = read_number(s, j, 10);
        if (j + 1 >= s.size() || s[j] != 'x' || !is_decimal(s[j + 1])) return false;
        ++j;
        const uint64_t h = read_number(s, j, 10);
        int32_t format = -1;
        uint8_t depth = 0;
        if (j < s.size() && s[j] == '-') {
            ++j;
            if (starts(s, j, "rgb")) {
                format = 0;
                j += 3;
            } else if (starts(s, j, "bgr")) {
                format = 1;
                j += 3;
            } else if (j < s.size() && is_decimal(s[j])) {
                depth = uint8_t(read_number(s, j, 10));
            } else {
                return false;
            }
        }
        if (!at_item_end(s, j)) return false;
        r.req_kind = 2;
        r.req_mode_or_width = uint32_t(w);
        r.req_height = uint32_t(h);
        r.req_format = format;
        r.req_depth = depth;
        i = j;
        return true;
    }
    for (const auto& [word, kind] : {std::pair{"auto", 3u}, std::pair{"list", 4u}})
        if (starts(s, i, word) && at_item_end(s, i + 4)) {
            r.req_kind = kind;
            i += 4;
            return true;
        }
    return false;
}

stub::graphics_request_record model(const std::string& s, stub::graphics_request_record r) {
    size_t i = 0;
    while (i < s.size()) {
        if (!model_item(s, i, r))
            while (i < s.size() && s[i] != ',') ++i;
        if (i < s.size()) ++i;  // the ','
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    // The first bytes give the request that an earlier option left.
    if (n < 4) return 0;
    stub::graphics_request_record before{};
    before.req_kind = data[0] % 5;
    before.req_mode_or_width = data[1] * 0x01010101u;
    before.req_height = data[2];
    before.req_format = int8_t(data[3]) < 0 ? -1 : data[3] & 1;
    before.req_depth = data[3];
    data += 4;
    n -= 4;

    std::string text;
    for (size_t i = 0; i < n && text.size() < 4096; ++i) {
        if (data[i] == 0) break;
        if (data[i] >= 0x80 && data[i] < 0x8c) text += words[data[i] - 0x80];
        else text += char(data[i]);
    }
    char* block = static_cast<char*>(malloc(text.size() + 1));
    memcpy(block, text.c_str(), text.size() + 1);

    stub::graphics_request = before;
    stub::parse_efifb_option(block);
    const stub::graphics_request_record& got = stub::graphics_request;
    const stub::graphics_request_record want = model(text, before);
    check(got.req_kind <= 4);
    check(got.req_kind == want.req_kind && got.req_mode_or_width == want.req_mode_or_width &&
          got.req_height == want.req_height && got.req_format == want.req_format && got.req_depth == want.req_depth);
    check(memcmp(block, text.c_str(), text.size() + 1) == 0);  // the text is only read

    free(block);
    return 0;
}
