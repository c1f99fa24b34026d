// The back display service from a frame to the picture the panel model
// shows: the 4-bit packing and the contrast figures; frames sent only on
// the panel's frame signal, once, and only the newest of several; the
// brightness setting read at start, changed, applied and stored; sleep
// requests.
//
// One service runs for the whole program (it publishes its record and runs
// for ever), on the program's card, which holds a brightness setting of 100
// before it starts. Set BACK_DISPLAY_SCREENS=DIR to get the panel's
// pictures as PNG files.

#include "applications/services/back_display/back_display_i.h"

#include "core/record.h"
#include "core/thread.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/ssd1320_model.h"
#include "targets/host/views/screens.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_spi.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kConfigFile = "/ext/apps_data/back_display/config.json";

BackDisplaySrv* service = nullptr;
std::vector<Bytes> startup_commands;

void start_service() {
    const char* screens = std::getenv("BACK_DISPLAY_SCREENS");
    tarn_hal_bus_init_early();
    tarn_hal_resources_init_early();
    tarn_hal_spi_config_init_early();
    tarn_hal_spi_config_init();
    ssd1320_model::attach();
    if(screens && screens_set_dir(screens)) screens_back_panel_attach();
    TarnThread* thread = tarn_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    tarn_thread_set_appid(thread, "back_display");
    tarn_thread_start(thread);
    service = static_cast<BackDisplaySrv*>(tarn_record_open(RECORD_BACK_DISPLAY));
    startup_commands = ssd1320_model::stats().commands;
}

// Runs `body` with the service up.
void with_service(const std::function<void(Storage*)>& body) {
    storage_harness::run_on_program_card(
        [&](Storage* storage) {
            if(!service) start_service();
            ssd1320_model::set_frame_signal(true);
            body(storage);
        },
        [] {
            Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data"));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/back_display"));
            ASSERT_TRUE(storage_harness::write_file(storage, kConfigFile, "{\"brightness\": 100}"));
            tarn_record_close(RECORD_STORAGE);
        });
}

void wait_frames(int frames) {
    storage_harness::sleep_ms((uint32_t)(ssd1320_model::frame_period_ns() * frames / 1000000 + 1));
}

// A frame with every grey value, a gradient and a few marks to tell its
// corners apart.
Bytes test_frame(uint32_t seed) {
    Bytes frame(BACK_DISPLAY_FRAME_L8);
    for(size_t i = 0; i < frame.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        const size_t x = i % BACK_DISPLAY_WIDTH, y = i / BACK_DISPLAY_WIDTH;
        frame[i] = y < 40 ? (uint8_t)(x * 255 / 159) : (uint8_t)(seed >> 16);
    }
    for(size_t d = 0; d < 10; d++) frame[d * BACK_DISPLAY_WIDTH + d] = 0xFF; // top-left diagonal
    return frame;
}

// The picture equals the frame in its top 4 bits, pixel for pixel.
void expect_picture(const Bytes& frame) {
    const Ssd1320Picture picture = ssd1320_model::picture();
    ASSERT_TRUE(picture.lit);
    for(size_t i = 0; i < frame.size(); i++) {
        ASSERT_EQ(picture.levels[i], frame[i] >> 4)
            << "pixel " << i % BACK_DISPLAY_WIDTH << "," << i / BACK_DISPLAY_WIDTH;
    }
}

size_t frames_sent(const Ssd1320ModelStats& stats) {
    size_t windows = 0;
    for(const Bytes& c : stats.commands) {
        if(c == Bytes{0x21, 0x00, 0x4F}) windows++;
    }
    return windows;
}

uint8_t last_contrast(const std::vector<Bytes>& commands) {
    uint8_t contrast = 0;
    for(const Bytes& c : commands) {
        if(c.size() == 2 && c[0] == 0x81) contrast = c[1];
    }
    return contrast;
}

TEST(BackDisplay, PacksTwoPixelsAByteLeftInTheLowNibble) {
    struct Case {
        uint8_t left, right, packed;
    };
    const Case cases[] = {
        {0xFF, 0x10, 0x1F},
        {0x10, 0xFF, 0xF1},
        {0x0F, 0x0F, 0x00}, // below one grey step
        {0x80, 0x7F, 0x78},
    };
    for(const Case& c : cases) {
        Bytes in(BACK_DISPLAY_FRAME_L8, 0), out(BACK_DISPLAY_FRAME_L4, 0xAA);
        // The first and the last pair of the frame.
        in[0] = in[in.size() - 2] = c.left;
        in[1] = in[in.size() - 1] = c.right;
        buffer_l8_to_l4(in.data(), out.data());
        EXPECT_EQ(out.front(), c.packed) << (int)c.left << " " << (int)c.right;
        EXPECT_EQ(out.back(), c.packed);
        EXPECT_EQ(out[1], 0);
    }
}

