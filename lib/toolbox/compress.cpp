#include "lib/toolbox/compress.h"

#include "core/check.h"
#include "core/log.h"
#include "lib/heatshrink/heatshrink.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#define TAG "Compress"

namespace {

constexpr size_t kGzipBufferSize = 8192;
constexpr size_t kGzipSeekStep = 1024;
// 32 KiB window, gzip wrapper only (no raw deflate, no zlib header).
constexpr int kGzipWindowBits = 15 + 16;

} // namespace

typedef struct {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
    bool (*finish)(CompressStreamDecoder* decoder);
} CompressStreamDecoderOps;

struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            heatshrink_decoder* decoder;
            size_t stream_position;
        } heatshrink;
        struct {
            z_stream zs;
            bool initialised;
            // inflate reached the end of the member, whose trailer (CRC-32
            // and length of the data) it has checked.
            bool ended;
        } gzip;
    };
    // The read callback reported the end of the input.
    bool is_eof;
    size_t decode_buffer_size;
    // Heatshrink: bytes staged and not yet taken by the decoder.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// Pulls compressed input into `buffer`. The count read, 0 at the end of the
// input, or -1 when the source failed (a negative result, or more bytes
// than there was room for).
int32_t pull_input(CompressStreamDecoder* decoder, uint8_t* buffer, size_t size) {
    const int32_t got = decoder->read_cb(decoder->read_context, buffer, size);
    if(got < 0 || (size_t)got > size) return -1;
    return got;
}

// Decodes into a scratch buffer and discards, `step` bytes at most at a
// time, until the decoder's position reaches `position`.
bool seek_by_decoding(CompressStreamDecoder* decoder, size_t position, size_t step) {
    size_t current = decoder->ops->tell(decoder);
    tarn_check(position >= current);
    if(position == current) return true;

    uint8_t* scratch = (uint8_t*)malloc(std::min(step, position - current));
    bool ok = true;
    while(current < position) {
        const size_t chunk = std::min(step, position - current);
        if(!decoder->ops->read(decoder, scratch, chunk)) {
            ok = false;
            break;
        }
        const size_t now = decoder->ops->tell(decoder);
        if(now <= current) {
            ok = false;
            break;
        }
        current = now;
    }
    free(scratch);
    return ok;
}

/* ---- heatshrink ---- */

void heatshrink_free(CompressStreamDecoder* decoder) {
    heatshrink_decoder_free(decoder->heatshrink.decoder);
}

bool heatshrink_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size) {
    heatshrink_decoder* hsd = decoder->heatshrink.decoder;
    uint8_t* out = data_out;
    size_t remaining = size;

    for(;;) {
        // Everything the decoder can produce from what it holds.
        bool progress = false;
        HeatshrinkDecoderPollResult polled = HSDR_POLL_EMPTY;
        do {
            size_t produced = 0;
            polled = heatshrink_decoder_poll(hsd, out, remaining, &produced);
            if(polled < 0) return false;
            out += produced;
            remaining -= produced;
            progress = progress || produced > 0;
        } while(polled == HSDR_POLL_MORE && remaining > 0);
        if(remaining == 0) break;

        // More input into the free part of the staging buffer.
        if(!decoder->is_eof && decoder->decode_buffer_position < decoder->decode_buffer_size) {
            const int32_t got = pull_input(
                decoder,
                decoder->decode_buffer + decoder->decode_buffer_position,
                decoder->decode_buffer_size - decoder->decode_buffer_position);
            if(got < 0) return false;
            if(got == 0) {
                decoder->is_eof = true;
            } else {
                decoder->decode_buffer_position += (size_t)got;
                progress = true;
            }
        }

        // Staged input into the decoder, as much as it takes this pass.
        while(decoder->decode_buffer_position > 0) {
            size_t taken = 0;
            const HeatshrinkDecoderSinkResult sunk =
                heatshrink_decoder_sink(hsd, decoder->decode_buffer, decoder->decode_buffer_position, &taken);
            if(sunk < 0) return false;
            if(taken > 0) {
                decoder->decode_buffer_position -= taken;
                memmove(decoder->decode_buffer, decoder->decode_buffer + taken, decoder->decode_buffer_position);
                progress = true;
            }
            if(sunk == HSDR_SINK_FULL || taken == 0) break;
        }

        // Nothing was produced, read or taken in this pass: the input is used
        // up and the stream ends short of what was asked for (or the decoder
        // refuses to move, which must not turn into a busy loop).
        if(!progress) return false;
    }

    decoder->heatshrink.stream_position += size;
    return true;
}

