// The EFI stub's bounded formatter. It never stores beyond the given size,
// always returns the length the whole output would have, and writes the
// firmware's UTF-16 strings (%ls) and characters (%lc) as UTF-8.
//
// Arguments are 32-bit slots: every conversion takes one, except an integer
// with the ll qualifier, which takes two (low half first); a '*' width or
// precision takes one slot before the value. Conversions: c s d i u o x X p,
// with the flags - + space # 0, a width, a precision and the qualifiers
// h, hh, l, ll. Any other conversion character ends the output there.
//
// No heap, no 64-bit division: decimal digits of 64-bit values are made in
// groups of four with 32-bit arithmetic.
#pragma once

#include <stdarg.h>

#include "runtime/types.h"

namespace stub {

// Formats into buffer[0 .. size): a byte is stored only below size, and when
// size is not 0 a NUL ends what was stored (at min(length, size - 1)). A
// UTF-8 sequence made from UTF-16 input is stored whole or not at all (a NUL
// at its first byte). Returns the complete length, excluding the NUL; the
// buffer holds the whole output exactly when the result is below size.
u32 vsnprintf(char* buffer, u32 size, const char* format, va_list args);
u32 snprintf(char* buffer, u32 size, const char* format, ...);

// Building blocks of the decimal conversion, visible for their tests.
// Stores value (below 10000) as exactly four digits in the four bytes before
// end, leading zeros included.
void put_four_digits(char* end, u32 value);
// Stores value mod 10000 as four digits before end and returns value / 10000;
// exact for every value below 1,128,869,999.
u32 split_four_digits(char* end, u32 value);
// The 64-bit value's decimal digits, produced backwards from end without
// leading zeros; returns the number of digits (0 for the value 0, at most 20).
u32 decimal_digits(char* end, u64 value);

}  // namespace stub
