// heatshrink codec: the decoder against streams written bit by bit from the
// format, round trips through our encoder for every window/look-ahead
// layout, awkward chunking on both sides, cut streams and misuse.
#include "lib/heatshrink/heatshrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a stream the way the format describes it, independently of the
// library's encoder.
class BitWriter {
public:
    // Bits are packed most significant first, and a byte is emitted each time eight have gathered.
    // For example, literal('a') writes tag 1 and then 0x61; the first byte is 0xB0, with one bit
    // still pending.
    void bits(uint32_t value, unsigned count) {
        for(unsigned i = count; i-- > 0;) {
            cur_ = static_cast<uint8_t>((cur_ << 1) | ((value >> i) & 1u));
            if(++n_ == 8) {
                out_.push_back(cur_);
                cur_ = 0;
                n_ = 0;
            }
        }
    }
    void literal(uint8_t b) {
        bits(1, 1);
        bits(b, 8);
    }
    // The tag bit is 0, then distance - 1 in w bits and count - 1 in l bits, so distances run 1 to
    // 2^w and counts 1 to 2^l.
    void backref(uint32_t distance, uint32_t count, unsigned w, unsigned l) {
        bits(0, 1);
        bits(distance - 1, w);
        bits(count - 1, l);
    }
    Bytes finish() {
        // Zero bits fill the last partial byte so the pending bits are written out.
        if(n_ > 0) bits(0, 8 - n_);
        return out_;
    }

private:
    Bytes out_;
    uint8_t cur_ = 0;
    unsigned n_ = 0;
};

struct DecodeResult {
    Bytes out;
    bool error = false;
};

// Feeds `stream` in pieces of in_chunk bytes and polls into pieces of
// out_chunk bytes, the way a caller with small buffers would.
DecodeResult decode(
    const Bytes& stream,
    uint8_t w,
    uint8_t l,
    size_t in_chunk = 64,
    size_t out_chunk = 64,
    size_t input_buffer = 256) {
    DecodeResult r;
    // A rejected layout or buffer size comes back as an error with no output.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(input_buffer, w, l);
    if(!hsd) {
        r.error = true;
        return r;
    }
    Bytes piece(out_chunk);
    size_t fed = 0;
    // A poll returning MORE means output is still waiting, so polling repeats until EMPTY or an
    // error.
    auto drain = [&]() {
        for(;;) {
            size_t got = 0;
            HeatshrinkDecoderPollResult pr = heatshrink_decoder_poll(hsd, piece.data(), piece.size(), &got);
            if(pr < 0) {
                r.error = true;
                return;
            }
            r.out.insert(r.out.end(), piece.begin(), piece.begin() + got);
            if(pr == HSDR_POLL_EMPTY) return;
        }
    };
    // After each sink the output is drained. A decoder whose input buffer is full refuses further
    // input until polled. `sunk` can be less than `take`, and the next round sends the rest.
    while(fed < stream.size() && !r.error) {
        size_t take = std::min(in_chunk, stream.size() - fed);
        size_t sunk = 0;
        HeatshrinkDecoderSinkResult sr = heatshrink_decoder_sink(hsd, stream.data() + fed, take, &sunk);
        if(sr < 0) r.error = true;
        fed += sunk;
        drain();
    }
    while(!r.error && heatshrink_decoder_finish(hsd) == HSDR_FINISH_MORE) drain();
    heatshrink_decoder_free(hsd);
    return r;
}

// The uneven default chunk sizes make sink and poll boundaries fall mid-match.
Bytes encode(const Bytes& data, uint8_t w, uint8_t l, size_t in_chunk = 100, size_t out_chunk = 37) {
    heatshrink_encoder* hse = heatshrink_encoder_alloc(w, l);
    EXPECT_NE(hse, nullptr);
    if(!hse) return {};
    Bytes out;
    Bytes piece(out_chunk);
    auto drain = [&]() {
        for(;;) {
            size_t got = 0;
            HeatshrinkEncoderPollResult pr = heatshrink_encoder_poll(hse, piece.data(), piece.size(), &got);
            EXPECT_GE(pr, 0);
            out.insert(out.end(), piece.begin(), piece.begin() + got);
            // The drain returns on anything except MORE, including an error already flagged by the
            // EXPECT above.
            if(pr != HSER_POLL_MORE) return;
        }
    };
    size_t fed = 0;
    while(fed < data.size()) {
        size_t sunk = 0;
        size_t take = std::min(in_chunk, data.size() - fed);
        EXPECT_EQ(heatshrink_encoder_sink(hse, data.data() + fed, take, &sunk), HSER_SINK_OK);
        fed += sunk;
        drain();
    }
    while(heatshrink_encoder_finish(hse) == HSER_FINISH_MORE) drain();
    heatshrink_encoder_free(hse);
    return out;
}

