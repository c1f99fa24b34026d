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

// Called on a device reset just before the simulator ends (null: none),
// for a last look at the models.
void tarn_hal_power_host_set_reset_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
