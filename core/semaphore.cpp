/*
 * Wraps a kernel binary or counting semaphore in one heap block with an event-loop link and its
 * maximum count. Acquire and release use the interrupt-safe kernel call inside an interrupt
 * handler. After success they notify the link: Out after an acquire, In after a release. The
 * exported contract tells an event loop whether a unit can be taken or given. It uses the count,
 * and a space derived from the stored maximum.
 */
#include "core/semaphore.h"

#include "core/check.h"
#include "core/event_loop_link.h"
#include "core/primitive_i.h"

#include <stdlib.h>

struct TarnSemaphore {
    StaticSemaphore_t container;
    TarnEventLoopLink link;
    // Kept here because the free space is computed as max_count minus the current count.
    uint32_t max_count;
};

namespace {

QueueHandle_t handle(TarnSemaphore* semaphore) {
    return (QueueHandle_t)&semaphore->container;
}

TarnEventLoopLink* get_link(TarnEventLoopObject* object) {
    tarn_assert(object);
    return &((TarnSemaphore*)object)->link;
}

bool get_level(TarnEventLoopObject* object, TarnEventLoopEvent event) {
    tarn_assert(object);
    TarnSemaphore* semaphore = (TarnSemaphore*)object;
    if(event == TarnEventLoopEventIn) return tarn_semaphore_get_count(semaphore) > 0;
    if(event == TarnEventLoopEventOut) return tarn_semaphore_get_space(semaphore) > 0;
    tarn_crash(nullptr);
}

} // namespace

const TarnEventLoopContract tarn_semaphore_event_loop_contract = {
    .get_link = get_link,
    .get_level = get_level,
};

TarnSemaphore* tarn_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(max_count > 0);
    tarn_check(initial_count <= max_count);

    TarnSemaphore* semaphore = (TarnSemaphore*)calloc(1, sizeof(TarnSemaphore));
    semaphore->max_count = max_count;
    // A maximum of 1 makes a binary semaphore, which starts empty and is given once when
    // initial_count is 1. Larger maxima make a counting semaphore with the initial count set
    // directly, for example max 4 with initial 2.
    if(max_count == 1) {
        tarn_check(
            xQueueGenericCreateStatic(1, 0, nullptr, &semaphore->container, queueQUEUE_TYPE_BINARY_SEMAPHORE) ==
            handle(semaphore));
        if(initial_count == 1) {
            tarn_check(xSemaphoreGive(handle(semaphore)) == pdPASS);
        }
    } else {
        tarn_check(
            xQueueCreateCountingSemaphoreStatic(max_count, initial_count, &semaphore->container) ==
            handle(semaphore));
    }
    return semaphore;
}

void tarn_semaphore_free(TarnSemaphore* semaphore) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(semaphore);
    tarn_check(semaphore->link.item_in == nullptr && semaphore->link.item_out == nullptr);

    vQueueDelete(handle(semaphore));
    free(semaphore);
}

TarnStatus tarn_semaphore_acquire(TarnSemaphore* semaphore, uint32_t timeout) {
    tarn_check(semaphore);

    if(tarn_primitive_in_isr()) {
        // An interrupt handler cannot wait, so only a zero timeout is accepted.
        if(timeout != 0) return TarnStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        // No buffer is passed because semaphore items carry no data.
        if(xQueueReceiveFromISR(handle(semaphore), nullptr, &woken) != pdPASS) {
            return TarnStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else {
        if(xQueueSemaphoreTake(handle(semaphore), timeout) != pdPASS) {
            return tarn_primitive_wait_failed(timeout);
        }
    }
    tarn_event_loop_link_notify(&semaphore->link, TarnEventLoopEventOut);
    return TarnStatusOk;
}

TarnStatus tarn_semaphore_release(TarnSemaphore* semaphore) {
    tarn_check(semaphore);

    if(tarn_primitive_in_isr()) {
        BaseType_t woken = pdFALSE;
        if(xQueueGiveFromISR(handle(semaphore), &woken) != pdPASS) {
            return TarnStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else {
        // Giving when the count is already at its maximum fails and returns ErrorResource.
        if(xSemaphoreGive(handle(semaphore)) != pdPASS) {
            return TarnStatusErrorResource;
        }
    }
    tarn_event_loop_link_notify(&semaphore->link, TarnEventLoopEventIn);
    return TarnStatusOk;
}

uint32_t tarn_semaphore_get_count(TarnSemaphore* semaphore) {
    tarn_check(semaphore);
    if(tarn_primitive_in_isr()) return uxQueueMessagesWaitingFromISR(handle(semaphore));
    return uxQueueMessagesWaiting(handle(semaphore));
}

uint32_t tarn_semaphore_get_space(TarnSemaphore* semaphore) {
    tarn_check(semaphore);
    // With max 4 and count 1 this returns 3.
    return semaphore->max_count - tarn_semaphore_get_count(semaphore);
}
