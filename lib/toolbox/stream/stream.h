#pragma once

// Streams: a positioned byte sequence behind a table of operations, so
// that parsers can read lines, seek and search without caring where the
// bytes live. The kinds are the file stream (file_stream.h) and the
// buffered file stream (buffered_file_stream.h); the functions here work on
// any of them.
//
// Positions and sizes are 32-bit on the device (size_t, int32_t offsets).

#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum : uint8_t {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the bytes to be inserted into `stream`; false aborts the
// operation.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

// Longest line stream_read_line hands out (bytes, with the '\n').
#define STREAM_READ_LINE_MAX 4096

// Dispatch through the stream's table. A null stream is a fatal check.
void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream.
void stream_clean(Stream* stream);
// Moves the position; false when the target is outside the stream (the
// kind says where the position ends up then).
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the position (no more than there are) by
// what `write_callback` (optional) writes; the position ends up after the
// inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);

// Seek to the start.
bool stream_rewind(Stream* stream);

// The next line into `str_result`: the bytes up to and with the next '\n',
// without any '\r'; the last line may lack the '\n'. False (and an empty
// result) at the end of the stream. A line longer than
// STREAM_READ_LINE_MAX bytes comes out in pieces of that size, only the
// last of which ends in '\n', so a damaged file without line ends cannot
// fill the heap.
bool stream_read_line(Stream* stream, TarnString* str_result);

// Moves onto the next (forward) or previous (backward) byte `c`; the byte
// at the position itself is not looked at. False, with the position
// unchanged, when there is none.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);

// Copies `size` bytes from the position of `stream_from` to that of
// `stream_to` in chunks of up to 512 bytes, stopping at the first chunk
// that is not read or written whole; returns the bytes of the whole chunks.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);

#ifdef __cplusplus
}
#endif
