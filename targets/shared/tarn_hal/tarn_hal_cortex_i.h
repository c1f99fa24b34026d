#pragma once

// What the shared drivers need from the processor of their target, beside
// the register bus: the core clock they compute cycle counts from, the
// barriers, masking and sleeping instructions, and exception names the
// target gives to code of its own that runs as an interrupt. Implemented by
// targets/device (instructions) and targets/host (the kernel's host port).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The core clock the cycle counter runs at. After reset the processor runs
// from the 4 MHz multi-speed oscillator; the clock set-up declares each
// change it makes. Shared code (tarn_hal_cortex.cpp).
void tarn_hal_cortex_set_core_clock(uint32_t hz);
uint32_t tarn_hal_cortex_get_core_clock(void);

// Data and instruction synchronisation: every access before it has
// completed, and what follows sees its effects (DSB; ISB).
void tarn_hal_cortex_barrier(void);
// Masks every interrupt of configurable priority (PRIMASK), for good.
void tarn_hal_cortex_disable_interrupts(void);
// Waits for the next interrupt (WFI).
void tarn_hal_cortex_wait_for_interrupt(void);

// Hands one SysTick period to the kernel's port.
void tarn_hal_cortex_kernel_tick(void);

// The name of an exception number that is not one of the processor's or
// the chip's, or null.
const char* tarn_hal_cortex_get_target_exception_name(uint32_t exception_number);

#ifdef __cplusplus
}
#endif
