#pragma once

// Board resources every driver relies on, started before any thread: the
// clocks of GPIO ports A to J, and the external interrupt lines EXTI0 to
// EXTI15 (the GPIO driver's line handlers) enabled at priority 10.

#ifdef __cplusplus
extern "C" {
#endif

void tarn_hal_resources_init_early(void);
// The opposite, before another image takes over: lines off, port clocks off.
void tarn_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
