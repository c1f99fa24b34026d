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

#ifdef __cplusplus
}
#endif
