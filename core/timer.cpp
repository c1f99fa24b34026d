#include "core/timer.h"

#include "core/check.h"
#include "core/kernel.h"
#include "lib/kernel/kernel.h"

#include <stdlib.h>

struct TarnTimer {
    StaticTimer_t container;
    TarnTimerCallback cb_func;
    void* cb_context;
};

namespace {

TimerHandle_t handle(TarnTimer* timer) {
    return (TimerHandle_t)&timer->container;
}

// The one kernel callback of every timer: the wrapper is the timer's id.
void tarn_timer_callback(TimerHandle_t kernel_timer) {
    TarnTimer* timer = (TarnTimer*)pvTimerGetTimerID(kernel_timer);
    tarn_check(timer);
    timer->cb_func(timer->cb_context);
}

// The timer task applies commands one after another, in the order sent.
// Polls (one tick at a time) until it has seen the timer's activity reach
// `active`.
void tarn_timer_wait_active(TarnTimer* timer, bool active) {
    while((xTimerIsTimerActive(handle(timer)) != pdFALSE) != active) {
        tarn_delay_tick(1);
    }
}

} // namespace

TarnTimer* tarn_timer_alloc(TarnTimerCallback func, TarnTimerType type, void* context) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(func);

    TarnTimer* timer = (TarnTimer*)calloc(1, sizeof(TarnTimer));
    timer->cb_func = func;
    timer->cb_context = context;
    tarn_check(
        xTimerCreateStatic(
            nullptr,
            portMAX_DELAY,
            type == TarnTimerTypePeriodic ? pdTRUE : pdFALSE,
            timer,
            tarn_timer_callback,
            &timer->container) == handle(timer));
    return timer;
}

void tarn_timer_free(TarnTimer* timer) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(timer);
    // The timer task cannot wait for its own commands.
    tarn_check(xTaskGetCurrentTaskHandle() != xTimerGetTimerDaemonTaskHandle());

    // Stop and delete are only commands in the timer task's queue; the
    // memory may go back to the heap only once no command for this timer is
    // left there and the timer is off the timer task's list. Make the timer
    // active (with a period that cannot expire meanwhile), see that applied,
    // stop it and see that applied too: then the timer task holds nothing of
    // it any more. A kernel timer has no other resources, and a queued
    // delete command could not be waited for, so none is sent.
    tarn_check(xTimerChangePeriod(handle(timer), portMAX_DELAY - 1, portMAX_DELAY) == pdPASS);
    tarn_timer_wait_active(timer, true);
    tarn_check(xTimerStop(handle(timer), portMAX_DELAY) == pdPASS);
    tarn_timer_wait_active(timer, false);
    free(timer);
}

TarnStatus tarn_timer_start(TarnTimer* timer, uint32_t ticks) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(timer);
    tarn_check(ticks != TarnWaitForever);
    // The kernel has no timer with a period of zero.
    tarn_check(ticks > 0);

    if(xTimerChangePeriod(handle(timer), ticks, portMAX_DELAY) != pdPASS) return TarnStatusErrorResource;
    return TarnStatusOk;
}

TarnStatus tarn_timer_stop(TarnTimer* timer) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(timer);

    tarn_check(xTimerStop(handle(timer), portMAX_DELAY) == pdPASS);
    return TarnStatusOk;
}

bool tarn_timer_is_running(TarnTimer* timer) {
    tarn_check(timer);
    return xTimerIsTimerActive(handle(timer)) != pdFALSE;
}
