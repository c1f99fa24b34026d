#pragma once

// Host-only: pictures of what the device's panels show, written as PNG
// files into one folder. Each panel's view turns its model's picture into
// two images: the panel at its native size (one image pixel a panel pixel)
// and a larger rendering of what a person would see. Files are named by
// display and device time, so a folder sorts in the order things were
// shown:
//
//     <display>-<seconds, 6 digits>.<microseconds>.png
//     <display>-<seconds, 6 digits>.<microseconds>-seen.png
//
// Every panel adds its own view (screens_back_panel_attach for the back
// OLED, screens_front_panel_attach for the front matrix); all share the
// folder and the writer.

#include <stdint.h>

// The folder pictures go to; false when it is not a writable folder.
bool screens_set_dir(const char* dir);
// Whether a folder is set.
bool screens_enabled();

// Writes one image of `width` x `height` pixels, `channels` bytes a pixel
// (1 grey, 3 RGB), rows top first, as the file for `display` at `time_ns`
// (`suffix` "" for the native image, "-seen" for the rendering). False,
// with a message on standard error, when the file cannot be written.
bool screens_write(const char* display, uint64_t time_ns, const char* suffix, const uint8_t* pixels, int width,
                   int height, int channels);

// Writes a PNG file; false when it cannot.
bool screens_png_write(const char* path, const uint8_t* pixels, int width, int height, int channels);

// The back OLED's view: every picture the panel model shows from now on is
// written (native: grey level x 17; seen: each pixel a square of light
// SCREENS_BACK_SCALE wide with a dark gap, as bright as its level's pulse
// width and the contrast make it).
#define SCREENS_BACK_SCALE 4
void screens_back_panel_attach();

// The front LED matrix's view: every picture the matrix model shows from now
// on is written (native: 72 x 16 RGB; seen: each LED a round dot
// SCREENS_FRONT_SCALE pixels apart on black).
#define SCREENS_FRONT_SCALE 10
void screens_front_panel_attach();
