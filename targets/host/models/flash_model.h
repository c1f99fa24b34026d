#pragma once

// Host-only: the embedded flash on the register bus: the controller's
// registers (FLASH, 0x40022000), the flash array (0x08000000, where the
// controller takes programming data as word stores) and the information
// block (0x0BFA0000: the one-time-programmable area, the unique id and the
// flash-size data word), all of one flash. How the simulator and tests
// reach the flash's contents and faults: tarn_hal_flash_host.h.

#include <stdint.h>

// The wait states the controller inserts now (ACR LATENCY).
uint32_t flash_model_wait_states(void);

// Puts the controller, the array and the information block on the bus
// (board wiring).
void flash_model_attach(void);
