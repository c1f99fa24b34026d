#pragma once

// Inside the front display service (for its tests).

#include "applications/services/front_display/front_display.h"
#include "core/event_loop.h"
#include "core/mutex.h"

struct FrontDisplaySrv {
    TarnEventLoop* event_loop;
    TarnMutex* mutex;
    uint8_t frame[FRONT_DISPLAY_FRAME_SIZE]; // the newest frame handed over
    uint32_t frames;                         // how many were handed over
};
