// The SSD1320 driver against the panel model: what the start-up sends and in
// which order the panel's supply and display come on, a frame from the
// driver to the picture the panel shows, and the command table's rules.

#include "lib/drivers/ssd1320/ssd1320.h"

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/ssd1320_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_spi.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using Bytes = std::vector<uint8_t>;
// The panel's supply enable pin, port C pin 0; the start-up test watches its rising edge to see
// when the supply comes on.
constexpr GpioModelPin kVccEnable = gpio_model_pin('C', 0);

// A fresh board with the panel on it.
void with_panel(const std::function<void()>& body) {
    storage_harness::run([&] {
        // Clearing the register models and the pins driven from outside before the bus, resource
        // and SPI set-up gives every test the same blank board; the panel model is attached only
        // once that set-up has run.
        reg_bus_host_reset_models();
        gpio_model_clear_outside();
        tarn_hal_bus_init_early();
        tarn_hal_resources_init_early();
        tarn_hal_spi_config_init_early();
        tarn_hal_spi_config_init();
        ssd1320_model::attach();
        body();
        // Detaching pairs the attach above, so each call to with_panel begins with a newly
        // attached panel.
        ssd1320_model::detach();
    });
}

// Waits until the panel has started `frames` more frames.
void wait_frames(int frames) {
    // Nanoseconds become whole milliseconds, plus one to round up: for example, 2 frames of
    // 2,500,000 ns give 5,000,000 / 1,000,000 + 1 = 6 ms.
    storage_harness::sleep_ms((uint32_t)(ssd1320_model::frame_period_ns() * frames / 1000000 + 1));
}

TEST(Ssd1320, InitSendsTheTableClearsAndThenPowersThePanel) {
    with_panel([] {
        // The supply enable's rise, as the model's command count then.
        static size_t commands_at_supply_on = 0;
        // The callback is a captureless lambda with a null context, so the count lives in a
        // static; it records the command count on every rising level.
        const int watch = gpio_model_watch(
            kVccEnable,
            [](GpioModelPin, bool level, void*) {
                if(level) commands_at_supply_on = ssd1320_model::stats().commands.size();
            },
            nullptr);
        // The host kernel's clock around ssd1320_init measures the time spent in its waits and
        // transfers.
        const uint64_t start = kernel_host_now_ns();
        ssd1320_init();
        const uint64_t spent = kernel_host_now_ns() - start;
        gpio_model_unwatch(watch);

        const Ssd1320ModelStats stats = ssd1320_model::stats();
        // The start-up table in order, then the window for the clear and, last, display on.
        const std::vector<Bytes> expected = {
            {0xAE},
            {0xD5, 0x22},
            {0xA8, 0x4F},
            {0xD3, 0x78},
            {0xA2, 0x00},
            {0xA1},
            {0xC0},
            {0xDA, 0x32},
            {0x81, 0x27},
            {0xBC, 0x10},
            {0xD9, 0x42},
            {0xDB, 0x30},
            {0xAD, 0x10},
            {0xD8, 0xD5, 0xF0, 0x21},
            {0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F},
            {0x20, 0x00},
            {0xA4},
            {0xA6},
            // The clear's window.
            {0x21, 0x00, 0x4F},
            {0x22, 0x00, 0x9F},
            {0xAF},
        };
        EXPECT_EQ(stats.commands, expected);
        EXPECT_EQ(stats.unknown_commands, 0u);
        // The clear is the only data sent, exactly one frame's worth.
        EXPECT_EQ(stats.data_bytes, (uint64_t)SSD1320_FRAME_SIZE);
        // Supply on after the clear, display on after the supply.
        EXPECT_EQ(commands_at_supply_on, expected.size() - 1);
        EXPECT_TRUE(gpio_model_level(kVccEnable));
        // 1 + 5 + 10 ms of waits, plus the bytes.
        EXPECT_GE(spent, 16000000u);

        // The model's picture shows the panel state only after it has started new frames.
        wait_frames(2);
        const Ssd1320Picture picture = ssd1320_model::picture();
        EXPECT_TRUE(picture.lit);
        EXPECT_EQ(picture.contrast, 0x27);
        for(uint8_t level : picture.levels) ASSERT_EQ(level, 0) << "the cleared panel is black";
    });
}

