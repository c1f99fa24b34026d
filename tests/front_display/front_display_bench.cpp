// Benchmark: the front display's frame encoding (gamma, pixel order,
// interleave) per frame, for a black frame (the fast path), a full colour
// frame and a typical screen (mostly black with some text), and the share
// of the time that leaves to the processor: the scan runs by itself (timers
// and DMA), and per frame the processor only encodes once, at most one
// frame per transfer (a pass and the stream), in practice one per GUI
// refresh. Figures only; nothing here passes or fails.

#include "applications/services/front_display/front_display_driver.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double encode_ns(const std::vector<uint8_t>& frame, int rounds) {
    std::vector<uint8_t> out(FRONT_DISPLAY_STREAM_SIZE);
    uint16_t gamma[256], index[FRONT_DISPLAY_TRANSFERS];
    front_display_driver_build_gamma(gamma, 100);
    front_display_driver_build_index(index);
    volatile uint8_t sink = 0;
    const auto start = Clock::now();
    for(int r = 0; r < rounds; r++) {
        front_display_driver_encode_frame(out.data(), frame.data(), gamma, index);
        sink = sink + out[(size_t)r % out.size()];
    }
    const auto end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

} // namespace

int main() {
    std::mt19937 rng(7);
    std::vector<uint8_t> black(FRONT_DISPLAY_FRAME_SIZE, 0), colour(FRONT_DISPLAY_FRAME_SIZE), text(FRONT_DISPLAY_FRAME_SIZE, 0);
    for(uint8_t& b : colour) b = (uint8_t)(rng() | 1);
    for(size_t i = 0; i < text.size(); i += 3) {
        if(rng() % 5 == 0) text[i] = text[i + 1] = text[i + 2] = 0xFF; // a fifth of the pixels lit
    }
    // The scan: 24 lines of 16 x 180 clocks at 160 MHz; a frame's stream
    // takes 13824 bytes x 4 DCLK cycles at 20 MHz.
    const double pass_us = 24 * 16 * 180 / 160.0;
    const double transfer_us = 13824 * 4 / 20.0;
    std::printf("front display: scan pass %.1f us, frame transfer %.1f us (by DMA, no processor work)\n", pass_us,
                transfer_us);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* frame;
    } cases[] = {{"black", &black}, {"text (1/5 lit)", &text}, {"full colour", &colour}};
    for(const Case& c : cases) {
        const double ns = encode_ns(*c.frame, 2000);
        // At one frame per 30 ms GUI refresh and, at worst, one per transfer.
        const double at_33fps = ns / 1000.0 / 30000.0 * 100.0;
        const double flat_out = ns / 1000.0 / (transfer_us + pass_us) * 100.0;
        std::printf("  encode %-15s %8.1f us per frame on this host; left to the processor: %.2f %% at 33 fps, "
                    "%.1f %% at one frame per transfer\n",
                    c.name, ns / 1000.0, 100.0 - at_33fps, 100.0 - flat_out);
    }
    std::printf("  (scan interrupts: two per frame, at a pass boundary; none while no frame waits)\n");
    return 0;
}
