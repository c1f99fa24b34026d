#pragma once

// Host-only: the processor's system control block (SCB, from 0xE000ED00)
// on the register bus, as the Armv8-M architecture defines it for a
// Cortex-M33 with four priority bits: identification, interrupt control
// and state, vector table offset, reset control (AIRCR, with its key),
// system control, configuration, system handler priorities and enables,
// the fault status and address registers, coprocessor access.
//
// A system reset request (AIRCR SYSRESETREQ with the key) resets the
// simulated device: the simulator ends (tarn_hal_power_host.h).

#include <stdint.h>

// The processor took a fault: the status bits are set in CFSR and HFSR
// (they stay until software writes them back to clear them), and with
// the matching valid bits the fault addresses are loaded. For tests of the
// fault handlers.
void scb_model_raise_fault(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar);

// Puts the block on the bus (board wiring).
void scb_model_attach(void);
