// The compact printf engine. One pass over the format; every conversion is
// laid out (sign, prefix, zeros, digits, padding) from its known length, so
// nothing is formatted twice and no heap is used.

#include "lib/printf/printf.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace {

// Where the bytes go: a bounded buffer, or a callback.
struct Sink {
    char* buffer;
    size_t size;
    size_t count; // bytes the whole text needs (may exceed size)
    PrintfOutputCallback callback;
    void* context;

    // In buffer mode a byte is stored only while count + 1 < size, which keeps the last slot free
    // for the NUL that format_to_buffer adds. count grows either way, so the result is the full
    // length. Example with size 4: positions 0 to 2 are stored, and a fourth byte is only counted.
    void put(char c) {
        if(callback) {
            callback(c, context);
        } else if(count + 1 < size) {
            buffer[count] = c;
        }
        count++;
    }

    // The early return matters because emit_field passes a null prefix with length 0, and memcpy
    // must not be handed a null pointer, even for zero bytes.
    void write(const char* text, size_t length) {
        if(length == 0) return;
        if(callback) {
            for(size_t i = 0; i < length; i++) {
                callback(text[i], context);
            }
        } else if(count + 1 < size) {
            // Output is truncated to the room left before the NUL slot. Example with size 10,
            // count 7 and length 5: room is 2, so two bytes are copied and count becomes 12.
            size_t room = size - 1 - count;
            memcpy(buffer + count, text, length < room ? length : room);
        }
        count += length;
    }

    void fill(char c, size_t length) {
        if(callback) {
            for(size_t i = 0; i < length; i++) {
                callback(c, context);
            }
        } else if(count + 1 < size) {
            // Same truncation as write. A long run of padding costs no more than the room that is
            // left.
            size_t room = size - 1 - count;
            memset(buffer + count, c, length < room ? length : room);
        }
        count += length;
    }
};

// Bit flags parsed from the conversion spec and tested with & in the emitters.
enum : unsigned {
    FlagLeft = 1u << 0,
    FlagPlus = 1u << 1,
    FlagSpace = 1u << 2,
    FlagAlternate = 1u << 3,
    FlagZero = 1u << 4,
};

// LongDouble only changes %f. For the integer conversions it falls to the default case and reads
// an int, like None.
enum class Length { None, Char, Short, Long, LongLong, IntMax, Size, PtrDiff, LongDouble };

// width 0 means no padding. precision counts only when has_precision is set.
struct Spec {
    unsigned flags = 0;
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
};

// Puts `body` (digits or text) with its sign/prefix, leading zeros and the
// field padding.
void emit_field(Sink& out, const Spec& spec, const char* prefix, size_t prefix_length, size_t zeros,
                const char* body, size_t body_length, bool zero_pad_allowed) {
    // The field length counts prefix, leading zeros and body. Padding fills the rest of the width.
    // Example with width 6, prefix "-" and body "42": right-aligned gives "   -42", the zero flag
    // gives "-00042", and left-aligned gives "-42   ".
    size_t length = prefix_length + zeros + body_length;
    size_t pad = spec.width > length ? spec.width - length : 0;
    if(spec.flags & FlagLeft) {
        out.write(prefix, prefix_length);
        out.fill('0', zeros);
        out.write(body, body_length);
        out.fill(' ', pad);
    } else if((spec.flags & FlagZero) && zero_pad_allowed) {
        out.write(prefix, prefix_length);
        out.fill('0', zeros + pad);
        out.write(body, body_length);
    } else {
        out.fill(' ', pad);
        out.write(prefix, prefix_length);
        out.fill('0', zeros);
        out.write(body, body_length);
    }
}

// Digits of `value` in `base`, written backwards from the end of `end`.
size_t format_digits(uintmax_t value, unsigned base, bool upper, char* end) {
    // The do-while emits at least one digit, so the value 0 gives "0". The caller must leave room
    // for the longest number in `base`.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t n = 0;
    do {
        *--end = digits[value % base];
        value /= base;
        n++;
    } while(value);
    return n;
}

