// Paths, the integer parser, hex, CRC-32 of buffers and the low-pass filter.

#include "lib/toolbox/crc32_calc.h"
#include "lib/toolbox/dsp.h"
#include "lib/toolbox/hex.h"
#include "lib/toolbox/path.h"
#include "lib/toolbox/strint.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

/* ---- Paths ---- */

TEST(PathTest, Append) {
    // Each case goes through both path_append, which edits the path in place, and path_concat,
    // which writes into a separate string; both must give the same result.
    struct Case {
        const char* path;
        const char* suffix;
        const char* expected;
    };
    // Whitespace around either part is trimmed, slashes at the join collapse to one, and a
    // trailing slash on the suffix is dropped; an empty base still yields a rooted path, as the
    // last case shows.
    const Case cases[] = {
        {"/ext/", "/a/", "/ext/a"},
        {"/ext///", "a", "/ext/a"},
        {"/ext", " /b/ ", "/ext/b"},
        {" /ext/\r\n", "\t/dir/file.txt\n", "/ext/dir/file.txt"},
        {"/ext/a", "b/c", "/ext/a/b/c"},
        {"", "a", "/a"},
    };
    for(const Case& c : cases) {
        TarnString* path = tarn_string_alloc_set_str(c.path);
        path_append(path, c.suffix);
        EXPECT_STREQ(tarn_string_get_cstr(path), c.expected) << '"' << c.path << "\" + \"" << c.suffix << '"';
        tarn_string_free(path);

        // Starting the output as "stale" shows that path_concat replaces the string rather than
        // appending to it.
        TarnString* out = tarn_string_alloc_set_str("stale");
        path_concat(c.path, c.suffix, out);
        EXPECT_STREQ(tarn_string_get_cstr(out), c.expected);
        tarn_string_free(out);
    }
}

TEST(PathTest, ExtractDirname) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Trailing slashes go before the last component is cut, so "/ext/a//" gives "/ext"; a path
    // with no slash comes back whole but trimmed, and one component under the root gives an empty
    // string.
    const Case cases[] = {
        {"/ext/a/b.txt", "/ext/a"},
        {"/ext/a/", "/ext"},
        {"/ext/a//", "/ext"},
        {"/f", ""},
        {"name", "name"},
        {" name.txt\n", "name.txt"},
        {"/", ""},
    };
    for(const Case& c : cases) {
        TarnString* dirname = tarn_string_alloc_set_str("stale");
        path_extract_dirname(c.path, dirname);
        EXPECT_STREQ(tarn_string_get_cstr(dirname), c.expected) << '"' << c.path << '"';
        tarn_string_free(dirname);
    }
}

/* ---- Integers ---- */

constexpr int kNoEnd = -1;

TEST(StrintTest, ToUint32) {
    struct Case {
        const char* text;
        uint8_t base;
        StrintParseError error;
        uint32_t value;
        int end; // offset of the first character after the digits
    };
    // Base 0 takes the base from the prefix: 0x or 0X hex, 0b binary, a leading 0 octal, otherwise
    // decimal. "Zz" in base 36 is 35 * 36 + 35 = 1295, and six whitespace characters put the end
    // of "\t\n\v\f\r 12" at offset 8. A minus sign is refused even on zero, and a prefix with no
    // digit after it counts as absent.
    const Case cases[] = {
        {"  42x", 0, StrintParseNoError, 42, 4},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0X1f", 16, StrintParseNoError, 31, 4},
        {"010", 0, StrintParseNoError, 8, 3},
        {"0", 0, StrintParseNoError, 0, 1},
        {"0;", 0, StrintParseNoError, 0, 1},
        {"08", 0, StrintParseNoError, 0, 1}, // octal: the 8 ends the number
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0x10", 10, StrintParseNoError, 10, 4}, // prefix skipped, base kept
        {"+7", 0, StrintParseNoError, 7, 2},
        {"\t\n\v\f\r 12", 0, StrintParseNoError, 12, 8},
        {"12abc", 10, StrintParseNoError, 12, 2},
        {"Zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFu, 10},
        {"4294967296", 0, StrintParseOverflowError, 0, kNoEnd},
        {"0x100000000", 0, StrintParseOverflowError, 0, kNoEnd},
        {"99999999999999999999999", 0, StrintParseOverflowError, 0, kNoEnd},
        {"-5", 0, StrintParseSignError, 0, kNoEnd},
        {"-0", 0, StrintParseSignError, 0, kNoEnd},
        {"+-5", 0, StrintParseSignError, 0, kNoEnd},
        {"--5", 0, StrintParseSignError, 0, kNoEnd},
        {"", 0, StrintParseAbsentError, 0, kNoEnd},
        {"x", 0, StrintParseAbsentError, 0, kNoEnd},
        {"   ", 0, StrintParseAbsentError, 0, kNoEnd},
        {"+", 0, StrintParseAbsentError, 0, kNoEnd},
        {"0x", 0, StrintParseAbsentError, 0, kNoEnd},
        {"0xg", 0, StrintParseAbsentError, 0, kNoEnd},
    };
    for(const Case& c : cases) {
        // These sentinels let the failure branch see whether either output was touched.
        uint32_t value = 0xDEADBEEF;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error) << '"' << c.text << '"';
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
            EXPECT_EQ(end, c.text + c.end) << '"' << c.text << '"';
        } else {
            // Outputs are written only on success.
            EXPECT_EQ(value, 0xDEADBEEF) << '"' << c.text << '"';
            EXPECT_EQ(end, nullptr) << '"' << c.text << '"';
        }
    }
    // The outputs are optional.
    EXPECT_EQ(strint_to_uint32("17", nullptr, nullptr, 0), StrintParseNoError);
}

