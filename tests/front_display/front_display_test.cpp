// The front display service from a frame to the picture the LED matrix
// model shows: the panel waits for a ready battery and then shows the
// waiting frame; frames reach the matrix through the gamma round trip; new
// frames start only at scan-pass boundaries; only the newest of several
// draws follows a transfer; brightness settings and light levels change
// the gamma and are stored; the supply going off and on restarts the panel.
//
// One service runs for the whole program (it publishes its record and runs
// for ever), on the program's card, which holds a brightness setting of 100
// before it starts, with a stand-in for the power service whose battery is
// not ready at first. Set FRONT_DISPLAY_SCREENS=DIR to get the panel's
// pictures as PNG files.

#include "applications/services/front_display/front_display_i.h"
#include "applications/services/power/power_service/power_i.h"

#include "core/record.h"
#include "core/thread.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/led_matrix_model.h"
#include "targets/host/models/octospi_model.h"
#include "targets/host/views/screens.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_resources.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kConfigFile = "/ext/apps_data/front_display/config.json";
constexpr GpioModelPin kSupply = gpio_model_pin('B', 12);
// One scan pass: 24 lines of 16 x 180 timer clocks at 160 MHz.
constexpr uint64_t kPassNs = 24 * 18000;

FrontDisplaySrv* service = nullptr;
Power* power = nullptr;
volatile bool battery_ready = false;

// The power service as the front display sees it: it answers whether the
// battery is ready and announces a battery on its hub.
int32_t power_stand_in(void* context) {
    (void)context;
    while(true) {
        PowerMessage msg;
        if(tarn_message_queue_get(power->message_queue, &msg, TarnWaitForever) != TarnStatusOk) continue;
        if(msg.type == PowerMessageTypeIsBatteryReady) *msg.param_bool = battery_ready;
        if(msg.lock) tarn_event_flag_set(msg.lock, POWER_API_LOCK_FLAG);
    }
    return 0;
}

void start_service() {
    tarn_hal_bus_init_early();
    tarn_hal_resources_init_early();
    tarn_hal_dma_init_early();
    led_matrix_model::attach();
    const char* screens = std::getenv("FRONT_DISPLAY_SCREENS");
    if(screens && screens_set_dir(screens)) screens_front_panel_attach();

    power = static_cast<Power*>(malloc(sizeof(Power)));
    power->message_queue = tarn_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    power->event_pubsub = tarn_pubsub_alloc();
    TarnThread* power_thread = tarn_thread_alloc_ex("PowerSrv", 2048, power_stand_in, nullptr);
    tarn_thread_start(power_thread);
    tarn_record_create(RECORD_POWER, power);

    TarnThread* thread = tarn_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    tarn_thread_set_appid(thread, "front_display");
    tarn_thread_start(thread);
    service = static_cast<FrontDisplaySrv*>(tarn_record_open(RECORD_FRONT_DISPLAY));
}

// Runs `body` with the service up.
void with_service(const std::function<void(Storage*)>& body) {
    storage_harness::run_on_program_card(
        [&](Storage* storage) {
            if(!service) start_service();
            body(storage);
        },
        [] {
            Storage* storage = static_cast<Storage*>(tarn_record_open(RECORD_STORAGE));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data"));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_data/front_display"));
            ASSERT_TRUE(storage_harness::write_file(storage, kConfigFile, "{\"brightness\": 100}"));
            tarn_record_close(RECORD_STORAGE);
        });
}

void announce_battery() {
    battery_ready = true;
    PowerEvent event = {PowerEventBatteryPresent};
    tarn_pubsub_publish(power->event_pubsub, &event);
}

// A frame with every channel value, gradients and a few marks to tell its
// corners and its colours apart.
Bytes test_frame(uint32_t seed) {
    Bytes frame(FRONT_DISPLAY_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        const size_t pixel = i / 3, x = pixel % FRONT_DISPLAY_WIDTH, y = pixel / FRONT_DISPLAY_WIDTH;
        frame[i] = y < 8 ? (uint8_t)((x * 255 / 71 + 85 * (i % 3)) & 0xFF) : (uint8_t)(seed >> 16);
    }
    frame[0] = frame[1] = frame[2] = 0xFF;      // top left white
    frame[3 * 71 + 2] = 0xFF;                   // top right red
    frame[3 * 71] = frame[3 * 71 + 1] = 0;
    frame[3 * (15 * 72)] = 0x40;                // bottom left dim blue
    return frame;
}

