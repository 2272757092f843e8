#include "runtime/string_routines.h"

#include "platform/platform.h"
#include "runtime/console.h"

namespace stub {

int memcmp(const void* a, const void* b, u32 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u32 i = 0; i < n; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

int strcmp(const char* a, const char* b) {
    for (u32 i = 0;; ++i) {
        const int ca = static_cast<u8>(a[i]);
        const int cb = static_cast<u8>(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII. A limit of 0 compares equal.
int strncmp(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        const u8 ca = static_cast<u8>(a[i]);
        const u8 cb = static_cast<u8>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

// The limit is tested before the byte is read, so s[max] is never touched.
u32 strnlen(const char* s, u32 max) {
    u32 n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

u32 strlen(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

char* strstr(const char* haystack, const char* needle) {
    if (!*needle) return const_cast<char*>(haystack);
    if (!*haystack) return nullptr;
    const u32 l = strlen(needle);
    const u32 h = strlen(haystack);
    if (l > h) return nullptr;
    // h - l cannot wrap, since a longer needle has already returned.
    for (u32 i = 0; i <= h - l; ++i)
        if (memcmp(haystack + i, needle, l) == 0) return const_cast<char*>(haystack + i);
    return nullptr;
}

char* strchr(const char* s, int c) {
    const char want = static_cast<char>(c);
    for (;; ++s) {
        // Matching before the terminator test lets a search for 0 return the terminator's address.
        if (*s == want) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

void* memset(void* d, int c, u32 n) {
    u8* p = static_cast<u8*>(d);
    for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(c);
    return d;
}

namespace {

// The overlap that a forward copy would spoil: the destination lies above
// the source and less than n bytes above it.
bool forward_copy_spoils(const void* d, const void* s, u32 n) {
    const u32 dst = addr_of(d);
    const u32 src = addr_of(s);
    // With src 0x1000 and n 16, dst 0x1008 is spoiled but 0x1010 is not. Testing dst > src first
    // keeps the unsigned difference from wrapping.
    return dst > src && dst - src < n;
}

}  // namespace

void* memmove(void* d, const void* s, u32 n) {
    if (forward_copy_spoils(d, s, n))
        hw::string_copy_backward(d, s, n);
    else
        hw::string_copy_forward(d, s, n);
    return d;
}

void* memcpy(void* d, const void* s, u32 n) {
    if (forward_copy_spoils(d, s, n)) {
        print_warning("Avoiding potentially unsafe overlapping memcpy()!");
        return memmove(d, s, n);
    }
    hw::string_copy_forward(d, s, n);
    return d;
}

}  // namespace stub
