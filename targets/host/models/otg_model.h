#pragma once

// Host-only: the USB OTG high-speed core (0x42040000) on the register bus,
// as far as this system uses it: the core's global registers keep what
// software writes (GCCFG's VBUS detection and override among them), read
// the core's identification, and report the AHB master idle. Its registers
// only take writes while its clock runs (RCC AHB2ENR1 OTGHSEN). No USB
// traffic is modelled.

#include <stdint.h>

// The general core configuration register (tests).
uint32_t otg_model_gccfg(void);

// Puts the core on the bus (board wiring).
void otg_model_attach(void);
