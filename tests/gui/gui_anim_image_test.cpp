// The animated image on the GUI's timers: `.anim` headers accepted and
// refused (with the log's reasons), playback in loops and ranges, the
// completed and frame callbacks, still images, and the placeholder.
//
// Test files are L8 frames of 2 x 2 pixels whose bytes are all the frame's
// index, so the canvas's first byte tells which frame is shown.

#include "applications/services/gui/modules/anim_image.h"

#include "tests/gui/support/gui_harness.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Each frame is `frame_size` bytes all equal to the frame's index, so frames(3, 4) gives four 0s,
// four 1s and four 2s (12 bytes); the index is cast to char, so it wraps after 255.
std::string frames(uint32_t count, uint32_t frame_size) {
    std::string out;
    for(uint32_t i = 0; i < count; i++) out.append(frame_size, (char)i);
    return out;
}

// A file of `count` 2 x 2 L8 frames at `fps`.
std::string small_anim(uint32_t count, uint32_t fps) {
    // Each frame is 1 byte per pixel × 2 × 2 = 4 bytes, so the data is exactly as long as the
    // header claims; for 4 frames that is 16 bytes after the header.
    return gui_harness::anim_file(fps, 1, 2, 2, count, frames(count, 4));
}

// Each case gives a header, the file size to check it against, the verdict, and text fragments
// that must each appear in the log. The header initializers follow the field order the log lines
// show: magic, version, fps, bytes per pixel, width, height, frame count.
TEST(AnimImage, HeaderChecks) {
    struct Case {
        const char* name;
        AnimImageFileHeader header;
        uint64_t file_size;
        bool valid;
        std::vector<std::string> log;
    };
    // The 28-byte header plus 3 × 10 × 8 × 8 = 1920 bytes of pixels gives 1948; the next two cases
    // are one byte either side of it.
    const uint64_t ten_rgb_8x8 = 28 + 3 * 10 * 8 * 8;
    // The wrapping cases show that the size is computed in 64 bits. 65536 × 65536 would be 0 in 32
    // bits, making 28 look right, yet the expected size is 2^32 + 28 = 4294967324. 28 + 0xFFFFFFFF
    // would be 27 in 32 bits. A zero width, height or frame count is refused even when the sizes
    // agree.
    const Case cases[] = {
        {"ten RGB frames of 8 x 8", {105, 0, 30, 3, 8, 8, 10}, ten_rgb_8x8, true, {}},
        {"one byte more",
         {105, 0, 30, 3, 8, 8, 10},
         ten_rgb_8x8 + 1,
         false,
         {"Frames: 10, BPP: 3, Width: 8, Height: 8", "Incorrect file size: 1949. Expected size: 1948",
          "Corrupt or invalid file"}},
        {"one byte less", {105, 0, 30, 3, 8, 8, 10}, ten_rgb_8x8 - 1, false, {"Incorrect file size: 1947."}},
        {"fps 100", {105, 0, 100, 1, 16, 16, 1}, 28 + 256, true, {}},
        {"fps 101", {105, 0, 101, 1, 16, 16, 1}, 28 + 256, false, {"Unsupported fps: 101. Must be less than 100"}},
        {"a still image (fps 0)", {105, 0, 0, 1, 16, 16, 1}, 28 + 256, true, {}},
        {"magic", {104, 0, 10, 1, 1, 1, 1}, 29, false, {"Invalid magic num: 104"}},
        {"version", {105, 1, 10, 1, 1, 1, 1}, 29, false, {"Invalid  format version: 1"}},
        {"two bytes a pixel",
         {105, 0, 10, 2, 1, 1, 1},
         30,
         false,
         {"Unsupported bytes per pixel: 2. Must be 3 (RGB888) or 1 (L8)"}},
        // 65536 x 65536 pixels wrap to 0 in 32 bits: the size of a bare header.
        {"sizes that wrap in 32 bits", {105, 0, 10, 1, 65536, 65536, 1}, 28, false, {"Expected size: 4294967324"}},
        {"frames that wrap in 32 bits", {105, 0, 10, 1, 1, 1, 0xFFFFFFFF}, 27, false, {"Incorrect file size"}},
        {"no width", {105, 0, 10, 1, 0, 8, 4}, 28, false, {"Incorrect file size: 28. Expected size: 28"}},
        {"no height", {105, 0, 10, 1, 8, 0, 4}, 28, false, {"Corrupt or invalid file"}},
        {"no frames", {105, 0, 10, 1, 8, 8, 0}, 28, false, {"Corrupt or invalid file"}},
    };
    // The checks log, so they run inside the harness's runtime thread.
    gui_harness::run([&](Gui*) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared per case so one case's log lines cannot satisfy the next case's search.
            gui_harness::log_clear();
            EXPECT_EQ(anim_image_validate_header(&c.header, c.file_size), c.valid);
            const std::string log = gui_harness::log_text();
            // Each fragment is a substring search; the whole log is printed on failure.
            for(const std::string& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << log;
            if(c.valid) {
                // An accepted header must log nothing at all, not even the frame summary line.
                EXPECT_EQ(log, "");
            } else {
                // Every refusal must log at error level under the AnimImage tag, whatever its
                // reason.
                EXPECT_NE(log.find("[E][AnimImage]"), std::string::npos);
            }
        }
    });
}