void emit_integer(Sink& out, const Spec& spec, uintmax_t magnitude, bool negative, bool is_signed,
                  unsigned base, bool upper) {
    // 64 characters on a 64-bit uintmax_t, which is enough for the base-2 worst case.
    char digits[sizeof(uintmax_t) * CHAR_BIT];
    char* end = digits + sizeof(digits);
    size_t digit_count = 0;
    // An explicit precision of 0 prints no digits for the value 0.
    if(!(magnitude == 0 && spec.has_precision && spec.precision == 0)) {
        digit_count = format_digits(magnitude, base, upper, end);
    }

    // At most two characters. A sign only comes with base 10, and "0x" or "0b" only with unsigned
    // conversions, so both never appear together.
    char prefix[2];
    size_t prefix_length = 0;
    if(is_signed) {
        if(negative) {
            prefix[prefix_length++] = '-';
        } else if(spec.flags & FlagPlus) {
            prefix[prefix_length++] = '+';
        } else if(spec.flags & FlagSpace) {
            prefix[prefix_length++] = ' ';
        }
    }
    // With no precision at least one digit is shown. A precision of 0 on the value 0 allows zero
    // digits.
    size_t minimum_digits = spec.has_precision ? spec.precision : 1;
    if(spec.flags & FlagAlternate) {
        if(base == 8) {
            // The first digit must be a 0.
            if(digit_count == 0 || end[-(ptrdiff_t)digit_count] != '0') {
                if(minimum_digits < digit_count + 1) {
                    minimum_digits = digit_count + 1;
                }
            }
        } else if((base == 16 || base == 2) && magnitude != 0) {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = base == 2 ? 'b' : (upper ? 'X' : 'x');
        }
    }
    // Zero padding from the '0' flag is only allowed when no precision is given. With a precision,
    // the precision alone decides the leading zeros.
    size_t zeros = minimum_digits > digit_count ? minimum_digits - digit_count : 0;
    emit_field(out, spec, prefix, prefix_length, zeros, end - digit_count, digit_count,
               !spec.has_precision);
}

// ---- Fixed-point conversion ------------------------------------------------
//
// A finite double is mantissa * 2^exponent exactly. The integer part is
// printed from a 64-bit value or, for larger numbers, from a multi-word
// integer; the fraction is a multi-word binary fraction that yields one
// decimal digit per multiplication by ten. The digits are those of the exact
// value, so rounding (to nearest, ties to even) matches a correct C library.

constexpr unsigned kFractionWords = (1074 + 64) / 32 + 1;

// Holds only the part below the binary point. Subnormals have up to 1074 fraction bits, and the
// extra words leave room for the digit that forms above the point.
struct Fraction {
    uint32_t word[kFractionWords]; // little-endian; the binary point is after `bits` bits
    unsigned words;
    unsigned bits;

    void set(uint64_t mantissa_bits, unsigned fraction_bits) {
        bits = fraction_bits;
        // Four bits above the point are enough for a digit from 0 to 9. Example: 1074 bits gives
        // 34 words.
        words = (bits + 4) / 32 + 1;
        memset(word, 0, sizeof(word));
        if(bits < 64) {
            // Masks off the integer part, which is printed separately. With 0 fraction bits
            // everything is cleared. At 64 or more bits the whole mantissa is fraction.
            mantissa_bits &= (bits == 0) ? 0 : (~0ull >> (64 - bits));
        }
        word[0] = (uint32_t)mantissa_bits;
        if(words > 1) {
            word[1] = (uint32_t)(mantissa_bits >> 32);
        }
    }

    bool zero() const {
        for(unsigned i = 0; i < words; i++) {
            if(word[i]) return false;
        }
        return true;
    }

    // Multiplies by ten and returns the digit that crossed the binary point.
    unsigned next_digit() {
        // Before the multiply, nothing sits above the point, so the result above it is below 10
        // and fits in the 4 spare bits. A carry out of the top word can only be zero.
        uint64_t carry = 0;
        for(unsigned i = 0; i < words; i++) {
            uint64_t v = (uint64_t)word[i] * 10u + carry;
            word[i] = (uint32_t)v;
            carry = v >> 32;
        }
        unsigned w = bits / 32, b = bits % 32;
        // Joins the two words around the point so that the 4 digit bits are read even when they
        // straddle a word boundary. Example with 1 bit and fraction 0.5 (word 1): times ten is
        // 1010 binary, shifting right by 1 gives 5, and the remainder is 0.
        uint64_t above = ((uint64_t)word[w] | (w + 1 < words ? (uint64_t)word[w + 1] << 32 : 0)) >> b;
        unsigned digit = (unsigned)(above & 0xF);
        // Clear everything at and above the binary point.
        word[w] &= b ? (uint32_t)((1ull << b) - 1) : 0;
        for(unsigned i = w + 1; i < words; i++) {
            word[i] = 0;
        }
        return digit;
    }

