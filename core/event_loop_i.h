#pragma once

// Inside the event loop: the loop and item layouts and the calls between the
// loop, its tick, its timers and the primitives' link.

#include "core/critical.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/event_loop_tree.h"

#include <stddef.h>

// Node of an intrusive, circular, doubly linked list. A list is a node used
// as its head (empty: it points to itself); a member node is unlinked while
// `next` is null.
typedef struct TarnEventLoopListNode TarnEventLoopListNode;
struct TarnEventLoopListNode {
    TarnEventLoopListNode* prev;
    TarnEventLoopListNode* next;
};

static inline void tarn_event_loop_list_init(TarnEventLoopListNode* head) {
    head->prev = head;
    head->next = head;
}

static inline bool tarn_event_loop_list_is_empty(const TarnEventLoopListNode* head) {
    return head->next == head;
}

static inline bool tarn_event_loop_list_is_linked(const TarnEventLoopListNode* node) {
    return node->next != NULL;
}

static inline void tarn_event_loop_list_insert_after(TarnEventLoopListNode* position, TarnEventLoopListNode* node) {
    node->prev = position;
    node->next = position->next;
    position->next->prev = node;
    position->next = node;
}

static inline void tarn_event_loop_list_push_back(TarnEventLoopListNode* head, TarnEventLoopListNode* node) {
    tarn_event_loop_list_insert_after(head->prev, node);
}

static inline void tarn_event_loop_list_remove(TarnEventLoopListNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = NULL;
    node->next = NULL;
}

// The first node, or null for an empty list.
static inline TarnEventLoopListNode* tarn_event_loop_list_front(TarnEventLoopListNode* head) {
    return tarn_event_loop_list_is_empty(head) ? NULL : head->next;
}

#define TARN_EVENT_LOOP_CONTAINER_OF(node, type, member) ((type*)((char*)(node) - offsetof(type, member)))

// A critical section for the enclosing scope.
class TarnEventLoopCritical {
public:
    TarnEventLoopCritical()
        : info_(__tarn_critical_enter()) {
    }
    ~TarnEventLoopCritical() {
        __tarn_critical_exit(info_);
    }
    TarnEventLoopCritical(const TarnEventLoopCritical&) = delete;
    TarnEventLoopCritical& operator=(const TarnEventLoopCritical&) = delete;

private:
    __TarnCriticalInfo info_;
};

// One subscription.
struct TarnEventLoopItem {
    TarnEventLoop* owner; // null once removed while its callback runs
    TarnEventLoopEvent event;
    TarnEventLoopObject* object;
    const TarnEventLoopContract* contract;
    TarnEventLoopEventCallback callback;
    void* callback_context;
    TarnEventLoopListNode waiting; // linked while in the owner's waiting list
};

typedef struct {
    TarnEventLoopListNode node;
    TarnEventLoopPendingCallback callback;
    void* context;
} TarnEventLoopPendingQueueItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time; // tick count of the last due point
    TarnEventLoopTickCallback callback;
    void* callback_context;
} TarnEventLoopTick;

typedef struct {
    uint32_t events; // posted and not yet delivered
    TarnEventLoopCustomCallback callback;
    void* context;
} TarnEventLoopCustom;

struct TarnEventLoop {
    void* thread_id; // the owner's kernel task
    volatile TarnEventLoopState state;
    TarnEventLoopItem* volatile current_item;

    TarnEventLoopTree tree;
    TarnEventLoopListNode waiting_list;

    TarnEventLoopListNode timer_list;  // active timers, earliest first
    TarnEventLoopListNode timer_queue; // timers with a request, in request order
    uint32_t timer_count;              // timers allocated and not yet released

    TarnEventLoopListNode pending_queue;
    TarnEventLoopTick tick;
    TarnEventLoopCustom custom;
};

// Sets loop flags on the owner's notification, from any context.
void tarn_event_loop_raise(TarnEventLoop* loop, uint32_t flags);

// Queues an item on its owner's waiting list (once) and raises the Event
// flag. Call inside a critical section.
void tarn_event_loop_item_notify(TarnEventLoopItem* item);

// The calling thread owns the loop.
bool tarn_event_loop_is_owner(const TarnEventLoop* loop);

// Tick (core/event_loop_tick): start of the phase, ticks left to the next
// due point, and one due tick.
void tarn_event_loop_tick_start(TarnEventLoop* loop);
uint32_t tarn_event_loop_tick_get_wait(const TarnEventLoop* loop);
void tarn_event_loop_tick_process(TarnEventLoop* loop);

// Timers (core/event_loop_timer): ticks left to the earliest timer, applying
// the queued requests, and at most one expired timer (true when one fired).
uint32_t tarn_event_loop_timer_get_wait(TarnEventLoop* loop);
void tarn_event_loop_timer_process_queue(TarnEventLoop* loop);
bool tarn_event_loop_timer_process_expired(TarnEventLoop* loop);
