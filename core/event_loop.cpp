#include "core/event_loop.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"
#include "lib/kernel/kernel.h"

#include <stdlib.h>

#define TAG "TarnEventLoop"

// Task notification index of the loop's wake-ups (0: the kernel's objects,
// 1: thread flags).
#define TARN_EVENT_LOOP_NOTIFY_INDEX 2

namespace {

TarnEventLoopItem* item_of(TarnEventLoopListNode* node) {
    return TARN_EVENT_LOOP_CONTAINER_OF(node, TarnEventLoopItem, waiting);
}

TarnEventLoopPendingQueueItem* pending_of(TarnEventLoopListNode* node) {
    return TARN_EVENT_LOOP_CONTAINER_OF(node, TarnEventLoopPendingQueueItem, node);
}

bool signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    tarn_assert(context);
    if(signal == TarnSignalExit) {
        tarn_event_loop_stop((TarnEventLoop*)context);
        return true;
    }
    return false;
}

TarnEventLoopItem** link_slot(TarnEventLoopLink* link, TarnEventLoopEvent event) {
    switch(event & TarnEventLoopEventMask) {
    case TarnEventLoopEventIn:
        return &link->item_in;
    case TarnEventLoopEventOut:
        return &link->item_out;
    default:
        tarn_crash(nullptr);
    }
}

void subscribe(
    TarnEventLoop* loop,
    TarnEventLoopObject* object,
    const TarnEventLoopContract* contract,
    TarnEventLoopEvent event,
    TarnEventLoopEventCallback callback,
    void* context) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));
    tarn_check(object);
    tarn_assert(contract);
    tarn_check(callback);
    const TarnEventLoopEvent direction = (TarnEventLoopEvent)(event & TarnEventLoopEventMask);
    if(direction != TarnEventLoopEventIn && direction != TarnEventLoopEventOut) tarn_crash(nullptr);

    // The map belongs to the owner thread alone, so it is changed outside the
    // critical section: its nodes come from the heap.
    tarn_check(tarn_event_loop_tree_find(&loop->tree, object) == nullptr);
    TarnEventLoopItem* item = (TarnEventLoopItem*)calloc(1, sizeof(TarnEventLoopItem));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    tarn_check(tarn_event_loop_tree_insert(&loop->tree, object, item));

    TarnEventLoopCritical critical;
    TarnEventLoopItem** slot = link_slot(contract->get_link(object), direction);
    tarn_check(*slot == nullptr);
    *slot = item;
    // Whatever the object already holds is served without waiting for its
    // next change.
    if(!(event & TarnEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        tarn_event_loop_item_notify(item);
    }
}

// Detaches an item from the map, its link and the waiting list. The caller
// decides when the item itself goes.
void remove_subscription(TarnEventLoop* loop, TarnEventLoopItem* item) {
    tarn_check(tarn_event_loop_tree_erase(&loop->tree, item->object) == item);

    TarnEventLoopCritical critical;
    TarnEventLoopItem** slot = link_slot(item->contract->get_link(item->object), item->event);
    tarn_check(*slot == item);
    *slot = nullptr;
    if(tarn_event_loop_list_is_linked(&item->waiting)) tarn_event_loop_list_remove(&item->waiting);
    // From here no notification can reach the item; one whose callback is
    // running is released by the loop once the callback returns.
    item->owner = nullptr;
}

// Takes the first node of a list shared with other threads and interrupts.
TarnEventLoopListNode* pop_front(TarnEventLoopListNode* head) {
    TarnEventLoopCritical critical;
    TarnEventLoopListNode* node = tarn_event_loop_list_front(head);
    if(node) tarn_event_loop_list_remove(node);
    return node;
}