    // -1, 0 or 1 as the rest is below, at or above one half.
    int compare_half() const {
        // Bit `bits`-1 is the one-half bit. Word w holds no bits above the point, so comparing it
        // with `half` decides the result unless they are equal. In that case any set lower bit
        // means above half. No fraction bits means below half.
        if(bits == 0) return -1;
        unsigned w = (bits - 1) / 32, b = (bits - 1) % 32;
        uint32_t half = 1u << b;
        if(word[w] != half) return word[w] > half ? 1 : -1;
        for(unsigned i = 0; i < w; i++) {
            if(word[i]) return 1;
        }
        return 0;
    }
};

// Decimal digits of mantissa * 2^shift (a value of at least 2^64), into
// `end` backwards. Returns the digit count.
__attribute__((noinline)) size_t format_big_integer(uint64_t mantissa, unsigned shift, char* end) {
    constexpr unsigned kWords = (1024 + 64) / 32 + 1;
    uint32_t word[kWords] = {};
    unsigned w = shift / 32, b = shift % 32;
    // The b == 0 case is split out because shifting by 64 - b would be a shift by 64, which is
    // undefined. The 53-bit mantissa fits in two words there.
    word[w] = (uint32_t)(mantissa << b);
    if(b == 0) {
        word[w + 1] = (uint32_t)(mantissa >> 32);
    } else {
        word[w + 1] = (uint32_t)(mantissa >> (32 - b));
        word[w + 2] = (uint32_t)(mantissa >> (64 - b));
    }
    unsigned top = kWords;
    while(top && !word[top - 1]) top--;
    size_t n = 0;
    // Each division by 10^9 yields nine digits, with zeros kept inside the number. In the last
    // group the loop stops once both the quotient and the remainder are zero, so no leading zeros
    // appear.
    while(top) {
        // Divide by 10^9 and print nine digits of the remainder.
        uint64_t rest = 0;
        for(unsigned i = top; i-- > 0;) {
            uint64_t v = (rest << 32) | word[i];
            word[i] = (uint32_t)(v / 1000000000u);
            rest = v % 1000000000u;
        }
        while(top && !word[top - 1]) top--;
        for(int k = 0; k < 9 && (top || rest); k++) {
            *--end = (char)('0' + rest % 10);
            rest /= 10;
            n++;
        }
    }
    return n;
}

