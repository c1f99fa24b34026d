#pragma once

// Processor-level services: the processor's early set-up, cycle-counter
// delays and deadlines, system reset, jumps to another image, and the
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

// Where tarn_hal_cortex_jump hands the processor over to.
typedef enum {
    TarnHalCortexJumpDFU = 0,   // the system memory's bootloader, 0x0BF90000
    TarnHalCortexJumpSRAM = 1,  // an image in SRAM, 0x20000000
    TarnHalCortexJumpFlash = 2, // the firmware in flash, 0x08000000
} TarnHalCortexJumpType;

// Early set-up: trace unit and debug monitor, the cycle counter (started
// from zero), flash prefetch, and the instruction cache (1-way) on.
void tarn_hal_cortex_init_early(void);

// Spins for `us` microseconds on the cycle counter. Fatal when the cycle
// count does not fit in 32 bits.
void tarn_hal_cortex_delay_us(uint32_t us);
// A deadline `timeout_us` from now (same limit).
TarnHalCortexTimer tarn_hal_cortex_timer_get(uint32_t timeout_us);
bool tarn_hal_cortex_timer_is_expired(TarnHalCortexTimer timer);

// Resets the device through the processor's system reset request, keeping
// the priority grouping. Never returns.
__attribute__((noreturn)) void tarn_hal_cortex_system_reset(void);

// Hands the processor to the image whose vector table is at `type`'s
// address: interrupts masked, SysTick stopped, every interrupt line
// disabled and cleared, the instruction cache invalidated and off, the
// vector table moved, then tarn_hal_cortex_switch. Halts with "Jump failed"
// should that return, with "Invalid parameter" for an unknown type.
__attribute__((noreturn)) void tarn_hal_cortex_jump(TarnHalCortexJumpType type);
// Starts the image whose vector table is at `address`: BASEPRI and CONTROL
// cleared, the main stack pointer from the table's first word, a branch to
// its second. Returns only where no other image can run.
void tarn_hal_cortex_switch(void* address);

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
