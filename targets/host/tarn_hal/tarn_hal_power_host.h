#pragma once

// Host-only hooks of the device reset. Used by the simulator and by tests;
// firmware modules never see it. (The SiWx917's reset runs on its pins,
// which its model watches.)

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit status of the simulator when the firmware resets the device.
#define TARN_HAL_POWER_HOST_RESET_EXIT_STATUS 0

// The device resets (a system reset request reached the processor): the
// simulator ends with TARN_HAL_POWER_HOST_RESET_EXIT_STATUS after a line on
// standard error with the device time and the heap's high-water mark.
__attribute__((noreturn)) void tarn_hal_power_host_system_reset(void);

// Called on a device reset just before the simulator ends (null: none),
// for a last look at the models.
void tarn_hal_power_host_set_reset_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
