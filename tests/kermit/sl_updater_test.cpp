// The SiWx917 bootloader client against the bootloader model over the UART
// model, in virtual time: every line speed, both image kinds, and each way
// the co-processor can misbehave.

#include "applications/system/updater/sl_updater/sl_updater_i.h"
#include "tests/core/support/crash_capture.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/sl_harness.h"
#include "targets/host/models/tarn_hal_serial_host.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

struct Progress {
    std::vector<std::pair<SlUpdaterProgressPhase, uint8_t>> reports;
    static void callback(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
        static_cast<Progress*>(context)->reports.emplace_back(phase, percentage);
    }
};

struct RunResult {
    bool ok;
    std::string failure;
    std::string log;
    Siwx917ModelStats model;
    Progress progress;
};

// One run of a fresh client on `image` written to `path`.
RunResult run_once(const Siwx917ModelConfig& config, const Bytes& image, bool stack, uint8_t throttle,
                   uint8_t install_timeout = 30, const char* path = "/ext/fw.rps") {
    RunResult r{};
    sl_harness::run(config, [&](Storage* storage) {
        ASSERT_TRUE(sl_harness::write_file(storage, path, image));
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, Progress::callback, &r.progress);
        sl_harness::log_clear();
        r.ok = sl_updater_run(updater, path, stack, install_timeout, throttle);
        r.failure = sl_updater_get_failure(updater);
        r.log = sl_harness::log_text();
        sl_updater_free(updater);
        r.model = siwx917_model::stats();
    });
    return r;
}

// Every row of the line-speed table, both image kinds: the model installs
// exactly the file, at the row's speed, with the documented type and slot.
TEST(SlUpdater, InstallsAtEveryLineSpeed) {
    const Bytes nwp = kermit_image::firmware_like(48 * 1024, 1);
    const Bytes mcu = kermit_image::firmware_like(20 * 1024, 2);
    for(uint8_t throttle = 0; throttle < SL_UPDATER_BAUDRATE_COUNT; throttle++) {
        for(bool stack : {true, false}) {
            SCOPED_TRACE(std::string(stack ? "NWP" : "MCU") + " at row " + std::to_string(throttle));
            const uint32_t baud = sl_updater_baudrate[throttle].baudrate;
            RunResult r = run_once({}, stack ? nwp : mcu, stack, throttle);
            EXPECT_TRUE(r.ok) << r.log;
            ASSERT_EQ(r.model.images.size(), 1u) << r.log;
            const Siwx917ModelImage& got = r.model.images[0];
            EXPECT_EQ(got.data, stack ? nwp : mcu);
            EXPECT_EQ(got.stack, stack);
            EXPECT_EQ(got.slot, stack ? '0' : '1');
            EXPECT_EQ(got.baud, baud);
            EXPECT_EQ(got.file_name, "FIRMWA.RPS");
            EXPECT_TRUE(got.installed);
            // Into the bootloader for the run, back to the firmware after it.
            EXPECT_EQ(r.model.bootloader_starts, 1u);
            EXPECT_EQ(r.model.firmware_starts, 1u);
            EXPECT_TRUE(has(r.log, "UART Baud Rate speed request sent: " + std::string(sl_updater_baudrate[throttle].choice)));
            EXPECT_TRUE(has(r.log, "Baud rate auto set")) << r.log;
            EXPECT_TRUE(has(r.log, "BL baud rate set to " + std::to_string(baud)));
            EXPECT_TRUE(has(r.log, std::string("Image type set to: ") + (stack ? "B" : "4")));
            EXPECT_TRUE(has(r.log, "Install success"));
            EXPECT_FALSE(has(r.log, "Baud rate auto set failed"));
        }
    }
}

