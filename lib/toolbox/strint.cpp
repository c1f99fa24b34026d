#include "lib/toolbox/strint.h"

#include "core/check.h"

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// The value of a digit character, or 0xFF for anything else.
uint8_t digit_value(char c) {
    if(c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if(c >= 'a' && c <= 'z') return (uint8_t)(c - 'a' + 10);
    if(c >= 'A' && c <= 'Z') return (uint8_t)(c - 'A' + 10);
    return 0xFF;
}

} // namespace

StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* abs_out,
    bool* negative_out,
    uint8_t base,
    uint64_t max_abs_negative,
    uint64_t max_positive) {
    tarn_check(str);

    const char* p = str;
    while(is_space(*p)) p++;

    bool negative = false;
    if(*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-') return StrintParseSignError;
        if(negative && max_abs_negative == 0) return StrintParseSignError;
    }

    uint8_t implied_base = 10;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        implied_base = 16;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        p += 2;
        implied_base = 2;
    } else if(p[0] == '0') {
        p += 1;
        implied_base = 8;
    }
    if(base == 0) base = implied_base;

    const uint64_t limit = negative ? max_abs_negative : max_positive;
    uint64_t value = 0;
    bool taken = false;
    for(;; p++) {
        const uint8_t digit = digit_value(*p);
        if(digit >= base) break;
        // value * base + digit must stay within the limit. The first test
        // keeps value * base within the limit, so the second subtraction
        // cannot wrap whatever the limit is.
        if(value > limit / base || digit > limit - value * base) {
            return StrintParseOverflowError;
        }
        value = value * base + digit;
        taken = true;
    }

    // A lone '0' was taken as the octal prefix: it is the number 0.
    if(!taken && implied_base != 8) return StrintParseAbsentError;

    if(abs_out) *abs_out = value;
    if(negative_out) *negative_out = negative;
    if(end) *end = const_cast<char*>(p);
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint64_t value = 0;
    StrintParseError error = strint_to_uint64_internal(str, end, &value, nullptr, base, 0, UINT32_MAX);
    if(error == StrintParseNoError && out) *out = (uint32_t)value;
    return error;
}
