// Fuzz target: arbitrary bytes as a heatshrink stream. The first byte picks
// the window/look-ahead layout, the second the piece sizes. Decoding in small
// pieces must give exactly what decoding in one go gives, and neither may
// crash, hang or write past its buffers.
#include "lib/heatshrink/heatshrink.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> decode(const uint8_t* data, size_t size, uint8_t w, uint8_t l,
                            size_t in_piece, size_t out_piece, size_t buffer) {
    // No stream can expand beyond one longest copy per back-reference's bits.
    const size_t max_output = size * 8 / (1u + w + l) * (size_t{1} << l) + size;
    // Decoding stops after three windows' worth of output: enough for every
    // path (the window wraps), small enough to keep the fuzzer fast on
    // streams that expand a thousandfold.
    const size_t cap = size_t{3} << w;
    std::vector<uint8_t> out;
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(buffer, w, l);
    if(!hsd) abort();
    std::vector<uint8_t> piece(out_piece);
    size_t fed = 0;
    for(;;) {
        if(fed < size) {
            size_t sunk = 0;
            size_t take = size - fed < in_piece ? size - fed : in_piece;
            if(heatshrink_decoder_sink(hsd, data + fed, take, &sunk) < 0) abort();
            fed += sunk;
        }
        HeatshrinkDecoderPollResult pr;
        do {
            size_t got = 0;
            pr = heatshrink_decoder_poll(hsd, piece.data(), piece.size(), &got);
            if(pr < 0 || got > piece.size()) abort();
            out.insert(out.end(), piece.begin(), piece.begin() + got);
            if(out.size() > max_output) abort();
        } while(pr == HSDR_POLL_MORE && out.size() < cap);
        if(out.size() >= cap) {
            out.resize(cap);
            break;
        }
        if(fed == size && heatshrink_decoder_finish(hsd) == HSDR_FINISH_DONE) break;
    }
    heatshrink_decoder_free(hsd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 2) return 0;
    uint8_t w = HEATSHRINK_MIN_WINDOW_BITS + data[0] % 12;
    uint8_t l = HEATSHRINK_MIN_LOOKAHEAD_BITS + (data[0] >> 4) % (w - HEATSHRINK_MIN_LOOKAHEAD_BITS);
    size_t in_piece = 1 + data[1] % 17;
    size_t out_piece = 1 + (data[1] >> 4) * 5;
    data += 2;
    size -= 2;
    std::vector<uint8_t> whole = decode(data, size, w, l, size + 1, 1 << 16, size + 1);
    std::vector<uint8_t> pieces = decode(data, size, w, l, in_piece, out_piece, in_piece + 3);
    if(whole != pieces) abort();
    return 0;
}
