#pragma once

// The debug port: kept alive in Stop and Standby modes (enable) or not.

#ifdef __cplusplus
extern "C" {
#endif

void tarn_hal_debug_enable(void);
void tarn_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
