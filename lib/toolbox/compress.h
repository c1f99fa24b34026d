#pragma once

// Pull-style decompression behind one interface, so that a compressed
// archive can be read as a plain byte stream. The decoder pulls compressed
// bytes through its owner's read callback (normally a storage File) and
// hands out decompressed bytes on demand.
//
// Two formats: heatshrink (our LZSS codec, lib/heatshrink) and gzip (zlib's
// inflate, one RFC 1952 member). Positions count decompressed bytes. Seeking
// goes forward only, by decoding and discarding; to go back, reset the
// decoder, rewind the input to the first compressed byte and seek forward.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2, // bound, not a format
} CompressType;

// Layout of a heatshrink stream and the input staged at a time.
typedef struct {
    uint16_t window_sz2; // log2 of the window size
    uint16_t lookahead_sz2; // log2 of the look-ahead size
    uint16_t input_buffer_sz; // bytes of compressed input staged at a time
} CompressConfigHeatshrink;

// Header at the very start of a heatshrink-compressed file; the encoded
// data follows it and runs to the end of the file.
#define HEATSHRINK_STREAM_MAGIC 0x53445348u // "HSDS", little-endian

typedef struct __attribute__((packed)) {
    uint32_t magic; // HEATSHRINK_STREAM_MAGIC
    uint8_t version; // not checked when reading
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;

#ifdef __cplusplus
static_assert(sizeof(HeatshrinkStreamHeader) == 7, "the stream header has no padding");
#endif

// Fills `buffer` with up to `size` compressed bytes. Returns the count, 0
// at the end of the input, or a negative value on an error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// `config` points to a CompressConfigHeatshrink for heatshrink and is
// ignored for gzip. Null when the decoder cannot be set up: a heatshrink
// layout the codec refuses (window 4..15, look-ahead 3..window-1, a
// non-empty input buffer) or a failing inflate set-up. A type that is not
// a format is fatal ("Unimplemented").
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context);

void compress_stream_decoder_free(CompressStreamDecoder* instance);

// Heatshrink: true only when all `data_out_size` bytes were produced.
// Gzip: true when at least one byte was produced (tell says how many), so a
// read across the end of the stream comes out short and the next one fails.
// Decoding errors, input errors and premature ends give false.
bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size);

// Decodes and discards up to `position` (decompressed bytes from the start).
// A position behind the current one is fatal.
bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position);

// Decompressed bytes handed out so far.
size_t compress_stream_decoder_tell(CompressStreamDecoder* instance);

// Back to the initial state; the owner rewinds its input to the first
// compressed byte as well.
bool compress_stream_decoder_reset(CompressStreamDecoder* instance);

// Checks the end of the stream once its reader needs no more data. Gzip:
// decodes and discards the rest of the member and is true only when its
// end is reached with the trailer's CRC-32 and length matching the data
// (false for a stream cut short or corrupted). Heatshrink: true (the format
// carries no check value).
bool compress_stream_decoder_finish(CompressStreamDecoder* instance);

#ifdef __cplusplus
}
#endif
