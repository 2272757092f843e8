#include "runtime/cmdline.h"

#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

// ISO 8859-1 classes, sixteen byte values a line.
const u8 char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};

namespace {

// The lookup scanners read the command line in place, wherever it lies,
// through a 64 KiB window: base is the address rounded down to 16 bytes and
// only the bytes base + 0 .. base + 0xffff are ever read.
constexpr u32 window_last = 0xffff;

struct scan_window {
    u32 base;
    u32 index;  // of the next byte to read
    explicit scan_window(u32 address) : base(address & ~u32{15}), index(address & 15) {}
    bool done() const { return index > window_last; }
    u8 next() { return *ptr_at<const u8>(base + index++); }
};

// Every byte from 0x01 to 0x20 separates words here; the class table is not
// consulted, so 0xa0 is an ordinary word byte.
bool separator(u8 c) { return c <= 0x20; }

enum scan_state { word_start, word_compare, word_skip, value_copy };

}  // namespace

s32 option_value(u32 cmdline, const char* name, char* buffer, s32 size) {
    if (cmdline == 0) return -1;
    // A negative size stores nothing, like size 0.
    const s32 room = size > 0 ? size : 0;
    s32 result = -1;
    char* out = buffer;
    scan_state state = word_start;
    u32 k = 0;
    for (scan_window w(cmdline); !w.done();) {
        const u8 c = w.next();
        if (c == 0) break;
        switch (state) {
            case word_start:
                if (separator(c)) break;
                state = word_compare;
                k = 0;
                [[fallthrough]];
            case word_compare:
                if (c == '=' && name[k] == 0) {
                    state = value_copy;
                    result = 0;
                    out = buffer;
                } else if (separator(c)) {
                    state = word_start;
                } else if (c == static_cast<u8>(name[k])) {
                    ++k;
                } else {
                    state = word_skip;
                }
                break;
            case word_skip:
                if (separator(c)) state = word_start;
                break;
            case value_copy:
                if (separator(c)) {
                    state = word_start;
                } else {
                    if (result < room - 1) *out++ = static_cast<char>(c);
                    ++result;
                }
                break;
        }
    }
    if (room) *out = 0;
    return result;
}

s32 option_present(u32 cmdline, const char* word) {
    if (cmdline == 0) return -1;
    scan_state state = word_start;
    u32 k = 0;
    s32 position = 0;
    s32 word_position = 0;
    for (scan_window w(cmdline); !w.done();) {
        const u8 c = w.next();
        ++position;
        if (state == word_start) {
            if (c == 0) return 0;
            if (separator(c)) continue;
            state = word_compare;
            k = 0;
            word_position = position;
        }
        if (state == word_compare) {
            if (word[k] == 0) {
                // The whole word matched: what follows decides.
                if (c == 0 || separator(c)) return word_position;
                state = word_skip;
            } else if (c == 0) {
                return 0;
            } else if (c == static_cast<u8>(word[k])) {
                ++k;
                continue;
            } else {
                state = word_skip;
            }
        }
        // Word skip, also for the byte that ended a comparison: a separator
        // there starts the next word, so a shorter word does not hide the
        // one after it.
        if (c == 0) return 0;
        if (separator(c)) state = word_start;
    }
    return 0;
}

u32 cmdline_address() { return active_param_page->hdr.cmd_line_ptr; }

s32 cmdline_option_value(const char* name, char* buffer, s32 size) {
    return option_value(cmdline_address(), name, buffer, size);
}

s32 cmdline_option_present(const char* word) { return option_present(cmdline_address(), word); }

char* skip_white_space(char* text) {
    while (is_space(*text)) ++text;
    return text;
}

bool comma_list_contains(const char* list, const char* word) {
    if (!*list) return false;
    const u32 length = strlen(word);
    for (const char* element = list;;) {
        // strncmp stops at the list's terminator, so no byte past it is read.
        if (strncmp(element, word, length) == 0 && (element[length] == 0 || element[length] == ','))
            return true;
        const char* comma = strchr(element, ',');
        if (!comma || comma[1] == 0) return false;
        element = comma + 1;
    }
}

char* next_cmdline_token(char* text, char** param, char** value) {
    constexpr char quote = '"';
    bool opened_with_quote = false;
    bool in_quotes = false;
    if (*text == quote) {
        ++text;
        opened_with_quote = in_quotes = true;
    }
    if (*text == 0) {
        *param = text;
        *value = nullptr;
        return text;
    }

    u32 i = 0;
    u32 equals = 0;  // 0: none recorded (an '=' at index 0 never is)
    for (; text[i]; ++i) {
        if (is_space(text[i]) && !in_quotes) break;
        if (equals == 0 && text[i] == '=') {
            equals = i;
        } else if (text[i] == quote) {
            in_quotes = !in_quotes;
        }
    }

    *param = text;
    if (equals) {
        text[equals] = 0;
        *value = text + equals + 1;
        if (text[equals + 1] == quote) {
            ++*value;
            if (text[i - 1] == quote) text[i - 1] = 0;
        }
    } else {
        *value = nullptr;
    }
    if (opened_with_quote && i > 0 && text[i - 1] == quote) text[i - 1] = 0;

    if (text[i] == 0) return text + i;
    text[i] = 0;
    return skip_white_space(text + i + 1);
}

}  // namespace stub
