// Incremental encoder of the heatshrink bit stream (format in heatshrink.h).
//
// The data buffer holds two windows' worth of bytes: the history that
// back-references may point into, followed by input not yet encoded. A byte
// is encoded only once a whole look-ahead of input follows it (or the input
// has ended), so matches are never cut short by the way the caller splits
// its input. When the buffer is full the newer half slides down to the
// start and the older half is forgotten.
//
// Matches are found through hash chains over the first bytes of every
// position, searched greedily to a bounded depth. A back-reference is used
// only when it is shorter than the literals it replaces.
#include "lib/heatshrink/heatshrink.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kHashBits = 15;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr uint32_t kMaxChain = 96; // candidates tried per position
constexpr int32_t kNone = -1;

} // namespace

struct heatshrink_encoder {
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
    uint32_t window_size; // 2^W: furthest distance back
    uint32_t max_match; // 2^L: longest copy
    uint32_t min_match; // shortest copy worth a back-reference
    uint32_t hash_len; // bytes hashed per position (1..3)
    uint32_t end; // bytes held in buf
    uint32_t pos; // next byte to encode
    uint32_t hashed; // positions below this are in the chains
    bool finishing;
    uint64_t out_bits; // the low out_count bits are output not yet polled
    uint32_t out_count;
    uint8_t* buf; // 2 * window_size bytes
    int32_t* prev; // per buf position: the previous position with the same hash
    int32_t* head; // per hash: the latest position
};

static uint32_t hash_at(const heatshrink_encoder* hse, uint32_t p) {
    const uint8_t* b = hse->buf + p;
    uint32_t key = b[0];
    if(hse->hash_len > 1) key = (key << 8) | b[1];
    if(hse->hash_len > 2) key = (key << 8) | b[2];
    return (key * 2654435761u) >> (32 - kHashBits);
}

heatshrink_encoder* heatshrink_encoder_alloc(uint8_t window_sz2, uint8_t lookahead_sz2) {
    if(!heatshrink_params_valid(window_sz2, lookahead_sz2)) return nullptr;
    auto* hse = static_cast<heatshrink_encoder*>(malloc(sizeof(heatshrink_encoder)));
    if(!hse) return nullptr;
    memset(hse, 0, sizeof(*hse));
    hse->window_sz2 = window_sz2;
    hse->lookahead_sz2 = lookahead_sz2;
    hse->window_size = 1u << window_sz2;
    hse->max_match = 1u << lookahead_sz2;
    // A literal costs 9 bits, a back-reference 1 + W + L bits.
    hse->min_match = (1u + window_sz2 + lookahead_sz2) / 9u + 1u;
    hse->hash_len = hse->min_match < 3 ? hse->min_match : 3;
    hse->buf = static_cast<uint8_t*>(malloc(2u * hse->window_size));
    hse->prev = static_cast<int32_t*>(malloc(2u * hse->window_size * sizeof(int32_t)));
    hse->head = static_cast<int32_t*>(malloc(kHashSize * sizeof(int32_t)));
    if(!hse->buf || !hse->prev || !hse->head) {
        heatshrink_encoder_free(hse);
        return nullptr;
    }
    heatshrink_encoder_reset(hse);
    return hse;
}

void heatshrink_encoder_free(heatshrink_encoder* hse) {
    if(!hse) return;
    free(hse->buf);
    free(hse->prev);
    free(hse->head);
    free(hse);
}

void heatshrink_encoder_reset(heatshrink_encoder* hse) {
    if(!hse) return;
    hse->end = 0;
    hse->pos = 0;
    hse->hashed = 0;
    hse->finishing = false;
    hse->out_bits = 0;
    hse->out_count = 0;
    for(uint32_t i = 0; i < kHashSize; i++) hse->head[i] = kNone;
}

// Drops the older half of the buffer, keeping every position the chains
// point to consistent.
static void slide(heatshrink_encoder* hse) {
    const uint32_t w = hse->window_size;
    const int32_t shift = static_cast<int32_t>(w);
    memmove(hse->buf, hse->buf + w, w);
    for(uint32_t i = 0; i < kHashSize; i++) {
        hse->head[i] = hse->head[i] >= shift ? hse->head[i] - shift : kNone;
    }
    for(uint32_t i = 0; i < w; i++) {
        int32_t p = hse->prev[i + w];
        hse->prev[i] = p >= shift ? p - shift : kNone;
    }
    hse->end -= w;
    hse->pos -= w;
    hse->hashed = hse->hashed >= w ? hse->hashed - w : 0;
}

