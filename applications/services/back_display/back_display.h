#pragma once

// The back display service: owns the back OLED panel (160 x 80 pixels, 16
// grey levels). The GUI hands it 8-bit grey frames; it packs them to the
// panel's 4-bit format and sends the newest one when the panel's frame
// signal rises, so a frame never tears. Published as the record
// "back_display".

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

typedef struct BackDisplaySrv BackDisplaySrv;

// The service thread: builds the service and runs its event loop for ever.
int32_t back_display_srv(void* arg);

// 160 and 80.
size_t back_display_get_width(void);
size_t back_display_get_height(void);

// Hands over a 160 x 80 frame of 8-bit grey pixels (12800 bytes, rows top
// first). It is converted in the caller's thread, so `data` may be reused as
// soon as this returns; the panel shows it from its next frame signal on.
void back_display_draw(BackDisplaySrv* instance, const uint8_t* data);

// The brightness setting in percent (255: automatic, from the light level).
// Setting it applies it to the panel and stores it in the settings file.
void back_display_set_brightness(BackDisplaySrv* instance, uint8_t brightness);
uint8_t back_display_get_brightness(BackDisplaySrv* instance);

// Asks for the panel to sleep (display off) or withdraws such a request; the
// panel sleeps while any request stands.
void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep);

#ifdef __cplusplus
}
#endif
