// Benchmark: heatshrink decoding speed, on its own and as a ratio to zlib's
// inflate of the same data, for the layouts an archive is likely to use.
// Also prints the encoder's speed and the compressed sizes. Figures only;
// nothing here passes or fails.
#include "lib/heatshrink/heatshrink.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Mixed content resembling a resource archive: text, repetitive binary
// tables, incompressible blobs and padding.
Bytes mixed_data(size_t size) {
    // A fixed seed gives every run the same data, so figures from different runs can be compared.
    std::mt19937 rng(2024);
    const char* words[] = {"brightness ", "version ", "manifest ", "{\"name\": ", "0x2000 ", "\n", "image ", "frame "};
    Bytes out;
    out.reserve(size);
    while(out.size() < size) {
        // Each round appends one of four content kinds. The last round overshoots the requested
        // size, and the resize at the end trims the surplus.
        switch(rng() % 4) {
        case 0:
            for(int i = 0; i < 2000; i++) {
                const char* w = words[rng() % 8];
                out.insert(out.end(), w, w + strlen(w));
            }
            break;
        case 1:
            // (i * 37) ^ (i >> 4) gives a regular pattern, and the random low bits keep it from
            // repeating exactly.
            for(int i = 0; i < 8000; i++) out.push_back(static_cast<uint8_t>((i * 37) ^ (i >> 4) ^ (rng() % 3)));
            break;
        case 2:
            for(int i = 0; i < 6000; i++) out.push_back(static_cast<uint8_t>(rng()));
            break;
        default:
            // This appends a zero run of 3000 to 7999 bytes.
            out.insert(out.end(), 3000 + rng() % 5000, 0);
            break;
        }
    }
    out.resize(size);
    return out;
}

// The encoder takes what it accepts of the remaining input, then is polled until it reports no
// more output. Once all input is in, finish is called each round, with a poll between, until it
// reports done.
Bytes hs_encode(const Bytes& in, uint8_t w, uint8_t l) {
    heatshrink_encoder* hse = heatshrink_encoder_alloc(w, l);
    Bytes out;
    uint8_t piece[16384];
    size_t fed = 0;
    bool finishing = false;
    for(;;) {
        if(fed < in.size()) {
            size_t sunk = 0;
            heatshrink_encoder_sink(hse, in.data() + fed, in.size() - fed, &sunk);
            fed += sunk;
        } else {
            finishing = true;
        }
        HeatshrinkEncoderPollResult pr;
        do {
            size_t got = 0;
            pr = heatshrink_encoder_poll(hse, piece, sizeof piece, &got);
            out.insert(out.end(), piece, piece + got);
        } while(pr == HSER_POLL_MORE);
        // Finish is only asked for after all input is sunk. If it is not done, the loop goes round
        // again so the output that finish produced gets polled.
        if(finishing && heatshrink_encoder_finish(hse) == HSER_FINISH_DONE) break;
    }
    heatshrink_encoder_free(hse);
    return out;
}

// Decodes the way the archive reader does: 16 KiB of input staged at a
// time, output taken in 16 KiB pieces.
size_t hs_decode(const Bytes& in, uint8_t w, uint8_t l) {
    // The decoder gets a 16 KiB input buffer, matching the staging described above.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(16384, w, l);
    // The decoded bytes are only counted, never kept, so one static buffer serves every call.
    static uint8_t piece[16384];
    size_t total = 0, fed = 0;
    for(;;) {
        if(fed < in.size()) {
            size_t sunk = 0;
            heatshrink_decoder_sink(hsd, in.data() + fed, in.size() - fed, &sunk);
            fed += sunk;
        }
        HeatshrinkDecoderPollResult pr;
        do {
            size_t got = 0;
            pr = heatshrink_decoder_poll(hsd, piece, sizeof piece, &got);
            total += got;
        } while(pr == HSDR_POLL_MORE);
        // The decoder may still hold buffered bits after the last sink. The loop ends only when
        // finish reports done with all input fed.
        if(fed == in.size() && heatshrink_decoder_finish(hsd) == HSDR_FINISH_DONE) break;
    }
    heatshrink_decoder_free(hsd);
    return total;
}

Bytes gz_encode(const Bytes& in) {
    z_stream zs{};
    // Window bits of 31 (15 plus 16) select zlib's gzip wrapper, with level 6 and memLevel 8. The
    // output is sized by deflateBound so a single Z_FINISH call completes the stream.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

size_t gz_decode(const Bytes& in) {
    z_stream zs{};
    // A window value of 31 makes inflate expect the gzip wrapper written by gz_encode.
    inflateInit2(&zs, 31);
    static uint8_t piece[16384];
    size_t fed = 0;
    int r = Z_OK;
    // Input goes in 8 KiB at a time, refilled only when inflate has consumed it all. The output
    // piece is overwritten each call, since only total_out is reported. The loop stops on
    // Z_STREAM_END or any error.
    while(r == Z_OK) {
        if(zs.avail_in == 0 && fed < in.size()) {
            size_t n = std::min<size_t>(8192, in.size() - fed);
            zs.next_in = const_cast<uint8_t*>(in.data() + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        r = inflate(&zs, Z_NO_FLUSH);
    }
    size_t total = zs.total_out;
    inflateEnd(&zs);
    return total;
}

template <typename F>
double best_seconds(F&& f, int runs = 5) {
    // Keeping the fastest of the runs filters out scheduling noise.
    double best = 1e9;
    for(int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

} // namespace

int main() {
    // 16u << 20 is 16 MiB.
    const Bytes data = mixed_data(16u << 20);
    const double mib = static_cast<double>(data.size()) / (1 << 20);

    const Bytes gz = gz_encode(data);
    // Checking the sizes before timing keeps a broken codec from producing a speed figure.
    if(gz_decode(gz) != data.size()) {
        std::printf("inflate produced the wrong size\n");
        return 1;
    }
    double gz_s = best_seconds([&] { gz_decode(gz); });
    std::printf("data: %.1f MiB of mixed content\n", mib);
    std::printf("gzip -6: %zu bytes (%.1f%%), inflate %.1f MiB/s\n", gz.size(), 100.0 * gz.size() / data.size(),
                mib / gz_s);

    // Each pair gives window bits and look-ahead bits, from small windows up to 15.
    const std::pair<uint8_t, uint8_t> layouts[] = {{8, 4}, {10, 5}, {11, 4}, {13, 6}, {15, 8}};
    for(const auto& layout : layouts) {
        const uint8_t w = layout.first;
        const uint8_t l = layout.second;
        Bytes hs;
        // Encoding is timed only once because it is slow. The same call also fills `hs` for the
        // decode runs.
        double enc_s = best_seconds([&] { hs = hs_encode(data, w, l); }, 1);
        if(hs_decode(hs, w, l) != data.size()) {
            std::printf("W=%u L=%u: decoder produced the wrong size\n", w, l);
            return 1;
        }
        double dec_s = best_seconds([&] { hs_decode(hs, w, l); });
        std::printf(
            "heatshrink W=%-2u L=%-2u: %zu bytes (%.1f%%), encode %.1f MiB/s, decode %.1f MiB/s = %.2f x inflate\n",
            w, l, hs.size(), 100.0 * hs.size() / data.size(), mib / enc_s, mib / dec_s, gz_s / dec_s);
    }
    return 0;
}
