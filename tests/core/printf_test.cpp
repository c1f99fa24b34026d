// The compact formatter. For the conversions the C library also has, its
// snprintf is the reference: a table of formats and values must come out
// byte for byte the same, with the same result. Our own rules (p, b,
// unknown conversions, bounded output) are checked against fixed texts.

#include "lib/printf/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Formats through printf_vsnprintf into a 1024-byte stack buffer and also checks the returned
// count: it must be non-negative and equal the length of the text written. Every comparison test
// therefore checks our result value as well as our text. Any format used with this helper must
// produce fewer than 1024 bytes, or the length check fails.
std::string ours(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int result = printf_vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_GE(result, 0);
    EXPECT_EQ((size_t)result, strlen(buffer)) << format;
    return buffer;
}

// Same 1024-byte buffer, filled by the C library's vsnprintf. Only the text is returned, and the
// library's count is discarded.
std::string reference(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// Each of the 32 formats is paired with each of the 13 values, giving 416 comparisons. The value
// is passed as int even for %u, %o, %x and the hh/h forms, so negative values show up in both
// engines as their unsigned or narrowed forms. A trailing "|" after left-justified formats makes
// the padding on the right visible in the compared text.
TEST(PrintfTest, IntegerConversionsMatchTheCLibrary) {
    const char* formats[] = {
        "%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+ d", "%.3d", "%8.3d", "%-+8.3d|", "%.0d",
        "%08.3d", "%u", "%+u", "%.0u", "%o", "%#o", "%#.0o", "%#5o", "%x", "%X", "%#x", "%#X", "%08x",
        "%#010x", "%#5.0x", "%-#8x|", "%hhd", "%hd", "%hhu", "%hx",
    };
    // Zero exercises the precision-zero forms such as "%.0d", which print nothing for it. 255/256
    // and 65535/-32768 sit on the hh and h narrowing edges, and the INT32 limits include a value
    // whose negation does not fit.
    const int values[] = {0, 1, -1, 7, 42, -42, 255, 256, 65535, -32768, 123456789, INT32_MAX, INT32_MIN};
    for(const char* format : formats) {
        for(int value : values) {
            EXPECT_EQ(ours(format, value), reference(format, value)) << format << " " << value;
        }
    }
}

// Every argument has exactly the type its modifier names. The final plain %d of 99 is there so
// that a misread width in an earlier field also shifts this last field.
TEST(PrintfTest, LengthModifiersReadTheRightArgument) {
    // A wrong argument width shows up as garbage in the following ones.
    const char* format = "%lld|%llu|%llx|%ld|%lu|%zu|%zd|%td|%jd|%ju|%d";
    EXPECT_EQ(ours(format, (long long)INT64_MIN, (unsigned long long)UINT64_MAX, 0x123456789abcdefULL,
                   (long)-5, (unsigned long)5, (size_t)SIZE_MAX, (ptrdiff_t)-3, (ptrdiff_t)-7,
                   (intmax_t)INT64_MIN, (uintmax_t)UINT64_MAX, 99),
              reference(format, (long long)INT64_MIN, (unsigned long long)UINT64_MAX, 0x123456789abcdefULL,
                        (long)-5, (unsigned long)5, (size_t)SIZE_MAX, (ptrdiff_t)-3, (ptrdiff_t)-7,
                        (intmax_t)INT64_MIN, (uintmax_t)UINT64_MAX, 99));
    // hh and h narrow what was passed as int.
    EXPECT_EQ(ours("%hhu %hu %hhd", 300, 70000, 200), "44 4464 -56");
}

TEST(PrintfTest, StarWidthAndPrecision) {
    // The third pair passes a width of -5. C treats a negative width as the - flag with width 5,
    // so 42 comes out left-justified.
    EXPECT_EQ(ours("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), reference("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42));
    // A negative precision counts as none.
    EXPECT_EQ(ours("%.*d|%.*d|%.*f", 4, 7, -1, 7, -1, 1.25), reference("%.*d|%.*d|%.*f", 4, 7, -1, 7, -1, 1.25));
}

TEST(PrintfTest, TextConversionsMatchTheCLibrary) {
    const char* formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%10.2s", "%.0s", "%05s", "%.10s"};
    for(const char* format : formats) {
        EXPECT_EQ(ours(format, "hello"), reference(format, "hello")) << format;
        // Whatever the C library prints for a null pointer, including when a precision cuts it
        // short, ours must print the same.
        EXPECT_EQ(ours(format, (const char*)nullptr), reference(format, (const char*)nullptr)) << format;
    }
    EXPECT_EQ(ours("%c|%5c|%-5c|%%|%d%%", 'a', 'b', 'c', 3), reference("%c|%5c|%-5c|%%|%d%%", 'a', 'b', 'c', 3));
    // Precision bounds the read: the text need not be terminated.
    const char unterminated[3] = {'a', 'b', 'c'};
    // With precision 3 the formatter may read at most 3 bytes. It must stop at the precision
    // rather than search for a terminator that this array does not have.
    EXPECT_EQ(ours("%.3s", unterminated), "abc");
}

TEST(PrintfTest, FixedPointMatchesTheCLibrary) {
    const char* formats[] = {"%f", "%.0f", "%.1f", "%.2f", "%.3f", "%.10f", "%.25f", "%12.3f", "%-12.3f|",
                             "%012.3f", "%+f", "% f", "%#.0f", "%+012.4f", "%.17f", "%Lf"};
    // 0.5, 1.5 and 2.5 are exact binary ties under %.0f. 1e20, 2^64 and 1e22 have integer parts
    // too large for a 64-bit integer. The list ends with the largest double, the smallest
    // subnormal, the smallest normal, both infinities and NaN.
    const double values[] = {
        0.0, -0.0, 0.5, 1.5, 2.5, -0.5, 0.125, 0.375,
        0.35,                 // just below 0.35: rounds down
        1.005, 2.675, 0.045,  // likewise just below their halves
        9.9999, 0.99999999, 999999.9999996, 123.456, -123.456, 1e-7, 5e-5, 3.14159265358979, 1.0 / 3,
        1e15, 1e16 + 2, 1e20, 18446744073709551616.0, 1e22, 1.7976931348623157e308, 4.9e-324,
        2.2250738585072014e-308, INFINITY, -INFINITY, NAN};
    for(const char* format : formats) {
        // "%Lf" is the one format here containing L, and its values are converted to long double
        // so that the argument read matches what was passed.
        bool long_double = strstr(format, "L") != nullptr;
        for(double value : values) {
            if(long_double) {
                EXPECT_EQ(ours(format, (long double)value), reference(format, (long double)value)) << format;
            } else {
                EXPECT_EQ(ours(format, value), reference(format, value)) << format << " " << value;
            }
        }
    }
}

// The fixed seed makes a failure reproducible from the printed bits. ASSERT stops at the first
// mismatch instead of reporting thousands of them.
TEST(PrintfTest, FixedPointOfRandomDoublesMatchesTheCLibrary) {
    // Arbitrary bit patterns reach every exponent; decimal-looking values
    // hit the rounding ties that matter for volts and amperes.
    std::mt19937_64 random(20240611);
    for(int i = 0; i < 20000; i++) {
        uint64_t bits = random();
        double value;
        memcpy(&value, &bits, sizeof(value));
        char format[16];
        // "%%" gives the literal percent sign, so this builds "%.Nf" with N from 0 to 19.
        snprintf(format, sizeof(format), "%%.%df", (int)(random() % 20));
        ASSERT_EQ(ours(format, value), reference(format, value)) << format << " bits " << bits;
    }
    for(int i = 0; i < 20000; i++) {
        // An integer in [-1000000, 1000000] is divided by 10^0 to 10^6. For example, 123456 / 10^3
        // gives 123.456, which has no exact binary form, so its rounding at %.2f depends on the
        // stored value.
        double value = (double)((int64_t)(random() % 2000001) - 1000000) / std::pow(10.0, (int)(random() % 7));
        char format[16];
        snprintf(format, sizeof(format), "%%.%df", (int)(random() % 8));
        ASSERT_EQ(ours(format, value), reference(format, value)) << format << " " << value;
    }
}

#pragma GCC diagnostic pop

// All results are formatted when the array is built and compared afterwards. %b prints an unsigned
// value in binary, and with # it adds "0b" for any value other than zero. %llb must read a 64-bit
// argument.
TEST(PrintfTest, OwnConversions) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {ours("%b", 10u), "1010"},
        {ours("%#b", 5u), "0b101"},
        {ours("%#b", 0u), "0"},
        {ours("%08b", 5u), "00000101"},
        {ours("%llb", 1ULL << 40), "10000000000000000000000000000000000000000"},
        // Pointers: upper case, zero padded to the pointer's width, no prefix.
        {ours("%p", (void*)0x1a2b), sizeof(void*) == 8 ? "0000000000001A2B" : "00001A2B"},
        {ours("[%20p]", (void*)nullptr), sizeof(void*) == 8 ? "[    0000000000000000]" : "[            00000000]"},
        // Unknown conversions are written out and take no argument.
        {ours("%e|%d", 7), "e|7"},
        {ours("%5q%d", 1), "q1"},
        {ours("100%"), "100"},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

// %n is treated like the unknown conversions: its letter is written out and nothing is ever stored
// through the pointer.
TEST(PrintfTest, PercentNWritesNothing) {
    int target = 1234;
    EXPECT_EQ(ours("a%nb", &target), "anb");
    EXPECT_EQ(target, 1234);
}

TEST(PrintfTest, OutputIsBoundedAndTheResultIsTheFullLength) {
    char buffer[8];
    // Filling with 'X' shows afterwards exactly which bytes were written.
    memset(buffer, 'X', sizeof(buffer));
    // "abcdef|12345" is 12 characters. A bound of 5 leaves room for 4 of them plus the terminator,
    // yet the result is the full 12.
    EXPECT_EQ(printf_snprintf(buffer, 5, "%s|%d", "abcdef", 12345), 12);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], 'X'); // nothing written past the bound

    // A bound of 1 leaves room only for the terminator, and the result is still the full length 2.
    EXPECT_EQ(printf_snprintf(buffer, 1, "%d", 42), 2);
    EXPECT_STREQ(buffer, "");
    // With no buffer and a zero bound, only the count is made. Width 5 fixes the length at 5
    // however 2.25 rounds.
    EXPECT_EQ(printf_snprintf(nullptr, 0, "%5.1f", 2.25), 5);

    // Long padding is counted, not written.
    EXPECT_EQ(printf_snprintf(buffer, sizeof(buffer), "%1000d", 1), 1000);
    // 7 spaces and the terminator fill the 8-byte buffer, while the result counts all 1000
    // characters.
    EXPECT_STREQ(buffer, "       ");

    EXPECT_EQ(printf_snprintf(buffer, sizeof(buffer), nullptr), -1);
}

