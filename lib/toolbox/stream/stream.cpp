/*
 * Implements the stream functions that work on every stream kind. Each basic operation checks for
 * a null stream and then calls through the stream's vtable. Line reading, character search and
 * copying are built only from those basic operations, so they need nothing from any one kind.
 * Searching and line reading read fixed blocks of kScanBlock bytes and then use relative seeks to
 * reach the exact byte, which lets a buffered stream serve most moves from its cache.
 */
#include "lib/toolbox/stream/stream.h"

#include "core/check.h"
#include "lib/toolbox/stream/stream_i.h"

#include <algorithm>
#include <stdlib.h>

namespace {

// Line reading and character search look at the stream in blocks of this
// size; over a buffered stream most blocks come from its cache.
constexpr size_t kScanBlock = 32;
// The size of stream_copy's heap buffer; the header's limit of chunks of up to 512 bytes rests on
// this value.
constexpr size_t kCopyChunk = 512;

// Relative seek between two known positions.
bool seek_from_to(Stream* stream, size_t from, size_t to) {
    // The difference is taken in 64 bits and then narrowed to the int32_t offset that stream_seek
    // takes. Example: from 100 to 37 gives an offset of -63.
    return stream_seek(stream, (int32_t)((int64_t)to - (int64_t)from), StreamOffsetFromCurrent);
}

// Skips the byte at the position and then scans block by block. After each read the stream stands
// at position + read, so a hit at block index i is reached by a relative seek back from there.
// Example: start 10, 32 bytes read from 11, hit at i = 5: the target is 16, reached from 43 by an
// offset of -27.
bool seek_to_char_forward(Stream* stream, char c) {
    const size_t start = stream_tell(stream);
    // When no byte follows the start there is nothing to search. The absolute seek puts the
    // position back at start, because a failed seek may have moved it.
    if(!stream_seek(stream, 1, StreamOffsetFromCurrent)) {
        stream_seek(stream, (int32_t)start, StreamOffsetFromStart);
        return false;
    }
    size_t position = start + 1;
    uint8_t block[kScanBlock];
    for(;;) {
        const size_t read = stream_read(stream, block, sizeof(block));
        const uint8_t* found = std::find(block, block + read, (uint8_t)c);
        if(found != block + read) {
            const size_t target = position + (size_t)(found - block);
            return seek_from_to(stream, position + read, target);
        }
        position += read;
        // A short read means the end of the stream was reached; position then equals the stream
        // size.
        if(read < sizeof(block)) break;
    }
    // No match: going back to start keeps the caller's position unchanged, as the header promises.
    seek_from_to(stream, position, start);
    return false;
}

// Walks back in blocks of up to kScanBlock bytes. Each block is read forward and then scanned from
// its end, so the nearest earlier match wins. The first block ends at start, which leaves out the
// byte at start itself. Example: start 40 gives the blocks [8,40) and then [0,8).
bool seek_to_char_backward(Stream* stream, char c) {
    const size_t start = stream_tell(stream);
    size_t position = start;
    size_t block_end = start;
    uint8_t block[kScanBlock];
    // Relative moves only: over a buffered stream the blocks before the
    // position are usually still in the cache.
    while(block_end > 0) {
        const size_t block_start = block_end > kScanBlock ? block_end - kScanBlock : 0;
        const size_t length = block_end - block_start;
        // Every target lies between 0 and the known start, so a failing seek is a fatal check
        // rather than a false result.
        tarn_check(seek_from_to(stream, position, block_start));
        const size_t read = stream_read(stream, block, length);
        position = block_start + read;
        // A short read leaves the earlier bytes unsearched and falls through to restoring the
        // start position.
        if(read != length) break;
        for(size_t i = length; i-- > 0;) {
            if(block[i] == (uint8_t)c) {
                tarn_check(seek_from_to(stream, position, block_start + i));
                return true;
            }
        }
        block_end = block_start;
    }
    tarn_check(seek_from_to(stream, position, start));
    return false;
}

} // namespace

void stream_free(Stream* stream) {
    tarn_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    tarn_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    tarn_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    tarn_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    tarn_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    tarn_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    tarn_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    tarn_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx) {
    tarn_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, ctx);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

bool stream_read_line(Stream* stream, TarnString* str_result) {
    tarn_check(stream);
    tarn_check(str_result);
    // Emptied, not released: a run of lines reuses the text block.
    tarn_string_left(str_result, 0);

    uint8_t block[kScanBlock];
    size_t taken = 0; // bytes of the stream in this line so far
    // taken counts the stream bytes consumed, including any dropped '\r', so the bound limits what
    // is read and not only the text kept.
    while(taken < STREAM_READ_LINE_MAX) {
        // Never read past the bound, so nothing needs giving back when the
        // line is cut there.
        const size_t wanted = std::min(sizeof(block), (size_t)STREAM_READ_LINE_MAX - taken);
        const size_t read = stream_read(stream, block, wanted);
        // End of the stream: the result is true only if some text was gathered before it.
        if(read == 0) break;
        for(size_t i = 0; i < read; i++) {
            if(block[i] == '\n') {
                // Stand right after the '\n' for the next line.
                const size_t unread = read - i - 1;
                // If giving back the bytes after the '\n' fails, the line is returned without its
                // '\n'.
                if(unread == 0 || stream_seek(stream, -(int32_t)unread, StreamOffsetFromCurrent)) {
                    tarn_string_push_back(str_result, '\n');
                }
                return !tarn_string_empty(str_result);
            }
            if(block[i] != '\r') tarn_string_push_back(str_result, (char)block[i]);
        }
        taken += read;
    }
    return !tarn_string_empty(str_result);
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    tarn_check(stream);
    switch(direction) {
    case StreamDirectionForward:
        return seek_to_char_forward(stream, c);
    case StreamDirectionBackward:
        return seek_to_char_backward(stream, c);
    }
    // Reached only for a direction value outside the enum.
    return false;
}

// Example: size 1200 copies chunks of 512, 512 and 176. If the second read returns fewer than 512
// bytes, copying stops and 512 is returned, although those partial bytes were already read from
// stream_from.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    tarn_check(stream_from);
    tarn_check(stream_to);

    uint8_t* chunk = static_cast<uint8_t*>(malloc(kCopyChunk));
    size_t copied = 0;
    while(copied < size) {
        const size_t length = std::min(kCopyChunk, size - copied);
        if(stream_read(stream_from, chunk, length) != length) break;
        if(stream_write(stream_to, chunk, length) != length) break;
        copied += length;
    }
    free(chunk);
    return copied;
}
