#pragma once

// Hexadecimal digits and byte pairs.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// '0'-'9', 'A'-'F' and 'a'-'f' give 0-15; anything else returns false and
// leaves `*nibble` alone.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

// `*value` = hi * 16 + low when both are hexadecimal digits; else false and
// `*value` is left alone.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);

// Converts successive character pairs of `value_str` into successive bytes
// of `value` (which must have room for strlen(value_str) / 2 bytes) while
// at least two characters remain. Stops at the end, at a single trailing
// character (ignored) or at the first invalid pair, and returns the result
// of the last pair converted: "A1b2" gives A1 B2 and true, "A1G2" gives A1
// and false, "A1b" gives A1 and true, "" and "A" give false.
bool hex_chars_to_uint8(const char* value_str, uint8_t* value);

#ifdef __cplusplus
}
#endif