// Runs `body` with an animated image on the back Top layer; `body` holds
// the GUI lock only where it says so.
struct Fixture {
    Gui* gui;
    AnimImage* anim;
    Widget* root;

    void lock() { gui_lock(gui); }
    void unlock() { gui_unlock(gui); }
    // Takes the animated image's first child as its canvas.
    lv_obj_t* canvas() { return lv_obj_get_child(&anim_image_get_base(anim)->base, 0); }
    // The frame shown now (locked).
    int shown() {
        // The canvas buffer is read under the GUI lock so the timers cannot swap frames mid-read.
        // Since every test frame is filled with its index, the first byte is the frame number. -1
        // means no buffer.
        lock();
        const uint8_t* buf = static_cast<const uint8_t*>(lv_canvas_get_buf(canvas()));
        const int frame = buf ? buf[0] : -1;
        unlock();
        return frame;
    }
    // The frames shown over `ms`, sampled every millisecond.
    std::vector<int> watch(uint32_t ms) {
        std::vector<int> seen;
        // Only changes are recorded: samples 0 0 1 1 2 0 become 0 1 2 0, so a frame seen again
        // after others is listed again.
        for(uint32_t t = 0; t < ms; t++) {
            const int frame = shown();
            if(seen.empty() || seen.back() != frame) seen.push_back(frame);
            // Advances the GUI's timers by one millisecond between samples.
            gui_harness::render(1);
        }
        return seen;
    }
};

// An empty `content` writes no file, which lets a case test a missing path.
void with_anim(const char* path, const std::string& content, const std::function<void(Fixture&)>& body) {
    gui_harness::run([&](Gui* gui) {
        if(!content.empty()) {
            ASSERT_TRUE(gui_harness::write_file(path, content));
        }
        Fixture f{gui, nullptr, nullptr};
        // Allocation and freeing take the lock. `body` runs unlocked and takes the lock itself
        // around calls into the image.
        f.lock();
        f.root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdTop), GuiDisplayIdBack);
        f.anim = anim_image_alloc(f.root);
        f.unlock();
        body(f);
        f.lock();
        anim_image_free(f.anim);
        f.unlock();
    });
}

// At 100 fps a frame lasts 10 ms, so 200 ms shows about 20 changes; at least 8 means two full
// passes.
TEST(AnimImage, LoopsOverEveryFrame) {
    with_anim("/ext/anim_loop.anim", small_anim(4, 100), [](Fixture& f) {
        f.lock();
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_loop.anim"));
        f.unlock();
        const std::vector<int> seen = f.watch(200);
        // In order, round and round: 0 1 2 3 0 1 2 3 ...
        ASSERT_GE(seen.size(), 8u);
        // Each change must be to the next frame, with 3 followed by 0.
        for(size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 4) << i;
    });
}

TEST(AnimImage, WithoutLoopTheLastFrameStaysAndTheCompletedCallbackRunsOnce) {
    // Static so that the captureless callback lambda can reach it; reset here because a static
    // keeps its value across runs.
    static int completed = 0;
    completed = 0;
    with_anim("/ext/anim_once.anim", small_anim(5, 50), [](Fixture& f) {
        f.lock();
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_once.anim"));
        anim_image_set_loop(f.anim, false);
        anim_image_set_completed_callback(f.anim, [](AnimImage*, void*) { completed++; }, nullptr);
        f.unlock();
        // 5 frames at 50 fps take about 100 ms. The remaining 300 ms would reveal any restart or
        // second completion.
        const std::vector<int> seen = f.watch(400);
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(completed, 1);
    });
}

