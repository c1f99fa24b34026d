#pragma once

// Host-only hooks of the resets: the co-processor model learns of the
// SiWx917's reset line here. Used by the simulator's models and by tests;
// firmware modules never see it.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit status of the simulator when the firmware resets the device.
#define TARN_HAL_POWER_HOST_RESET_EXIT_STATUS 0

// Called (from the resetting thread) on every tarn_hal_power_reset_917,
// once the reset pulse is over.
typedef void (*TarnHalPowerHost917ResetCallback)(bool to_dfu, void* context);

// One callback at a time; null removes it. Without a callback the reset
// reaches no co-processor.
void tarn_hal_power_host_set_917_reset_callback(TarnHalPowerHost917ResetCallback callback, void* context);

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
