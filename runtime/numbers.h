// Number parsing for command-line values: one digit and base convention
// shared by a lenient unsigned parser (the workhorse), a signed wrapper, a
// plain decimal reader, two strict parsers, a size parser with power-of-two
// suffixes and a reader for integer lists with ranges.
#pragma once

#include "runtime/types.h"

namespace stub {

constexpr int err_invalid = -22;
constexpr int err_range = -34;

u64 parse_unsigned(const char* text, const char** end, unsigned base);
s32 parse_signed(const char* text, const char** end, unsigned base);
u32 parse_decimal(const char* text);
int parse_u64_strict(const char* text, unsigned base, u64* result);
int parse_u32_strict(const char* text, unsigned base, u32* result);
u64 parse_size_suffixed(const char* text, const char** end);
int read_list_integer(const char** cursor, s32* value);
const char* parse_integer_list(const char* text, int capacity, s32* values);

}  // namespace stub