TEST(PrintfTest, SprintfWrapperAndCallbackOutput) {
    char buffer[64];
    // 0xbeef already has 4 hex digits, so "%04x" adds no zeros, and "reg=" plus "beef" makes 8.
    EXPECT_EQ(__wrap_sprintf(buffer, "%s=%04x", "reg", 0xbeefu), 8);
    EXPECT_STREQ(buffer, "reg=beef");
    EXPECT_EQ(__wrap_snprintf(buffer, 4, "%d", 123456), 6);
    EXPECT_STREQ(buffer, "123");

    std::string collected;
    // A lambda that captures nothing converts to the plain callback type. The string arrives as
    // the context pointer, and each output character is appended to it.
    auto collect = [](char c, void* context) { static_cast<std::string*>(context)->push_back(c); };
    auto call = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        int result = printf_vcbprintf(collect, &collected, format, args);
        va_end(args);
        return result;
    };
    // 2.9996 at three decimals rounds up to 3.000, carrying across the decimal point. The 26
    // characters are 13 for "USB PD Mode: ", 6 for "5.000V", 1 space and 6 for "3.000A".
    EXPECT_EQ(call("USB PD Mode: %.3fV %.3fA", 5.0, 2.9996), 26);
    EXPECT_EQ(collected, "USB PD Mode: 5.000V 3.000A");
}

} // namespace
