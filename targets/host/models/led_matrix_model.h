#pragma once

// Host-only: the front LED matrix (72 x 16 RGB pixels) with its three
// LED-driver chips and its line selector, on the lines of OCTOSPI1 (SDI on
// IO0, LE on IO1, DCLK), TIM8's channel 4N (GCLK, PB2), SPI2 (the
// selector's shift clock and data) and TIM5's channel 2 (the selector's
// latch, PA1); powered by the display supply (PB12).
//
// The LED-driver chips (a cascade of three, 48 outputs each: 16 channels x
// red, green, blue):
// - SDI is shifted into a 144-bit chain on every DCLK cycle (the first
//   chip's 48 bits at the chain's far end). LE high for c cycles is command
//   c, acted on when LE falls (or when the lines go idle after a transfer).
//   Each chip's 48 bits are three words, one per colour, in the order of a
//   frame pixel's bytes (blue, green, red).
// - Data latch (1): each chip stores its three words as the grey-scale data
//   of the next channel of the frame being written: channels 0-15 of line 0,
//   then of line 1..., for the number of scan lines configured (Cfg1
//   scan_line + 1). A frame complete is shown from the next scan-pass start
//   (the chips' line 0) on; until then the previous one stays.
// - Vsync (3): the chips' line counter restarts (the line latched into the
//   selector at that moment is their line 0) and the frame being written
//   starts again from its first channel.
// - Pre-activation (14) opens one configuration write: Cfg5Dbg (2), Cfg1
//   (4), Cfg2 (6), Cfg3 (8), Cfg4 (10), and enable (12) / disable (13) of
//   the outputs; a write without it is ignored. Read commands (5, 7, 9, 11)
//   and the memory test (15) are counted only.
// - Power off (supply low) clears everything: configuration, outputs
//   disabled, grey-scale data 0.
// - An output shows light only while the GCLK timer gives its bursts
//   (TIM8 in one-pulse trigger mode on the scan timer, channel 4N with the
//   main output on, PB2 in AF3) and the outputs are enabled.
//
// The line selector (595-type shift registers): SPI2's bytes are shifted
// in, and the latch (TIM5 channel 2 in PWM mode on PA1, AF2) copies them to
// the outputs once per line period, so a byte selects the line of the next
// period. A byte selects line 8 x group + address: group 0, 1, 2 for the
// bits 0x01, 0x02, 0x40 (exactly one of them), the address being bits 2-4
// read in reverse (bit 2 is the address's high bit). Any other byte (0x20)
// selects nothing. Line L lights the columns L, L + 24 and L + 48, each
// from its chip's data of the chip line counting at that moment.
// Channel r drives row r - 8 for r >= 8, else row 15 - r.
//
// The picture: rebuilt at every scan pass the selector receives (a pass is
// the 24 bytes of the scan DMA's block) and at power changes. A pixel's
// light is the sum over the pass of its lines' shares (grey / 65535 each
// time its line is selected), at most 1; the picture holds it as an 8-bit
// value through the inverse of the driver's gamma curve (light^0.35), so a
// frame sent at brightness 100 comes back as itself within rounding.

#include <array>
#include <stdint.h>

struct LedMatrixPicture {
    static constexpr int kWidth = 72;
    static constexpr int kHeight = 16;
    uint64_t time_ns = 0; // device time from which the panel shows it
    bool lit = false;     // powered, outputs enabled, lines scanning
    // The frame's own layout: rows top first, each pixel blue, green, red.
    std::array<uint8_t, kWidth * kHeight * 3> bgr{};
};

struct LedMatrixModelStats {
    uint64_t words = 0;         // 16-bit words clocked in (whole words)
    uint64_t latches = 0;       // data latch commands
    uint64_t vsyncs = 0;
    uint64_t config_writes = 0; // accepted configuration writes (and enable / disable)
    uint64_t refused_writes = 0; // configuration writes without pre-activation
    uint64_t unknown_commands = 0;
    uint64_t frames = 0;        // complete frames received
    uint64_t passes = 0;        // scan passes seen
    uint64_t pictures = 0;      // pictures that differed from the one before
    uint64_t power_cycles = 0;  // supply falls
    bool outputs_enabled = false;
    // Configuration registers 1-4 (index 0-3) and 5 (index 4) of each chip
    // (far end first) and colour (blue, green, red).
    uint16_t config[5][3][3] = {};
    uint32_t scan_phase = 0; // selector slot shown as the chips' line 0
};

namespace led_matrix_model {

// Puts the matrix on its lines / takes it off.
void attach();
void detach();

// What the panel shows now (the models brought up to now first).
LedMatrixPicture picture();

// Called with every picture that differs from the one before (interrupt
// context, bus lock held: record only).
typedef void (*PictureListener)(const LedMatrixPicture& picture, void* context);
void set_picture_listener(PictureListener listener, void* context);

LedMatrixModelStats stats();
void clear_stats();

// A 16-bit grey-scale word as the picture shows it (the inverse gamma).
uint8_t seen_level(uint32_t grey);

} // namespace led_matrix_model
