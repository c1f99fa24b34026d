#pragma once

// Byte stream buffers with one writer and one reader.

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnStreamBuffer TarnStreamBuffer;

// Holds exactly `size` bytes; a reader blocked on it wakes once
// `trigger_level` bytes are available.
TarnStreamBuffer* tarn_stream_buffer_alloc(size_t size, size_t trigger_level);
void tarn_stream_buffer_free(TarnStreamBuffer* stream_buffer);
// Both return the number of bytes moved.
size_t tarn_stream_buffer_send(TarnStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout);
size_t tarn_stream_buffer_receive(TarnStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout);
size_t tarn_stream_buffer_bytes_available(TarnStreamBuffer* stream_buffer);
size_t tarn_stream_buffer_spaces_available(TarnStreamBuffer* stream_buffer);

#ifdef __cplusplus
}
#endif
