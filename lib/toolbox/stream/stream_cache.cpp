/*
 * Keeps a window of up to STREAM_CACHE_SIZE bytes of a stream, with a cursor, in one heap block.
 * Filling replaces the window with a fresh read from the underlying stream. Reads and writes move
 * the cursor inside the window. Flushing writes all valid bytes out and empties it. The accessors
 * first check the invariant position <= data_size <= STREAM_CACHE_SIZE.
 */
#include "lib/toolbox/stream/stream_cache.h"

#include "core/check.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>

struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size;
    size_t position;
};

namespace {

void check_cache(const StreamCache* cache) {
    tarn_check(cache);
    tarn_check(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
}

} // namespace

// calloc zeroes the block, so a new cache starts empty, with data_size and position both 0.
StreamCache* stream_cache_alloc(void) {
    return static_cast<StreamCache*>(calloc(1, sizeof(StreamCache)));
}

void stream_cache_free(StreamCache* cache) {
    tarn_check(cache);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    tarn_check(cache);
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    check_cache(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) {
    check_cache(cache);
    return cache->data_size;
}

size_t stream_cache_pos(StreamCache* cache) {
    check_cache(cache);
    return cache->position;
}

// The window is replaced and not appended to, so any bytes held before, including written ones not
// yet flushed, are dropped.
size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    tarn_check(cache);
    const size_t read = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    tarn_check(read <= STREAM_CACHE_SIZE);
    cache->data_size = read;
    cache->position = 0;
    return read;
}

// The cache is emptied even after a short write, so bytes that were not written are gone and false
// is the only sign of it.
bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    check_cache(cache);
    if(cache->data_size == 0) return true;
    const size_t written = stream_write(stream, cache->data, cache->data_size);
    const bool complete = written == cache->data_size;
    stream_cache_drop(cache);
    return complete;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    check_cache(cache);
    const size_t count = std::min(size, cache->data_size - cache->position);
    if(count > 0) {
        memcpy(data, cache->data + cache->position, count);
        cache->position += count;
    }
    return count;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    check_cache(cache);
    // Room is counted from the cursor and not from data_size, so writing after a seek back
    // overwrites valid bytes. Example: with the cursor at 1000, a 100-byte write copies 24 bytes.
    const size_t count = std::min(size, STREAM_CACHE_SIZE - cache->position);
    if(count > 0) {
        memcpy(cache->data + cache->position, data, count);
        cache->position += count;
        // max keeps valid any bytes beyond the cursor that were written earlier.
        cache->data_size = std::max(cache->data_size, cache->position);
    }
    return count;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    check_cache(cache);
    // The sum is taken in 64 bits so a negative offset cannot wrap, and then it is clamped to [0,
    // data_size]. Example: position 10, data_size 50, offset -30: the cursor moves to 0 and -10 is
    // returned.
    const int64_t target = std::clamp<int64_t>((int64_t)cache->position + offset, 0, (int64_t)cache->data_size);
    const int32_t moved = (int32_t)(target - (int64_t)cache->position);
    cache->position = (size_t)target;
    return moved;
}
