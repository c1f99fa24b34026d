// Fuzz target: arbitrary bytes through our encoder and back through the
// decoder must come out unchanged, for every layout and piece size.
#include "lib/heatshrink/heatshrink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 2) return 0;
    // The low bits of the first byte add 0 to 11 to the minimum window. The high nibble, taken
    // modulo the gap, keeps the look-ahead at or above its minimum and below w, which the
    // allocators require.
    uint8_t w = HEATSHRINK_MIN_WINDOW_BITS + data[0] % 12;
    uint8_t l = HEATSHRINK_MIN_LOOKAHEAD_BITS + (data[0] >> 4) % (w - HEATSHRINK_MIN_LOOKAHEAD_BITS);
    // Input pieces run from 1 to 766 bytes and output pieces from 1 to 16.
    size_t in_piece = 1 + data[1] * 3;
    size_t out_piece = 1 + (data[1] & 15);
    data += 2;
    size -= 2;

    heatshrink_encoder* hse = heatshrink_encoder_alloc(w, l);
    if(!hse) abort();
    std::vector<uint8_t> packed;
    std::vector<uint8_t> piece(out_piece);
    size_t fed = 0;
    bool finishing = false;
    for(;;) {
        if(fed < size) {
            size_t sunk = 0;
            size_t take = size - fed < in_piece ? size - fed : in_piece;
            if(heatshrink_encoder_sink(hse, data + fed, take, &sunk) != HSER_SINK_OK) abort();
            fed += sunk;
        } else if(!finishing) {
            finishing = true;
        }
        HeatshrinkEncoderPollResult pr;
        do {
            size_t got = 0;
            pr = heatshrink_encoder_poll(hse, piece.data(), piece.size(), &got);
            if(pr < 0) abort();
            packed.insert(packed.end(), piece.begin(), piece.begin() + got);
        } while(pr == HSER_POLL_MORE);
        if(finishing && heatshrink_encoder_finish(hse) == HSER_FINISH_DONE) break;
    }
    heatshrink_encoder_free(hse);
    // Never more than a literal per byte, plus the padding.
    if(packed.size() > (size * 9 + 7) / 8) abort();

    // The decoder input buffer is only 6 to 21 bytes, so sinks regularly fill it and partial takes
    // are exercised.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(out_piece + 5, w, l);
    if(!hsd) abort();
    std::vector<uint8_t> out;
    fed = 0;
    for(;;) {
        if(fed < packed.size()) {
            size_t sunk = 0;
            if(heatshrink_decoder_sink(hsd, packed.data() + fed, packed.size() - fed, &sunk) < 0) abort();
            fed += sunk;
        }
        HeatshrinkDecoderPollResult pr;
        do {
            size_t got = 0;
            pr = heatshrink_decoder_poll(hsd, piece.data(), piece.size(), &got);
            if(pr < 0) abort();
            out.insert(out.end(), piece.begin(), piece.begin() + got);
            // Output longer than the original is already wrong, so the run aborts here instead of
            // waiting for the final comparison.
            if(out.size() > size) abort();
        } while(pr == HSDR_POLL_MORE);
        if(fed == packed.size() && heatshrink_decoder_finish(hsd) == HSDR_FINISH_DONE) break;
    }
    heatshrink_decoder_free(hsd);
    // The size check comes first, and memcmp is only reached for a non-empty input.
    if(out.size() != size || (size > 0 && memcmp(out.data(), data, size) != 0)) abort();
    return 0;
}
