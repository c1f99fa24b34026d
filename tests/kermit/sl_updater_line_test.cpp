// The SiWx917 bootloader client on a line that misbehaves, against the
// bootloader model over the UART model, in virtual time: answers coalesced
// or without pauses, echoes, endless chatter, replies that never come.

#include "applications/system/updater/sl_updater/sl_updater_i.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/sl_harness.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct RunResult {
    bool ok;
    std::string failure;
    std::string log;
    Siwx917ModelStats model;
};

// A line that misbehaves: the client installs, or ends its run with the
// documented failure in bounded device time, however much the bootloader
// says. The model's guard falls silent after 10 minutes of device time, so
// a client that would run for ever ends there and fails the time bound.
TEST(SlUpdater, MisbehavingLine) {
    struct Case {
        const char* name;
        Siwx917ModelConfig config;
        uint8_t throttle;
        uint8_t install_timeout;
        const char* failure; // "": installs
        uint32_t max_seconds; // device time the run may take
    };
    auto with = [](auto change) {
        Siwx917ModelConfig c;
        c.quiet_after_ms = 600000;
        change(c);
        return c;
    };
    const Case cases[] = {
        // "Baud Rate was updated successfully!" and "Enter Next Command" in
        // one piece: the match must leave the second for the next step.
        {"coalesced, no gaps", with([](auto& c) { c.coalesced = c.no_gaps = true; }), 0, 30, "", 10},
        // The result line in the same piece as the transfer's last
        // acknowledgement, and nothing after it.
        {"result with the last acknowledgement",
         with([](auto& c) { c.coalesced = true; c.install_ms_nwp = 0; }), 1, 30, "", 10},
        {"echo of every key", with([](auto& c) { c.echo = true; }), 0, 30, "", 10},
        {"endless chatter", with([](auto& c) { c.endless_chatter = true; }), 2, 30, "", 10},
        // Chatter at the old speed while the new one is refused: arrivals
        // must not keep the dialogue alive, nor each draw a leader.
        {"endless chatter, speed refused",
         with([](auto& c) { c.endless_chatter = true; c.refused_rates = {921600}; }), 0, 30,
         "the bootloader's menu did not complete in time", 25},
        {"echo, speed refused", with([](auto& c) { c.echo = true; c.refused_rates = {921600}; }), 0, 30,
         "no answer from the bootloader while changing the line speed", 25},
        // Progress text while installing does not extend the install period.
        {"chatter past the install period",
         with([](auto& c) { c.endless_chatter = true; c.install_ms_nwp = 20000; }), 0, 5,
         "the bootloader did not report the installation in time", 15},
        // Replies that never come, at each step.
        {"silent after the prompt", with([](auto& c) { c.answers_before_silence = 1; }), 0, 30,
         "no answer from the bootloader's menu", 10},
        {"silent at the new speed", with([](auto& c) { c.answers_before_silence = 3; }), 0, 30,
         "no answer from the bootloader while changing the line speed", 25},
        {"silent during the transfer", with([](auto& c) { c.answers_before_silence = 12; }), 0, 30,
         "no answer from the bootloader during the transfer", 15},
        {"the result never comes", with([](auto& c) { c.endless_chatter = true; c.answers_before_silence = 20; }), 3,
         5, "the bootloader did not report the installation in time", 30},
    };
    const Bytes image = kermit_image::firmware_like(30 * 1024, 4);
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t started = 0, ended = 0;
        RunResult r{};
        sl_harness::run(c.config, [&](Storage* storage) {
            ASSERT_TRUE(sl_harness::write_file(storage, "/ext/fw.rps", image));
            SlUpdater* updater = sl_updater_alloc();
            sl_harness::log_clear();
            started = tarn_get_tick();
            r.ok = sl_updater_run(updater, "/ext/fw.rps", true, c.install_timeout, c.throttle);
            ended = tarn_get_tick();
            r.failure = sl_updater_get_failure(updater);
            r.log = sl_harness::log_text();
            sl_updater_free(updater);
            r.model = siwx917_model::stats();
        });
        EXPECT_EQ(r.ok, !*c.failure) << r.log.substr(0, 20000);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_LE(ended - started, c.max_seconds * 1000u);
        EXPECT_EQ(r.model.firmware_starts, 1u);
        if(!*c.failure) {
            ASSERT_EQ(r.model.images.size(), 1u);
            EXPECT_EQ(r.model.images[0].data, image);
        }
        // However much arrives, only a few leaders go out at the new speed.
        size_t leaders = 0;
        for(size_t at = 0; (at = r.log.find("New Leader sent", at)) != std::string::npos; at++) leaders++;
        EXPECT_LE(leaders, 8u);
    }
}

} // namespace