size_t heatshrink_tell(CompressStreamDecoder* decoder) {
    return decoder->heatshrink.stream_position;
}

bool heatshrink_seek(CompressStreamDecoder* decoder, size_t position) {
    return seek_by_decoding(decoder, position, decoder->decode_buffer_size);
}

bool heatshrink_reset(CompressStreamDecoder* decoder) {
    heatshrink_decoder_reset(decoder->heatshrink.decoder);
    decoder->heatshrink.stream_position = 0;
    decoder->decode_buffer_position = 0;
    decoder->is_eof = false;
    return true;
}

// A heatshrink stream carries no length or check value: there is nothing
// to verify at its end.
bool heatshrink_finish(CompressStreamDecoder* decoder) {
    (void)decoder;
    return true;
}

const CompressStreamDecoderOps heatshrink_ops = {
    .free = heatshrink_free,
    .read = heatshrink_read,
    .seek = heatshrink_seek,
    .tell = heatshrink_tell,
    .reset = heatshrink_reset,
    .finish = heatshrink_finish,
};

bool heatshrink_setup(CompressStreamDecoder* decoder, const CompressConfigHeatshrink* config) {
    // The header fields are bytes; anything wider is not a layout.
    if(config->window_sz2 > UINT8_MAX || config->lookahead_sz2 > UINT8_MAX || config->input_buffer_sz == 0) {
        return false;
    }
    decoder->heatshrink.decoder = heatshrink_decoder_alloc(
        config->input_buffer_sz, (uint8_t)config->window_sz2, (uint8_t)config->lookahead_sz2);
    if(!decoder->heatshrink.decoder) return false;
    decoder->decode_buffer_size = config->input_buffer_sz;
    decoder->decode_buffer = (uint8_t*)malloc(decoder->decode_buffer_size);
    return true;
}

/* ---- gzip ---- */

bool gzip_init(CompressStreamDecoder* decoder) {
    memset(&decoder->gzip.zs, 0, sizeof(decoder->gzip.zs));
    const int result = inflateInit2(&decoder->gzip.zs, kGzipWindowBits);
    decoder->gzip.initialised = result == Z_OK;
    if(!decoder->gzip.initialised) {
        TARN_LOG_E(TAG, "inflateInit2 returned %d", result);
    }
    return decoder->gzip.initialised;
}

void gzip_end(CompressStreamDecoder* decoder) {
    if(decoder->gzip.initialised) inflateEnd(&decoder->gzip.zs);
    decoder->gzip.initialised = false;
}

void gzip_free(CompressStreamDecoder* decoder) {
    gzip_end(decoder);
}

bool gzip_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size) {
    if(size == 0) return true;
    if(!decoder->gzip.initialised) return false;
    z_stream* zs = &decoder->gzip.zs;
    const uLong start = zs->total_out;

    // zlib counts in uInt; a larger request is served in part, as at the end
    // of the stream.
    zs->next_out = data_out;
    zs->avail_out = (uInt)std::min<size_t>(size, UINT32_MAX);
    while(zs->avail_out > 0) {
        if(zs->avail_in == 0 && !decoder->is_eof) {
            const int32_t got = pull_input(decoder, decoder->decode_buffer, decoder->decode_buffer_size);
            if(got < 0) return false;
            if(got == 0) {
                decoder->is_eof = true;
            } else {
                zs->next_in = decoder->decode_buffer;
                zs->avail_in = (uInt)got;
            }
        }
        const int result = inflate(zs, Z_NO_FLUSH);
        if(result == Z_STREAM_END) {
            decoder->gzip.ended = true;
            break;
        }
        if(result != Z_OK) {
            TARN_LOG_E(TAG, "gz_read: inflate returned %d (%s)", result, zs->msg ? zs->msg : "no message");
            return false;
        }
        if(decoder->is_eof && zs->avail_in == 0) break;
    }
    return zs->total_out != start;
}

