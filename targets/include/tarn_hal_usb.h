#pragma once

// The USB high-speed PHY and OTG core, powered and clocked from the
// crystal so that the port is electrically present. No USB device stack
// runs in this system.

#ifdef __cplusplus
extern "C" {
#endif

void tarn_hal_usb_init(void);

#ifdef __cplusplus
}
#endif
