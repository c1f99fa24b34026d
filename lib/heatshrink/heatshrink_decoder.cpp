// Incremental decoder of the heatshrink bit stream (format in heatshrink.h).
//
// Input bytes are staged in the decoder's own buffer and shifted into a
// 64-bit bit accumulator as operations need them. An operation is taken out
// of the accumulator only when all of its bits are there, so an operation
// that straddles two sinks simply waits in the accumulator; a back-reference
// whose copy does not fit the caller's output buffer is finished on the next
// poll.
#include "lib/heatshrink/heatshrink.h"

#include <cstdlib>
#include <cstring>

struct heatshrink_decoder {
    size_t input_capacity;
    size_t input_size; // bytes staged in input
    size_t input_index; // next staged byte to shift into the accumulator
    uint64_t bits; // the low bit_count bits are unread stream bits
    uint32_t bit_count;
    uint32_t head; // output bytes produced so far (window position, masked)
    uint32_t window_mask;
    uint32_t backref_distance; // of the copy in progress
    uint32_t backref_remaining; // bytes of it still to produce
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint8_t* input;
    uint8_t* window;
};

bool heatshrink_params_valid(uint8_t window_sz2, uint8_t lookahead_sz2) {
    return window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
           lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && lookahead_sz2 < window_sz2;
}

heatshrink_decoder* heatshrink_decoder_alloc(
    size_t input_buffer_size,
    uint8_t window_sz2,
    uint8_t lookahead_sz2) {
    if(!heatshrink_params_valid(window_sz2, lookahead_sz2) || input_buffer_size == 0) {
        return nullptr;
    }
    size_t window_size = size_t{1} << window_sz2;
    // One block: the state, then the window, then the input buffer.
    auto* hsd = static_cast<heatshrink_decoder*>(
        malloc(sizeof(heatshrink_decoder) + window_size + input_buffer_size));
    if(!hsd) return nullptr;
    memset(hsd, 0, sizeof(*hsd));
    hsd->window = reinterpret_cast<uint8_t*>(hsd + 1);
    hsd->input = hsd->window + window_size;
    hsd->input_capacity = input_buffer_size;
    hsd->window_sz2 = window_sz2;
    hsd->lookahead_sz2 = lookahead_sz2;
    hsd->window_mask = static_cast<uint32_t>(window_size - 1);
    heatshrink_decoder_reset(hsd);
    return hsd;
}

void heatshrink_decoder_free(heatshrink_decoder* hsd) {
    free(hsd);
}

void heatshrink_decoder_reset(heatshrink_decoder* hsd) {
    if(!hsd) return;
    hsd->input_size = 0;
    hsd->input_index = 0;
    hsd->bits = 0;
    hsd->bit_count = 0;
    hsd->head = 0;
    hsd->backref_distance = 0;
    hsd->backref_remaining = 0;
    memset(hsd->window, 0, size_t{hsd->window_mask} + 1);
}

HeatshrinkDecoderSinkResult heatshrink_decoder_sink(
    heatshrink_decoder* hsd,
    const uint8_t* in_buf,
    size_t size,
    size_t* input_size) {
    if(!hsd || !input_size || (!in_buf && size > 0)) return HSDR_SINK_ERROR_NULL;
    *input_size = 0;

    // Make the consumed part of the buffer free again.
    if(hsd->input_index > 0) {
        size_t left = hsd->input_size - hsd->input_index;
        memmove(hsd->input, hsd->input + hsd->input_index, left);
        hsd->input_size = left;
        hsd->input_index = 0;
    }
    size_t room = hsd->input_capacity - hsd->input_size;
    if(room == 0) return HSDR_SINK_FULL;

    size_t take = size < room ? size : room;
    if(take > 0) memcpy(hsd->input + hsd->input_size, in_buf, take);
    hsd->input_size += take;
    *input_size = take;
    return HSDR_SINK_OK;
}

// Moves staged bytes into the accumulator while there is room for a byte.
static inline void refill(heatshrink_decoder* hsd) {
    while(hsd->bit_count <= 56 && hsd->input_index < hsd->input_size) {
        hsd->bits = (hsd->bits << 8) | hsd->input[hsd->input_index++];
        hsd->bit_count += 8;
    }
}

// Bits of the operation at the front of the accumulator (it must hold at
// least one bit).
static inline uint32_t op_bits(const heatshrink_decoder* hsd) {
    uint32_t tag = static_cast<uint32_t>(hsd->bits >> (hsd->bit_count - 1)) & 1u;
    return tag ? 9u : 1u + hsd->window_sz2 + hsd->lookahead_sz2;
}

// True when a poll could produce at least one more byte.
static bool output_pending(heatshrink_decoder* hsd) {
    if(hsd->backref_remaining > 0) return true;
    refill(hsd);
    return hsd->bit_count > 0 && hsd->bit_count >= op_bits(hsd);
}

HeatshrinkDecoderPollResult heatshrink_decoder_poll(
    heatshrink_decoder* hsd,
    uint8_t* out_buf,
    size_t out_buf_size,
    size_t* output_size) {
    if(!hsd || !output_size || (!out_buf && out_buf_size > 0)) return HSDR_POLL_ERROR_NULL;

    const uint32_t mask = hsd->window_mask;
    const uint32_t index_bits = hsd->window_sz2;
    const uint32_t count_bits = hsd->lookahead_sz2;
    const uint32_t backref_bits = 1 + index_bits + count_bits;
    const uint32_t longest_op = backref_bits > 9 ? backref_bits : 9;
    uint8_t* window = hsd->window;
    uint32_t head = hsd->head;
    size_t produced = 0;

    while(produced < out_buf_size) {
        if(hsd->backref_remaining > 0) {
            size_t room = out_buf_size - produced;
            uint32_t n = hsd->backref_remaining;
            if(n > room) n = static_cast<uint32_t>(room);
            uint32_t from = head - hsd->backref_distance;
            for(uint32_t i = 0; i < n; i++) {
                uint8_t b = window[(from + i) & mask];
                window[(head + i) & mask] = b;
                out_buf[produced + i] = b;
            }
            head += n;
            produced += n;
            hsd->backref_remaining -= n;
            continue;
        }

        if(hsd->bit_count < longest_op) refill(hsd);
        if(hsd->bit_count == 0) break;
        uint32_t top = hsd->bit_count - 1;
        if((hsd->bits >> top) & 1u) {
            if(hsd->bit_count < 9) break; // literal not complete yet
            uint8_t b = static_cast<uint8_t>(hsd->bits >> (top - 8));
            hsd->bit_count -= 9;
            window[head & mask] = b;
            head++;
            out_buf[produced++] = b;
        } else {
            if(hsd->bit_count < backref_bits) break; // back-reference not complete yet
            uint32_t fields = static_cast<uint32_t>(hsd->bits >> (hsd->bit_count - backref_bits));
            uint32_t count = fields & ((1u << count_bits) - 1u);
            uint32_t index = (fields >> count_bits) & ((1u << index_bits) - 1u);
            hsd->bit_count -= backref_bits;
            hsd->backref_distance = index + 1;
            hsd->backref_remaining = count + 1;
        }
    }

    hsd->head = head;
    *output_size = produced;
    if(produced == out_buf_size && output_pending(hsd)) return HSDR_POLL_MORE;
    return HSDR_POLL_EMPTY;
}

HeatshrinkDecoderFinishResult heatshrink_decoder_finish(heatshrink_decoder* hsd) {
    if(!hsd) return HSDR_FINISH_ERROR_NULL;
    return output_pending(hsd) ? HSDR_FINISH_MORE : HSDR_FINISH_DONE;
}
