#pragma once

// The event loop: a single-threaded reactor. The thread that allocates a loop
// owns it: it subscribes callbacks to message queues, stream buffers and
// semaphores, adds timers (core/event_loop_timer.h), an optional periodic
// tick and an optional custom-event callback, then runs the loop. The loop
// sleeps on the owner's task notification until something happens and runs
// one callback per pass, always in the owner thread, until it is stopped.
//
// Other threads and interrupt handlers reach a loop only through the
// primitives it subscribed to, tarn_event_loop_stop,
// tarn_event_loop_set_custom_event and (threads only)
// tarn_event_loop_pend_callback.

#include "core/base.h"
#include "core/event_loop_link.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnEventLoop TarnEventLoop;

// Bits of the owner thread's loop notification word (notification index 2).
typedef enum {
    TarnEventLoopFlagEvent = (1U << 0),   // a subscribed object is waiting
    TarnEventLoopFlagStop = (1U << 1),    // the loop must return
    TarnEventLoopFlagTimer = (1U << 2),   // timer requests are queued
    TarnEventLoopFlagPending = (1U << 3), // pending callbacks are queued
    TarnEventLoopFlagCustom = (1U << 4),  // custom events were posted
    TarnEventLoopFlagAll = (TarnEventLoopFlagEvent | TarnEventLoopFlagStop | TarnEventLoopFlagTimer |
                            TarnEventLoopFlagPending | TarnEventLoopFlagCustom),
} TarnEventLoopFlag;

typedef enum {
    TarnEventLoopProcessStatusComplete = 0,   // the item is served
    TarnEventLoopProcessStatusIncomplete = 1, // the object is still ready: serve it again later
    TarnEventLoopProcessStatusFreeLater = 2,  // the subscription went away during the callback
} TarnEventLoopProcessStatus;

typedef enum {
    TarnEventLoopStateStopped = 0,
    TarnEventLoopStateRunning = 1,
} TarnEventLoopState;

// Thread signals the loop's own signal handler understands: Exit stops the
// loop; the others are left to whoever handles them.
typedef enum {
    TarnSignalExit = 0,
    TarnSignalAboutToExit = 1,
    TarnSignalCustom = 100,
} TarnSignal;

typedef void (*TarnEventLoopEventCallback)(TarnEventLoopObject* object, void* context);
typedef void (*TarnEventLoopTickCallback)(void* context);
typedef void (*TarnEventLoopPendingCallback)(void* context);
typedef void (*TarnEventLoopCustomCallback)(uint32_t events, void* context);

// A new loop owned by the calling thread. Clears the thread's loop
// notification and, when the thread has no signal callback yet, installs the
// loop's (TarnSignalExit stops the loop).
TarnEventLoop* tarn_event_loop_alloc(void);

// Owner only, loop stopped. Applies queued timer requests first; every timer
// must have been freed and every subscription removed before.
void tarn_event_loop_free(TarnEventLoop* loop);

// Owner only. Runs until the loop is stopped.
void tarn_event_loop_run(TarnEventLoop* loop);

// Any thread or interrupt handler: the loop returns at its next wake, before
// dispatching anything else of that wake.
void tarn_event_loop_stop(TarnEventLoop* loop);

// Owner only. Subscribes `callback` to one direction of an object (In or Out
// in `event`, with the Edge and Once flags as wanted). An object has at most
// one subscription per loop, and at most one In and one Out subscriber in
// the whole system. A level subscription whose object is already ready is
// served at the loop's next pass.
void tarn_event_loop_subscribe_message_queue(TarnEventLoop* loop, TarnMessageQueue* message_queue,
                                             TarnEventLoopEvent event, TarnEventLoopEventCallback callback,
                                             void* context);
void tarn_event_loop_subscribe_stream_buffer(TarnEventLoop* loop, TarnStreamBuffer* stream_buffer,
                                             TarnEventLoopEvent event, TarnEventLoopEventCallback callback,
                                             void* context);
void tarn_event_loop_subscribe_semaphore(TarnEventLoop* loop, TarnSemaphore* semaphore, TarnEventLoopEvent event,
                                         TarnEventLoopEventCallback callback, void* context);

// Owner only. Removes the object's subscription, which must exist. Allowed
// inside any callback of the loop, including the object's own.
void tarn_event_loop_unsubscribe(TarnEventLoop* loop, TarnEventLoopObject* object);

// Owner only. Calls `callback` every `interval` ticks, counted from now. A
// null callback switches the tick off; a callback needs a non-zero interval.
void tarn_event_loop_tick_set(TarnEventLoop* loop, uint32_t interval, TarnEventLoopTickCallback callback,
                              void* context);

// Owner only. Events posted before the callback is set are delivered once it
// is set.
void tarn_event_loop_set_custom_event_callback(TarnEventLoop* loop, TarnEventLoopCustomCallback callback,
                                               void* context);

// Any thread or interrupt handler: adds `events` to the posted set. Posts
// made before the loop wakes are delivered together.
void tarn_event_loop_set_custom_event(TarnEventLoop* loop, uint32_t events);

// Any thread (not an interrupt handler): queues `callback(context)` to run in
// the owner thread at the loop's next wake. Callbacks run oldest first;
// those still queued when the loop is freed are dropped.
void tarn_event_loop_pend_callback(TarnEventLoop* loop, TarnEventLoopPendingCallback callback, void* context);

#ifdef __cplusplus
}
#endif