void emit_float(Sink& out, const Spec& spec, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    // The sign bit is taken as is, so negative zero and a NaN with the sign bit set print a '-'.
    bool negative = bits >> 63;
    unsigned biased = (unsigned)(bits >> 52) & 0x7FF;
    uint64_t mantissa = bits & ((1ull << 52) - 1);

    char sign[1];
    size_t sign_length = 0;
    if(negative) {
        sign[sign_length++] = '-';
    } else if(spec.flags & FlagPlus) {
        sign[sign_length++] = '+';
    } else if(spec.flags & FlagSpace) {
        sign[sign_length++] = ' ';
    }

    if(biased == 0x7FF) {
        const char* text = mantissa ? "nan" : "inf";
        // inf and nan ignore the precision and are never zero padded.
        emit_field(out, spec, sign, sign_length, 0, text, 3, false);
        return;
    }

    int exponent;
    // After this, the value is mantissa * 2^exponent. Example: 1.0 has biased 1023 and mantissa
    // 2^52, so the exponent is -52.
    if(biased == 0) {
        exponent = -1074;
    } else {
        mantissa |= 1ull << 52;
        exponent = (int)biased - 1075;
    }

    size_t precision = spec.has_precision ? spec.precision : 6;
    unsigned fraction_bits = exponent < 0 ? (unsigned)-exponent : 0;

    // First pass over the fraction: does rounding carry into the integer
    // part (all printed digits are 9 and the rest rounds up)?
    Fraction fraction;
    fraction.set(mantissa, fraction_bits);
    bool all_nines = true;
    unsigned last_digit = 0;
    size_t produced = 0;
    // Produces the same digits the second pass will print, stopping early once the fraction runs
    // out. The fraction state left here is what compare_half rounds on.
    while(produced < precision && !fraction.zero()) {
        last_digit = fraction.next_digit();
        if(last_digit != 9) all_nines = false;
        produced++;
    }
    if(produced < precision) {
        all_nines = false; // trailing zeros follow
        last_digit = 0;
    }

    // Integer part.
    char integer_digits[320];
    char* end = integer_digits + sizeof(integer_digits);
    size_t integer_count;
    uint64_t integer_small = 0;
    bool big = false;
    // With an exponent up to 11, the 53-bit mantissa shifted stays below 2^64. Larger exponents go
    // to the multi-word path. Shifts of 64 or more are avoided, leaving the integer part as 0.
    if(exponent >= 0) {
        if(exponent <= 11) {
            integer_small = mantissa << exponent;
        } else {
            big = true;
        }
    } else if(fraction_bits < 64) {
        integer_small = mantissa >> fraction_bits;
    }

    // Ties go to even, judged by the last printed digit or by the integer's low bit when there are
    // no fraction digits. Example with "%.0f": 2.5 gives 2 and 1.5 gives 2. With "%.2f", 0.125
    // gives digits 1 and 2, the rest is exactly one half, and 2 is even, so the output is "0.12".
    int round = fraction.compare_half();
    bool round_up;
    if(round > 0) {
        round_up = true;
    } else if(round < 0) {
        round_up = false;
    } else {
        unsigned previous = precision > 0 ? last_digit : (unsigned)(big ? 0 : integer_small & 1);
        round_up = previous & 1;
    }
    // Example: 0.96 with "%.1f" gives the digit 9 and a rest above one half, so the integer
    // becomes 1 and the output is "1.0".
    bool carry_into_integer = round_up && (precision == 0 || all_nines);

    if(big) {
        // At or above 2^64 the value is an integer, so no carry reaches here.
        integer_count = format_big_integer(mantissa, (unsigned)exponent, end);
    } else {
        if(carry_into_integer) {
            // 2^64 - 1 is never reached: the integer part of a double below
            // 2^64 with a fraction is far smaller.
            integer_small++;
        }
        integer_count = format_digits(integer_small, 10, false, end);
    }

    bool point = precision > 0 || (spec.flags & FlagAlternate);
    // The precision is counted in full because trailing zeros are always printed. Unlike integers,
    // the '0' flag still pads when a precision is given, and '-' takes priority over it.
    size_t length = sign_length + integer_count + (point ? 1 : 0) + precision;
    size_t pad = spec.width > length ? spec.width - length : 0;

    if(!(spec.flags & FlagLeft)) {
        if(spec.flags & FlagZero) {
            out.write(sign, sign_length);
            out.fill('0', pad);
        } else {
            out.fill(' ', pad);
            out.write(sign, sign_length);
        }
    } else {
        out.write(sign, sign_length);
    }
    out.write(end - integer_count, integer_count);
    if(point) out.put('.');

    // Second pass: print the fraction digits, holding back a run of nines
    // (and the digit before it) until it is known whether rounding changes
    // them.
    if(precision > 0) {
        // Regenerates the digits from the start, because the first pass consumed the fraction.
        fraction.set(mantissa, fraction_bits);
        int pending = -1; // digit waiting for the run of nines after it
        size_t nines = 0;
        size_t printed = 0;
        while(printed < precision && !fraction.zero()) {
            unsigned digit = fraction.next_digit();
            printed++;
            if(digit == 9) {
                nines++;
                continue;
            }
            // A non-9 digit settles everything before it, so the held digit and its nines can be
            // written.
            if(pending >= 0) out.put((char)('0' + pending));
            out.fill('9', nines);
            pending = (int)digit;
            nines = 0;
        }
        size_t trailing_zeros = precision - printed;
        if(round_up && trailing_zeros == 0) {
            // Carry: the pending digit grows by one and the nines become 0.
            // (With no pending digit the carry went into the integer part.)
            if(pending >= 0) out.put((char)('0' + pending + 1));
            out.fill('0', nines);
        } else {
            if(pending >= 0) out.put((char)('0' + pending));
            out.fill('9', nines);
            out.fill('0', trailing_zeros);
        }
    }

    if(spec.flags & FlagLeft) {
        out.fill(' ', pad);
    }
}

// Arguments narrower than int arrive promoted, so they are read as int or unsigned int and then
// narrowed. Example: "%hhd" with 300 prints 44.
template <typename T>
T read_arg(va_list& args) {
    if constexpr(sizeof(T) < sizeof(int)) {
        if constexpr(std::is_signed_v<T>) {
            return (T)va_arg(args, int);
        } else {
            return (T)va_arg(args, unsigned int);
        }
    } else {
        return va_arg(args, T);
    }
}

