// The front display service: keeps the newest frame the GUI handed over.

#include "applications/services/front_display/front_display_i.h"

#include "core/check.h"
#include "core/record.h"

#include <stdlib.h>
#include <string.h>

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame) {
    tarn_check(instance);
    tarn_check(frame);
    tarn_check(tarn_mutex_acquire(instance->mutex, TarnWaitForever) == TarnStatusOk);
    memcpy(instance->frame, frame, FRONT_DISPLAY_FRAME_SIZE);
    instance->frames++;
    tarn_check(tarn_mutex_release(instance->mutex) == TarnStatusOk);
}

int32_t front_display_srv(void* arg) {
    (void)arg;
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(malloc(sizeof(FrontDisplaySrv)));
    tarn_check(instance);
    instance->event_loop = tarn_event_loop_alloc();
    instance->mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    tarn_record_create(RECORD_FRONT_DISPLAY, instance);
    tarn_event_loop_run(instance->event_loop);
    return 0;
}
