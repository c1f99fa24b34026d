#pragma once

// Host-only: the system configuration controller (SYSCFG) on the register
// bus: the FPU interrupt enables, the configuration registers and the USB
// high-speed PHY control. Its registers only take writes while its clock
// runs (RCC APB3ENR SYSCFGEN), as on the chip.

#include <stdint.h>

// The USB PHY control register as software left it (tests).
uint32_t syscfg_model_usb_phy_control(void);

// Puts the controller on the bus (board wiring).
void syscfg_model_attach(void);
