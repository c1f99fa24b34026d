// The process-wide logger.

#include "core/log.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log_i.h"
#include "core/mutex.h"
#include "core/string.h"
#include "lib/kernel/kernel.h"

namespace {

struct TarnLogHandlerItem {
    TarnLogHandler handler;
    TarnLogHandlerItem* next;
};

struct TarnLogParams {
    volatile TarnLogLevel log_level;
    TarnMutex* mutex;                // recursive: a whole line is written under one hold
    TarnLogHandlerItem* tx_handlers; // newest first
};

TarnLogParams tarn_log = {TarnLogLevelInfo, nullptr, nullptr};

// Set by the crash routine: the lock's owner no longer keeps bytes out.
volatile bool crash_report = false;

struct LevelStyle {
    const char* letter;
    const char* colour;
};

constexpr LevelStyle level_styles[] = {
    {" ", "\033[0m"},    // Default
    {" ", "\033[0m"},    // None
    {"E", "\033[0;31m"}, // Error: red
    {"W", "\033[0;33m"}, // Warn: yellow
    {"I", "\033[0;32m"}, // Info: green
    {"D", "\033[0;34m"}, // Debug: blue
    {"T", "\033[0;35m"}, // Trace: magenta
};

bool handler_equal(const TarnLogHandler& a, const TarnLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void walk_handlers(const uint8_t* data, size_t size) {
    for(TarnLogHandlerItem* item = tarn_log.tx_handlers; item; item = item->next) {
        item->handler.callback(data, size, item->handler.context);
    }
}

// How the log lock is held by a caller in thread context.
enum class Hold {
    None,    // start-up code before the scheduler: alone, goes without it
    Taken,   // taken, to be released
    Refused, // not obtained: with the scheduler suspended, another thread holds it
};

// Takes the log lock: waiting for it while the scheduler runs, trying once
// while the scheduler is suspended (nothing may block then, and writing
// without it would cut into another thread's line), not at all before the
// scheduler starts.
Hold lock() {
    if(!tarn_log.mutex || xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return Hold::None;
    if(!tarn_kernel_is_running()) {
        return tarn_mutex_acquire(tarn_log.mutex, 0) == TarnStatusOk ? Hold::Taken : Hold::Refused;
    }
    return tarn_mutex_acquire(tarn_log.mutex, TarnWaitForever) == TarnStatusOk ? Hold::Taken : Hold::Refused;
}

// Changes of the handler list and raw output must get the lock whenever
// they can wait for it. (Inlined: it adds no frame to the byte path, which
// the crash report shares with every thread, the idle task's included.)
inline __attribute__((always_inline)) Hold lock_or_halt() {
    Hold hold = lock();
    tarn_check(hold != Hold::Refused || !tarn_kernel_is_running());
    return hold;
}

void unlock(Hold hold) {
    if(hold == Hold::Taken) {
        tarn_check(tarn_mutex_release(tarn_log.mutex) == TarnStatusOk);
    }
}

} // namespace

void tarn_log_init(void) {
    tarn_log.log_level = TarnLogLevelInfo;
    tarn_log.mutex = tarn_mutex_alloc(TarnMutexTypeRecursive);
    tarn_log.tx_handlers = nullptr;
}

void tarn_log_set_level(TarnLogLevel level) {
    tarn_check(level <= TarnLogLevelTrace);
    if(level == TarnLogLevelDefault) {
        level = TarnLogLevelInfo;
    }
    tarn_log.log_level = level;
}

TarnLogLevel tarn_log_get_level(void) {
    return tarn_log.log_level;
}

bool tarn_log_add_handler(TarnLogHandler handler) {
    tarn_check(handler.callback);
    Hold hold = lock_or_halt();
    tarn_check(hold != Hold::Refused);
    for(TarnLogHandlerItem* item = tarn_log.tx_handlers; item; item = item->next) {
        if(handler_equal(item->handler, handler)) {
            unlock(hold);
            return false;
        }
    }
    auto* item = static_cast<TarnLogHandlerItem*>(malloc(sizeof(TarnLogHandlerItem)));
    item->handler = handler;
    item->next = tarn_log.tx_handlers;
    tarn_log.tx_handlers = item;
    unlock(hold);
    return true;
}

bool tarn_log_remove_handler(TarnLogHandler handler) {
    bool removed = false;
    Hold hold = lock_or_halt();
    tarn_check(hold != Hold::Refused);
    TarnLogHandlerItem** link = &tarn_log.tx_handlers;
    while(*link) {
        TarnLogHandlerItem* item = *link;
        if(handler_equal(item->handler, handler)) {
            *link = item->next;
            free(item);
            removed = true;
        } else {
            link = &item->next;
        }
    }
    unlock(hold);
    return removed;
}

void tarn_log_enter_crash(void) {
    crash_report = true;
}

void tarn_log_tx(const uint8_t* data, size_t size) {
    if(crash_report) {
        // Interrupts are masked and nothing else will run again: an owner
        // of the lock (often the crashing thread itself, caught in the
        // middle of a line) cannot be interrupted by these bytes.
        walk_handlers(data, size);
        return;
    }
    if(tarn_kernel_is_irq_or_masked()) {
        // No waiting here: a thread in the middle of its output keeps the
        // port, the bytes are dropped.
        if(tarn_log.mutex && tarn_mutex_get_owner(tarn_log.mutex) != nullptr) {
            return;
        }
        walk_handlers(data, size);
        return;
    }
    // With the scheduler suspended the bytes of a thread that holds the
    // lock are not cut into: they are dropped, as from an interrupt.
    Hold hold = lock_or_halt();
    if(hold == Hold::Refused) return;
    walk_handlers(data, size);
    unlock(hold);
}

void tarn_log_puts(const char* data) {
    tarn_check(data);
    tarn_log_tx((const uint8_t*)data, strlen(data));
}

void tarn_log_putu32(uint32_t data) {
    char buffer[11];
    char* p = buffer + sizeof(buffer);
    *--p = '\0';
    do {
        *--p = (char)('0' + data % 10);
        data /= 10;
    } while(data);
    tarn_log_puts(p);
}

void tarn_log_puthex32(uint32_t data) {
    char buffer[9];
    char* p = buffer + sizeof(buffer);
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[data & 0xF];
        data >>= 4;
    } while(data);
    tarn_log_puts(p);
}

void tarn_log_print_vformat(TarnLogLevel level, const char* tag, const char* format, va_list args) {
    if(level > tarn_log.log_level) {
        return;
    }
    // Formatted lines never come from interrupt context (the lock would
    // refuse there anyway).
    if(tarn_kernel_is_irq_or_masked()) {
        return;
    }
    Hold hold = lock();
    if(hold == Hold::Refused) {
        return;
    }

    const LevelStyle& style = level_styles[level <= TarnLogLevelTrace ? level : TarnLogLevelNone];
    TarnString* string = tarn_string_alloc();
    tarn_string_printf(string, "%lu %s[%s][%s] \033[0m", (unsigned long)tarn_get_tick(), style.colour,
                       style.letter, tag ? tag : "");
    tarn_log_puts(tarn_string_get_cstr(string));
    tarn_string_reset(string);
    tarn_string_vprintf(string, format, args);
    tarn_log_puts(tarn_string_get_cstr(string));
    tarn_string_free(string);
    tarn_log_puts("\r\n");

    unlock(hold);
}

void tarn_log_print_format(TarnLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tarn_log_print_vformat(level, tag, format, args);
    va_end(args);
}
