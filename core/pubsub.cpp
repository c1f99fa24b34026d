/*
 * Keeps subscribers in a singly linked list guarded by one normal mutex. Subscribe pushes at the
 * head, and unsubscribe unlinks the node and frees it. Publish calls each callback in list order
 * while still holding the lock, so the list cannot change during a walk. A callback that reaches
 * the same hub again would wait forever on the non-recursive lock its own thread already holds.
 */
#include "core/pubsub.h"

#include "core/check.h"
#include "core/mutex.h"

#include <stdlib.h>

struct TarnPubSubSubscription {
    TarnPubSubCallback callback;
    void* callback_context;
    TarnPubSubSubscription* next;
};

struct TarnPubSub {
    TarnPubSubSubscription* items; // newest first
    TarnMutex* mutex;
};

namespace {

// The hub's lock; publish holds it for the whole walk, so the list never
// changes under a running callback.
class PubSubLock {
public:
    // Waits without limit until the lock is taken; any other status fails the check.
    explicit PubSubLock(TarnPubSub* pubsub)
        : mutex_(pubsub->mutex) {
        tarn_check(tarn_mutex_acquire(mutex_, TarnWaitForever) == TarnStatusOk);
    }
    ~PubSubLock() {
        tarn_check(tarn_mutex_release(mutex_) == TarnStatusOk);
    }
    // Copying is removed so the mutex is released exactly once per lock.
    PubSubLock(const PubSubLock&) = delete;
    PubSubLock& operator=(const PubSubLock&) = delete;

private:
    TarnMutex* mutex_;
};

} // namespace

TarnPubSub* tarn_pubsub_alloc(void) {
    TarnPubSub* pubsub = (TarnPubSub*)calloc(1, sizeof(TarnPubSub));
    pubsub->items = nullptr;
    pubsub->mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    return pubsub;
}

void tarn_pubsub_free(TarnPubSub* pubsub) {
    tarn_check(pubsub);
    // Freeing a hub with subscribers would leave their handles dangling.
    tarn_check(pubsub->items == nullptr);
    tarn_mutex_free(pubsub->mutex);
    free(pubsub);
}

TarnPubSubSubscription*
    tarn_pubsub_subscribe(TarnPubSub* pubsub, TarnPubSubCallback callback, void* callback_context) {
    tarn_check(pubsub);
    tarn_check(callback);

    // The node is filled in before taking the lock, so the locked section only links it.
    TarnPubSubSubscription* item = (TarnPubSubSubscription*)calloc(1, sizeof(TarnPubSubSubscription));
    item->callback = callback;
    item->callback_context = callback_context;

    PubSubLock lock(pubsub);
    item->next = pubsub->items;
    pubsub->items = item;
    return item;
}

void tarn_pubsub_unsubscribe(TarnPubSub* pubsub, TarnPubSubSubscription* subscription) {
    tarn_assert(pubsub);
    tarn_assert(subscription);

    bool found = false;
    {
        PubSubLock lock(pubsub);
        // Walks pointers to links, so the head and an inner node are unlinked by the same
        // assignment.
        for(TarnPubSubSubscription** link = &pubsub->items; *link; link = &(*link)->next) {
            if(*link == subscription) {
                *link = subscription->next;
                found = true;
                break;
            }
        }
    }
    // An unknown handle (or one already removed) is a caller fault.
    tarn_check(found);
    // The node is freed only after the lock is released and the walk has confirmed it was
    // unlinked.
    free(subscription);
}

void tarn_pubsub_publish(TarnPubSub* pubsub, void* message) {
    tarn_check(pubsub);

    PubSubLock lock(pubsub);
    for(TarnPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
