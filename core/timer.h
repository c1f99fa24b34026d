#pragma once

// Software timers: their callbacks run in the kernel's timer task and must
// not block.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TarnTimerCallback)(void* context);

typedef enum {
    TarnTimerTypeOnce = 0,
    TarnTimerTypePeriodic = 1,
} TarnTimerType;

typedef struct TarnTimer TarnTimer;

TarnTimer* tarn_timer_alloc(TarnTimerCallback func, TarnTimerType type, void* context);
void tarn_timer_free(TarnTimer* timer);
// Starts or restarts the timer with a period of `ticks`.
TarnStatus tarn_timer_start(TarnTimer* timer, uint32_t ticks);
TarnStatus tarn_timer_stop(TarnTimer* timer);
bool tarn_timer_is_running(TarnTimer* timer);

#ifdef __cplusplus
}
#endif
