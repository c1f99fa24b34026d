#pragma once

// Resets: of the whole device, and of the SiWx917 co-processor.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Resets the device (a system reset request); never returns.
__attribute__((noreturn)) void tarn_hal_power_reset(void);

// Restarts the SiWx917: with `to_dfu` its bootloader strap is held through
// the reset, so it starts in its bootloader; without, it starts its own
// firmware.
void tarn_hal_power_reset_917(bool to_dfu);

// Whether the processor may enter deep sleep when idle.
bool tarn_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