intmax_t read_signed(va_list& args, Length length) {
    switch(length) {
    case Length::Char: return read_arg<signed char>(args);
    case Length::Short: return read_arg<short>(args);
    case Length::Long: return read_arg<long>(args);
    case Length::LongLong: return read_arg<long long>(args);
    case Length::IntMax: return read_arg<intmax_t>(args);
    case Length::Size: return read_arg<std::make_signed_t<size_t>>(args);
    case Length::PtrDiff: return read_arg<ptrdiff_t>(args);
    default: return read_arg<int>(args);
    }
}

uintmax_t read_unsigned(va_list& args, Length length) {
    switch(length) {
    case Length::Char: return read_arg<unsigned char>(args);
    case Length::Short: return read_arg<unsigned short>(args);
    case Length::Long: return read_arg<unsigned long>(args);
    case Length::LongLong: return read_arg<unsigned long long>(args);
    case Length::IntMax: return read_arg<uintmax_t>(args);
    case Length::Size: return read_arg<size_t>(args);
    case Length::PtrDiff: return read_arg<std::make_unsigned_t<ptrdiff_t>>(args);
    default: return read_arg<unsigned int>(args);
    }
}

// Reads a decimal number, saturating well below the size_t range.
size_t read_number(const char*& format) {
    size_t n = 0;
    while(*format >= '0' && *format <= '9') {
        if(n < (size_t)INT_MAX) {
            n = n * 10 + (size_t)(*format - '0');
        }
        format++;
    }
    return n > (size_t)INT_MAX ? (size_t)INT_MAX : n;
}

// Returns the full length the output needs, whatever was truncated, or -1 for a null format or a
// length above INT_MAX.
int format(Sink& out, const char* format, va_list& args) {
    if(!format) return -1;

    while(*format) {
        if(*format != '%') {
            // Copy the literal run in one go.
            const char* run = format;
            while(*format && *format != '%') format++;
            out.write(run, (size_t)(format - run));
            continue;
        }
        format++;

        Spec spec;
        // Flags may repeat and come in any order.
        for(bool more = true; more;) {
            switch(*format) {
            case '-': spec.flags |= FlagLeft; format++; break;
            case '+': spec.flags |= FlagPlus; format++; break;
            case ' ': spec.flags |= FlagSpace; format++; break;
            case '#': spec.flags |= FlagAlternate; format++; break;
            case '0': spec.flags |= FlagZero; format++; break;
            default: more = false; break;
            }
        }

        if(*format == '*') {
            int width = va_arg(args, int);
            if(width < 0) {
                spec.flags |= FlagLeft;
                // Widening to long long before negating keeps INT_MIN from overflowing.
                spec.width = (size_t)(-(long long)width);
            } else {
                spec.width = (size_t)width;
            }
            format++;
        } else {
            spec.width = read_number(format);
        }

        // A '.' with no digits means a precision of 0, because read_number returns 0.
        if(*format == '.') {
            format++;
            spec.has_precision = true;
            if(*format == '*') {
                int precision = va_arg(args, int);
                // A negative precision counts as none.
                spec.has_precision = precision >= 0;
                spec.precision = precision >= 0 ? (size_t)precision : 0;
                format++;
            } else {
                spec.precision = read_number(format);
            }
        }

        Length length = Length::None;
        switch(*format) {
        case 'h':
            format++;
            if(*format == 'h') {
                length = Length::Char;
                format++;
            } else {
                length = Length::Short;
            }
            break;
        case 'l':
            format++;
            if(*format == 'l') {
                length = Length::LongLong;
                format++;
            } else {
                length = Length::Long;
            }
            break;
        case 'j': length = Length::IntMax; format++; break;
        case 'z': length = Length::Size; format++; break;
        case 't': length = Length::PtrDiff; format++; break;
        case 'L': length = Length::LongDouble; format++; break;
        default: break;
        }

        char conversion = *format;
        // A format that ends inside a conversion spec stops the walk, and nothing is written for
        // that spec.
        if(!conversion) break;
        format++;

        switch(conversion) {
        case 'd':
        case 'i': {
            intmax_t v = read_signed(args, length);
            // Negating in unsigned arithmetic handles the most negative value. Example: INT64_MIN
            // gives 2^63 with no signed overflow.
            uintmax_t magnitude = v < 0 ? (uintmax_t)0 - (uintmax_t)v : (uintmax_t)v;
            emit_integer(out, spec, magnitude, v < 0, true, 10, false);
            break;
        }
        case 'u': emit_integer(out, spec, read_unsigned(args, length), false, false, 10, false); break;
        case 'o': emit_integer(out, spec, read_unsigned(args, length), false, false, 8, false); break;
        case 'x': emit_integer(out, spec, read_unsigned(args, length), false, false, 16, false); break;
        case 'X': emit_integer(out, spec, read_unsigned(args, length), false, false, 16, true); break;
        case 'b': emit_integer(out, spec, read_unsigned(args, length), false, false, 2, false); break;
        case 'c': {
            char c = (char)va_arg(args, int);
            emit_field(out, spec, nullptr, 0, 0, &c, 1, false);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            size_t text_length;
            if(!text) {
                // Like the C library: the placeholder only when it fits whole.
                text = "(null)";
                // A null string prints "(null)" only when no precision is given or the precision
                // is at least 6. Otherwise it prints nothing.
                text_length = (spec.has_precision && spec.precision < 6) ? 0 : 6;
            } else if(spec.has_precision) {
                // Reads at most `precision` bytes, so with a precision the text need not be
                // NUL-terminated.
                const void* nul = memchr(text, 0, spec.precision);
                text_length = nul ? (size_t)((const char*)nul - text) : spec.precision;
            } else {
                text_length = strlen(text);
            }
            emit_field(out, spec, nullptr, 0, 0, text, text_length, false);
            break;
        }
        case 'p': {
            uintptr_t v = (uintptr_t)va_arg(args, void*);
            char digits[sizeof(uintptr_t) * 2];
            char* end = digits + sizeof(digits);
            // Prints uppercase hex with no "0x", zero-extended to every digit of uintptr_t.
            // Example on 64 bits: 0x1234 prints "0000000000001234". The '0' flag is dropped, so
            // the width pads with spaces.
            size_t n = format_digits(v, 16, true, end);
            Spec field = spec;
            field.flags &= ~(unsigned)FlagZero;
            emit_field(out, field, nullptr, 0, sizeof(digits) - n, end - n, n, false);
            break;
        }
        case 'f': {
            // With 'L', a long double is read and narrowed to double before formatting.
            double v = length == Length::LongDouble ? (double)va_arg(args, long double) : va_arg(args, double);
            emit_float(out, spec, v);
            break;
        }
        case '%': out.put('%'); break;
        default:
            // Unknown conversions (and "n") are written out and take no argument.
            out.put(conversion);
            break;
        }
    }

    if(out.count > (size_t)INT_MAX) return -1;
    return (int)out.count;
}

