#pragma once

// Device-only side of the processor layer.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The core clock the cycle-counter delays are computed from. The start-up
// leaves the processor on the 4 MHz multi-speed oscillator; the clock
// set-up declares each change it makes.
void tarn_hal_cortex_set_core_clock(uint32_t hz);
uint32_t tarn_hal_cortex_get_core_clock(void);

#ifdef __cplusplus
}
#endif
