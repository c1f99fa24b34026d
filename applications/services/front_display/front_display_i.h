#pragma once

// The front display service's insides, for its own module and its tests.

#include "applications/services/front_display/front_display.h"
#include "applications/services/front_display/front_display_driver.h"
#include "applications/services/power/power_service/power.h"

#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"

#include <stdbool.h>

// brightness_override's value for "automatic".
#define FRONT_DISPLAY_BRIGHTNESS_AUTO 255
#define FRONT_DISPLAY_QUEUE_SIZE      8

typedef TarnEventFlag* TarnApiLock;

typedef enum {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeLightSensor = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
    // The power service announced a battery: start a panel that waits for it.
    FrontDisplayMessageTypeBatteryReady = 6,
} FrontDisplayMessageType;

typedef struct {
    TarnApiLock api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
        uint32_t sensor_level;
    };
} FrontDisplayMessage;

struct FrontDisplaySrv {
    uint32_t sensor_level;
    int brightness_override; // percent, FRONT_DISPLAY_BRIGHTNESS_AUTO for automatic
    Power* power;
    TarnEventLoop* event_loop;
    TarnMessageQueue* message_queue;
    TarnPubSub* light_sensor_pubsub;
    bool enabled;          // the panel is powered and its driver meant to run
    bool send_in_progress; // a transfer has started and not yet been reported done
    bool need_update;      // last_frame holds content not yet sent
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    uint32_t frames_taken; // frames front_display_draw handed over, for tests
    // The driver has been initialised and the panel started: frames may go
    // to it. Differs from `enabled` while the battery is not yet ready.
    bool started;
    // Set by the power service's announcement when the queue had no room for
    // its message; looked at after every message.
    bool battery_ready_pending;
    TarnPubSubSubscription* power_subscription;
};

#ifdef __cplusplus
extern "C" {
#endif

// Percent given to the driver for a setting and a light level.
uint8_t front_display_brightness(int brightness_override, uint32_t sensor_level);

// The transfer-complete callback the driver calls (interrupt context).
void front_display_update_done_callback(void* context);

#ifdef __cplusplus
}
#endif
