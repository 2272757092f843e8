// The bounded formatter over fuzzed formats and argument slots. The format
// is scanned here, independently of the formatter, to learn which slot each
// conversion takes; the slots of %s and %ls point at NUL-terminated strings
// built from the input (or are null), every other slot is fuzzed data, and
// the slots past the last one the format needs point at unmapped memory, so
// that a formatter taking its arguments differently crashes.
//
// Checks: nothing is stored at or past the size (the buffer is a heap block
// of exactly that size), the result is the same for every size, and what a
// small buffer holds is the unbounded output cut at a character boundary.
// Byte sources (the format's text, %s strings, %c) are kept to ASCII, so
// every non-ASCII output byte comes from UTF-16 and a cut must never leave
// part of a character.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi/format.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr size_t max_slots = 24;
constexpr uint32_t poison_slot = 0x10;  // never mapped
constexpr uint32_t full_run_limit = 1u << 16;

// Fuzz bytes handed out in order; zeros once they run out.
struct reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t u32() { return byte() | byte() << 8 | byte() << 16 | uint32_t(byte()) << 24; }
};

struct arguments {
    std::vector<uint32_t> slots;
    std::vector<std::string> byte_strings;        // NUL-terminated in their std::string
    std::vector<std::u16string> utf16_strings;    // 0-terminated likewise
    std::vector<void*> blocks;                    // exact-size copies the slots point to

    ~arguments() {
        for (void* b : blocks) free(b);
    }
    uint32_t pointer_to(const void* data, size_t bytes) {
        void* b = malloc(bytes);
        memcpy(b, data, bytes);
        blocks.push_back(b);
        return uint32_t(uintptr_t(b));
    }
    uint32_t string_slot(reader& in, bool utf16) {
        const uint8_t control = in.byte();
        if (control == 0xff) return 0;  // null pointer
        const size_t length = control % 40;
        if (utf16) {
            std::u16string s;
            for (size_t i = 0; i < length; ++i) {
                // Mostly surrogates, ASCII and 2-byte units, sometimes anything.
                const uint8_t kind = in.byte();
                const uint16_t low = in.byte();
                static const uint16_t bases[] = {0xd800, 0xdc00, 0x0000, 0x0080, 0x0700, 0xdb00, 0xff00, 0x2000};
                s += char16_t(kind & 0x80 ? (kind << 8 | low) : bases[kind & 7] | low);
            }
            return pointer_to(s.c_str(), (s.size() + 1) * 2);
        }
        std::string s;
        for (size_t i = 0; i < length; ++i) s += char((in.byte() & 0x7f) | 1);
        return pointer_to(s.c_str(), s.size() + 1);
    }
};

// Scans the format as the formatter's syntax defines it and fills the
// slots. Returns the length of the format prefix whose slots fit.
size_t scan_format(const char* f, reader& in, arguments& args) {
    size_t i = 0;
    while (f[i]) {
        if (f[i] != '%') {
            ++i;
            continue;
        }
        if (f[i + 1] == '%') {
            i += 2;
            continue;
        }
        const size_t start = i++;
        std::vector<uint32_t> need;  // 0 integer, 1 byte string, 2 UTF-16 string, 3 ASCII byte
        while (f[i] && strchr("-+ #0", f[i])) ++i;
        if (f[i] == '*') {
            need.push_back(0);
            ++i;
        } else {
            while (f[i] >= '0' && f[i] <= '9') ++i;
        }
        if (f[i] == '.') {
            ++i;
            if (f[i] == '*') {
                need.push_back(0);
                ++i;
            } else {
                while (f[i] >= '0' && f[i] <= '9') ++i;
            }
        }
        char q = 0;
        bool twice = false;
        if (f[i] == 'h' || f[i] == 'l') {
            q = f[i++];
            if (f[i] == q) {
                twice = true;
                ++i;
            }
        }
        const char c = f[i];
        if (c == 's') {
            need.push_back(q == 'l' && !twice ? 2 : 1);
        } else if (c == 'c') {
            need.push_back(q == 'l' && !twice ? 0 : 3);
        } else if (c == 'p') {
            need.push_back(0);
        } else if (c && strchr("diuoxX", c)) {
            need.push_back(0);
            if (q == 'l' && twice) need.push_back(0);
        } else {
            return strlen(f);  // the formatter stops here: no more slots
        }
        if (args.slots.size() + need.size() > max_slots) return start;
        for (uint32_t kind : need)
            args.slots.push_back(kind == 0 ? in.u32() : kind == 3 ? in.u32() & ~0x80u : args.string_slot(in, kind == 2));
        ++i;
    }
    return i;
}

#define SLOTS_24(s)                                                                                          \
    s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15],      \
        s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23]

uint32_t run(char* buffer, uint32_t size, const char* format, const uint32_t* s) {
    return stub::snprintf(buffer, size, format, SLOTS_24(s));
}

size_t utf8_length_of_lead(uint8_t b) { return b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1; }

// Whole UTF-8 sequences only (the formatter makes shortest forms of scalar
// values; NUL bytes from %c count as characters).
bool whole_utf8(const char* text, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = uint8_t(text[i]);
        const size_t k = utf8_length_of_lead(b);
        if (b >= 0x80 && b < 0xc0) return false;
        if (i + k > n) return false;
        for (size_t j = 1; j < k; ++j)
            if ((uint8_t(text[i + j]) & 0xc0) != 0x80) return false;
        i += k;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n < 2) return 0;
    const uint32_t size = data[0] % 48;
    // The format: the bytes up to the first NUL (at most 200); the rest feeds
    // the arguments.
    size_t flen = 0;
    while (1 + flen < n && data[1 + flen] && flen < 200) ++flen;
    std::string format(reinterpret_cast<const char*>(data + 1), flen);
    for (char& c : format) c &= 0x7f;  // a 0x80 becomes the format's end
    format.resize(strlen(format.c_str()));
    reader in{data + 1 + flen, n - 1 - flen};

    arguments args;
    format.resize(scan_format(format.c_str(), in, args));
    uint32_t slots[max_slots];
    for (size_t i = 0; i < max_slots; ++i) slots[i] = i < args.slots.size() ? args.slots[i] : poison_slot;

    // The size-0 run stores nothing, so it may have no buffer at all.
    const uint32_t length = run(nullptr, 0, format.c_str(), slots);

    constexpr char canary = char(0xaa);
    char* small = size ? static_cast<char*>(malloc(size)) : nullptr;
    if (small) memset(small, canary, size);
    check(run(small, size, format.c_str(), slots) == length);

    if (length < full_run_limit) {
        char* full = static_cast<char*>(malloc(length + 1));
        check(run(full, length + 1, format.c_str(), slots) == length);
        check(full[length] == 0);
        check(whole_utf8(full, length));
        if (small) {
            const uint32_t end = length < size - 1 ? length : size - 1;
            check(small[end] == 0);
            uint32_t m = 0;
            while (m < end && small[m] == full[m]) ++m;
            check(whole_utf8(small, m));
            if (m < end) {
                // A UTF-8 sequence that did not end before the last byte:
                // a NUL at its first byte, nothing stored after it.
                const uint8_t lead = uint8_t(full[m]);
                check(small[m] == 0 && lead >= 0xc0);
                check(m + utf8_length_of_lead(lead) >= size);
                for (uint32_t i = m + 1; i < end; ++i) check(small[i] == canary);
            }
        }
        free(full);
    }
    free(small);
    return 0;
}
