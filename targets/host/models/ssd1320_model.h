#pragma once

// Host-only: the back display's SSD1320 OLED controller with its 160 x 80
// panel, on SPI1 (chip select PA6, data/command PC4), its panel supply
// enable (PC0) and its frame signal FR (PC5).
//
// What the chip does with the bytes it gets (chip selected, mode 3, 8 bits,
// MSB first):
// - D/C low: a command byte and then its parameter bytes (still D/C low).
//   The commands: memory addressing mode (20h: horizontal 00, vertical 01),
//   column address window (21h, start and end 0-79, one column address being
//   a byte of two pixels), row address window (22h, 0-159), contrast (81h),
//   segment remap (A0h/A1h: column address 0 on SEG0 / on SEG159), display
//   start line (A2h), entire display on (A5h) or RAM shown (A4h), normal
//   (A6h) or inverse (A7h) display, multiplex ratio (A8h, 16-160 rows), IREF
//   (ADh), display off/on (AEh/AFh), pre-charge voltage (BCh), grey-scale
//   table (BEh, 15 levels), linear grey-scale table (BFh), COM scan
//   direction (C0h normal, C8h remapped), display offset (D3h), clock
//   divide ratio and oscillator (D5h), display enhancement (D8h, three
//   parameters), phase lengths (D9h), SEG pin configuration (DAh), VCOMH
//   level (DBh), no operation (E3h). Any other byte is counted as an unknown
//   command and otherwise ignored.
// - D/C high: a byte of RAM data at the address pointer, low nibble the
//   even pixel; the pointer then moves on within the window (horizontal:
//   column first, then the next row; vertical: row first) and wraps to the
//   window's start.
// RAM holds 160 x 160 pixels of 4 bits; at power-on it holds noise.
//
// The panel: its 80 lines are wired to COM40-COM119 (the middle of the
// chip's 160 COM outputs, top to bottom) and its 160 columns to SEG0-SEG159,
// left to right. Row counter k (0 to mux - 1) shows RAM row
// (start line + k) mod 160 on COM (k - offset) mod 160, or on 159 minus that
// with the COM scan remapped; RAM pixel p goes to SEG p, or SEG 159 - p
// with the segment remap, and SEG left/right remap (DAh bit 5) reverses the
// SEG order once more. The odd/even SEG arrangement (DAh bit 4) is taken to
// match the panel's wiring. A line or column nothing drives is dark.
//
// The picture is rebuilt at each frame start (FR rising): grey level 0-15
// per pixel as the settings place it; all dark while the display is off or
// the panel supply (VCC enable) is low. FR is high for the first half of
// each frame. Frame period = D x K x mux / Fosc, with D the clock divide
// ratio, K = phase 1 + phase 2 + 120 display clocks a row and Fosc 2.0 MHz
// + 0.1 MHz per step of the oscillator setting (the model's figures: about
// 73 Hz with the board's settings).

#include <array>
#include <stdint.h>
#include <vector>

struct Ssd1320Picture {
    static constexpr int kWidth = 160;
    static constexpr int kHeight = 80;
    uint64_t time_ns = 0;    // device time from which the panel shows it
    bool lit = false;        // display on and panel supply on
    uint8_t contrast = 0;
    std::array<uint8_t, 16> grey_table{}; // pulse width of each level (level 0: 0)
    std::array<uint8_t, kWidth * kHeight> levels{}; // rows top first, 0-15
};

struct Ssd1320ModelStats {
    uint64_t frame_signals = 0;   // FR rising edges
    uint64_t data_bytes = 0;      // RAM bytes received
    uint64_t unknown_commands = 0;
    uint64_t pictures = 0;        // pictures that differed from the one before
    std::vector<std::vector<uint8_t>> commands; // each command with its parameters, in order
};

namespace ssd1320_model {

// Puts the chip on its lines (powered: FR starts running) / takes it off.
void attach();
void detach();

// What the panel shows now (as of the last frame start).
Ssd1320Picture picture();

// Called with every picture that differs from the one before, at the frame
// start from which it shows (interrupt context, bus lock held: record only).
typedef void (*PictureListener)(const Ssd1320Picture& picture, void* context);
void set_picture_listener(PictureListener listener, void* context);

// A RAM byte (row 0-159, column address 0-79).
uint8_t ram(int row, int column);

Ssd1320ModelStats stats();
void clear_stats();

// Holds FR low and the frames still (false) / lets them run again, the
// next frame starting at once (true): a panel whose frame signal is lost.
void set_frame_signal(bool running);

// The frame period the current settings give.
uint64_t frame_period_ns();

} // namespace ssd1320_model
