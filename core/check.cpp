// Fatal checks and the crash report: the single fatal-error routine of the
// system. It allocates nothing (stack buffers and fixed texts only), so it
// works with an exhausted heap.

#include "core/check.h"

#include <stddef.h>

#include "core/log.h"
#include "core/log_i.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "lib/kernel/kernel.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_debug.h"
#include "targets/include/tarn_hal_interrupt.h"

const char* volatile __tarn_check_message = nullptr;
volatile uint32_t __tarn_check_registers[13];

namespace {

// Set by the first crash; a crash raised while the report is written (a
// failing handler, say) goes straight to the halt instead of recursing.
volatile bool crash_in_progress = false;

const char* message_text(const char* message) {
    if(message == nullptr) return "Fatal Error";
    if(message == TARN_CRASH_MESSAGE_ASSERT) return "tarn_assert failed";
    if(message == TARN_CRASH_MESSAGE_CHECK) return "tarn_check failed";
    return message;
}

} // namespace

extern "C" __attribute__((weak)) void tarn_crash_handler(void) {
    tarn_log_puts("No additional crash handler defined.\r\n");
}

extern "C" __attribute__((noreturn)) void __tarn_crash_implementation(const char* message) {
    portDISABLE_INTERRUPTS();

    __tarn_check_message = message;
    tarn_hal_cortex_save_registers(__tarn_check_registers, __builtin_return_address(0));

    const char* text = message_text(message);
    if(crash_in_progress) {
        tarn_hal_cortex_halt(__tarn_check_registers, tarn_hal_cortex_debugger_attached(), text);
    }
    crash_in_progress = true;
    tarn_log_enter_crash();

    uint32_t exception_number = tarn_hal_cortex_get_exception_number();
    bool in_exception = exception_number != 0;
    __tarn_check_message = text;

    tarn_log_puts("\r\n\033[0;31m[CRASH]");
    if(in_exception) {
        tarn_log_puts("[ISR ");
        const char* name = exception_number <= 0xFF ? tarn_hal_interrupt_get_name((uint8_t)exception_number) : nullptr;
        if(name) {
            tarn_log_puts(name);
        } else {
            tarn_log_putu32(exception_number);
        }
        tarn_log_puts("] ");
    } else {
        const char* name = tarn_thread_get_name(tarn_thread_get_current_id());
        if(name) {
            tarn_log_puts("[");
            tarn_log_puts(name);
            tarn_log_puts("] ");
        } else {
            tarn_log_puts("[main] ");
        }
    }
    tarn_log_puts(text);

    for(uint32_t i = 0; i < 12; i++) {
        tarn_log_puts("\r\n\tr");
        tarn_log_putu32(i);
        tarn_log_puts(" : ");
        tarn_log_puthex32(__tarn_check_registers[i]);
    }
    tarn_log_puts("\r\n\tlr : ");
    tarn_log_puthex32(__tarn_check_registers[12]);

    // The stack figure needs a task; code running before the scheduler has
    // none to measure.
    if(!in_exception && xTaskGetCurrentTaskHandle() != nullptr) {
        tarn_log_puts("\r\n\tstack watermark: ");
        tarn_log_putu32((uint32_t)uxTaskGetStackHighWaterMark(nullptr) * 4u);
    }

    tarn_log_puts("\r\n\t     heap total: ");
    tarn_log_putu32((uint32_t)memmgr_get_total_heap());
    tarn_log_puts("\r\n\t      heap free: ");
    tarn_log_putu32((uint32_t)memmgr_get_free_heap());
    tarn_log_puts("\r\n\t heap watermark: ");
    tarn_log_putu32((uint32_t)memmgr_get_minimum_free_heap());
    tarn_log_puts("\r\n\n");

    tarn_crash_handler();

    bool debugger_attached = tarn_hal_cortex_debugger_attached();
    tarn_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    tarn_log_puts("\033[0m\r\n");
    tarn_hal_debug_enable();
    tarn_hal_cortex_halt(__tarn_check_registers, debugger_attached, text);
}

// The kernel's configuration assertion.
extern "C" void vantree_kernel_assert(const char* file, int line) {
    (void)file;
    (void)line;
    __tarn_crash_implementation("FreeRTOS Assert");
}

// The C library's abort hook.
extern "C" void abort(void) {
    __tarn_crash_implementation("AbortHandler");
}

// The device C library's assertion routine, wrapped at link time
// (-Wl,--wrap=__assert_func): the failed condition is the crash message.
extern "C" __attribute__((noreturn)) void __wrap___assert_func(
    const char* file, int line, const char* function, const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    __tarn_crash_implementation(expression);
}