TEST(Ssd1320, DrawnFrameIsThePicture) {
    Bytes frame(SSD1320_FRAME_SIZE);
    uint32_t seed = 7;
    for(auto& b : frame) {
        seed = seed * 1103515245u + 12345u;
        b = (uint8_t)(seed >> 16);
    }
    // A recognisable corner: the top-left pixel white, its neighbour black.
    frame[0] = 0x0F;
    with_panel([&] {
        ssd1320_init();
        ssd1320_draw(frame.data());
        wait_frames(2);
        const Ssd1320Picture picture = ssd1320_model::picture();
        ASSERT_TRUE(picture.lit);
        for(int y = 0; y < SSD1320_HEIGHT; y++) {
            for(int x = 0; x < SSD1320_WIDTH; x++) {
                // Two pixels share a byte, the even x in the low nibble: for x = 5 the byte is y *
                // SSD1320_WIDTH / 2 + 2 and the level is its high nibble.
                const uint8_t byte = frame[(size_t)y * SSD1320_WIDTH / 2 + x / 2];
                const uint8_t level = (x & 1) ? byte >> 4 : byte & 0x0F;
                ASSERT_EQ(picture.levels[(size_t)y * SSD1320_WIDTH + x], level) << x << "," << y;
            }
        }
        // The frame fills the first 80 RAM rows of its window.
        EXPECT_EQ(ssd1320_model::ram(79, 79), frame.back());

        // The contrast is set before sleeping, so the unlit picture must still report 0x42; waking
        // must light it again.
        ssd1320_set_contrast(0x42);
        ssd1320_sleep_mode(true);
        wait_frames(2);
        EXPECT_FALSE(ssd1320_model::picture().lit);
        EXPECT_EQ(ssd1320_model::picture().contrast, 0x42);
        ssd1320_sleep_mode(false);
        wait_frames(2);
        EXPECT_TRUE(ssd1320_model::picture().lit);
    });
}

TEST(Ssd1320, TableDelayWaits) {
    // Entries are an argument count, the command and its arguments, so 0, 0xE3 is 0xE3 with none;
    // the delay marker takes one byte of milliseconds, here 20, which is why at least 20,000,000
    // ns must pass.
    const uint8_t table[] = {0, 0xE3, SSD1320_TABLE_DELAY, 20, 0, 0xE3, SSD1320_TABLE_END};
    with_panel([&] {
        ssd1320_model::clear_stats();
        const uint64_t start = kernel_host_now_ns();
        ssd1320_send_table(table, sizeof(table));
        EXPECT_GE(kernel_host_now_ns() - start, 20000000u);
        EXPECT_EQ(ssd1320_model::stats().commands, (std::vector<Bytes>{{0xE3}, {0xE3}}));
    });
}

TEST(Ssd1320DeathTest, MalformedTablesAreAssertionFailures) {
    struct Case {
        const char* what;
        Bytes table;
    };
    // The 17-byte entry is 16 arguments plus its command, one byte more than the start-up table's
    // 16-byte 0xBE entry, which the driver accepts.
    const Case cases[] = {
        {"no end", {}},
        {"an entry of 17 bytes", {16, 0xBE, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, SSD1320_TABLE_END}},
        {"an entry cut short", {2, 0x21, 0x00}},
        {"a delay without its time", {SSD1320_TABLE_DELAY}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each malformed table must end the process with the host crash status rather than sending
        // anything further.
        EXPECT_EXIT(ssd1320_send_table(c.table.data(), c.table.size()),
                    testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    }
}

} // namespace
