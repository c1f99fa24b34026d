#pragma once

// Host-only: the timers TIM5 (general purpose, 32-bit) and TIM8 (advanced
// control) on the register bus.
//
// As the reference manual describes them, for what the board uses:
// - The counter counts up at the timer clock (160 MHz, the APB clocks
//   undivided) / (PSC + 1) from 0 to ARR, then wraps: an update event (UIF).
//   CNT reads where it is; EGR UG restarts it from 0 (UIF set); CR1 CEN
//   starts and stops it. A compare channel's flag (CCxIF) rises each time
//   the counter reaches CCRx. SR flags are cleared by writing 0 to them;
//   the interrupt line (TIM5; TIM8_UP and TIM8_CC) is asserted while a flag
//   and its DIER enable are both set. PSC and ARR take effect at once (the
//   counter keeps its place): the board writes them before starting.
// - Master mode "update" (CR2 MMS 010): every update is the trigger output
//   (TRGO). TIM5's trigger output is GPDMA1 trigger 46 and TIM8's internal
//   trigger 8 (ITR8).
// - Nothing is stepped per period: flags and counts are worked out from the
//   time the counter started whenever somebody looks, with one event only
//   at the next flag whose interrupt is enabled.
// - A slave in trigger mode (TIM8: SMCR SMS 0110) counts only after a
//   trigger; such bursts are not run here: the chips that take TIM8's
//   output read its configuration (tim_model_state) to know the burst.
// - The registers answer only while the timer's clock runs; a clock
//   controller reset returns them to their reset values.

#include <stdint.h>

struct TimModelState {
    bool clocked;
    bool running;     // counter enabled
    uint32_t cr1, cr2, smcr, dier, ccmr1, ccmr2, ccer, psc, arr, rcr, bdtr;
    uint32_t ccr[4];
    uint64_t period_ns; // one counter period (update to update)
};

// 5 or 8.
TimModelState tim_model_state(int timer);

// Puts TIM5 and TIM8 on the bus (board wiring).
void tim_model_attach(void);