// Upload percentages rise to the end of the file, then the install phase
// starts at 0 and advances while the bootloader works.
TEST(SlUpdater, ProgressPhases) {
    Siwx917ModelConfig config;
    config.install_ms_nwp = 8000; // past the 3 s watchdog: the install period takes over
    RunResult r = run_once(config, kermit_image::firmware_like(64 * 1024, 3), true, 0, 30);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(has(r.log, "Setting install timeout to 30 seconds"));
    uint8_t last_upload = 0;
    size_t i = 0;
    for(; i < r.progress.reports.size() && r.progress.reports[i].first == SL_UPDATER_PROGRESS_PHASE_UPLOADING; i++) {
        EXPECT_GE(r.progress.reports[i].second, last_upload);
        last_upload = r.progress.reports[i].second;
    }
    EXPECT_EQ(last_upload, 99); // position * 100 / (size + 1)
    ASSERT_LT(i, r.progress.reports.size());
    EXPECT_EQ(r.progress.reports[i].first, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
    EXPECT_EQ(r.progress.reports[i].second, 0);
    uint8_t last_install = 0;
    for(; i < r.progress.reports.size(); i++) {
        EXPECT_EQ(r.progress.reports[i].first, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL);
        last_install = std::max(last_install, r.progress.reports[i].second);
    }
    // About 5 s of the 30 s install period had passed when it ended.
    EXPECT_GE(last_install, 10);
    EXPECT_LE(last_install, 25);
}

// Each misbehaviour of the co-processor ends the run as documented, and the
// client says why in a few words; the ones a sound link survives (noise,
// chatter) still install.
TEST(SlUpdater, Misbehaviour) {
    struct Case {
        const char* name;
        Siwx917ModelConfig config;
        uint8_t throttle;
        uint8_t install_timeout;
        bool ok;
        std::vector<std::string> log;
        const char* failure;
    };
    auto with = [](auto change) {
        Siwx917ModelConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"no answer", with([](auto& c) { c.silent = true; }), 0, 30, false, {"Watchdog expired"},
         "no answer from the bootloader's menu"},
        {"NAK", with([](auto& c) { c.nak_data_packet = 3; }), 0, 30, false, {"NAK received", "Kermit error"},
         "the Kermit transfer failed"},
        {"wrong sequence number", with([](auto& c) { c.wrong_seq_data_packet = 2; }), 1, 30, false,
         {"Broken sequencing", "Kermit error"}, "the Kermit transfer failed"},
        {"failed install", with([](auto& c) { c.install_fails = true; }), 2, 30, false, {"Install failed"},
         "the bootloader reported the installation failed"},
        {"refuses the highest speed", with([](auto& c) { c.refused_rates = {921600}; }), 0, 30, false,
         {"Watchdog expired"}, "no answer from the bootloader while changing the line speed"},
        {"install longer than its timeout", with([](auto& c) { c.install_ms_nwp = 9000; }), 0, 5, false,
         {"Setting install timeout to 5 seconds", "Watchdog expired"},
         "the bootloader did not report the installation in time"},
        {"line noise", with([](auto& c) { c.noise = true; }), 0, 30, true, {"Install success"}, ""},
        {"chatter while installing", with([](auto& c) { c.chatter = true; }), 3, 30, true, {"Install success"}, ""},
    };
    const Bytes image = kermit_image::firmware_like(30 * 1024, 4);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_once(c.config, image, true, c.throttle, c.install_timeout);
        EXPECT_EQ(r.ok, c.ok) << r.log;
        EXPECT_EQ(r.failure, c.failure);
        for(const std::string& line : c.log) EXPECT_TRUE(has(r.log, line)) << line << "\n" << r.log;
        EXPECT_EQ(r.model.firmware_starts, 1u); // restarted normally in every case
        if(!c.ok && !r.model.images.empty()) {
            EXPECT_FALSE(r.model.images.back().installed);
        }
    }
}

// A refused speed fails the run; the next row down works with the same
// object (the worker's retry).
TEST(SlUpdater, RetryAtLowerSpeed) {
    Siwx917ModelConfig config;
    config.refused_rates = {921600};
    const Bytes image = kermit_image::firmware_like(16 * 1024, 6);
    sl_harness::run(config, [&](Storage* storage) {
        ASSERT_TRUE(sl_harness::write_file(storage, "/ext/retry.rps", image));
        SlUpdater* updater = sl_updater_alloc();
        EXPECT_FALSE(sl_updater_run(updater, "/ext/retry.rps", false, 15, 0));
        EXPECT_TRUE(sl_updater_run(updater, "/ext/retry.rps", false, 15, 1));
        sl_updater_free(updater);
        Siwx917ModelStats stats = siwx917_model::stats();
        ASSERT_EQ(stats.images.size(), 1u);
        EXPECT_EQ(stats.images[0].data, image);
        EXPECT_EQ(stats.images[0].baud, 460800u);
        EXPECT_EQ(stats.bootloader_starts, 2u);
    });
}

