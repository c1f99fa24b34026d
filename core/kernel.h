#pragma once

// Small kernel functions of the runtime: interrupt test, scheduler state,
// ticks and delays. The tick is 1 ms.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// True inside an interrupt handler; otherwise, once the scheduler has been
// started, true while interrupts are masked. Before the scheduler starts,
// masking does not count.
bool tarn_kernel_is_irq_or_masked(void);

// True while the scheduler is running.
bool tarn_kernel_is_running(void);

// The kernel tick count (milliseconds); safe inside interrupts.
uint32_t tarn_get_tick(void);

// Milliseconds to ticks (the tick is 1 ms, so this is the identity).
uint32_t tarn_ms_to_ticks(uint32_t milliseconds);

// Sleeps the calling thread for `ticks` ticks; 0 yields. Fatal from an
// interrupt, with interrupts masked and in the kernel's idle task.
void tarn_delay_tick(uint32_t ticks);

// Sleeps at least `milliseconds` full milliseconds (ms + 1 ticks, except for
// 0 and the two largest values, which sleep exactly ms ticks). From an
// interrupt, with interrupts masked or before the scheduler runs it spins
// instead.
void tarn_delay_ms(uint32_t milliseconds);

// Spins for `microseconds` on the hardware layer's cycle counter.
void tarn_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
