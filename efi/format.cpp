#include "efi/format.h"

#include "runtime/string_routines.h"

namespace stub {

namespace {

constexpr s32 largest_precision = 0x7fffffff;
constexpr u32 saturated = 0xffffffffu;
constexpr u32 digit_area_size = 22;  // 2^64 - 1 in octal
constexpr char hex_digits[17] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;

// Flags of one conversion specification.
enum : u32 {
    flag_left = 1u << 0,
    flag_plus = 1u << 1,
    flag_space = 1u << 2,
    flag_alternate = 1u << 3,
    flag_zero = 1u << 4,
    flag_signed = 1u << 5,
    flag_lower = 1u << 6,
    flag_utf16 = 1u << 7,
};

enum qualifier_kind { q_none, q_h, q_hh, q_l, q_ll };

// The output position advances for every byte, stored or not. It saturates
// at 2^32 - 1, so that an output of 4 GiB or more is never reported as a
// short one (and no later byte is stored over an earlier one).
struct output {
    char* buffer;
    u32 size;
    u32 position;

    void advance(u32 n) { position = n > saturated - position ? saturated : position + n; }

    void put(char c) {
        if (position < size) buffer[position] = c;
        advance(1);
    }

    // `count` copies of c; positions past the buffer are only counted.
    void repeat(char c, u32 count) {
        while (count && position < size) {
            buffer[position++] = c;
            --count;
        }
        advance(count);
    }

