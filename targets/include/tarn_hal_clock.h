#pragma once

// The clock tree: from the 4 MHz multi-speed oscillator after reset to the
// system clock at 160 MHz from PLL1 on the 16 MHz crystal, and the kernel
// clocks of the peripherals that run from PLL1.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalClockHwSdMmc12 = 0,
    TarnHalClockHwSAI1 = 1,
} TarnHalClockHW;

// Before any thread: the core clock as reset left it (4 MHz) and SysTick
// counting 1 ms periods, its interrupt off.
void tarn_hal_clock_init_early(void);
// The full clock tree (Init thread): voltage range 1, flash wait states,
// the crystals, PLL1 at 160 MHz as system clock, the 1 kHz tick, HSI16 and
// MSIK; logs "Init OK".
void tarn_hal_clock_init(void);
// Before handing the processor to another image: nothing to undo.
void tarn_hal_clock_deinit_early(void);
// The kernel clock of `hw` in hertz. Fatal when the clock tree is not the
// one tarn_hal_clock_init sets up, or for an unknown id ("Unknown
// hardware").
uint32_t tarn_hal_clock_get_freq(TarnHalClockHW hw);

#ifdef __cplusplus
}
#endif
