#pragma once

// The front display service: owns the front RGB LED matrix (72 x 16
// pixels). The GUI hands it finished frames; it keeps the newest and sends
// it to the LED drivers whenever the previous transfer has finished. It
// chooses the brightness (the stored setting, or automatic from a light
// level), follows the panel's supply pin and lights the panel only once the
// power service reports a ready battery. Published as the record
// "front_display".

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

// The service thread: builds the service and runs its event loop for ever.
int32_t front_display_srv(void* p);

// Hands over a 72 x 16 frame in the GUI's RGB888 layout (3456 bytes, rows
// top first, each pixel blue, green, red). Returns once the service has
// copied it, so the caller may reuse its buffer.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);

// The brightness setting in percent, or 255 for automatic: applied to the
// panel and stored in the settings file.
void front_display_set_brightness(FrontDisplaySrv* instance, uint8_t brightness);
// The stored setting as the service holds it (255: automatic).
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* instance);

#ifdef __cplusplus
}
#endif
