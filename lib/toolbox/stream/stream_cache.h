#pragma once

// A 1024-byte window of a stream, with a cursor: the buffered file stream
// reads ahead into it and gathers writes in it. Invariant:
// position <= data_size <= STREAM_CACHE_SIZE (fatal check).

#include "lib/toolbox/stream/stream.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CACHE_SIZE 1024u

typedef struct StreamCache StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
// Empties the cache.
void stream_cache_drop(StreamCache* cache);
// The cursor stands at the end of the valid bytes.
bool stream_cache_at_end(StreamCache* cache);
// Valid bytes.
size_t stream_cache_size(StreamCache* cache);
// The cursor.
size_t stream_cache_pos(StreamCache* cache);

// Reads up to STREAM_CACHE_SIZE bytes from `stream` into the cache, which
// then holds exactly those with the cursor at 0; returns their count.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes the valid bytes to `stream` and empties the cache; true when all
// were written.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
// Copies up to `size` bytes from the cursor on and advances it; returns
// the count.
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
// Copies up to `size` bytes to the cursor, as far as the cache has room,
// advances it and extends the valid bytes to it; returns the count.
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the cursor by `offset`, within the valid bytes; returns how far it
// actually moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);

#ifdef __cplusplus
}
#endif
