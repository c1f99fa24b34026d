/*
 * Wraps a kernel mutex, normal or recursive, in a heap block with an event-loop link. The stored
 * type picks the matching kernel take and give. Each successful acquire notifies the link with
 * Out, and each successful release notifies it with In. Acquire and release refuse interrupt
 * context, while the owner query has an interrupt variant.
 */
#include "core/mutex.h"

#include "core/check.h"
#include "core/event_loop_link.h"
#include "core/primitive_i.h"

#include <stdlib.h>

struct TarnMutex {
    StaticSemaphore_t container;
    TarnEventLoopLink link;
    TarnMutexType type;
};

namespace {

QueueHandle_t handle(TarnMutex* mutex) {
    return (QueueHandle_t)&mutex->container;
}

} // namespace

TarnMutex* tarn_mutex_alloc(TarnMutexType type) {
    tarn_check(!tarn_primitive_in_isr());

    uint8_t kernel_type;
    // Any value other than the two enum members crashes.
    if(type == TarnMutexTypeNormal) {
        kernel_type = queueQUEUE_TYPE_MUTEX;
    } else if(type == TarnMutexTypeRecursive) {
        kernel_type = queueQUEUE_TYPE_RECURSIVE_MUTEX;
    } else {
        tarn_crash(nullptr);
    }

    TarnMutex* mutex = (TarnMutex*)calloc(1, sizeof(TarnMutex));
    mutex->type = type;
    tarn_check(xQueueCreateMutexStatic(kernel_type, &mutex->container) == handle(mutex));
    return mutex;
}

void tarn_mutex_free(TarnMutex* mutex) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(mutex);
    tarn_check(mutex->link.item_in == nullptr && mutex->link.item_out == nullptr);

    vQueueDelete(handle(mutex));
    free(mutex);
}

TarnStatus tarn_mutex_acquire(TarnMutex* mutex, uint32_t timeout) {
    tarn_check(mutex);
    if(tarn_primitive_in_isr()) return TarnStatusErrorISR;

    // The recursive take lets the holder take again, and each take needs a matching release.
    BaseType_t taken = mutex->type == TarnMutexTypeRecursive ? xQueueTakeMutexRecursive(handle(mutex), timeout)
                                                             : xQueueSemaphoreTake(handle(mutex), timeout);
    if(taken != pdPASS) return tarn_primitive_wait_failed(timeout);

    // Acquiring notifies Out, the opposite direction of a release.
    tarn_event_loop_link_notify(&mutex->link, TarnEventLoopEventOut);
    return TarnStatusOk;
}

TarnStatus tarn_mutex_release(TarnMutex* mutex) {
    tarn_check(mutex);
    if(tarn_primitive_in_isr()) return TarnStatusErrorISR;

    BaseType_t given = mutex->type == TarnMutexTypeRecursive ? xQueueGiveMutexRecursive(handle(mutex))
                                                             : xSemaphoreGive(handle(mutex));
    // A refused give is reported as ErrorResource, never as a timeout.
    if(given != pdPASS) return TarnStatusErrorResource;

    tarn_event_loop_link_notify(&mutex->link, TarnEventLoopEventIn);
    return TarnStatusOk;
}

TarnThreadId tarn_mutex_get_owner(TarnMutex* mutex) {
    tarn_check(mutex);
    // Interrupt handlers use the kernel's ISR form of the holder query.
    if(tarn_primitive_in_isr()) return (TarnThreadId)xQueueGetMutexHolderFromISR(handle(mutex));
    return (TarnThreadId)xQueueGetMutexHolder(handle(mutex));
}
