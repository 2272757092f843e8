// The C-named routines that the compiler emits calls to and that zlib uses,
// served by the stub's own routines. Target build only: on the host the
// system library provides them.
#include "runtime/console.h"
#include "runtime/string_routines.h"

extern "C" {

void* memcpy(void* d, const void* s, size_t n) { return stub::memcpy(d, s, n); }
void* memmove(void* d, const void* s, size_t n) { return stub::memmove(d, s, n); }
void* memset(void* d, int c, size_t n) { return stub::memset(d, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return stub::memcmp(a, b, n); }

// zlib was built with the stack protector; a smashed frame stops the machine.
[[noreturn]] void __stack_chk_fail_local() { stub::report_buffer_overflow(); }
[[noreturn]] void __stack_chk_fail() { stub::report_buffer_overflow(); }

}

// zlib's default allocator hooks: never used, since the stub always hands
// zlib an allocator of its own, but inflate.o names them.
extern "C" void* zcalloc(void*, unsigned, unsigned) { return nullptr; }
extern "C" void zcfree(void*, void*) {}
