#pragma once

// Clocks of the hardware layer: the kernel clock frequency of a
// peripheral.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnHalClockHwSdMmc12 = 0,
    TarnHalClockHwSAI1 = 1,
} TarnHalClockHW;

// The kernel clock of `hw` in Hz.
uint32_t tarn_hal_clock_get_freq(TarnHalClockHW hw);

#ifdef __cplusplus
}
#endif