HeatshrinkEncoderSinkResult heatshrink_encoder_sink(
    heatshrink_encoder* hse,
    const uint8_t* in_buf,
    size_t size,
    size_t* input_size) {
    if(!hse || !input_size || (!in_buf && size > 0)) return HSER_SINK_ERROR_NULL;
    *input_size = 0;
    if(hse->finishing) return HSER_SINK_ERROR_MISUSE;

    const uint32_t capacity = 2u * hse->window_size;
    // The older half may go once everything in it has been encoded.
    if(hse->end == capacity && hse->pos >= hse->window_size) slide(hse);
    size_t room = capacity - hse->end;
    size_t take = size < room ? size : room;
    if(take > 0) memcpy(hse->buf + hse->end, in_buf, take);
    hse->end += static_cast<uint32_t>(take);
    *input_size = take;
    return HSER_SINK_OK;
}

static void put_bits(heatshrink_encoder* hse, uint32_t value, uint32_t count) {
    hse->out_bits = (hse->out_bits << count) | (value & ((1u << count) - 1u));
    hse->out_count += count;
}

static void index_up_to(heatshrink_encoder* hse, uint32_t limit) {
    for(uint32_t p = hse->hashed; p < limit; p++) {
        if(p + hse->hash_len > hse->end) break; // too close to the end of the input
        uint32_t h = hash_at(hse, p);
        hse->prev[p] = hse->head[h];
        hse->head[h] = static_cast<int32_t>(p);
    }
    if(limit > hse->hashed) hse->hashed = limit;
}

// Emits the operation for the byte at pos and moves past what it covers.
static void encode_one(heatshrink_encoder* hse) {
    const uint32_t pos = hse->pos;
    const uint32_t avail = hse->end - pos;
    uint32_t limit = avail < hse->max_match ? avail : hse->max_match;
    uint32_t best_len = 0;
    uint32_t best_dist = 0;

    if(limit >= hse->min_match) {
        index_up_to(hse, pos);
        const uint8_t* here = hse->buf + pos;
        int32_t cand = hse->head[hash_at(hse, pos)];
        for(uint32_t chain = 0; cand != kNone && chain < kMaxChain; chain++) {
            uint32_t dist = pos - static_cast<uint32_t>(cand);
            if(dist > hse->window_size) break; // the chain only gets older
            const uint8_t* there = hse->buf + cand;
            if(there[best_len] == here[best_len]) {
                uint32_t len = 0;
                while(len < limit && there[len] == here[len]) len++;
                if(len > best_len) {
                    best_len = len;
                    best_dist = dist;
                    if(len == limit) break;
                }
            }
            cand = hse->prev[cand];
        }
    }

    if(best_len >= hse->min_match) {
        put_bits(hse, 0, 1);
        put_bits(hse, best_dist - 1, hse->window_sz2);
        put_bits(hse, best_len - 1, hse->lookahead_sz2);
        hse->pos += best_len;
    } else {
        put_bits(hse, 0x100u | hse->buf[pos], 9);
        hse->pos += 1;
    }
}

// True when a poll with room in its buffer would produce output now.
static bool output_waiting(const heatshrink_encoder* hse) {
    if(hse->out_count >= 8) return true;
    uint32_t avail = hse->end - hse->pos;
    if(hse->finishing) return avail > 0 || hse->out_count > 0;
    return avail >= hse->max_match;
}

HeatshrinkEncoderPollResult heatshrink_encoder_poll(
    heatshrink_encoder* hse,
    uint8_t* out_buf,
    size_t out_buf_size,
    size_t* output_size) {
    if(!hse || !output_size || (!out_buf && out_buf_size > 0)) return HSER_POLL_ERROR_NULL;
    size_t produced = 0;

    for(;;) {
        while(hse->out_count >= 8 && produced < out_buf_size) {
            hse->out_count -= 8;
            out_buf[produced++] = static_cast<uint8_t>(hse->out_bits >> hse->out_count);
        }
        if(hse->out_count >= 8) break; // output buffer full

        uint32_t avail = hse->end - hse->pos;
        if(avail == 0 || (!hse->finishing && avail < hse->max_match)) {
            if(hse->finishing && avail == 0 && hse->out_count > 0) {
                put_bits(hse, 0, 8 - hse->out_count); // pad the last byte
                continue;
            }
            break; // needs input, or the stream is complete
        }
        encode_one(hse);
    }

    *output_size = produced;
    return produced == out_buf_size && output_waiting(hse) ? HSER_POLL_MORE : HSER_POLL_EMPTY;
}

HeatshrinkEncoderFinishResult heatshrink_encoder_finish(heatshrink_encoder* hse) {
    if(!hse) return HSER_FINISH_ERROR_NULL;
    hse->finishing = true;
    return (hse->pos == hse->end && hse->out_count == 0) ? HSER_FINISH_DONE : HSER_FINISH_MORE;
}
