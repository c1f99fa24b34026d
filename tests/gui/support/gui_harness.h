#pragma once

// GUI tests run the real services in virtual time: the storage thread on
// the program's card, the back display service on the SSD1320 panel model,
// the front display service and the GUI service itself, started once per
// program (services never end) the way the service table starts them. A
// stand-in power service answers that the battery is not ready, so the
// front panel never starts and its service only keeps the newest frame.
//
// Pictures: the front display service's newest frame; the back panel model
// shows what the back display service sent. Both can be compared with
// reference PNG files in tests/gui/frames (see matches_reference).

#include "applications/services/gui/gui_i.h"
#include "applications/services/storage/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace gui_harness {

// Runs `body` in a runtime thread (application id "test") with every
// service up; the Gui is published.
void run(const std::function<void(Gui* gui)>& body);

// The GUI's own thread id (for checks of who did what).
void* gui_thread_id();

// Lets the GUI thread render for `ms` of device time.
void render(uint32_t ms = 100);

// A picture: 1 channel (grey) or 3 (R, G, B), rows top first.
struct Picture {
    int w = 0;
    int h = 0;
    int channels = 0;
    std::vector<uint8_t> px;
};

// The newest frame the front display service took (RGB).
Picture front_picture();
// How many frames the front display service took.
uint32_t front_frames();
// What the back panel shows (grey, its 16 levels as 0, 17, ..., 255).
Picture back_picture();
// The GUI's own back frame buffer (grey, 8 bits).
Picture back_buffer(Gui* gui);

// Compares with tests/gui/frames/NAME.png; a missing or different reference
// fails and leaves NAME.actual.png and an 8x NAME.preview.png in the build
// folder's gui_frames/. GUI_UPDATE_FRAMES=1 writes the references instead
// (look at each preview before committing it).
::testing::AssertionResult matches_reference(const Picture& picture, const std::string& name);
bool write_png(const std::string& path, const Picture& picture);
bool read_png(const std::string& path, Picture* picture);

// Files on the program's card.
bool write_file(const char* path, const std::string& content);
bool remove_file(const char* path);

// Everything logged since the last clear.
std::string log_text();
void log_clear();

// Bytes of a `.anim` file: the header fields as given, then `frames` bytes.
std::string anim_file(uint32_t fps, uint32_t bytes_per_pixel, uint32_t width, uint32_t height,
                      uint32_t frame_count, const std::string& frames, uint32_t magic = 105,
                      uint32_t version = 0);

} // namespace gui_harness