// What the matrix shows for `frame` at `brightness`: each channel through
// the driver's gamma and back through the eye's curve.
Bytes expected_picture(const Bytes& frame, uint8_t brightness) {
    uint16_t gamma[256];
    front_display_driver_build_gamma(gamma, brightness);
    Bytes out(frame.size());
    for(size_t i = 0; i < frame.size(); i++) out[i] = led_matrix_model::seen_level(gamma[frame[i]]);
    return out;
}

void expect_picture(const Bytes& expected) {
    const LedMatrixPicture p = led_matrix_model::picture();
    ASSERT_TRUE(p.lit);
    for(size_t i = 0; i < expected.size(); i++) {
        ASSERT_EQ(p.bgr[i], expected[i]) << "pixel " << i / 3 % 72 << "," << i / 3 / 72 << " byte " << i % 3;
    }
}

// A transfer takes under 3 ms after the next pass boundary (0.43 ms).
void settle() {
    storage_harness::sleep_ms(10);
}

TEST(FrontDisplay, BrightnessFromTheSettingOrTheLightLevel) {
    struct Case {
        int setting;
        uint32_t level;
        uint8_t brightness;
    };
    const Case cases[] = {
        {255, 0, 25}, {255, 1, 25}, {255, 2, 28}, {255, 5, 43}, {255, 10, 100}, {255, 1000, 100},
        {60, 0, 60},  {60, 10, 60}, {0, 10, 0},   {150, 0, 150}, {300, 0, 44}, // the driver's low 8 bits
    };
    for(const Case& c : cases) {
        EXPECT_EQ(front_display_brightness(c.setting, c.level), c.brightness) << c.setting << " " << c.level;
    }
}

// First of the service tests: the stand-in's battery is not ready when the
// service starts.
TEST(FrontDisplay, PanelWaitsForAReadyBatteryThenShowsTheWaitingFrame) {
    const Bytes frame = test_frame(1);
    with_service([&](Storage*) {
        ASSERT_FALSE(battery_ready) << "this test must run first";
        front_display_draw(service, frame.data());
        storage_harness::sleep_ms(100);
        EXPECT_EQ(octospi_model_stats().bytes_sent, 0u) << "the LED drivers got data before they were set up";
        EXPECT_EQ(led_matrix_model::stats().vsyncs, 0u);
        EXPECT_FALSE(led_matrix_model::picture().lit);

        announce_battery();
        storage_harness::sleep_ms(200);
        const LedMatrixModelStats stats = led_matrix_model::stats();
        EXPECT_EQ(stats.vsyncs, 10u);
        EXPECT_EQ(stats.config_writes, 5u);
        EXPECT_EQ(stats.refused_writes, 0u);
        EXPECT_TRUE(stats.outputs_enabled);
        EXPECT_EQ(stats.config[0][0][0], 0x1730);
        EXPECT_EQ(stats.config[1][0][2], 0x7FFF); // Cfg2 data[0] is the red word
        EXPECT_EQ(stats.config[1][0][0], 0x5FFF);
        EXPECT_EQ(stats.frames, 11u) << "ten black frames, then the waiting one";
        expect_picture(expected_picture(frame, 100));
    });
}

TEST(FrontDisplay, FramesReachTheMatrixThroughTheGammaRoundTrip) {
    with_service([&](Storage*) {
        for(uint32_t seed : {2u, 3u}) {
            const Bytes frame = test_frame(seed);
            front_display_draw(service, frame.data());
            settle();
            const Bytes expected = expected_picture(frame, 100);
            expect_picture(expected);
            // The round trip itself: within a step or two wherever the
            // 16-bit grey scale has room.
            for(size_t i = 0; i < frame.size(); i++) {
                if(frame[i] >= 48) {
                    ASSERT_NEAR(expected[i], frame[i], 2) << i;
                }
            }
        }
    });
}

struct Recorded {
    uint64_t time_ns;
    Bytes bgr;
};
std::mutex recorded_mutex;
std::vector<Recorded> recorded;

void record_picture(const LedMatrixPicture& p, void* context) {
    (void)context;
    std::lock_guard<std::mutex> lock(recorded_mutex);
    recorded.push_back(Recorded{p.time_ns, Bytes(p.bgr.begin(), p.bgr.end())});
}

