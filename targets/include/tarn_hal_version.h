#pragma once

// The device's identity from its one-time-programmable data and unique id:
// hardware target, model code, USB MAC address.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the unique id and the OTP blocks (before any thread); logs which
// blocks are provisioned.
void tarn_hal_version_init(void);
// The hardware target from the one-time-programmable data, or the image's
// own target number when that data is not provisioned.
uint8_t tarn_hal_version_get_hw_target(void);
// The device's hardware target equals the image's own.
bool tarn_hal_version_check_target_match(void);
// Model code, "Unknown" when not provisioned.
const char* tarn_hal_version_get_model_code(void);
// The device's 12-byte unique id, most significant byte first.
const uint8_t* tarn_hal_version_get_uid(void);
// The USB MAC address (6 bytes): from the OTP data, or made from a fixed
// vendor prefix and the unique id.
const uint8_t* tarn_hal_version_get_usb_mac(void);

#ifdef __cplusplus
}
#endif
