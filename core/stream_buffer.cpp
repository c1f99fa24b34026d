/*
 * Wraps a kernel stream buffer in one heap block with an event-loop link and storage one byte
 * larger than the requested size. Send and receive move as many bytes as fit or are present, using
 * the interrupt-safe kernel call inside an interrupt handler. A send notifies In only once the
 * stored bytes reach the trigger level. A receive notifies Out after any bytes leave. The
 * event-loop contract itself reports readable or writable as soon as one byte or one free byte
 * exists.
 */
#include "core/stream_buffer.h"

#include "core/check.h"
#include "core/event_loop_link.h"
#include "core/primitive_i.h"

#include <stdlib.h>

// One heap block: the kernel's stream buffer, the link, then size + 1 bytes
// of storage (the kernel keeps one byte free to tell full from empty).
struct TarnStreamBuffer {
    StaticStreamBuffer_t container;
    TarnEventLoopLink link;
    size_t size;
    // Never 0: alloc stores 1 when the requested trigger level is 0.
    size_t trigger_level;
    uint8_t storage[];
};

namespace {

StreamBufferHandle_t handle(TarnStreamBuffer* stream_buffer) {
    return (StreamBufferHandle_t)&stream_buffer->container;
}

TarnEventLoopLink* get_link(TarnEventLoopObject* object) {
    tarn_assert(object);
    return &((TarnStreamBuffer*)object)->link;
}

bool get_level(TarnEventLoopObject* object, TarnEventLoopEvent event) {
    tarn_assert(object);
    TarnStreamBuffer* stream_buffer = (TarnStreamBuffer*)object;
    if(event == TarnEventLoopEventIn) return tarn_stream_buffer_bytes_available(stream_buffer) > 0;
    if(event == TarnEventLoopEventOut) return tarn_stream_buffer_spaces_available(stream_buffer) > 0;
    tarn_crash(nullptr);
}

} // namespace

const TarnEventLoopContract tarn_stream_buffer_event_loop_contract = {
    .get_link = get_link,
    .get_level = get_level,
};

TarnStreamBuffer* tarn_stream_buffer_alloc(size_t size, size_t trigger_level) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(size > 0);
    // Keeps sizeof(TarnStreamBuffer) + size + 1 from wrapping in the calloc below.
    tarn_check(size < SIZE_MAX - sizeof(TarnStreamBuffer));
    // A trigger level above the capacity could never be reached.
    tarn_check(trigger_level <= size);

    // For example, size 16 allocates the header plus 17 bytes, and all 17 are handed to the
    // kernel.
    TarnStreamBuffer* stream_buffer = (TarnStreamBuffer*)calloc(1, sizeof(TarnStreamBuffer) + size + 1);
    stream_buffer->size = size;
    stream_buffer->trigger_level = trigger_level ? trigger_level : 1;
    // pdFALSE creates a stream buffer rather than a message buffer.
    tarn_check(
        xStreamBufferGenericCreateStatic(
            size + 1,
            trigger_level,
            pdFALSE,
            stream_buffer->storage,
            &stream_buffer->container,
            nullptr,
            nullptr) == handle(stream_buffer));
    return stream_buffer;
}

void tarn_stream_buffer_free(TarnStreamBuffer* stream_buffer) {
    tarn_check(!tarn_primitive_in_isr());
    tarn_check(stream_buffer);
    tarn_check(stream_buffer->link.item_in == nullptr && stream_buffer->link.item_out == nullptr);

    vStreamBufferDelete(handle(stream_buffer));
    free(stream_buffer);
}

size_t tarn_stream_buffer_send(TarnStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout) {
    tarn_check(stream_buffer);
    tarn_check(data || length == 0);

    size_t sent;
    if(tarn_primitive_in_isr()) {
        BaseType_t woken = pdFALSE;
        // Inside an interrupt handler the timeout is ignored and the send never waits.
        sent = xStreamBufferSendFromISR(handle(stream_buffer), data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        sent = xStreamBufferSend(handle(stream_buffer), data, length, timeout);
    }
    // With trigger level 4, a 2-byte send into an empty buffer notifies nothing. A second 2-byte
    // send brings the count to 4 and notifies.
    if(sent > 0 && tarn_stream_buffer_bytes_available(stream_buffer) >= stream_buffer->trigger_level) {
        tarn_event_loop_link_notify(&stream_buffer->link, TarnEventLoopEventIn);
    }
    return sent;
}

size_t tarn_stream_buffer_receive(TarnStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout) {
    tarn_check(stream_buffer);
    tarn_check(data || length == 0);

    size_t received;
    if(tarn_primitive_in_isr()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle(stream_buffer), data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        received = xStreamBufferReceive(handle(stream_buffer), data, length, timeout);
    }
    // Any byte taken out frees space, so Out is notified without a threshold.
    if(received > 0) {
        tarn_event_loop_link_notify(&stream_buffer->link, TarnEventLoopEventOut);
    }
    return received;
}

size_t tarn_stream_buffer_bytes_available(TarnStreamBuffer* stream_buffer) {
    tarn_check(stream_buffer);
    return xStreamBufferBytesAvailable(handle(stream_buffer));
}

size_t tarn_stream_buffer_spaces_available(TarnStreamBuffer* stream_buffer) {
    tarn_check(stream_buffer);
    return xStreamBufferSpacesAvailable(handle(stream_buffer));
}