TEST(FrontDisplay, NewFramesStartOnlyAtScanPassBoundaries) {
    const Bytes a = test_frame(4), b = test_frame(5);
    const Bytes shown_a = expected_picture(a, 100), shown_b = expected_picture(b, 100);
    with_service([&](Storage*) {
        front_display_draw(service, a.data());
        settle();
        recorded.clear();
        led_matrix_model::set_picture_listener(record_picture, nullptr);
        for(int i = 0; i < 8; i++) {
            front_display_draw(service, (i % 2 ? a : b).data());
            storage_harness::sleep_ms(1 + i % 3);
        }
        settle();
        led_matrix_model::set_picture_listener(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(recorded_mutex);
        ASSERT_GE(recorded.size(), 3u);
        for(const Recorded& r : recorded) {
            EXPECT_TRUE(r.bgr == shown_a || r.bgr == shown_b) << "a picture mixing two frames at " << r.time_ns;
            EXPECT_EQ((r.time_ns - recorded[0].time_ns) % kPassNs, 0u) << "a change in mid pass at " << r.time_ns;
        }
    });
}

TEST(FrontDisplay, OnlyTheNewestOfSeveralDrawsFollowsATransfer) {
    const Bytes frames[] = {test_frame(6), test_frame(7), test_frame(8)};
    with_service([&](Storage*) {
        settle();
        led_matrix_model::clear_stats();
        for(const Bytes& f : frames) front_display_draw(service, f.data());
        settle();
        EXPECT_EQ(led_matrix_model::stats().frames, 2u) << "the first at once, then only the newest";
        expect_picture(expected_picture(frames[2], 100));
    });
}

TEST(FrontDisplay, BrightnessAndLightLevelChangeTheGammaAndTheSettingIsStored) {
    const Bytes frame = test_frame(9);
    with_service([&](Storage* storage) {
        front_display_draw(service, frame.data());
        settle();
        struct Step {
            int setting;      // -1: a light level instead
            uint32_t level;
            uint8_t brightness; // what the picture shows
        };
        const Step steps[] = {{50, 0, 50}, {255, 0, 25}, {-1, 5, 43}, {-1, 12, 100}, {60, 0, 60}, {-1, 2, 60},
                              {100, 0, 100}};
        for(const Step& s : steps) {
            SCOPED_TRACE(testing::Message() << s.setting << " " << s.level);
            if(s.setting >= 0) {
                front_display_set_brightness(service, (uint8_t)s.setting);
                EXPECT_EQ(front_display_get_brightness_setting(service), s.setting);
                const std::string stored = storage_harness::read_file(storage, kConfigFile);
                EXPECT_NE(stored.find(std::to_string(s.setting)), std::string::npos) << stored;
            } else {
                FrontDisplayMessage msg = {};
                msg.type = FrontDisplayMessageTypeLightSensor;
                msg.sensor_level = s.level;
                ASSERT_EQ(tarn_message_queue_put(service->message_queue, &msg, TarnWaitForever), TarnStatusOk);
            }
            // The frame goes out again with the new table, without a draw.
            settle();
            expect_picture(expected_picture(frame, s.brightness));
        }
    });
}

TEST(FrontDisplay, SupplyOffAndOnRestartsThePanelWithTheNewestFrame) {
    const Bytes before = test_frame(10), during = test_frame(11);
    with_service([&](Storage*) {
        front_display_draw(service, before.data());
        settle();
        led_matrix_model::clear_stats();
        // Something else on the board pulls the supply down.
        gpio_model_drive(kSupply, false);
        storage_harness::sleep_ms(20);
        EXPECT_FALSE(led_matrix_model::picture().lit);
        EXPECT_FALSE(led_matrix_model::stats().outputs_enabled) << "the chips lost their supply";
        front_display_draw(service, during.data());
        storage_harness::sleep_ms(20);
        EXPECT_FALSE(led_matrix_model::picture().lit);

        gpio_model_release(kSupply);
        storage_harness::sleep_ms(300);
        const LedMatrixModelStats stats = led_matrix_model::stats();
        // The service's own power cycle (50 ms off) on top of the outside one.
        EXPECT_EQ(stats.power_cycles, 2u);
        EXPECT_EQ(stats.vsyncs, 10u) << "the start-up sequence runs again";
        EXPECT_EQ(stats.config_writes, 5u);
        expect_picture(expected_picture(during, 100));

        // On again without an Off first changes nothing.
        const uint64_t frames = stats.frames;
        FrontDisplayMessage msg = {};
        msg.type = FrontDisplayMessageTypeOn;
        ASSERT_EQ(tarn_message_queue_put(service->message_queue, &msg, TarnWaitForever), TarnStatusOk);
        storage_harness::sleep_ms(150);
        EXPECT_EQ(led_matrix_model::stats().power_cycles, 2u);
        EXPECT_EQ(led_matrix_model::stats().frames, frames);
    });
}

TEST(FrontDisplayDeathTest, NullArgumentsAreFatal) {
    FrontDisplaySrv fake{};
    const Bytes frame(FRONT_DISPLAY_FRAME_SIZE);
    EXPECT_EXIT(front_display_draw(nullptr, frame.data()), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    EXPECT_EXIT(front_display_draw(&fake, nullptr), testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
}

} // namespace