// Data sets that exercise literals, short and long matches, long runs and
// matches at the far edge of the window.
std::vector<std::pair<std::string, Bytes>> sample_data(size_t window) {
    // Sets are sized from the window, so zeros and text span more than three windows and random
    // spans more than two.
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, Bytes>> sets;
    sets.push_back({"empty", {}});
    sets.push_back({"one byte", {0x5A}});
    sets.push_back({"zeros", Bytes(3 * window + 5, 0)});
    Bytes random(2 * window + 77);
    for(auto& b : random) b = static_cast<uint8_t>(rng());
    sets.push_back({"random", random});
    std::string text;
    const char* words[] = {"update ", "package ", "resource ", "manifest ", "window ", "\n", "tar "};
    while(text.size() < 3 * window + 31) text += words[rng() % 7];
    sets.push_back({"text", Bytes(text.begin(), text.end())});
    // A block repeated exactly one window apart: the longest distance.
    Bytes far(window);
    for(auto& b : far) b = static_cast<uint8_t>(rng());
    Bytes twice = far;
    twice.insert(twice.end(), far.begin(), far.end());
    // Appending half the block a second time makes every match in that tail reach back exactly one
    // window.
    twice.insert(twice.end(), far.begin(), far.begin() + window / 2);
    sets.push_back({"window apart", twice});
    return sets;
}

TEST(HeatshrinkDecoder, DecodesHandWrittenStreams) {
    // W=8, L=4: "ab", then copy 6 bytes from distance 2 (overlapping), a
    // literal, then a copy reaching before the start of the stream.
    BitWriter bw;
    bw.literal('a');
    bw.literal('b');
    // Distance 2 with count 6 reads bytes it is itself writing, which gives "ababab" after the
    // initial "ab".
    bw.backref(2, 6, 8, 4);
    bw.literal('!');
    bw.backref(200, 3, 8, 4);
    DecodeResult r = decode(bw.finish(), 8, 4);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.out, (Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', '!', 0, 0, 0}));

    // Largest fields of the widest layout: distance 2^15, count 2^14.
    BitWriter big;
    // 32768 literals fill exactly one 2^15 window. The backref then copies the oldest bytes, i * 7
    // for i below 16384.
    for(int i = 0; i < 32768; i++) big.literal(static_cast<uint8_t>(i * 7));
    big.backref(32768, 16384, 15, 14);
    r = decode(big.finish(), 15, 14, 1000, 4096, 1024);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.out.size(), 32768u + 16384u);
    for(size_t i = 0; i < 16384; i++) ASSERT_EQ(r.out[32768 + i], static_cast<uint8_t>(i * 7)) << i;
}

TEST(HeatshrinkCodec, RoundTripsEveryLayout) {
    for(uint8_t w = HEATSHRINK_MIN_WINDOW_BITS; w <= HEATSHRINK_MAX_WINDOW_BITS; w++) {
        // Keep the large windows' data sets small enough to stay quick.
        auto sets = sample_data(size_t{1} << std::min<uint8_t>(w, 11));
        // The look-ahead bits must stay below the window bits. RejectsLayoutsOutsideTheFormat
        // checks that l equal to w is refused.
        for(uint8_t l = HEATSHRINK_MIN_LOOKAHEAD_BITS; l < w; l++) {
            for(const auto& [name, data] : sets) {
                SCOPED_TRACE("W=" + std::to_string(w) + " L=" + std::to_string(l) + " " + name);
                Bytes packed = encode(data, w, l);
                DecodeResult r = decode(packed, w, l);
                ASSERT_FALSE(r.error);
                ASSERT_EQ(r.out, data);
                if(name == "zeros" || name == "window apart") {
                    EXPECT_LT(packed.size(), data.size() * 3 / 4) << "repeats were not matched";
                }
            }
        }
    }
}