size_t gzip_tell(CompressStreamDecoder* decoder) {
    return (size_t)decoder->gzip.zs.total_out;
}

bool gzip_seek(CompressStreamDecoder* decoder, size_t position) {
    if(!seek_by_decoding(decoder, position, kGzipSeekStep)) {
        TARN_LOG_E(TAG, "gz_read error");
        return false;
    }
    return true;
}

// Decodes and discards the rest of the stream: true only when inflate
// reaches the end of the member, where it checks the trailer's CRC-32 and
// length against the data. A stream that is cut short, or whose data does
// not match its trailer, gives false.
bool gzip_finish(CompressStreamDecoder* decoder) {
    if(!decoder->gzip.initialised) return false;
    if(decoder->gzip.ended) return true;
    uint8_t* scratch = (uint8_t*)malloc(kGzipSeekStep);
    // A read that produces nothing without reaching the end means the input
    // ran out (or failed).
    while(!decoder->gzip.ended && gzip_read(decoder, scratch, kGzipSeekStep)) {
    }
    free(scratch);
    return decoder->gzip.ended;
}

bool gzip_reset(CompressStreamDecoder* decoder) {
    decoder->is_eof = false;
    decoder->gzip.ended = false;
    gzip_end(decoder);
    return gzip_init(decoder);
}

const CompressStreamDecoderOps gzip_ops = {
    .free = gzip_free,
    .read = gzip_read,
    .seek = gzip_seek,
    .tell = gzip_tell,
    .reset = gzip_reset,
    .finish = gzip_finish,
};

bool gzip_setup(CompressStreamDecoder* decoder) {
    if(!gzip_init(decoder)) return false;
    decoder->decode_buffer_size = kGzipBufferSize;
    decoder->decode_buffer = (uint8_t*)malloc(decoder->decode_buffer_size);
    return true;
}

} // namespace

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context) {
    tarn_check(read_cb);
    CompressStreamDecoder* decoder = (CompressStreamDecoder*)malloc(sizeof(CompressStreamDecoder));
    memset(decoder, 0, sizeof(*decoder));
    decoder->read_cb = read_cb;
    decoder->read_context = read_context;

    bool ready = false;
    switch(type) {
    case CompressTypeHeatshrink:
        tarn_check(config);
        decoder->ops = &heatshrink_ops;
        ready = heatshrink_setup(decoder, (const CompressConfigHeatshrink*)config);
        break;
    case CompressTypeGzip:
        decoder->ops = &gzip_ops;
        ready = gzip_setup(decoder);
        break;
    default:
        tarn_crash("Unimplemented");
    }

    if(!ready) {
        free(decoder);
        return nullptr;
    }
    return decoder;
}

void compress_stream_decoder_free(CompressStreamDecoder* instance) {
    tarn_check(instance);
    instance->ops->free(instance);
    free(instance->decode_buffer);
    free(instance);
}

bool compress_stream_decoder_read(CompressStreamDecoder* instance, uint8_t* data_out, size_t data_out_size) {
    tarn_check(instance);
    tarn_check(data_out);
    return instance->ops->read(instance, data_out, data_out_size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* instance, size_t position) {
    tarn_check(instance);
    return instance->ops->seek(instance, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* instance) {
    tarn_check(instance);
    return instance->ops->tell(instance);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* instance) {
    tarn_check(instance);
    return instance->ops->reset(instance);
}

bool compress_stream_decoder_finish(CompressStreamDecoder* instance) {
    tarn_check(instance);
    return instance->ops->finish(instance);
}