// The overflow test must hold at the edges of any limit, including limits
// smaller than a digit, where "limit - digit" would wrap.
TEST(StrintTest, LimitsAndSigns) {
    struct Case {
        const char* text;
        uint64_t max_abs_negative;
        uint64_t max_positive;
        StrintParseError error;
        uint64_t abs;
        bool negative;
    };
    // Each case gives the largest magnitude allowed for a negative number and the largest positive
    // value, and a negative result comes back as its magnitude plus a flag. "0b11" is 3, over a
    // limit of 2; "-129" is one past 128; a space between sign and digits makes the number absent.
    const Case cases[] = {
        {"18446744073709551615", 0, UINT64_MAX, StrintParseNoError, UINT64_MAX, false},
        {"18446744073709551616", 0, UINT64_MAX, StrintParseOverflowError, 0, false},
        {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, StrintParseNoError, UINT64_MAX, false},
        {"0x10000000000000000", 0, UINT64_MAX, StrintParseOverflowError, 0, false},
        {"0", 0, 0, StrintParseNoError, 0, false},
        {"1", 0, 0, StrintParseOverflowError, 0, false},
        {"9", 0, 5, StrintParseOverflowError, 0, false},
        {"5", 0, 5, StrintParseNoError, 5, false},
        {"10", 0, 9, StrintParseOverflowError, 0, false},
        {"0b11", 0, 2, StrintParseOverflowError, 0, false},
        {"-128", 128, 127, StrintParseNoError, 128, true},
        {"-129", 128, 127, StrintParseOverflowError, 0, false},
        {"128", 128, 127, StrintParseOverflowError, 0, false},
        {"+127", 128, 127, StrintParseNoError, 127, false},
        {"-9223372036854775808", 9223372036854775808ull, INT64_MAX, StrintParseNoError, 9223372036854775808ull, true},
        {"- 1", 1, 1, StrintParseAbsentError, 0, false},
    };
    for(const Case& c : cases) {
        uint64_t abs = 0;
        bool negative = false;
        // With no end pointer and base 0, only the error and the two outputs are checked, and the
        // outputs only on success.
        EXPECT_EQ(strint_to_uint64_internal(c.text, nullptr, &abs, &negative, 0, c.max_abs_negative, c.max_positive),
                  c.error)
            << '"' << c.text << "\" limits " << c.max_abs_negative << "/" << c.max_positive;
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(abs, c.abs) << '"' << c.text << '"';
            EXPECT_EQ(negative, c.negative) << '"' << c.text << '"';
        }
    }
}

/* ---- Hex ---- */

