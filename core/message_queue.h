/*
 * Declares the C interface of fixed-capacity queues whose messages are copied in and out by value.
 */
#pragma once

// Message queues of fixed-size messages copied in and out.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnMessageQueue TarnMessageQueue;

// Both arguments must be nonzero, and each slot holds msg_size bytes.
TarnMessageQueue* tarn_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void tarn_message_queue_free(TarnMessageQueue* queue);
TarnStatus tarn_message_queue_put(TarnMessageQueue* queue, const void* msg_ptr, uint32_t timeout);
TarnStatus tarn_message_queue_get(TarnMessageQueue* queue, void* msg_ptr, uint32_t timeout);
uint32_t tarn_message_queue_get_capacity(TarnMessageQueue* queue);
uint32_t tarn_message_queue_get_message_size(TarnMessageQueue* queue);
uint32_t tarn_message_queue_get_count(TarnMessageQueue* queue);
uint32_t tarn_message_queue_get_space(TarnMessageQueue* queue);

#ifdef __cplusplus
}
#endif
