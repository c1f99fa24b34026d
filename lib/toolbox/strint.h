#pragma once

// Strict text-to-integer parsing. Unlike the C library's strto* functions
// the parser reports why a text is not a number, and never wraps: a value
// beyond the caller's limit is an error, not a clipped or wrapped number.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1, // a sign where none is allowed, or two signs
    StrintParseAbsentError = 2, // no digit
    StrintParseOverflowError = 3, // beyond the limit
} StrintParseError;

// Parses `str`: leading whitespace (characters 9-13 and space), one optional
// '+' or '-', a prefix ("0x"/"0X": base 16, "0b"/"0B": base 2, a leading
// '0': base 8), then digits ('0'-'9', then 'a'-'z' or 'A'-'Z' for 10-35).
// The prefix is skipped even when `base` is given; a `base` of 0 takes the
// one the prefix implies (10 without a prefix). The first character that is
// no digit of the base ends the number. A lone "0" is 0.
//
// The magnitude may reach `max_abs_negative` for a negative number (0: no
// '-' allowed) and `max_positive` otherwise. `end` (first character after
// the digits), `abs_out` and `negative_out` are optional and written only
// on success.
StrintParseError strint_to_uint64_internal(
    const char* str,
    char** end,
    uint64_t* abs_out,
    bool* negative_out,
    uint8_t base,
    uint64_t max_abs_negative,
    uint64_t max_positive);

// A non-negative 32-bit number: any '-' is a StrintParseSignError. `end`
// and `out` are optional.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