TEST(SlUpdater, MissingFile) {
    sl_harness::run({}, [&](Storage*) {
        SlUpdater* updater = sl_updater_alloc();
        sl_harness::log_clear();
        EXPECT_FALSE(sl_updater_run(updater, "/ext/none.rps", true, 30, 0));
        EXPECT_TRUE(has(sl_harness::log_text(), "Failed to open firmware file"));
        EXPECT_STREQ(sl_updater_get_failure(updater), "the image cannot be opened");
        sl_updater_free(updater);
        EXPECT_EQ(siwx917_model::stats().bootloader_starts, 0u);
    });
}

TEST(SlUpdater, ProbeReadsTheVersion) {
    Siwx917ModelConfig config;
    config.version = "2.0.1";
    sl_harness::run(config, [&](Storage*) {
        SlUpdater* updater = sl_updater_alloc();
        EXPECT_STREQ(sl_updater_get_bootloader_version(updater), "");
        EXPECT_TRUE(sl_updater_probe(updater));
        EXPECT_STREQ(sl_updater_get_bootloader_version(updater), "BootLoader Version 2.0.1");
        sl_updater_free(updater);
    });
}

// The text kept for matching: bounded, NUL bytes dropped, consumed up to
// the end of a match, found across fragments.
TEST(SlUpdater, ReceivedText) {
    sl_harness::run({}, [&](Storage*) {
        SlUpdater* updater = sl_updater_alloc();
        auto append = [&](const std::string& s) {
            sl_updater_rx_append(updater, (const uint8_t*)s.data(), s.size());
        };
        append(std::string(100000, 'x'));
        EXPECT_EQ(tarn_string_size(updater->rx_string), SL_UPDATER_RX_STRING_MAX);
        append(std::string("\0Enter '", 8));
        append(std::string("\0U'\0", 4));
        EXPECT_LE(tarn_string_size(updater->rx_string), SL_UPDATER_RX_STRING_MAX);
        EXPECT_TRUE(sl_updater_check_rx_for(updater, "Enter 'U'"));
        EXPECT_TRUE(tarn_string_empty(updater->rx_string));
        EXPECT_FALSE(sl_updater_check_rx_for(updater, "Enter 'U'"));
        // A match takes the text up to its end; what followed stays.
        append("Baud Rate was updated successfully!\r\n\r\nEnter Next Command\r\n");
        EXPECT_TRUE(sl_updater_check_rx_for(updater, "Baud Rate was updated successfully!"));
        EXPECT_STREQ(tarn_string_get_cstr(updater->rx_string), "\r\n\r\nEnter Next Command\r\n");
        EXPECT_TRUE(sl_updater_check_rx_for(updater, "Enter Next Command"));
        EXPECT_FALSE(sl_updater_check_rx_for(updater, "Enter Next Command"));
        sl_updater_free(updater);
    });
}

TEST(SlUpdaterDeathTest, Preconditions) {
    auto in_runtime = [](std::function<void(SlUpdater*)> body) {
        sl_harness::run({}, [&](Storage*) {
            tarn_log_add_handler(crash_capture::stderr_handler());
            SlUpdater* updater = sl_updater_alloc();
            body(updater);
        });
    };
    EXPECT_DEATH(in_runtime([](SlUpdater* u) { sl_updater_run(u, "/ext/x.rps", true, 0, 0); }), "tarn_check failed");
    EXPECT_DEATH(in_runtime([](SlUpdater* u) { sl_updater_run(u, "/ext/x.rps", true, 30, 6); }), "tarn_check failed");
    EXPECT_DEATH(in_runtime([](SlUpdater* u) { sl_updater_run(u, nullptr, true, 30, 0); }), "tarn_assert failed");
}

} // namespace
