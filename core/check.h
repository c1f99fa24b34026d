#pragma once

// Fatal checks and the crash report.
//
// Every failed check or assertion, the kernel's configuration assertion
// ("FreeRTOS Assert"), the C library's assertion routine, abort()
// ("AbortHandler", provided by core/check), fault handlers and the memory
// manager end in __tarn_crash_implementation: it masks interrupts, prints
// the crash report through the log handlers and halts for good. On the
// host the halt ends the process with status TARN_CRASH_HOST_EXIT_STATUS
// (3), so death tests can check the report.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message markers understood by __tarn_crash_implementation.
#define TARN_CRASH_MESSAGE_ASSERT ((const char*)1) // "tarn_assert failed"
#define TARN_CRASH_MESSAGE_CHECK  ((const char*)2) // "tarn_check failed"

// Exit status of a halted host process.
#define TARN_CRASH_HOST_EXIT_STATUS 3

// The message of the crash in progress, and r0..r11 and lr as they were
// when the crash was raised (kept for a debugger).
extern const char* volatile __tarn_check_message;
extern volatile uint32_t __tarn_check_registers[13];

// Prints the crash report and halts. `message` is a text, null ("Fatal
// Error") or one of the markers above. Never returns.
__attribute__((noreturn)) void __tarn_crash_implementation(const char* message);

// Hook called while the crash report is written. The default (weak) prints
// "No additional crash handler defined.\r\n".
void tarn_crash_handler(void);

#ifdef __cplusplus
}
#endif

// Crash with the given text (null: "Fatal Error").
#define tarn_crash(message) __tarn_crash_implementation(message)

// Crash with "tarn_check failed" when the condition is false. Always on.
#define tarn_check(condition)                                       \
    do {                                                            \
        if(!(condition)) {                                          \
            __tarn_crash_implementation(TARN_CRASH_MESSAGE_CHECK);  \
        }                                                           \
    } while(0)

// Crash with "tarn_assert failed" when the condition is false. Assertions
// are compiled into this system and behave like checks.
#define tarn_assert(condition)                                      \
    do {                                                            \
        if(!(condition)) {                                          \
            __tarn_crash_implementation(TARN_CRASH_MESSAGE_ASSERT); \
        }                                                           \
    } while(0)
