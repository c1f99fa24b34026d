#pragma once

// Timers that belong to one event loop: their callbacks run in the loop's
// owner thread between the loop's other dispatches. Changes are queued as
// requests and applied at the loop's next pass, so a timer may be started,
// restarted, stopped or freed from inside any callback of its loop,
// including its own.

#include "core/base.h"
#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnEventLoopTimerTypeOnce = 0,
    TarnEventLoopTimerTypePeriodic = 1,
} TarnEventLoopTimerType;

typedef enum {
    TarnEventLoopTimerRequestNone = 0,
    TarnEventLoopTimerRequestStart = 1,
    TarnEventLoopTimerRequestStop = 2,
    TarnEventLoopTimerRequestFree = 3,
} TarnEventLoopTimerRequest;

typedef void (*TarnEventLoopTimerCallback)(void* context);

typedef struct TarnEventLoopTimer TarnEventLoopTimer;

// Owner thread of `loop` only (as every operation below but the two getters).
// The timer starts inactive.
TarnEventLoopTimer* tarn_event_loop_timer_alloc(TarnEventLoop* loop, TarnEventLoopTimerCallback callback,
                                                TarnEventLoopTimerType type, void* context);

// Queues the release of the timer; no request may follow.
void tarn_event_loop_timer_free(TarnEventLoopTimer* timer);

// Queues a start (or restart) with `interval` ticks, measured from the moment
// the loop applies it. A periodic timer needs a non-zero interval.
void tarn_event_loop_timer_start(TarnEventLoopTimer* timer, uint32_t interval);

// Queues a start with the interval in force.
void tarn_event_loop_timer_restart(TarnEventLoopTimer* timer);

// Queues a stop; the timer keeps its interval and can be restarted.
void tarn_event_loop_timer_stop(TarnEventLoopTimer* timer);

// Ticks left until the timer is due (0 when due or never started).
uint32_t tarn_event_loop_timer_get_remaining_time(const TarnEventLoopTimer* timer);

uint32_t tarn_event_loop_timer_get_interval(const TarnEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