TEST(HexTest, Nibbles) {
    const std::string valid = "0123456789abcdefABCDEF";
    // Every char value is tried, so any byte outside the 22 hex digits, NUL included, must be
    // refused and leave the nibble at its preset 0xAA.
    for(int c = 0; c < 256; c++) {
        uint8_t nibble = 0xAA;
        const bool is_hex = c != 0 && valid.find((char)c) != std::string::npos;
        ASSERT_EQ(hex_char_to_hex_nibble((char)c, &nibble), is_hex) << c;
        if(is_hex) {
            // The expected nibble comes from std::stoi in base 16, which accepts both letter
            // cases.
            EXPECT_EQ(nibble, std::stoi(std::string(1, (char)c), nullptr, 16)) << c;
        } else {
            EXPECT_EQ(nibble, 0xAA) << c;
        }
    }
    uint8_t value = 0x55;
    // The first character is the high nibble, so 'f','0' gives 0xF0; a bad character in either
    // place fails and leaves the value as it was.
    EXPECT_TRUE(hex_char_to_uint8('f', '0', &value));
    EXPECT_EQ(value, 0xF0);
    EXPECT_FALSE(hex_char_to_uint8('0', 'g', &value));
    EXPECT_FALSE(hex_char_to_uint8('g', '0', &value));
    EXPECT_EQ(value, 0xF0);
}

TEST(HexTest, CharsToBytes) {
    struct Case {
        const char* text;
        bool result;
        std::vector<uint8_t> bytes; // bytes written; the rest stays 0xEE
    };
    // Pairs are converted from the left until the text ends or a pair fails: "A1G2" writes 0xA1
    // before failing, "A1b" succeeds with its lone last character ignored, and a text with no
    // whole pair fails.
    const Case cases[] = {
        {"A1b2", true, {0xA1, 0xB2}},
        {"A1G2", false, {0xA1}},
        {"A1b", true, {0xA1}},
        {"00ff7F", true, {0x00, 0xFF, 0x7F}},
        {"", false, {}},
        {"A", false, {}},
        {"zz11", false, {}},
    };
    for(const Case& c : cases) {
        uint8_t buffer[8];
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(hex_chars_to_uint8(c.text, buffer), c.result) << '"' << c.text << '"';
        for(size_t i = 0; i < sizeof(buffer); i++) {
            const uint8_t expected = i < c.bytes.size() ? c.bytes[i] : 0xEE;
            EXPECT_EQ(buffer[i], expected) << '"' << c.text << "\" byte " << i;
        }
    }
}

/* ---- CRC-32 ---- */

TEST(Crc32Test, CheckValueAndEmptyInput) {
    // The first argument is the CRC to continue from, 0 to start; "123456789" gives the usual
    // CRC-32 check value, and a null buffer is accepted when the length is 0.
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0u);
    // Continuing with nothing leaves a CRC as it is.
    EXPECT_EQ(crc32_calc_buffer(0xCBF43926u, "", 0), 0xCBF43926u);
}

// Against zlib's CRC-32 of the same bytes, in one piece and chained at
// every split point.
TEST(Crc32Test, MatchesZlibAndChains) {
    // Seeding the second call with the CRC of "1234" must give the CRC of all nine bytes.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);

    // A fixed seed makes the 300 bytes the same on every run; the cast keeps only the low byte of
    // each draw.
    std::mt19937 random(7);
    std::vector<uint8_t> data(300);
    for(uint8_t& byte : data) byte = (uint8_t)random();
    const uint32_t expected = (uint32_t)crc32(0, data.data(), (uInt)data.size());
    EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), expected);
    // Split runs from 0 to the full size inclusive, so an empty head and an empty tail are both
    // covered; ASSERT stops at the first bad split rather than reporting up to 301 failures.
    for(size_t split = 0; split <= data.size(); split++) {
        const uint32_t head = crc32_calc_buffer(0, data.data(), split);
        ASSERT_EQ(crc32_calc_buffer(head, data.data() + split, data.size() - split), expected) << split;
    }
}

/* ---- Low-pass filter ---- */

TEST(DspTest, LowPass) {
    // The third argument moves the result from the first value at 0 to the second at 1; 0.75 gives
    // 10 + 0.75 * (2 - 10) = 4.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 2.0f, 0.0f), 10.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 2.0f, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 2.0f, 0.75f), 4.0f);
}

} // namespace
