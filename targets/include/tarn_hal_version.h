#pragma once

// The device's identity: hardware target and model.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void tarn_hal_version_init(void);
// The hardware target from the one-time-programmable data, or the image's
// own target number when that data is not provisioned.
uint8_t tarn_hal_version_get_hw_target(void);
// The device's hardware target equals the image's own.
bool tarn_hal_version_check_target_match(void);
// Model code, "Unknown" when not provisioned.
const char* tarn_hal_version_get_model_code(void);

#ifdef __cplusplus
}
#endif
