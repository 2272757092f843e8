// Reading the kernel command line: lookup in place (read-only, through a
// 64 KiB window), tokenising a writable copy, and the character classes.
#pragma once

#include "runtime/types.h"

namespace stub {

// Character classes (ISO 8859-1).
constexpr u8 cc_upper = 0x01;
constexpr u8 cc_lower = 0x02;
constexpr u8 cc_digit = 0x04;
constexpr u8 cc_control = 0x08;
constexpr u8 cc_punct = 0x10;
constexpr u8 cc_space = 0x20;
constexpr u8 cc_hex = 0x40;
constexpr u8 cc_hard_space = 0x80;
extern const u8 char_class_table[256];

inline bool is_space(char c) { return char_class_table[static_cast<u8>(c)] & cc_space; }

s32 option_value(u32 cmdline, const char* name, char* buffer, s32 size);
s32 option_present(u32 cmdline, const char* word);
u32 cmdline_address();
s32 cmdline_option_value(const char* name, char* buffer, s32 size);
s32 cmdline_option_present(const char* word);

char* skip_white_space(char* text);
bool comma_list_contains(const char* list, const char* word);
char* next_cmdline_token(char* text, char** param, char** value);

}  // namespace stub