TEST(BackDisplay, ContrastFromBrightnessAndLightLevel) {
    const std::pair<int, uint8_t> brightness[] = {{100, 118}, {0, 1}, {50, 59}, {1, 2}, {200, 118}};
    for(auto [percent, contrast] : brightness) {
        EXPECT_EQ(back_display_contrast_from_brightness(percent), contrast) << percent;
    }
    const uint8_t levels[] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
    for(uint32_t l = 0; l < sizeof(levels); l++) EXPECT_EQ(back_display_contrast_from_level(l), levels[l]) << l;
    EXPECT_EQ(back_display_contrast_from_level(11), 118);
    EXPECT_EQ(back_display_contrast_from_level(1000000), 118);
}

TEST(BackDisplay, StartsWithTheStoredBrightness) {
    with_service([](Storage*) {
        EXPECT_EQ(last_contrast(startup_commands), 118);
        EXPECT_EQ(back_display_get_brightness(service), 100);
        wait_frames(2);
        EXPECT_EQ(ssd1320_model::picture().contrast, 118);
        EXPECT_EQ(back_display_get_width(), 160u);
        EXPECT_EQ(back_display_get_height(), 80u);
    });
}

TEST(BackDisplay, FrameReachesThePanelExactly) {
    const Bytes frame = test_frame(1);
    with_service([&](Storage*) {
        back_display_draw(service, frame.data());
        wait_frames(3);
        expect_picture(frame);
    });
}

TEST(BackDisplay, FrameWaitsForTheFrameSignalAndIsSentOnce) {
    const Bytes frame = test_frame(2);
    with_service([&](Storage*) {
        ssd1320_model::set_frame_signal(false);
        ssd1320_model::clear_stats();
        back_display_draw(service, frame.data());
        storage_harness::sleep_ms(100);
        EXPECT_EQ(ssd1320_model::stats().data_bytes, 0u) << "sent without a frame signal";

        ssd1320_model::set_frame_signal(true);
        wait_frames(5);
        const Ssd1320ModelStats stats = ssd1320_model::stats();
        EXPECT_EQ(frames_sent(stats), 1u);
        EXPECT_EQ(stats.data_bytes, (uint64_t)BACK_DISPLAY_FRAME_L4);
        expect_picture(frame);
    });
}

TEST(BackDisplay, OnlyTheNewestOfSeveralDrawsIsShown) {
    const Bytes frames[] = {test_frame(3), test_frame(4), test_frame(5)};
    // All three before the service looks, and one at a time with the
    // service taking each over (swapping buffers) before the next.
    for(uint32_t gap_ms : {0u, 5u}) {
        SCOPED_TRACE(gap_ms);
        with_service([&](Storage*) {
            ssd1320_model::set_frame_signal(false);
            ssd1320_model::clear_stats();
            for(const Bytes& f : frames) {
                back_display_draw(service, f.data());
                if(gap_ms) storage_harness::sleep_ms(gap_ms);
            }
            ssd1320_model::set_frame_signal(true);
            wait_frames(4);
            const Ssd1320ModelStats stats = ssd1320_model::stats();
            EXPECT_EQ(frames_sent(stats), 1u);
            expect_picture(frames[2]);
        });
    }
}

TEST(BackDisplay, BrightnessChangesAreAppliedAndStored) {
    struct Case {
        uint8_t brightness;
        uint8_t contrast;
        const char* stored;
    };
    // 255: automatic, from the light level (0 until a sensor reports).
    const Case cases[] = {{50, 59, "50"}, {0, 1, "0"}, {255, 7, "255"}, {100, 118, "100"}};
    with_service([&](Storage* storage) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.brightness);
            back_display_set_brightness(service, c.brightness);
            wait_frames(2);
            EXPECT_EQ(back_display_get_brightness(service), c.brightness);
            EXPECT_EQ(ssd1320_model::picture().contrast, c.contrast);
            const std::string stored = storage_harness::read_file(storage, kConfigFile);
            EXPECT_NE(stored.find("\"brightness\""), std::string::npos) << stored;
            EXPECT_NE(stored.find(c.stored), std::string::npos) << stored;
        }
    });
}

TEST(BackDisplay, PanelSleepsWhileAnyRequestStands) {
    with_service([](Storage*) {
        const std::pair<bool, bool> steps[] = {
            // request, lit afterwards
            {true, false}, {true, false}, {false, false}, {false, true},
            {false, true}, // a withdrawal too many changes nothing
            {true, false}, {false, true},
        };
        for(auto [sleep, lit] : steps) {
            back_display_sleep_mode(service, sleep);
            wait_frames(2);
            EXPECT_EQ(ssd1320_model::picture().lit, lit);
        }
    });
}

TEST(BackDisplayDeathTest, NullArgumentsAreFatal) {
    BackDisplaySrv fake{};
    const Bytes frame(BACK_DISPLAY_FRAME_L8);
    EXPECT_EXIT(back_display_draw(nullptr, frame.data()), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    EXPECT_EXIT(back_display_draw(&fake, nullptr), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
}

} // namespace