TEST(AnimImage, AWaitingRangeStartsWhenTheCurrentOneEnds) {
    with_anim("/ext/anim_range.anim", small_anim(6, 100), [](Fixture& f) {
        f.lock();
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_range.anim"));
        anim_image_set_range(f.anim, 0, 1, true, false);
        f.unlock();
        // During the first range only frames 0 and 1 may appear.
        const std::vector<int> before = f.watch(60);
        for(int frame : before) EXPECT_LE(frame, 1);
        f.lock();
        anim_image_set_range(f.anim, 4, 99, true, true); // the end is clamped to frame 5
        f.unlock();
        const std::vector<int> after = f.watch(100);
        // The running range plays out (up to frame 1), then 4 and 5 in turn.
        const size_t first_new = after.size() - std::min<size_t>(after.size(), 6);
        for(size_t i = first_new; i < after.size(); i++) EXPECT_TRUE(after[i] == 4 || after[i] == 5) << i;
        // Frame 2 never appearing shows the image jumped from the old range to frame 4 without
        // playing through the frames between.
        EXPECT_EQ(std::set<int>(after.begin(), after.end()).count(2), 0u);
    });
}

// Registered for frame 2. The callback reads the canvas, which still shows the previous frame, and
// returns the next frame it wants to be called at: 6 the first time, then 100, which lies past
// this file's last frame (7).
TEST(AnimImage, FrameCallbackRunsAtTheFramesItAsksFor) {
    static std::vector<int> shown_before;
    shown_before.clear();
    with_anim("/ext/anim_cb.anim", small_anim(8, 100), [](Fixture& f) {
        f.lock();
        anim_image_set_frame_callback(
            f.anim, 2,
            [](AnimImage* anim, void*) -> uint32_t {
                lv_obj_t* canvas = lv_obj_get_child(&anim_image_get_base(anim)->base, 0);
                shown_before.push_back(static_cast<const uint8_t*>(lv_canvas_get_buf(canvas))[0]);
                return shown_before.size() == 1 ? 6 : 100;
            },
            nullptr);
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_cb.anim"));
        f.unlock();
        gui_harness::render(200);
        // Called as frames 2 and then 6 were about to be shown.
        EXPECT_EQ(shown_before, (std::vector<int>{1, 5}));
    });
}

// Three frames are present, but with fps 0 only frame 0 is ever shown.
TEST(AnimImage, AnFpsOfZeroIsAStillImage) {
    with_anim("/ext/anim_still.anim", small_anim(3, 0), [](Fixture& f) {
        f.lock();
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_still.anim"));
        f.unlock();
        EXPECT_EQ(f.watch(100), (std::vector<int>{0}));
    });
}

// The three bad files are: a missing file (no content, so nothing is written); 10 bytes, shorter
// than the 28-byte header; and a valid 2-frame file plus one extra byte, which fails the size
// check.
TEST(AnimImage, BadFilesShowThePlaceholder) {
    struct Case {
        const char* path;
        std::string content;
        const char* log;
    };
    const Case cases[] = {
        {"/ext/anim_missing.anim", "", "Failed to open file /ext/anim_missing.anim"},
        {"/ext/anim_short.anim", std::string(10, '\0'), "Failed to read file header"},
        {"/ext/anim_bad.anim", small_anim(2, 10) + "x", "Corrupt or invalid file"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.path);
        with_anim(c.path, c.content, [&](Fixture& f) {
            gui_harness::log_clear();
            f.lock();
            EXPECT_FALSE(anim_image_set_source(f.anim, c.path));
            // Layout must be updated before the sizes can be read; the placeholder canvas is then
            // 9 × 9.
            lv_obj_update_layout(f.root ? &f.root->base : nullptr);
            EXPECT_EQ(lv_obj_get_width(f.canvas()), 9);
            EXPECT_EQ(lv_obj_get_height(f.canvas()), 9);
            f.unlock();
            EXPECT_NE(gui_harness::log_text().find(c.log), std::string::npos) << gui_harness::log_text();
        });
    }
}

TEST(AnimImage, AFileThatGoesAwayLeavesTheLastGoodFrame) {
    with_anim("/ext/anim_gone.anim", small_anim(4, 100), [](Fixture& f) {
        f.lock();
        EXPECT_TRUE(anim_image_set_source(f.anim, "/ext/anim_gone.anim"));
        anim_image_stop(f.anim); // closes the file; the position stays
        f.unlock();
        // Sampled after the stop, so the frame the stop left must then hold for 50 ms.
        const int stopped_at = f.shown();
        EXPECT_EQ(f.watch(50), (std::vector<int>{stopped_at}));
        f.lock();
        anim_image_start(f.anim);
        f.unlock();
        // 4 frames at 100 fps give many changes in 100 ms; more than 2 shows playback resumed.
        EXPECT_GT(f.watch(100).size(), 2u) << "plays on after a start";
    });
}

} // namespace
