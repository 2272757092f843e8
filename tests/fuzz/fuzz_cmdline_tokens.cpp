// The tokeniser over a writable copy of arbitrary bytes, NUL-terminated at
// the very end of its allocation: every token must lie inside the copy, the
// scan must move on, and comma_list_contains must stay inside its texts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/cmdline.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    char* text = static_cast<char*>(malloc(n + 1));
    memcpy(text, data, n);
    text[n] = 0;
    const char* end = text + n;
    auto inside = [&](const char* p) { return p >= text && p <= end; };

    // A word to look for in each value: the input's first few bytes.
    char word[4] = {};
    memcpy(word, data, n < 3 ? n : 3);

    char* p = stub::skip_white_space(text);
    check(inside(p));
    while (*p) {
        char* param = nullptr;
        char* value = nullptr;
        char* next = stub::next_cmdline_token(p, &param, &value);
        check(inside(next) && next > p);
        check(inside(param) && param >= p && param <= next);
        check(*next == 0 || !stub::is_space(*next));
        if (value) {
            check(inside(value) && value > param && value <= next);
            stub::comma_list_contains(value, word);
            stub::comma_list_contains(value, param);
        }
        p = next;
    }
    check(p == end || *p == 0);
    free(text);
    return 0;
}
