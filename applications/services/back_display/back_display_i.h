#pragma once

// The back display service's insides, for its own module and its tests.

#include "applications/services/back_display/back_display.h"

#include "core/event_loop.h"
#include "core/mutex.h"
#include "core/pubsub.h"

#define BACK_DISPLAY_WIDTH       160
#define BACK_DISPLAY_HEIGHT      80
#define BACK_DISPLAY_FRAME_L8    (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
#define BACK_DISPLAY_FRAME_L4    (BACK_DISPLAY_FRAME_L8 / 2)
// brightness_override's value for "automatic".
#define BACK_DISPLAY_BRIGHTNESS_AUTO 255

typedef enum {
    BackDisplayEventDraw = 0x01,
    BackDisplayEventTearing = 0x02,
    BackDisplayEventLightLevelUpdate = 0x04,
    BackDisplayEventSaveConfig = 0x08,
    BackDisplayEventUpdateSleep = 0x10,
} BackDisplayEvent;

struct BackDisplaySrv {
    TarnEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_FRAME_L4];
    TarnMutex* buffers_mutex; // the two buffer pointers and conversions into draw_buffer
    uint8_t* send_buffer;     // what the panel gets next
    uint8_t* draw_buffer;     // what new frames are converted into
    bool dirty;               // send_buffer holds a frame not sent yet
    TarnPubSub* light_sensor_events;
    TarnMutex* property_mutex; // sensor_contrast, brightness_override, sleep_holders
    uint8_t sensor_contrast;
    int brightness_override; // percent, BACK_DISPLAY_BRIGHTNESS_AUTO for automatic
    size_t sleep_holders;
};

#ifdef __cplusplus
extern "C" {
#endif

// 8-bit grey to the panel's format: each output byte holds two pixels, the
// left one in the low nibble, each the top 4 bits of its grey value.
void buffer_l8_to_l4(const uint8_t* in, uint8_t* out);

// Panel contrast for a brightness in percent (1 to 118) and for a
// light-sensor level (7 to 118).
uint8_t back_display_contrast_from_brightness(int brightness);
uint8_t back_display_contrast_from_level(uint32_t level);

#ifdef __cplusplus
}
#endif