TEST(HeatshrinkCodec, ChunkSizesDoNotChangeTheResult) {
    auto sets = sample_data(1024);
    // Index 4 is the "text" set, given the order sample_data pushes them: empty, one byte, zeros,
    // random, text.
    const Bytes& text = sets[4].second;
    // The default chunking produces the reference every other chunking must match byte for byte.
    const Bytes reference = encode(text, 10, 5);
    struct Case {
        size_t enc_in, enc_out, dec_in, dec_out, dec_buffer;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 1},
        {3, 7, 5, 3, 4},
        {13, 2, 17, 11, 16},
        {4096, 4096, 4096, 4096, 4096},
        {1000, 1, 9, 10000, 9},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.enc_in) + "/" + std::to_string(c.enc_out) + "/" +
                     std::to_string(c.dec_in) + "/" + std::to_string(c.dec_out));
        EXPECT_EQ(encode(text, 10, 5, c.enc_in, c.enc_out), reference);
        DecodeResult r = decode(reference, 10, 5, c.dec_in, c.dec_out, c.dec_buffer);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.out, text);
    }
}

TEST(HeatshrinkDecoder, CutStreamYieldsAPrefixAndEnds) {
    auto sets = sample_data(256);
    const Bytes& text = sets[4].second;
    Bytes packed = encode(text, 8, 4);
    // Each cut must decode without error to a strict prefix of the text, including cuts of zero
    // bytes and one byte short of the end.
    for(size_t cut : {size_t{0}, size_t{1}, size_t{2}, packed.size() / 3, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        Bytes part(packed.begin(), packed.begin() + cut);
        DecodeResult r = decode(part, 8, 4, 3, 5);
        ASSERT_FALSE(r.error);
        ASSERT_LT(r.out.size(), text.size());
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), text.begin()));
    }
}

TEST(HeatshrinkDecoder, FullInputBufferAsksForAPoll) {
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(4, 8, 4);
    ASSERT_NE(hsd, nullptr);
    const uint8_t in[10] = {};
    size_t sunk = 99;
    EXPECT_EQ(heatshrink_decoder_sink(hsd, in, sizeof in, &sunk), HSDR_SINK_OK);
    // The 4-byte input buffer takes only 4 of the 10 bytes offered.
    EXPECT_EQ(sunk, 4u);
    // A second sink with the buffer still full is refused and takes nothing.
    EXPECT_EQ(heatshrink_decoder_sink(hsd, in, sizeof in, &sunk), HSDR_SINK_FULL);
    EXPECT_EQ(sunk, 0u);
    uint8_t out[64];
    size_t got = 0;
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, sizeof out, &got), HSDR_POLL_EMPTY);
    // The poll processed the staged bytes, which frees the buffer for another 4.
    EXPECT_EQ(heatshrink_decoder_sink(hsd, in, sizeof in, &sunk), HSDR_SINK_OK);
    EXPECT_EQ(sunk, 4u);
    heatshrink_decoder_free(hsd);
}

TEST(HeatshrinkDecoder, PollSaysMoreOnlyWhenOutputWaits) {
    BitWriter bw;
    for(char c : std::string("abcd")) bw.literal(static_cast<uint8_t>(c));
    Bytes stream = bw.finish();
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(64, 8, 4);
    size_t sunk = 0, got = 0;
    ASSERT_EQ(heatshrink_decoder_sink(hsd, stream.data(), stream.size(), &sunk), HSDR_SINK_OK);
    uint8_t out[4];
    // Four bytes are ready but only 3 fit, so the poll says MORE. Finish also reports MORE while
    // 'd' is still waiting.
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, 3, &got), HSDR_POLL_MORE);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_MORE);
    // The poll fills its 1-byte buffer yet reports EMPTY, because nothing is left behind.
    EXPECT_EQ(heatshrink_decoder_poll(hsd, out, 1, &got), HSDR_POLL_EMPTY);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(out[0], 'd');
    EXPECT_EQ(heatshrink_decoder_finish(hsd), HSDR_FINISH_DONE);
    heatshrink_decoder_free(hsd);
}