int format_to_buffer(char* buffer, size_t size, const char* fmt, va_list args) {
    // A null buffer is treated as size 0, so only the count is computed. This serves a sizing call
    // with a null buffer and size 0.
    Sink out{buffer, buffer ? size : 0, 0, nullptr, nullptr};
    va_list copy;
    // format advances the list through a reference. va_copy gives it a local va_list object to
    // bind to, even where va_list is an array type.
    va_copy(copy, args);
    int result = format(out, fmt, copy);
    va_end(copy);
    if(out.size > 0) {
        // Ends the string at count when it fit, else at the last slot. Example with size 4 and
        // "hello": the buffer holds "hel" plus a NUL, and 5 is returned.
        buffer[out.count < out.size ? out.count : out.size - 1] = '\0';
    }
    return result;
}

} // namespace

extern "C" {

int printf_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return format_to_buffer(buffer, size, format, args);
}

int printf_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = format_to_buffer(buffer, size, format, args);
    va_end(args);
    return result;
}

int printf_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // SIZE_MAX leaves the output unbounded, so the buffer must hold the whole text plus the NUL.
    int result = format_to_buffer(buffer, SIZE_MAX, format, args);
    va_end(args);
    return result;
}

int printf_vcbprintf(PrintfOutputCallback callback, void* context, const char* fmt, va_list args) {
    if(!callback) return -1;
    // Each byte goes to the callback, and no terminating NUL is sent.
    Sink out{nullptr, 0, 0, callback, context};
    va_list copy;
    va_copy(copy, args);
    int result = format(out, fmt, copy);
    va_end(copy);
    return result;
}

// The __wrap_ names follow the GNU linker's --wrap convention, so calls to sprintf, snprintf and
// vsnprintf can be routed to this engine at link time.
int __wrap_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = format_to_buffer(buffer, SIZE_MAX, format, args);
    va_end(args);
    return result;
}

int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = format_to_buffer(buffer, size, format, args);
    va_end(args);
    return result;
}

int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return format_to_buffer(buffer, size, format, args);
}

} // extern "C"
