#pragma once

// Host-only side of the processor layer.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exception number reported for interrupt context that has no line of its
// own (a peripheral model's event running as an interrupt).
#define TARN_HAL_CORTEX_HOST_EXCEPTION_MODEL 255u

// Marks the calling host thread as running the handler of exception
// `number` (0: back to no handler). Used by the interrupt dispatch of the
// host models so crash reports name the line.
void tarn_hal_cortex_host_set_exception_number(uint32_t number);

// The vector table address of the last tarn_hal_cortex_switch (0: none).
// The host runs no other image: the switch only records where it would
// have gone.
uintptr_t tarn_hal_cortex_host_last_switch(void);

#ifdef __cplusplus
}
#endif
