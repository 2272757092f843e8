// Block copies with the string instructions. Built for the target and, as
// the same i386 code, for the host tests and benchmarks.
#include <stdint.h>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define STRING_COPY_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRING_COPY_CHECKED 1
#endif
#endif

#ifdef STRING_COPY_CHECKED
#include <sanitizer/asan_interface.h>
#endif

namespace stub::hw {

namespace {

// The address sanitizer sees no access made by an assembly instruction: in
// sanitizer builds both ranges are checked as a compiled copy's would be.
inline void check_ranges(void* d, const void* s, uint32_t n) {
#ifdef STRING_COPY_CHECKED
    if (void* bad = __asan_region_is_poisoned(const_cast<void*>(s), n))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0), bad,
                            0, n);
    if (void* bad = __asan_region_is_poisoned(d, n))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0), bad,
                            1, n);
#else
    (void)d, (void)s, (void)n;
#endif
}

}  // namespace

void string_copy_forward(void* d, const void* s, uint32_t n) {
    check_ranges(d, s, n);
    uint32_t words = n / 4;
    uint32_t bytes = n % 4;
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
}

void string_copy_backward(void* d, const void* s, uint32_t n) {
    check_ranges(d, s, n);
    // The words end at the top of the block and are copied from the highest
    // one down; the n mod 4 bytes below them follow, from the highest down.
    // After the words ESI and EDI point 4 bytes below the last word copied,
    // 3 below the first of the remaining bytes.
    uint32_t to = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)) + n - 4;
    uint32_t from = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)) + n - 4;
    uint32_t count = n / 4;
    asm volatile(
        "std\n\t"
        "rep movsl\n\t"
        "movl %[bytes], %%ecx\n\t"
        "addl $3, %%esi\n\t"
        "addl $3, %%edi\n\t"
        "rep movsb\n\t"
        "cld"
        : "+D"(to), "+S"(from), "+c"(count)
        : [bytes] "r"(n % 4)
        : "memory", "cc");
}

}  // namespace stub::hw
