#pragma once

// Processor-level services: cycle-counter delays and deadlines, and the
// operations the crash report needs from the processor (active exception,
// register capture, debugger test, the final halt).

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A cycle-counter deadline.
typedef struct {
    uint32_t start; // cycle counter at creation
    uint32_t value; // duration in cycles
} TarnHalCortexTimer;

// Spins for `us` microseconds on the cycle counter. Fatal when the cycle
// count does not fit in 32 bits.
void tarn_hal_cortex_delay_us(uint32_t us);
// A deadline `timeout_us` from now (same limit).
TarnHalCortexTimer tarn_hal_cortex_timer_get(uint32_t timeout_us);
bool tarn_hal_cortex_timer_is_expired(TarnHalCortexTimer timer);

// True when interrupts are masked (PRIMASK).
bool tarn_hal_cortex_interrupts_masked(void);
// The active exception number; 0 in thread context.
uint32_t tarn_hal_cortex_get_exception_number(void);
// Saves r0..r11 and the link register `return_address` into registers[13].
void tarn_hal_cortex_save_registers(volatile uint32_t* registers, void* return_address);
// True when a debugger is attached (debug-enable bit of the halting
// control register).
bool tarn_hal_cortex_debugger_attached(void);
// The end of a crash: restores r0..r11 from `registers` and stops for ever,
// with a breakpoint first when a debugger is attached. `message` is the
// crash text. On the host the process ends with exit status 3.
__attribute__((noreturn)) void tarn_hal_cortex_halt(
    const volatile uint32_t* registers, bool debugger_attached, const char* message);

#ifdef __cplusplus
}
#endif
