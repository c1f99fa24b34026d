#include "core/event_loop_timer.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"

#include <stdlib.h>

struct TarnEventLoopTimer {
    TarnEventLoop* owner;
    TarnEventLoopTimerCallback callback;
    void* context;

    uint32_t interval;      // in force
    uint32_t start_time;    // tick count at which the current interval began
    uint32_t next_interval; // applied by the queued Start request

    TarnEventLoopListNode timer_node; // in the loop's timer list while active
    TarnEventLoopListNode queue_node; // in the loop's request queue while a request waits

    TarnEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

namespace {

TarnEventLoopTimer* timer_of(TarnEventLoopListNode* node) {
    return TARN_EVENT_LOOP_CONTAINER_OF(node, TarnEventLoopTimer, timer_node);
}

TarnEventLoopTimer* queued_timer_of(TarnEventLoopListNode* node) {
    return TARN_EVENT_LOOP_CONTAINER_OF(node, TarnEventLoopTimer, queue_node);
}

// Unsigned differences keep this right across a wrap of the tick counter.
uint32_t remaining_at(const TarnEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void check_owner(const TarnEventLoopTimer* timer) {
    tarn_check(timer);
    tarn_check(tarn_event_loop_is_owner(timer->owner));
}

// A newer request replaces a queued one and goes to the end of the queue;
// nothing may follow a Free.
void queue_request(TarnEventLoopTimer* timer, TarnEventLoopTimerRequest request) {
    TarnEventLoop* loop = timer->owner;
    if(timer->request != TarnEventLoopTimerRequestNone) {
        tarn_check(timer->request != TarnEventLoopTimerRequestFree);
        tarn_event_loop_list_remove(&timer->queue_node);
    }
    timer->request = request;
    tarn_event_loop_list_push_back(&loop->timer_queue, &timer->queue_node);
    tarn_event_loop_raise(loop, TarnEventLoopFlagTimer);
}

// Keeps the list ordered by time left; among equal times the timer inserted
// later goes later.
void insert(TarnEventLoop* loop, TarnEventLoopTimer* timer) {
    TarnEventLoopCritical critical;
    const uint32_t now = tarn_get_tick();
    const uint32_t remaining = remaining_at(timer, now);
    TarnEventLoopListNode* position = loop->timer_list.prev;
    while(position != &loop->timer_list && remaining_at(timer_of(position), now) > remaining) {
        position = position->prev;
    }
    tarn_event_loop_list_insert_after(position, &timer->timer_node);
}

} // namespace

TarnEventLoopTimer* tarn_event_loop_timer_alloc(
    TarnEventLoop* loop,
    TarnEventLoopTimerCallback callback,
    TarnEventLoopTimerType type,
    void* context) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));
    tarn_check(callback);
    tarn_check(type == TarnEventLoopTimerTypeOnce || type == TarnEventLoopTimerTypePeriodic);

    TarnEventLoopTimer* timer = (TarnEventLoopTimer*)calloc(1, sizeof(TarnEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TarnEventLoopTimerTypePeriodic;
    loop->timer_count++;
    return timer;
}

void tarn_event_loop_timer_free(TarnEventLoopTimer* timer) {
    check_owner(timer);
    queue_request(timer, TarnEventLoopTimerRequestFree);
}

void tarn_event_loop_timer_start(TarnEventLoopTimer* timer, uint32_t interval) {
    check_owner(timer);
    // A period of zero would never advance: the timer would be due for ever.
    tarn_check(interval > 0 || !timer->periodic);
    timer->next_interval = interval;
    queue_request(timer, TarnEventLoopTimerRequestStart);
}

void tarn_event_loop_timer_restart(TarnEventLoopTimer* timer) {
    tarn_check(timer);
    // Restarted before the loop applied a start: that start's interval is
    // the one the timer is about to have, not the one still in force.
    const bool start_queued = timer->request == TarnEventLoopTimerRequestStart;
    tarn_event_loop_timer_start(timer, start_queued ? timer->next_interval : timer->interval);
}

void tarn_event_loop_timer_stop(TarnEventLoopTimer* timer) {
    check_owner(timer);
    queue_request(timer, TarnEventLoopTimerRequestStop);
}

uint32_t tarn_event_loop_timer_get_remaining_time(const TarnEventLoopTimer* timer) {
    tarn_check(timer);
    return remaining_at(timer, tarn_get_tick());
}

uint32_t tarn_event_loop_timer_get_interval(const TarnEventLoopTimer* timer) {
    tarn_check(timer);
    return timer->interval;
}

uint32_t tarn_event_loop_timer_get_wait(TarnEventLoop* loop) {
    TarnEventLoopListNode* first = tarn_event_loop_list_front(&loop->timer_list);
    return first ? remaining_at(timer_of(first), tarn_get_tick()) : TarnWaitForever;
}

void tarn_event_loop_timer_process_queue(TarnEventLoop* loop) {
    while(TarnEventLoopListNode* node = tarn_event_loop_list_front(&loop->timer_queue)) {
        TarnEventLoopTimer* timer = queued_timer_of(node);
        tarn_event_loop_list_remove(node);
        if(timer->active) tarn_event_loop_list_remove(&timer->timer_node);

        switch(timer->request) {
        case TarnEventLoopTimerRequestStart:
            // The interval runs from now, not from when it was requested.
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = tarn_get_tick();
            timer->request = TarnEventLoopTimerRequestNone;
            insert(loop, timer);
            break;
        case TarnEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = TarnEventLoopTimerRequestNone;
            break;
        case TarnEventLoopTimerRequestFree:
            loop->timer_count--;
            free(timer);
            break;
        default:
            tarn_crash(nullptr);
        }
    }
}

bool tarn_event_loop_timer_process_expired(TarnEventLoop* loop) {
    TarnEventLoopListNode* first = tarn_event_loop_list_front(&loop->timer_list);
    if(!first) return false;
    TarnEventLoopTimer* timer = timer_of(first);

    const uint32_t now = tarn_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    if(elapsed < timer->interval) return false;
    // A stop or free waiting for this timer wins over its expiry.
    if(timer->request == TarnEventLoopTimerRequestStop || timer->request == TarnEventLoopTimerRequestFree) {
        return false;
    }

    tarn_event_loop_list_remove(&timer->timer_node);
    if(timer->periodic) {
        // Skip the periods that were missed instead of firing once for each.
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        insert(loop, timer);
    } else {
        timer->active = false;
    }

    // Rescheduled already: the callback may restart or free its own timer.
    timer->callback(timer->context);
    return true;
}
