#pragma once

// Start-up of the hardware layer.

#ifdef __cplusplus
extern "C" {
#endif

// Before any thread exists: clocks and the minimum of hardware (called by
// main right after the runtime's own start).
void tarn_hal_init_early(void);
// The full start-up, run by the Init thread.
void tarn_hal_init(void);
// Before the processor is handed to another image: the clocks, buses and
// peripherals the start-up switched on go back off.
void tarn_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
