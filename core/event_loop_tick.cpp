// The event loop's periodic tick. Due points are prev_time + interval; a
// tick callback that overruns is followed by the ticks it missed, one per
// loop pass and without waiting, until prev_time has caught up.

#include "core/check.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"

void tarn_event_loop_tick_set(
    TarnEventLoop* loop,
    uint32_t interval,
    TarnEventLoopTickCallback callback,
    void* context) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));
    tarn_check(callback == nullptr || interval > 0);

    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = tarn_get_tick();
}

void tarn_event_loop_tick_start(TarnEventLoop* loop) {
    if(loop->tick.callback) loop->tick.prev_time = tarn_get_tick();
}

uint32_t tarn_event_loop_tick_get_wait(const TarnEventLoop* loop) {
    if(!loop->tick.callback) return TarnWaitForever;
    const uint32_t elapsed = tarn_get_tick() - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void tarn_event_loop_tick_process(TarnEventLoop* loop) {
    if(!loop->tick.callback) return;
    if(tarn_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}
