#pragma once

// Host-only: the processor's SysTick timer (CTRL, LOAD, VAL, CALIB from
// 0xE000E010) on the register bus, as the Armv8-M architecture defines it:
// a 24-bit down-counter on the processor clock (CLKSOURCE) or the chip's
// reference clock (RCC CCIPR1 SYSTICKSEL: HCLK / 8, LSI or LSE), reloading
// from LOAD, with COUNTFLAG set on every pass through zero and cleared by a
// read of CTRL or a write to VAL.
//
// On the host the kernel's tick comes from the kernel's host port, so the
// counter drives nothing: TICKINT is kept but raises no exception.

#include <stdint.h>

// Puts the timer on the bus (board wiring).
void systick_model_attach(void);
