#pragma once

// The process-wide logger. Lines go to a list of output handlers (in normal
// operation one handler that sends the bytes to the log serial port). A
// line reads: tick, space, colour, "[" level letter "]", "[" tag "]", space,
// colour reset, message, CR LF.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnLogLevelDefault = 0, // stored as Info by tarn_log_set_level
    TarnLogLevelNone = 1,
    TarnLogLevelError = 2,
    TarnLogLevelWarn = 3,
    TarnLogLevelInfo = 4,
    TarnLogLevelDebug = 5,
    TarnLogLevelTrace = 6,
} TarnLogLevel;

// Receives raw bytes (not NUL-terminated) and must consume them before it
// returns. Called with interrupts masked during a crash report.
typedef void (*TarnLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// Two handlers are equal when both members are equal.
typedef struct {
    TarnLogHandlerCallback callback;
    void* context;
} TarnLogHandler;

// Threshold Info, a new recursive lock, no handlers. Called once by the
// runtime start-up before any thread runs.
void tarn_log_init(void);

// Levels above Trace are a check failure; Default is stored as Info.
void tarn_log_set_level(TarnLogLevel level);
TarnLogLevel tarn_log_get_level(void);

// Adds a handler at the head of the list (it gets the bytes first). False,
// and no change, when an equal handler is already registered.
bool tarn_log_add_handler(TarnLogHandler handler);
// Removes every entry equal to `handler`; true when one was removed.
bool tarn_log_remove_handler(TarnLogHandler handler);

// Hands raw bytes to every handler, newest first. From an interrupt or
// with interrupts masked the bytes are dropped while a thread holds the
// log lock (except the crash report's: nothing else runs any more).
void tarn_log_tx(const uint8_t* data, size_t size);
void tarn_log_puts(const char* data);
// Unsigned decimal / lower-case hexadecimal without prefix or leading
// zeros. Never allocate.
void tarn_log_putu32(uint32_t data);
void tarn_log_puthex32(uint32_t data);

// One log line at `level` with the module's `tag`. Prints nothing from an
// interrupt handler or when the level is above the threshold.
void tarn_log_print_format(TarnLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void tarn_log_print_vformat(TarnLogLevel level, const char* tag, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#define TARN_LOG_E(tag, format, ...) tarn_log_print_format(TarnLogLevelError, tag, format, ##__VA_ARGS__)
#define TARN_LOG_W(tag, format, ...) tarn_log_print_format(TarnLogLevelWarn, tag, format, ##__VA_ARGS__)
#define TARN_LOG_I(tag, format, ...) tarn_log_print_format(TarnLogLevelInfo, tag, format, ##__VA_ARGS__)
#define TARN_LOG_D(tag, format, ...) tarn_log_print_format(TarnLogLevelDebug, tag, format, ##__VA_ARGS__)
#define TARN_LOG_T(tag, format, ...) tarn_log_print_format(TarnLogLevelTrace, tag, format, ##__VA_ARGS__)