// Serves the item at the front of the waiting list: one callback at most.
void process_waiting(TarnEventLoop* loop) {
    TarnEventLoopListNode* node = pop_front(&loop->waiting_list);
    if(!node) return;

    TarnEventLoopItem* item = item_of(node);
    if(item->event & TarnEventLoopEventFlagOnce) remove_subscription(loop, item);

    loop->current_item = item;
    TarnEventLoopProcessStatus status = TarnEventLoopProcessStatusComplete;
    if(item->event & TarnEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else {
        const TarnEventLoopEvent direction = (TarnEventLoopEvent)(item->event & TarnEventLoopEventMask);
        // A notification whose level has fallen since is stale: dropped.
        if(item->contract->get_level(item->object, direction)) {
            item->callback(item->object, item->callback_context);
            if(item->contract->get_level(item->object, direction)) {
                status = TarnEventLoopProcessStatusIncomplete;
            }
        }
    }
    loop->current_item = nullptr;
    if(item->owner == nullptr) status = TarnEventLoopProcessStatusFreeLater;

    bool more;
    {
        TarnEventLoopCritical critical;
        // Still ready: back to the end of the line, behind the others.
        if(status == TarnEventLoopProcessStatusIncomplete) tarn_event_loop_item_notify(item);
        more = !tarn_event_loop_list_is_empty(&loop->waiting_list);
    }
    if(status == TarnEventLoopProcessStatusFreeLater) free(item);
    if(more) tarn_event_loop_raise(loop, TarnEventLoopFlagEvent);
}

void process_pending(TarnEventLoop* loop) {
    while(TarnEventLoopListNode* node = pop_front(&loop->pending_queue)) {
        TarnEventLoopPendingQueueItem* pending = pending_of(node);
        TarnEventLoopPendingCallback callback = pending->callback;
        void* context = pending->context;
        free(pending);
        callback(context);
    }
}

void process_custom(TarnEventLoop* loop) {
    if(!loop->custom.callback) return;
    uint32_t events;
    {
        TarnEventLoopCritical critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

uint32_t min_wait(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

} // namespace

bool tarn_event_loop_is_owner(const TarnEventLoop* loop) {
    return loop->thread_id == tarn_thread_get_current_id();
}

void tarn_event_loop_raise(TarnEventLoop* loop, uint32_t flags) {
    TaskHandle_t task = (TaskHandle_t)loop->thread_id;
    if(tarn_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(task, TARN_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, nullptr, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, TARN_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, nullptr);
    }
}

void tarn_event_loop_item_notify(TarnEventLoopItem* item) {
    TarnEventLoop* loop = item->owner;
    if(!tarn_event_loop_list_is_linked(&item->waiting)) {
        tarn_event_loop_list_push_back(&loop->waiting_list, &item->waiting);
    }
    tarn_event_loop_raise(loop, TarnEventLoopFlagEvent);
}

TarnEventLoop* tarn_event_loop_alloc(void) {
    tarn_check(!tarn_kernel_is_irq_or_masked());

    TarnEventLoop* loop = (TarnEventLoop*)calloc(1, sizeof(TarnEventLoop));
    loop->thread_id = tarn_thread_get_current_id();
    loop->state = TarnEventLoopStateStopped;
    tarn_event_loop_list_init(&loop->waiting_list);
    tarn_event_loop_list_init(&loop->timer_list);
    tarn_event_loop_list_init(&loop->timer_queue);
    tarn_event_loop_list_init(&loop->pending_queue);

    // Wake-ups left over from an earlier loop of this thread mean nothing to
    // this one.
    xTaskGenericNotifyStateClear(nullptr, TARN_EVENT_LOOP_NOTIFY_INDEX);
    ulTaskGenericNotifyValueClear(nullptr, TARN_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFU);

    TarnThread* thread = tarn_thread_get_current();
    if(thread && tarn_thread_get_signal_callback(thread) == nullptr) {
        tarn_thread_set_signal_callback(thread, signal_callback, loop);
    }
    return loop;
}

void tarn_event_loop_free(TarnEventLoop* loop) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));
    tarn_check(loop->state == TarnEventLoopStateStopped);

    TarnThread* thread = tarn_thread_get_current();
    if(thread && tarn_thread_get_signal_callback(thread) == signal_callback &&
       tarn_thread_get_signal_context(thread) == loop) {
        tarn_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Timers freed just before are released here; no timer may outlive the
    // loop.
    tarn_event_loop_timer_process_queue(loop);
    tarn_check(tarn_event_loop_list_is_empty(&loop->timer_list));
    tarn_check(loop->timer_count == 0);
    tarn_check(tarn_event_loop_list_is_empty(&loop->waiting_list));
    // A subscription left behind would leave its object's link pointing at a
    // released item.
    tarn_check(loop->tree.size == 0);
    tarn_event_loop_tree_clear(&loop->tree);

    while(TarnEventLoopListNode* node = tarn_event_loop_list_front(&loop->pending_queue)) {
        tarn_event_loop_list_remove(node);
        free(pending_of(node));
    }

    uint32_t flags = 0;
    if(xTaskGenericNotifyWait(TARN_EVENT_LOOP_NOTIFY_INDEX, 0, TarnEventLoopFlagAll, &flags, 0) == pdTRUE &&
       (flags & TarnEventLoopFlagAll)) {
        TARN_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)(flags & TarnEventLoopFlagAll));
    }

    free(loop);
}

