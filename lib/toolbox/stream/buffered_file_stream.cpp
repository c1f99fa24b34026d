#include "lib/toolbox/stream/buffered_file_stream.h"

#include "core/check.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream_cache.h"
#include "lib/toolbox/stream/stream_i.h"

#include <algorithm>
#include <stdlib.h>

// The cache holds either read-ahead (the file position stands at the end of
// the cached bytes) or pending writes (sync_pending; the file position
// stands at the start of the cached bytes). Either way the logical position
// is the cache's cursor within that window.

namespace {

struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending;
};

extern const StreamVTable buffered_file_stream_vtable;

BufferedFileStream* buffered_of(Stream* stream) {
    tarn_check(stream);
    tarn_check(stream->vtable == &buffered_file_stream_vtable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

// Writes the pending bytes and leaves the file at the logical position.
bool buffered_flush(BufferedFileStream* instance) {
    const size_t unread = stream_cache_size(instance->cache) - stream_cache_pos(instance->cache);
    bool result = stream_cache_flush(instance->cache, instance->file_stream);
    if(result && unread > 0) {
        result = stream_seek(instance->file_stream, -(int32_t)unread, StreamOffsetFromCurrent);
    }
    // The cache is empty either way: bytes that did not reach the file are
    // lost, and the failure is what the caller hears of it.
    instance->sync_pending = false;
    return result;
}

// Moves the file back over the read-ahead not yet handed out, so that the
// file position is the logical one, and empties the cache.
bool buffered_give_back(BufferedFileStream* instance) {
    const size_t unread = stream_cache_size(instance->cache) - stream_cache_pos(instance->cache);
    stream_cache_drop(instance->cache);
    if(unread == 0) return true;
    return stream_seek(instance->file_stream, -(int32_t)unread, StreamOffsetFromCurrent);
}

// Brings the file to the logical position with an empty cache.
bool buffered_settle(BufferedFileStream* instance) {
    return instance->sync_pending ? buffered_flush(instance) : buffered_give_back(instance);
}

void buffered_free(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    if(instance->sync_pending) buffered_flush(instance);
    stream_free(instance->file_stream);
    stream_cache_free(instance->cache);
    free(instance);
}

bool buffered_eof(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    if(instance->sync_pending) {
        return stream_tell(stream) >= stream_size(stream);
    }
    return stream_eof(instance->file_stream) && stream_cache_at_end(instance->cache);
}

void buffered_clean(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    stream_cache_drop(instance->cache);
    instance->sync_pending = false;
    stream_clean(instance->file_stream);
}

bool buffered_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* instance = buffered_of(stream);
    if(offset_type == StreamOffsetFromCurrent) {
        // Within the cache the cursor moves alone.
        offset -= stream_cache_seek(instance->cache, offset);
        if(offset == 0) return true;
        if(instance->sync_pending) {
            // The flush leaves the file at the logical position.
            if(!buffered_flush(instance)) return false;
        } else {
            // The file stands at the end of the read-ahead, which the cursor
            // has not reached when the move goes backward.
            offset -= (int32_t)(stream_cache_size(instance->cache) - stream_cache_pos(instance->cache));
            stream_cache_drop(instance->cache);
        }
    } else if(instance->sync_pending) {
        if(!buffered_flush(instance)) return false;
    } else {
        stream_cache_drop(instance->cache);
    }
    return stream_seek(instance->file_stream, offset, offset_type);
}

size_t buffered_tell(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    const size_t file_position = stream_tell(instance->file_stream);
    if(instance->sync_pending) {
        return file_position + stream_cache_pos(instance->cache);
    }
    return file_position + stream_cache_pos(instance->cache) - stream_cache_size(instance->cache);
}

size_t buffered_size(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    const size_t file_size = stream_size(instance->file_stream);
    if(!instance->sync_pending) return file_size;
    return std::max(file_size, stream_tell(instance->file_stream) + stream_cache_size(instance->cache));
}

size_t buffered_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* instance = buffered_of(stream);
    if(!instance->sync_pending && !buffered_give_back(instance)) return 0;
    instance->sync_pending = true;

    size_t written = 0;
    for(;;) {
        written += stream_cache_write(instance->cache, data + written, size - written);
        if(written == size) break;
        // The cache is full: it goes to the file and starts over empty.
        if(!stream_cache_flush(instance->cache, instance->file_stream)) break;
    }
    return written;
}

size_t buffered_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* instance = buffered_of(stream);
    size_t copied = 0;
    for(;;) {
        copied += stream_cache_read(instance->cache, data + copied, size - copied);
        if(copied == size) break;
        if(instance->sync_pending && !buffered_flush(instance)) break;
        if(stream_cache_fill(instance->cache, instance->file_stream) == 0) break;
    }
    return copied;
}

bool buffered_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    BufferedFileStream* instance = buffered_of(stream);
    if(!buffered_settle(instance)) return false;
    return stream_delete_and_insert(instance->file_stream, delete_size, write_callback, ctx);
}

const StreamVTable buffered_file_stream_vtable = {
    .free = buffered_free,
    .eof = buffered_eof,
    .clean = buffered_clean,
    .seek = buffered_seek,
    .tell = buffered_tell,
    .size = buffered_size,
    .write = buffered_write,
    .read = buffered_read,
    .delete_and_insert = buffered_delete_and_insert,
};

} // namespace

Stream* buffered_file_stream_alloc(Storage* storage) {
    tarn_check(storage);
    BufferedFileStream* instance = static_cast<BufferedFileStream*>(calloc(1, sizeof(BufferedFileStream)));
    instance->stream_base.vtable = &buffered_file_stream_vtable;
    instance->file_stream = file_stream_alloc(storage);
    instance->cache = stream_cache_alloc();
    return &instance->stream_base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* instance = buffered_of(stream);
    return file_stream_open(instance->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    if(!buffered_settle(instance)) return false;
    return file_stream_close(instance->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* instance = buffered_of(stream);
    if(!instance->sync_pending) return true;
    return buffered_flush(instance);
}