    // A multi-byte UTF-8 sequence is stored whole only when it ends before
    // the buffer's last byte (which the terminating NUL may need); a
    // sequence that does not fit leaves a NUL at its first byte, so a cut
    // output never ends in part of a character.
    void put_sequence(const char* bytes, u32 k) {
        if (position < size) {
            buffer[position] = 0;
            if (k < size - position)
                for (u32 i = 0; i < k; ++i) buffer[position + i] = bytes[i];
        }
        advance(k);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-16 text is read byte by byte: the firmware's strings need not be
// aligned (OptionalData of a load option can start at any byte).
u16 unit_at(const u8* text, u32 index) { return u16(text[2 * index] | text[2 * index + 1] << 8); }
bool is_high_surrogate(u16 u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(u16 u) { return u >= 0xdc00 && u <= 0xdfff; }

// A run of decimal digits at the cursor (accumulated in 32 bits, wrapping
// as signed 32-bit arithmetic does), or at a '*' the next argument; 0 with
// nothing consumed otherwise.
s32 read_width_field(const char** cursor, va_list* args) {
    const char* p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, s32);
    }
    u32 value = 0;
    while (is_digit(*p)) value = value * 10 + u32(*p++ - '0');
    *cursor = p;
    return s32(value);
}

// Walks a UTF-16 string and returns how many UTF-8 bytes of it fit in
// `limit`. A unit is read only while bytes remain below the limit, so a text
// without a 0 unit is read no further than the limit takes it.
u32 measure_utf16(const u8* text, u32 limit) {
    u32 count = 0;
    u32 i = 0;
    while (count < limit) {
        const u16 u = unit_at(text, i);
        if (u == 0) break;
        u32 bytes = 3;
        u32 units = 1;
        if (u < 0x80) {
            bytes = 1;
        } else if (u < 0x800) {
            bytes = 2;
        } else if (is_high_surrogate(u)) {
            // A high surrogate is taken only with room for a pair.
            if (limit - count < 4) break;
            if (is_low_surrogate(unit_at(text, i + 1))) {
                bytes = 4;
                units = 2;
            }
        }
        if (bytes > limit - count) break;
        count += bytes;
        i += units;
    }
    return count;
}

// Writes the first `count` UTF-8 bytes of a UTF-16 string (as measured by
// measure_utf16). Unpaired surrogates become U+FFFD.
void write_utf16(output& out, const u8* text, u32 count) {
    u32 done = 0;
    u32 i = 0;
    while (done < count) {
        u32 cp = unit_at(text, i++);
        if (is_high_surrogate(u16(cp)) && is_low_surrogate(unit_at(text, i))) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (u32(unit_at(text, i++)) - 0xdc00);
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        char seq[4];
        u32 k;
        if (cp < 0x80) {
            out.put(char(cp));
            ++done;
            continue;
        } else if (cp < 0x800) {
            seq[0] = char(0xc0 | (cp >> 6));
            seq[1] = char(0x80 | (cp & 0x3f));
            k = 2;
        } else if (cp < 0x10000) {
            seq[0] = char(0xe0 | (cp >> 12));
            seq[1] = char(0x80 | ((cp >> 6) & 0x3f));
            seq[2] = char(0x80 | (cp & 0x3f));
            k = 3;
        } else {
            seq[0] = char(0xf0 | (cp >> 18));
            seq[1] = char(0x80 | ((cp >> 12) & 0x3f));
            seq[2] = char(0x80 | ((cp >> 6) & 0x3f));
            seq[3] = char(0x80 | (cp & 0x3f));
            k = 4;
        }
        out.put_sequence(seq, k);
        done += k;
    }
}

// The layout of one conversion: its flags, the field width still to fill,
// the body positions (the final precision: digits and leading zeros, or the
// bytes of a string), the sign byte and the "0x" prefix.
struct field {
    u32 flags = 0;
    u32 width = 0;
    u32 positions = 0;
    char sign = 0;
    bool prefix = false;
    char prefix_letter = 'X';
};

// Everything before the body: spaces (unless left-justified), the sign, the
// prefix, the zeros that bring the body up to its positions.
void open_field(output& out, const field& f, u32 body_length) {
    const u32 pad = f.width > f.positions ? f.width - f.positions : 0;
    if (!(f.flags & flag_left)) out.repeat(' ', pad);
    if (f.sign) out.put(f.sign);
    if (f.prefix) {
        out.put('0');
        out.put(char(f.prefix_letter | (f.flags & flag_lower ? lower_case_bit : 0)));
    }
    out.repeat('0', f.positions - body_length);
}

void close_field(output& out, const field& f) {
    const u32 pad = f.width > f.positions ? f.width - f.positions : 0;
    if (f.flags & flag_left) out.repeat(' ', pad);
}

u32 width_less(u32 width, u32 n) { return width > n ? width - n : 0; }

}  // namespace

void put_four_digits(char* end, u32 value) {
    for (int i = 0; i < 4; ++i) {
        const u32 quotient = (value * 3277) >> 15;  // value / 10 for value <= 16388
        *--end = char('0' + (value - quotient * 10));
        value = quotient;
    }
}

u32 split_four_digits(char* end, u32 value) {
    // value / 10000 as (value * 879609303) >> 43, exact below 1,128,869,999.
    const u32 quotient = u32((u64(value) * 879609303u) >> 32) >> 11;
    put_four_digits(end, value - quotient * 10000);
    return quotient;
}

u32 decimal_digits(char* end, u64 value) {
    if (value == 0) return 0;
    // The value in 16-bit parts; the coefficients are the four-digit groups
    // of 2^16 (6 5536), 2^32 (42 9496 7296) and 2^48 (281 4749 7671 0656).
    // No intermediate sum reaches 2^32.
    const u32 d0 = u32(value) & 0xffff;
    const u32 d1 = u32(value) >> 16;
    const u32 d2 = u32(value >> 32) & 0xffff;
    const u32 d3 = u32(value >> 48);
    char* p = end;
    u32 carry = split_four_digits(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    carry = split_four_digits(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    p -= 4;
    carry = split_four_digits(p, carry + 42 * d2 + 4749 * d3);
    p -= 4;
    carry = split_four_digits(p, carry + 281 * d3);
    p -= 4;
    put_four_digits(p, carry);
    p -= 4;
    u32 count = 20;
    while (*p == '0') {
        ++p;
        --count;
    }
    return count;
}

u32 vsnprintf(char* buffer, u32 size, const char* format, va_list caller_args) {
    va_list args;
    va_copy(args, caller_args);
    output out{buffer, size, 0};

    const char* f = format;
    while (*f) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        if (f[1] == '%') {
            out.put('%');
            f += 2;
            continue;
        }
        ++f;

        field fl;
        for (;; ++f) {
            if (*f == '-') fl.flags |= flag_left;
            else if (*f == '+') fl.flags |= flag_plus;
            else if (*f == ' ') fl.flags |= flag_space;
            else if (*f == '#') fl.flags |= flag_alternate;
            else if (*f == '0') fl.flags |= flag_zero;
            else break;
        }

        const s32 width = read_width_field(&f, &args);
        if (width < 0) {
            fl.flags |= flag_left;
            fl.width = 0u - u32(width);  // 2^31 for the most negative value
        } else {
            fl.width = u32(width);
        }
        if (fl.flags & flag_left) fl.flags &= ~flag_zero;

        s32 precision = -1;
        if (*f == '.') {
            ++f;
            precision = read_width_field(&f, &args);
            if (precision >= 0) fl.flags &= ~flag_zero;
        }

        qualifier_kind qualifier = q_none;
        if (*f == 'h' || *f == 'l') {
            const char q = *f++;
            if (*f == q) {
                ++f;
                qualifier = q == 'h' ? q_hh : q_ll;
            } else {
                qualifier = q == 'h' ? q_h : q_l;
            }
        }

        const char conversion = *f;
        if (conversion == 'c' || conversion == 's') {
            ++f;
            fl.flags &= flag_left;
            if (conversion == 'c' && qualifier != q_l) {
                const char byte = char(va_arg(args, u32));
                fl.positions = 1;
                open_field(out, fl, 1);
                out.put(byte);
                close_field(out, fl);
                continue;
            }
            if (conversion == 'c') {
                const u32 slot = va_arg(args, u32);
                const u8 unit[4] = {u8(slot), u8(slot >> 8), 0, 0};  // the unit and a 0 unit
                const u32 count = measure_utf16(unit, u32(largest_precision));
                fl.positions = count;
                open_field(out, fl, count);
                write_utf16(out, unit, count);
                close_field(out, fl);
                continue;
            }
            if (precision < 0) precision = largest_precision;
            const void* arg = va_arg(args, const void*);
            if (!arg) {
                arg = precision < 6 ? "" : "(null)";
                qualifier = q_none;
            }
            if (qualifier == q_l) {
                const u8* text = static_cast<const u8*>(arg);
                const u32 count = measure_utf16(text, u32(precision));
                fl.positions = count;
                open_field(out, fl, count);
                write_utf16(out, text, count);
                close_field(out, fl);
            } else {
                const char* text = static_cast<const char*>(arg);
                const u32 count = strnlen(text, u32(precision));
                fl.positions = count;
                open_field(out, fl, count);
                for (u32 i = 0; i < count; ++i) out.put(text[i]);
                close_field(out, fl);
            }
            continue;
        }

        u32 base;
        switch (conversion) {
        case 'd':
        case 'i':
            fl.flags |= flag_signed;
            fl.flags &= ~flag_alternate;
            base = 10;
            break;
        case 'u':
            fl.flags &= ~flag_alternate;
            base = 10;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            fl.flags |= flag_lower;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            fl.flags |= flag_lower;
            base = 16;
            if (precision < 0) precision = 8;
            break;
        default:
            // An unknown conversion character, or the format's end: the
            // output stops here.
            goto finish;
        }
        ++f;

        u64 value;
        if (conversion == 'p') {
            value = va_arg(args, u32);
        } else if (qualifier == q_ll) {
            value = va_arg(args, u64);
        } else {
            const u32 slot = va_arg(args, u32);
            if (fl.flags & flag_signed) {
                s32 v = s32(slot);
                if (qualifier == q_h) v = int16_t(slot);
                else if (qualifier == q_hh) v = int8_t(slot);
                value = u64(s64(v));
            } else {
                value = slot;
                if (qualifier == q_h) value = u16(slot);
                else if (qualifier == q_hh) value = u8(slot);
            }
        }

        if (fl.flags & flag_signed) {
            if (s64(value) < 0) {
                value = 0 - value;
                fl.sign = '-';
            } else if (fl.flags & flag_plus) {
                fl.sign = '+';
            } else if (fl.flags & flag_space) {
                fl.sign = ' ';
            }
            if (fl.sign) fl.width = width_less(fl.width, 1);
        }

        char area[digit_area_size];
        char* const end = area + digit_area_size;
        u32 digits = 0;
        if (base == 10) {
            digits = decimal_digits(end, value);
        } else {
            const u32 shift = base == 16 ? 4 : 3;
            const char lower = fl.flags & flag_lower ? lower_case_bit : 0;
            for (u64 v = value; v; v >>= shift) end[-s32(++digits)] = char(hex_digits[u32(v) & (base - 1)] | lower);
        }

        u32 positions = precision < 0 ? 1 : u32(precision);
        if (positions < digits) positions = digits;
        if (fl.flags & flag_alternate) {
            if (base == 8) {
                if (positions == digits) ++positions;
            } else if (base == 16 && positions > 0) {
                fl.prefix = true;
                fl.width = width_less(fl.width, 2);
            }
        }
        if ((fl.flags & flag_zero) && positions < fl.width) positions = fl.width;
        fl.positions = positions;

        open_field(out, fl, digits);
        for (u32 i = digits; i > 0; --i) out.put(end[-s32(i)]);
        close_field(out, fl);
    }

finish:
    va_end(args);
    if (size) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
    return out.position;
}

u32 snprintf(char* buffer, u32 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const u32 length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

}  // namespace stub
