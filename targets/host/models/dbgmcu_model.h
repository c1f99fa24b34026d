#pragma once

// Host-only: the microcontroller's debug unit (DBGMCU, from 0xE0044000) on
// the register bus: its identity code, the control register that keeps the
// debug connection alive in Stop and Standby modes, and the peripheral
// freeze registers.

#include <stdint.h>

// The control register as software left it (tests).
uint32_t dbgmcu_model_control(void);

// Puts the unit on the bus (board wiring).
void dbgmcu_model_attach(void);
