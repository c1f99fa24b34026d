#pragma once

// Publish-subscribe hub: a publish calls every subscriber, newest first, in
// the publisher's thread. A callback must not subscribe, unsubscribe or
// publish on the hub that is calling it.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TarnPubSubCallback)(const void* message, void* context);

typedef struct TarnPubSub TarnPubSub;
typedef struct TarnPubSubSubscription TarnPubSubSubscription;

TarnPubSub* tarn_pubsub_alloc(void);
// The hub must have no subscribers left.
void tarn_pubsub_free(TarnPubSub* pubsub);
TarnPubSubSubscription* tarn_pubsub_subscribe(TarnPubSub* pubsub, TarnPubSubCallback callback, void* callback_context);
void tarn_pubsub_unsubscribe(TarnPubSub* pubsub, TarnPubSubSubscription* subscription);
void tarn_pubsub_publish(TarnPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
