#pragma once

// The compact formatter: one printf engine for log lines, TarnString and
// the firmware's sprintf/snprintf/vsnprintf.
//
// Flags "-", "+", " ", "#", "0"; width and precision (digits or "*");
// length modifiers hh h l ll j z t (and L for f); conversions d i u o x X
// b c s p f %. "p" prints the pointer in upper-case hexadecimal, zero
// padded to the pointer's width (8 digits on the device) with no prefix.
// "f" prints a double in fixed point from its exact binary value, rounded to
// nearest with ties to even, precision 6 by default; inf and nan print as
// "inf" and "nan". Any other
// conversion letter (including "n") is written out as the letter itself and
// takes no argument.
//
// The results follow snprintf: the length the whole text would have,
// without the terminator; output is cut to the buffer (size - 1 bytes plus
// the terminator when size > 0). A null format gives -1.

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives each output byte.
typedef void (*PrintfOutputCallback)(char character, void* context);

int printf_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int printf_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Unbounded: the caller guarantees the room.
int printf_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Streams the output to `callback` instead of a buffer.
int printf_vcbprintf(PrintfOutputCallback callback, void* context, const char* format, va_list args);

// The C library's sprintf, snprintf and vsnprintf in firmware code land
// here: on the device through -Wl,--wrap=sprintf,--wrap=snprintf,
// --wrap=vsnprintf, on the host through the firmware libraries' symbol
// rewrite (see core/memmgr.h).
int __wrap_sprintf(char* buffer, const char* format, ...);
int __wrap_snprintf(char* buffer, size_t size, const char* format, ...);
int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
