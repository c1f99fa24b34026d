#pragma once

// Interrupts of the hardware layer.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The name of an exception number for crash reports ("HardFault",
// "SysTick", an interrupt line's name...), or null when it has none.
const char* tarn_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
