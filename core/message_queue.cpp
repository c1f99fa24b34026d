/*
 * Wraps a kernel queue in one heap block that also holds the event-loop link and the message
 * storage, so one allocation and one free cover all of it. Put and get copy fixed-size messages in
 * and out. In an interrupt or with interrupts masked they use the kernel's interrupt-safe calls;
 * otherwise they may block up to the timeout. After each success they notify the link: In after a
 * put, Out after a get. The exported contract lets an event loop ask whether the queue is readable
 * or writable.
 */
#include "core/message_queue.h"

#include "core/check.h"
#include "core/event_loop_link.h"
#include "core/kernel.h"
#include "core/primitive_i.h"

#include <stdlib.h>

// One heap block: the kernel's queue, the link, then the message storage.
struct TarnMessageQueue {
    StaticQueue_t container;
    TarnEventLoopLink link;
    uint32_t msg_count;
    uint32_t msg_size;
    // Holds msg_count × msg_size bytes handed to the kernel; the alignment keeps the start of the
    // storage 8-byte aligned.
    alignas(8) uint8_t storage[];
};

namespace {

// The kernel handle is the address of the embedded container, and alloc checks that the kernel
// returned this same address.
QueueHandle_t handle(TarnMessageQueue* queue) {
    return (QueueHandle_t)&queue->container;
}

TarnEventLoopLink* get_link(TarnEventLoopObject* object) {
    tarn_assert(object);
    return &((TarnMessageQueue*)object)->link;
}

// Level test for the event loop: In holds while at least one message waits, Out while at least one
// slot is free, and any other event crashes.
bool get_level(TarnEventLoopObject* object, TarnEventLoopEvent event) {
    tarn_assert(object);
    TarnMessageQueue* queue = (TarnMessageQueue*)object;
    if(event == TarnEventLoopEventIn) return tarn_message_queue_get_count(queue) > 0;
    if(event == TarnEventLoopEventOut) return tarn_message_queue_get_space(queue) > 0;
    tarn_crash(nullptr);
}

} // namespace

const TarnEventLoopContract tarn_message_queue_event_loop_contract = {
    .get_link = get_link,
    .get_level = get_level,
};

TarnMessageQueue* tarn_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    tarn_check(!tarn_kernel_is_irq_or_masked());
    tarn_check(msg_count > 0 && msg_size > 0);
    // Computed in 64 bits so the product cannot wrap before the check: 65536 messages of 65536
    // bytes give 4294967296, which a 32-bit size_t could not hold.
    const uint64_t storage_size = (uint64_t)msg_count * msg_size;
    // The whole block must be addressable; a product that wraps would hand
    // the kernel a storage area smaller than it believes.
    tarn_check(storage_size <= SIZE_MAX - sizeof(TarnMessageQueue));

    // calloc zeroes the link, so a new queue starts with no event-loop items attached, which free
    // requires.
    TarnMessageQueue* queue = (TarnMessageQueue*)calloc(1, sizeof(TarnMessageQueue) + (size_t)storage_size);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    tarn_check(
        xQueueGenericCreateStatic(msg_count, msg_size, queue->storage, &queue->container, queueQUEUE_TYPE_BASE) ==
        handle(queue));
    return queue;
}

void tarn_message_queue_free(TarnMessageQueue* queue) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(queue);
    // The queue must be detached from every event loop before it is deleted.
    tarn_check(queue->link.item_in == nullptr && queue->link.item_out == nullptr);

    vQueueDelete(handle(queue));
    free(queue);
}

TarnStatus tarn_message_queue_put(TarnMessageQueue* queue, const void* msg_ptr, uint32_t timeout) {
    tarn_check(queue);

    // From interrupt or masked context the send cannot block, so only a zero timeout is accepted,
    // and a full queue gives ErrorResource.
    if(tarn_kernel_is_irq_or_masked()) {
        if(msg_ptr == nullptr || timeout != 0) return TarnStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueGenericSendFromISR(handle(queue), msg_ptr, &woken, queueSEND_TO_BACK) != pdPASS) {
            return TarnStatusErrorResource;
        }
        // Switches to a task woken by the send once the handler returns.
        portYIELD_FROM_ISR(woken);
    } else {
        if(msg_ptr == nullptr) return TarnStatusErrorParameter;
        if(xQueueGenericSend(handle(queue), msg_ptr, timeout, queueSEND_TO_BACK) != pdPASS) {
            // A zero timeout maps to ErrorResource and a nonzero one to ErrorTimeout.
            return tarn_primitive_wait_failed(timeout);
        }
    }
    tarn_event_loop_link_notify(&queue->link, TarnEventLoopEventIn);
    return TarnStatusOk;
}

TarnStatus tarn_message_queue_get(TarnMessageQueue* queue, void* msg_ptr, uint32_t timeout) {
    tarn_check(queue);

    if(tarn_kernel_is_irq_or_masked()) {
        if(msg_ptr == nullptr || timeout != 0) return TarnStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueReceiveFromISR(handle(queue), msg_ptr, &woken) != pdPASS) {
            return TarnStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else {
        if(msg_ptr == nullptr) return TarnStatusErrorParameter;
        if(xQueueReceive(handle(queue), msg_ptr, timeout) != pdPASS) {
            return tarn_primitive_wait_failed(timeout);
        }
    }
    tarn_event_loop_link_notify(&queue->link, TarnEventLoopEventOut);
    return TarnStatusOk;
}

uint32_t tarn_message_queue_get_capacity(TarnMessageQueue* queue) {
    tarn_check(queue);
    return queue->msg_count;
}

uint32_t tarn_message_queue_get_message_size(TarnMessageQueue* queue) {
    tarn_check(queue);
    return queue->msg_size;
}

uint32_t tarn_message_queue_get_count(TarnMessageQueue* queue) {
    tarn_check(queue);
    if(tarn_kernel_is_irq_or_masked()) return uxQueueMessagesWaitingFromISR(handle(queue));
    return uxQueueMessagesWaiting(handle(queue));
}

uint32_t tarn_message_queue_get_space(TarnMessageQueue* queue) {
    tarn_check(queue);
    if(tarn_kernel_is_irq_or_masked()) {
        uint32_t mask = ulSetInterruptMask();
        // Capacity minus waiting messages, read under a raised interrupt mask: 8 slots with 3
        // waiting gives 5.
        uint32_t space = queue->msg_count - uxQueueMessagesWaitingFromISR(handle(queue));
        vClearInterruptMask(mask);
        return space;
    }
    return uxQueueSpacesAvailable(handle(queue));
}