TEST(HeatshrinkDecoder, ResetStartsAFreshStream) {
    // The second stream copies from before its own start: it must see the
    // zeroed window, not what the first stream left behind.
    BitWriter first;
    for(int i = 0; i < 20; i++) first.literal('x');
    BitWriter second;
    // With W=6 and L=3 this is distance 16 and count 4.
    second.backref(16, 4, 6, 3);
    Bytes a = first.finish(), b = second.finish();
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(8, 6, 3);
    uint8_t out[64];
    size_t sunk = 0, got = 0;
    // Only 7 bytes of the first stream are sunk, so the reset must also discard unread input.
    heatshrink_decoder_sink(hsd, a.data(), 7, &sunk); // leave part of it unread
    heatshrink_decoder_poll(hsd, out, sizeof out, &got);
    heatshrink_decoder_reset(hsd);
    ASSERT_EQ(heatshrink_decoder_sink(hsd, b.data(), b.size(), &sunk), HSDR_SINK_OK);
    ASSERT_EQ(heatshrink_decoder_poll(hsd, out, sizeof out, &got), HSDR_POLL_EMPTY);
    EXPECT_EQ(Bytes(out, out + got), Bytes(4, 0));
    heatshrink_decoder_free(hsd);
}

TEST(HeatshrinkCodec, RejectsLayoutsOutsideTheFormat) {
    struct Case {
        size_t buffer;
        uint8_t w, l;
    };
    // The bad cases are window bits 3 and 16, look-ahead equal to or above the window, look-ahead
    // 2, and a zero-size decoder input buffer.
    const Case bad[] = {{64, 3, 2}, {64, 16, 8}, {64, 8, 8}, {64, 8, 9}, {64, 8, 2}, {0, 8, 4}};
    for(const Case& c : bad) {
        SCOPED_TRACE(std::to_string(c.w) + "/" + std::to_string(c.l));
        EXPECT_EQ(heatshrink_decoder_alloc(c.buffer, c.w, c.l), nullptr);
        // The encoder takes no buffer size, so the zero-buffer case is only tried against the
        // decoder.
        if(c.buffer) {
            EXPECT_EQ(heatshrink_encoder_alloc(c.w, c.l), nullptr);
        }
    }
}

TEST(HeatshrinkCodec, NullArgumentsAndMisuseAreReported) {
    size_t n = 0;
    uint8_t b[4] = {};
    EXPECT_EQ(heatshrink_decoder_sink(nullptr, b, 4, &n), HSDR_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_poll(nullptr, b, 4, &n), HSDR_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_sink(nullptr, b, 4, &n), HSER_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_poll(nullptr, b, 4, &n), HSER_POLL_ERROR_NULL);
    EXPECT_EQ(heatshrink_encoder_finish(nullptr), HSER_FINISH_ERROR_NULL);

    heatshrink_decoder* hsd = heatshrink_decoder_alloc(8, 8, 4);
    EXPECT_EQ(heatshrink_decoder_sink(hsd, nullptr, 4, &n), HSDR_SINK_ERROR_NULL);
    EXPECT_EQ(heatshrink_decoder_poll(hsd, b, 4, nullptr), HSDR_POLL_ERROR_NULL);
    heatshrink_decoder_free(hsd);

    heatshrink_encoder* hse = heatshrink_encoder_alloc(8, 4);
    // A fresh encoder finishes at once on an empty stream. After finish, sink is misuse until a
    // reset.
    EXPECT_EQ(heatshrink_encoder_finish(hse), HSER_FINISH_DONE); // empty stream
    EXPECT_EQ(heatshrink_encoder_sink(hse, b, 4, &n), HSER_SINK_ERROR_MISUSE);
    heatshrink_encoder_reset(hse);
    EXPECT_EQ(heatshrink_encoder_sink(hse, b, 4, &n), HSER_SINK_OK);
    EXPECT_EQ(n, 4u);
    heatshrink_encoder_free(hse);
}

} // namespace
