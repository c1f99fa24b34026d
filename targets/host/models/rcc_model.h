#pragma once

// Host-only: the reset and clock controller (RCC) on the register bus.
//
// The model keeps every register with its reset value; oscillators and
// PLLs report ready once switched on, the system clock switch reports the
// source it was given, and the clock-enable and reset registers tell the
// other models whether their peripheral is clocked and out of reset.

#include <stdint.h>

// Whether the enable bit `bit` of the clock-enable register at `enr` (an
// address from stm32u5_registers.h, rcc::APB1ENR1...) is set and the same
// bit of its reset register is clear.
bool rcc_model_clock_on(uintptr_t enr, uint32_t bit);

// Changes with every write to the clock controller: a model may keep what
// it read of the controller (its clock, its kernel clock) until this moves.
// Safe without the bus lock.
uint64_t rcc_model_generation(void);

// The value of the clock controller's register at `address` (kernel clock
// selections for the peripheral models).
uint32_t rcc_model_read(uintptr_t address);

// Called when software puts a peripheral into reset: a write that sets bit
// `bit` of the reset register at `rstr` (rcc::APB1RSTR1...). The
// peripheral's model goes back to its reset values. Runs inside the
// register access, with the bus lock held.
void rcc_model_add_reset_listener(uintptr_t rstr, uint32_t bit, void (*listener)(void* context), void* context);

// Called when software resets the backup domain (BDCR BDRST): the models
// of the backup domain (RTC, backup registers) go back to their reset
// state. One hook; null removes it.
void rcc_model_set_backup_domain_reset_hook(void (*hook)(void* context), void* context);

// Puts the controller on the bus (board wiring).
void rcc_model_attach(void);
