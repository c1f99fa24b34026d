#pragma once

// Host-only settings of the simulated board, made by the simulator's command
// line before the firmware starts: what the device would find in its backup
// registers and its one-time-programmable data.

#include "targets/include/tarn_hal_nvm.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Boot mode and Debug flag held by the backup registers (default: Normal, off).
void tarn_hal_host_config_set_boot_mode(TarnHalNvmBootMode mode);
void tarn_hal_host_config_set_debug(bool debug);
// Hardware target provisioned in the OTP data; without one the OTP is blank
// and the image's own target applies.
void tarn_hal_host_config_set_hw_target(uint8_t target);

#ifdef __cplusplus
}
#endif
