#pragma once

// Power state shared by the hardware layer's modules.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The number of holders that forbid deep sleep (0: it is allowed).
extern volatile uint8_t tarn_hal_power_insomnia;

#ifdef __cplusplus
}
#endif