void tarn_event_loop_run(TarnEventLoop* loop) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));

    tarn_event_loop_tick_start(loop);
    loop->state = TarnEventLoopStateRunning;
    // A stop consumes the Timer flag of its wake. Requests left queued by it
    // are applied at once: a due timer with a queued stop would otherwise
    // keep the loop from sleeping.
    if(!tarn_event_loop_list_is_empty(&loop->timer_queue)) tarn_event_loop_raise(loop, TarnEventLoopFlagTimer);

    for(;;) {
        const uint32_t wait = min_wait(tarn_event_loop_timer_get_wait(loop), tarn_event_loop_tick_get_wait(loop));

        uint32_t flags = 0;
        if(xTaskGenericNotifyWait(TARN_EVENT_LOOP_NOTIFY_INDEX, 0, TarnEventLoopFlagAll, &flags, wait) == pdTRUE) {
            if(flags & TarnEventLoopFlagStop) {
                // Whatever else this wake carried stays queued for the next run.
                loop->state = TarnEventLoopStateStopped;
                return;
            }
            if(flags & TarnEventLoopFlagEvent) process_waiting(loop);
            if(flags & TarnEventLoopFlagTimer) tarn_event_loop_timer_process_queue(loop);
            if(flags & TarnEventLoopFlagPending) process_pending(loop);
            if(flags & TarnEventLoopFlagCustom) process_custom(loop);
        }

        // One timer callback per pass; the tick only gets a pass no timer used.
        if(!tarn_event_loop_timer_process_expired(loop)) tarn_event_loop_tick_process(loop);
    }
}

void tarn_event_loop_stop(TarnEventLoop* loop) {
    tarn_check(loop);
    tarn_event_loop_raise(loop, TarnEventLoopFlagStop);
}

void tarn_event_loop_subscribe_message_queue(
    TarnEventLoop* loop,
    TarnMessageQueue* message_queue,
    TarnEventLoopEvent event,
    TarnEventLoopEventCallback callback,
    void* context) {
    subscribe(loop, message_queue, &tarn_message_queue_event_loop_contract, event, callback, context);
}

void tarn_event_loop_subscribe_stream_buffer(
    TarnEventLoop* loop,
    TarnStreamBuffer* stream_buffer,
    TarnEventLoopEvent event,
    TarnEventLoopEventCallback callback,
    void* context) {
    subscribe(loop, stream_buffer, &tarn_stream_buffer_event_loop_contract, event, callback, context);
}

void tarn_event_loop_subscribe_semaphore(
    TarnEventLoop* loop,
    TarnSemaphore* semaphore,
    TarnEventLoopEvent event,
    TarnEventLoopEventCallback callback,
    void* context) {
    subscribe(loop, semaphore, &tarn_semaphore_event_loop_contract, event, callback, context);
}

void tarn_event_loop_unsubscribe(TarnEventLoop* loop, TarnEventLoopObject* object) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));

    TarnEventLoopItem* item = (TarnEventLoopItem*)tarn_event_loop_tree_find(&loop->tree, object);
    tarn_check(item);
    tarn_check(item->owner == loop);
    remove_subscription(loop, item);
    // The item of a running callback is released by the loop when it returns.
    if(loop->current_item != item) free(item);
}

void tarn_event_loop_set_custom_event_callback(
    TarnEventLoop* loop,
    TarnEventLoopCustomCallback callback,
    void* context) {
    tarn_check(loop);
    tarn_check(tarn_event_loop_is_owner(loop));
    tarn_check(callback);

    bool posted;
    {
        TarnEventLoopCritical critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        posted = loop->custom.events != 0;
    }
    if(posted) tarn_event_loop_raise(loop, TarnEventLoopFlagCustom);
}

void tarn_event_loop_set_custom_event(TarnEventLoop* loop, uint32_t events) {
    tarn_check(loop);
    TarnEventLoopCritical critical;
    loop->custom.events |= events;
    tarn_event_loop_raise(loop, TarnEventLoopFlagCustom);
}

void tarn_event_loop_pend_callback(TarnEventLoop* loop, TarnEventLoopPendingCallback callback, void* context) {
    tarn_check(loop);
    tarn_check(callback);
    // The queue entry comes from the heap, which interrupt handlers may not use.
    tarn_check(!tarn_kernel_is_irq_or_masked());

    TarnEventLoopPendingQueueItem* pending =
        (TarnEventLoopPendingQueueItem*)calloc(1, sizeof(TarnEventLoopPendingQueueItem));
    pending->callback = callback;
    pending->context = context;

    {
        TarnEventLoopCritical critical;
        tarn_event_loop_list_push_back(&loop->pending_queue, &pending->node);
    }
    tarn_event_loop_raise(loop, TarnEventLoopFlagPending);
}
