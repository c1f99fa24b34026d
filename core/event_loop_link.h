#pragma once

// The link between a waitable primitive and the event loop that subscribed
// to it. Primitives notify their link after every successful operation; the
// event loop decides what to do with it.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarnEventLoopEventIn = 0x00000001U,       // the object has something to take
    TarnEventLoopEventOut = 0x00000002U,      // the object has room to put
    TarnEventLoopEventMask = 0x00000003U,     // the direction bits
    TarnEventLoopEventFlagEdge = 0x00000004U, // call once per notification, level not checked
    TarnEventLoopEventFlagOnce = 0x00000008U, // remove the subscription when it first fires
    TarnEventLoopEventFlagMask = 0xFFFFFFFCU, // the flag bits
    TarnEventLoopEventReserved = 0xFFFFFFFFU, // keeps the type 32 bits wide
} TarnEventLoopEvent;

typedef void TarnEventLoopObject;
typedef struct TarnEventLoopItem TarnEventLoopItem;

// Embedded in every waitable object: the subscription per direction, or null.
typedef struct {
    TarnEventLoopItem* item_in;
    TarnEventLoopItem* item_out;
} TarnEventLoopLink;

typedef TarnEventLoopLink* (*TarnEventLoopContractGetLink)(TarnEventLoopObject* object);
typedef bool (*TarnEventLoopContractGetLevel)(TarnEventLoopObject* object, TarnEventLoopEvent event);

// How an event loop reaches the link and the readiness of one kind of object.
typedef struct {
    TarnEventLoopContractGetLink get_link;
    TarnEventLoopContractGetLevel get_level;
} TarnEventLoopContract;

// The contracts of the kinds an event loop can subscribe to.
extern const TarnEventLoopContract tarn_message_queue_event_loop_contract;
extern const TarnEventLoopContract tarn_semaphore_event_loop_contract;
extern const TarnEventLoopContract tarn_stream_buffer_event_loop_contract;

// Tells the event loop subscribed to `link` that its object changed in the
// direction of `event`. Safe from threads and interrupt handlers.
void tarn_event_loop_link_notify(TarnEventLoopLink* link, TarnEventLoopEvent event);

#ifdef __cplusplus
}
#endif
