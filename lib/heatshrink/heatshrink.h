#pragma once
// heatshrink: a small LZSS codec for compressed archives.
//
// Stream format. The compressed data is a sequence of bit-packed operations,
// read most significant bit first across byte boundaries. Each operation
// starts with a one-bit tag:
//
//   1 + 8 bits             a literal byte, copied to the output as it is;
//   0 + W bits + L bits    a back-reference: the W-bit field holds the
//                          distance back into the already produced output
//                          minus one (1 .. 2^W), the L-bit field the number
//                          of bytes to copy minus one (1 .. 2^L).
//
// W (window_sz2) is 4..15 and L (lookahead_sz2) is 3..W-1. A back-reference
// may overlap the bytes it produces (distance 1, count 8 repeats one byte
// eight times), and one that reaches before the start of the stream reads
// zero bytes: the window starts out filled with zeros. The last byte is
// padded with zero bits. Because a back-reference is at least 8 bits long
// (that is why L starts at 3), those padding bits can never form a complete
// operation, so the decoder needs no length or end marker.
//
// Both directions are incremental and never block: the caller sinks input
// and polls output in pieces of any size.
//
// Decoder memory: the input buffer given to heatshrink_decoder_alloc plus a
// window of 2^W bytes. Encoder memory: 2 * 2^W bytes of data plus its match
// index (about 10 * 2^W bytes + 128 KiB); the encoder is meant for host tools
// and tests, the decoder for the device.
#include <cstddef>
#include <cstdint>

#define HEATSHRINK_MIN_WINDOW_BITS 4
#define HEATSHRINK_MAX_WINDOW_BITS 15
#define HEATSHRINK_MIN_LOOKAHEAD_BITS 3

/// True when (window_sz2, lookahead_sz2) names a stream layout this codec
/// can decode and encode.
bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2);

// ---------------------------------------------------------------- decoder

typedef struct heatshrink_decoder heatshrink_decoder;

typedef enum {
    HSDR_SINK_OK = 0, ///< some or all of the input was taken
    HSDR_SINK_FULL = 1, ///< the input buffer is full: poll first
    HSDR_SINK_ERROR_NULL = -1, ///< null argument
} HeatshrinkDecoderSinkResult;

typedef enum {
    HSDR_POLL_EMPTY = 0, ///< all decodable input is decoded: sink more
    HSDR_POLL_MORE = 1, ///< the output buffer is full and more output is waiting
    HSDR_POLL_ERROR_NULL = -1, ///< null argument
} HeatshrinkDecoderPollResult;

typedef enum {
    HSDR_FINISH_DONE = 0, ///< nothing more can be produced from the input sunk
    HSDR_FINISH_MORE = 1, ///< poll again: output is still waiting
    HSDR_FINISH_ERROR_NULL = -1, ///< null argument
} HeatshrinkDecoderFinishResult;

/// A decoder for streams of the given layout that stages up to
/// input_buffer_size compressed bytes at a time. Null when the layout is not
/// valid (see heatshrink_params_valid) or input_buffer_size is 0.
heatshrink_decoder* heatshrink_decoder_alloc(
    size_t input_buffer_size,
    uint8_t window_sz2,
    uint8_t lookahead_sz2);

void heatshrink_decoder_free(heatshrink_decoder* hsd);

/// Back to the state right after allocation (empty input, zeroed window).
void heatshrink_decoder_reset(heatshrink_decoder* hsd);

/// Copies as much of in_buf as fits into the input buffer; *input_size gets
/// the count taken.
HeatshrinkDecoderSinkResult heatshrink_decoder_sink(
    heatshrink_decoder* hsd,
    const uint8_t* in_buf,
    size_t size,
    size_t* input_size);

/// Decodes into out_buf; *output_size gets the count written.
HeatshrinkDecoderPollResult heatshrink_decoder_poll(
    heatshrink_decoder* hsd,
    uint8_t* out_buf,
    size_t out_buf_size,
    size_t* output_size);

/// Tells, once all input has been sunk, whether polling can produce more.
/// Leftover bits that do not make up a whole operation are the end padding
/// (or a cut stream) and are not output.
HeatshrinkDecoderFinishResult heatshrink_decoder_finish(heatshrink_decoder* hsd);

// ---------------------------------------------------------------- encoder

typedef struct heatshrink_encoder heatshrink_encoder;

typedef enum {
    HSER_SINK_OK = 0, ///< some or none of the input was taken (none: poll first)
    HSER_SINK_ERROR_NULL = -1, ///< null argument
    HSER_SINK_ERROR_MISUSE = -2, ///< input after heatshrink_encoder_finish
} HeatshrinkEncoderSinkResult;

typedef enum {
    HSER_POLL_EMPTY = 0, ///< needs more input, or (after finish) the stream is complete
    HSER_POLL_MORE = 1, ///< the output buffer is full and more output is waiting
    HSER_POLL_ERROR_NULL = -1, ///< null argument
} HeatshrinkEncoderPollResult;

typedef enum {
    HSER_FINISH_DONE = 0, ///< every byte of the stream has been polled out
    HSER_FINISH_MORE = 1, ///< poll again
    HSER_FINISH_ERROR_NULL = -1, ///< null argument
} HeatshrinkEncoderFinishResult;

/// An encoder for the given layout; null when it is not valid.
heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2);

void heatshrink_encoder_free(heatshrink_encoder* hse);

/// Back to the state right after allocation: a new stream.
void heatshrink_encoder_reset(heatshrink_encoder* hse);

HeatshrinkEncoderSinkResult heatshrink_encoder_sink(
    heatshrink_encoder* hse,
    const uint8_t* in_buf,
    size_t size,
    size_t* input_size);

HeatshrinkEncoderPollResult heatshrink_encoder_poll(
    heatshrink_encoder* hse,
    uint8_t* out_buf,
    size_t out_buf_size,
    size_t* output_size);

/// Marks the end of the input. Call it, then poll until it returns
/// HSER_FINISH_DONE.
HeatshrinkEncoderFinishResult heatshrink_encoder_finish(heatshrink_encoder* hse);
