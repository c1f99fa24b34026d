#pragma once

// Host-only: the reset and clock controller (RCC) on the register bus.
//
// The model keeps every register with its reset value and behaves as the
// reference manual describes the clock tree:
// - oscillators (MSIS, MSIK, HSI16, HSI48, the 16 MHz HSE crystal, the
//   32.768 kHz LSE crystal) report ready a start-up time after they are
//   switched on; one that drives the system clock cannot be switched off;
// - PLL1 locks from its source (PLL1SRC, M, N, P/Q/R dividers) once that is
//   ready; its configuration only takes writes while it is off;
// - the system clock switch (SW) takes effect, and SWS reports it, once the
//   chosen source is ready; the AHB prescaler gives the core clock (HCLK).
//   A core clock faster than the voltage range (PWR VOSR) or the flash wait
//   states (FLASH ACR) allow is a crash of the simulated device, as the
//   device would fail then;
// - the backup domain (BDCR: LSE, its clock security, RTC clock) takes
//   writes only with backup-domain access (PWR DBPR) and survives a system
//   reset; BDRST resets it;
// - the clock-enable and reset registers tell the other models whether
//   their peripheral is clocked and out of reset.
//
// Before the scheduler starts the device clock stands still and start-up
// times are not waited for.

#include <stdbool.h>
#include <stdint.h>

// Whether the enable bit `bit` of the clock-enable register at `enr` (an
// address from stm32u5_registers.h, rcc::APB1ENR1...) is set and the same
// bit of its reset register is clear.
bool rcc_model_clock_on(uintptr_t enr, uint32_t bit);

// The core clock (HCLK) in hertz.
uint32_t rcc_model_core_clock_hz(void);
// SysTick's reference clock selection (CCIPR1 SYSTICKSEL: 0 HCLK / 8, 1 LSI,
// 2 LSE).
uint32_t rcc_model_systick_reference(void);

// Called before the core clock changes, so that counters running on it
// can count what passed at the old rate. Several listeners may be added.
void rcc_model_add_core_clock_listener(void (*listener)(void* context), void* context);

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

// The LSE crystal's start-up time (default 2 s, the datasheet's typical
// figure at the lowest drive).
void rcc_model_set_lse_startup_ns(uint64_t ns);

// Clock failures, for tests of the clock security handlers: the HSE clock
// security system fires (CIFR HSECSSF, an NMI on the device); the LSE
// clock security system detects a failure (BDCR LSECSSD), and with
// `lse_stopped` the crystal no longer runs (LSERDY clear).
void rcc_model_fail_hse(void);
void rcc_model_fail_lse(bool lse_stopped);

// Called after every change of the backup-domain control register (BDCR):
// the RTC model settles its calendar at the old clock before it counts on
// with the new one. One hook; null removes it.
void rcc_model_set_rtc_clock_hook(void (*hook)(void* context), void* context);

// The RTC's kernel clock in hertz as BDCR sets it: the LSE (32768 Hz) while
// it is on and running, the LSI (32000 Hz), the HSE / 32 once ready; 0 while
// RTCEN is clear or the selected oscillator is off.
uint32_t rcc_model_rtc_clock_hz(void);

// Host-side, past the write protection: the backup domain as it stands
// when the device powers on.
// - power_on: the backup domain had no supply (no battery): BDCR back to
//   its reset value and the reset hook runs, as BDRST would.
// - set_backup_domain_control: BDCR as a previous run of the device left
//   it (its crystal long settled).
void rcc_model_backup_domain_power_on(void);
void rcc_model_set_backup_domain_control(uint32_t bdcr);

// Puts the controller on the bus (board wiring).
void rcc_model_attach(void);
