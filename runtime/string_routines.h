// Byte-string and memory routines of the stub. They keep the standard names
// but some results are the stub's own: memcmp gives only 0 or 1, strcmp the
// difference of the first differing unsigned bytes, strncmp -1, 0 or +1, and
// memcpy reports an overlap that a forward copy would spoil.
#pragma once

#include "runtime/types.h"

namespace stub {

int memcmp(const void* a, const void* b, u32 n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, u32 n);
u32 strnlen(const char* s, u32 max);
u32 strlen(const char* s);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);
void* memset(void* d, int c, u32 n);
void* memmove(void* d, const void* s, u32 n);
void* memcpy(void* d, const void* s, u32 n);

}  // namespace stub
