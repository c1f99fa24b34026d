#pragma once

// The front display service: owns the front RGB LED matrix (72 x 16
// pixels). The GUI hands it whole frames; the service keeps its own copy.
// Published as the record "front_display".

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
// One frame: RGB888, 3 bytes a pixel (blue, green, red), rows top first.
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)

typedef struct FrontDisplaySrv FrontDisplaySrv;

// The service thread: builds the service and runs for ever.
int32_t front_display_srv(void* arg);

// Hands over a whole frame (3456 bytes); returns once the service has taken
// its copy, so `frame` may be drawn into again at once.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame);

#ifdef __cplusplus
}
#endif
