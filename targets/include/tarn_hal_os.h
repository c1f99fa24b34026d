#pragma once

// The hardware layer's hooks of the kernel: start-up, the tick, and (on
// the device) the idle hook vPortSuppressTicksAndSleep.

#ifdef __cplusplus
extern "C" {
#endif

// Logs "Init OK".
void tarn_hal_os_init(void);
// One SysTick period: passes the tick to the kernel once the scheduler
// runs; ignored before.
void tarn_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
