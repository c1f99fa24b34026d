// Updates with the SiWx917 images: the whole simulator in virtual time on
// card images made by vantree-pkg, with the bootloader model on the
// co-processor's line; the images the model received are compared with the
// package's.

#include "tests/updater/support/updater_scenario.h"

using namespace updater_scenario;

TEST_F(UpdaterSystem, FullUpdateInstallsEverythingDeletesTheSessionAndResets) {
    build_package();
    make_card();
    SimRun run = simulate();
    expect_success(run);

    EXPECT_TRUE(firmware_in_flash());
    ASSERT_EQ(received(), (std::vector<std::string>{"1-nwp-921600-installed.rps", "2-mcu-921600-installed.rps"}));
    EXPECT_EQ(received_image("1-nwp-921600-installed.rps"), radio_);
    EXPECT_EQ(received_image("2-mcu-921600-installed.rps"), app_);

    expect_new_resources();
    // The previous set is gone but for what the new one brings back; the
    // new Manifest replaces the old one.
    EXPECT_FALSE(card_has("/ext/old_assets"));
    EXPECT_EQ(card_file("/ext/apps_assets/updater/images/install_back_12x12.bin"), "install");
    EXPECT_NE(card_file("/ext/Manifest").find("F:"), std::string::npos);
    EXPECT_EQ(card_file("/ext/Manifest").find("old_assets"), std::string::npos);
    // The session file was made with all four switches on, then deleted.
    EXPECT_FALSE(card_has("/ext/.update_session.json"));
    // The package and the pointer stay.
    EXPECT_TRUE(card_has("/ext/.sys_update.txt"));
    EXPECT_TRUE(card_has(card_package() + "/update.json"));

    // Stages in order; the install stages are reported twice (entering
    // them, then done at 100).
    std::vector<std::string> stages = lines_matching(run.out, "\\[UpdExecWorker\\] .*Stage ([2-9]|1[0-2]), progress");
    std::vector<int> order;
    for(const std::string& line : stages) {
        int stage = std::stoi(line.substr(line.find("Stage ") + 6));
        if(order.empty() || order.back() != stage) order.push_back(stage);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(lines_matching(run.out, "Stage 6, progress 100").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "Stage 8, progress 100").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "917 NWP flashed").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "917 FW flashed").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "DFU targets: 1").size(), 1u);
    // The overall percentage moves forward from stage to stage (within the
    // firmware stages each element counts from 0 again), and the restart
    // screen keeps the last figure shown.
    std::vector<std::string> shown = lines_matching(run.out, "\\[UpdateExecutor\\] .*\\(([0-9]+)%\\)");
    ASSERT_GE(shown.size(), 2u);
    std::string stage_text;
    int stage_start = 0;
    int previous = 0;
    for(const std::string& line : shown) {
        size_t text_at = line.find("[UpdateExecutor] ") + 17;
        std::string text = line.substr(text_at, line.rfind(" (") - text_at);
        int percent = std::stoi(line.substr(line.rfind('(') + 1));
        if(text != stage_text && text.find("Loading update manifest") == std::string::npos) {
            EXPECT_GE(percent, stage_start) << line;
            stage_start = percent;
        }
        stage_text = text;
        if(line.find("Update complete") != std::string::npos) {
            EXPECT_EQ(percent, previous) << line;
        }
        previous = percent;
    }
    EXPECT_GE(previous, 90);
}

TEST_F(UpdaterSystem, SessionSwitchesLeaveOutTheirComponent) {
    struct Case {
        const char* key;
        bool firmware, radio, app, resources;
    };
    const Case cases[] = {
        {"do_update_u5_firmware", false, true, true, true},
        {"do_update_917_radio_stack", true, false, true, true},
        {"do_update_917_firmware", true, true, false, true},
        {"do_update_resources", true, true, true, false},
    };
    build_package();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.key);
        fs::remove(path("flash.bin"));
        fs::remove_all(path("received"));
        make_card(std::string("{\"") + c.key + "\": false}");
        SimRun run = simulate();
        expect_success(run);
        EXPECT_EQ(firmware_in_flash(), c.firmware);
        if(!c.firmware) {
            EXPECT_TRUE(flash_erased());
        }
        std::vector<std::string> expected;
        if(c.radio) expected.push_back(std::to_string(expected.size() + 1) + "-nwp-921600-installed.rps");
        if(c.app) expected.push_back(std::to_string(expected.size() + 1) + "-mcu-921600-installed.rps");
        EXPECT_EQ(received(), expected);
        EXPECT_EQ(card_has("/ext/old_assets/readme.txt"), !c.resources);
        EXPECT_EQ(card_has("/ext/fonts/big.bin"), c.resources);
        EXPECT_FALSE(card_has("/ext/.update_session.json"));
    }
}

TEST_F(UpdaterSystem, BootloaderFailingTwiceIsRetriedAtFallingSpeeds) {
    app_.clear();
    build_package();
    make_card();
    SimRun run = simulate({"--siwx917-failed-installs", "2"});
    expect_success(run);
    EXPECT_EQ(received(), (std::vector<std::string>{"1-nwp-921600-failed.rps", "2-nwp-460800-failed.rps",
                                                    "3-nwp-230400-installed.rps"}));
    EXPECT_EQ(received_image("3-nwp-230400-installed.rps"), radio_);
    EXPECT_EQ(lines_matching(run.out, "\\[W\\]\\[UpdExecTask\\] .*917 NWP update attempt [12] failed").size(), 2u);
    EXPECT_EQ(lines_matching(run.out, "Attempt 3/3 for 917 NWP update \\(baud_throttle_ratio: 2\\)").size(), 1u);
    EXPECT_EQ(lines_matching(run.out, "917 NWP flashed").size(), 1u);
    // The retries stay in the install stage: its report of 100 comes last.
    std::vector<std::string> stages = lines_matching(run.out, "\\[UpdExecWorker\\] .*Stage [56],");
    ASSERT_FALSE(stages.empty());
    EXPECT_NE(stages.back().find("Stage 6, progress 100"), std::string::npos) << stages.back();
}


TEST_F(UpdaterSystem, CoProcessorFailuresShowTheirErrorText) {
    struct Case {
        const char* what;
        bool radio;
        std::vector<std::string> sim_args;
        std::string shown;
    };
    const Case cases[] = {
        {"radio stack never installs", true, {"--siwx917-failed-installs", "3"}, "Failed to start C2 #[6-"},
        {"application never installs", false, {"--siwx917-failed-installs", "3"}, "917 FW write: error #[8-"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if(!c.radio) radio_.clear();
        fs::remove_all(path("pkg"));
        build_package();
        make_card();
        SimRun run = simulate(c.sim_args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(failure_shown(run.out).substr(0, c.shown.size()), c.shown) << run.out;
        EXPECT_EQ(lines_matching(run.out, "update failed after all retries").size(), 1u);
        // The co-processor goes back to its own firmware after a failure too.
        EXPECT_TRUE(card_has("/ext/.update_session.json"));
    }
}

// An image the card no longer holds as it was packed (one byte changed on
// the card, the DfuSe file and the rest untouched) is not sent: the
// manifest's CRC-32 is checked before the first attempt. A package made
// before the keys existed installs as before, and a key that is no number
// matches no image.
TEST_F(UpdaterSystem, ImagesAreCheckedAgainstTheManifestsCrcBeforeTheyAreSent) {
    struct Case {
        const char* what;
        const char* damaged; // file on the card with one byte changed, or null
        std::function<std::string(const std::string&)> manifest; // rewrites update.json, or null
        std::vector<std::string> received;
        std::string shown; // empty: the update completes
        std::string logged;
    };
    auto without_keys = [](const std::string& json) {
        return std::regex_replace(json, std::regex("\"updater_sil(_radio)?_fw_crc32\":\\s*[0-9]+,?"), "");
    };
    auto app_key = [](const std::string& value) {
        return [value](const std::string& json) {
            return std::regex_replace(json, std::regex("(\"updater_sil_fw_crc32\":\\s*)[0-9]+"), "$01" + value);
        };
    };
    const Case cases[] = {
        {"application image damaged", "app.bin", nullptr, {"1-nwp-921600-installed.rps"}, "917 FW write: error #[7-0]",
         "\\[E\\]\\[UpdExecTask\\] .*917 FW image CRC mismatch: expected [0-9A-F]{8}, got [0-9A-F]{8}"},
        {"radio image damaged", "radio.bin", nullptr, {}, "Unknown error #[5-0]",
         "\\[E\\]\\[UpdExecTask\\] .*917 NWP image CRC mismatch: expected [0-9A-F]{8}, got [0-9A-F]{8}"},
        {"a package without the keys", nullptr, without_keys,
         {"1-nwp-921600-installed.rps", "2-mcu-921600-installed.rps"}, "", "917 FW flashed"},
        {"a key that is no whole number", nullptr, app_key("12.5"), {"1-nwp-921600-installed.rps"},
         "917 FW write: error #[7-0]",
         "917 FW image check failed: its CRC-32 in the manifest is not a number from 0 to 4294967295"},
    };
    build_package();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("flash.bin"));
        fs::remove_all(path("received"));
        make_card("{\"do_update_u5_firmware\": false, \"do_update_resources\": false}");
        if(c.damaged) {
            std::string image = card_file(card_package() + "/" + c.damaged);
            image[image.size() / 3] ^= 0x20;
            card_put(image, card_package() + "/" + c.damaged);
        }
        if(c.manifest) {
            std::string json = card_file(card_package() + "/update.json");
            std::string changed = c.manifest(json);
            ASSERT_NE(changed, json);
            card_put(changed, card_package() + "/update.json");
        }
        SimRun run = simulate();
        if(c.shown.empty()) {
            expect_success(run);
            EXPECT_EQ(received_image("1-nwp-921600-installed.rps"), radio_);
            EXPECT_EQ(received_image("2-mcu-921600-installed.rps"), app_);
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(failure_shown(run.out).substr(0, c.shown.size()), c.shown) << run.out;
            EXPECT_TRUE(card_has("/ext/.update_session.json"));
        }
        EXPECT_EQ(received(), c.received);
        EXPECT_EQ(lines_matching(run.out, c.logged).size(), 1u) << run.out;
    }
}

// --siwx917-save makes its folder, and a second run into it numbers its
// images on after the first run's, which stay as they were.
TEST_F(UpdaterSystem, SavedImagesOfEarlierRunsAreKept) {
    build_package();
    const std::string session = "{\"do_update_u5_firmware\": false, \"do_update_resources\": false}";
    const fs::path saved = path("new/saved");
    for(int run_no = 0; run_no < 2; run_no++) {
        SCOPED_TRACE(run_no);
        make_card(session);
        expect_success(simulate({"--siwx917-save", saved.string()}));
    }
    std::vector<std::string> names;
    for(const auto& entry : fs::directory_iterator(saved)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1-nwp-921600-installed.rps", "2-mcu-921600-installed.rps",
                                               "3-nwp-921600-installed.rps", "4-mcu-921600-installed.rps"}));
    EXPECT_EQ(slurp(saved / "1-nwp-921600-installed.rps"), slurp(saved / "3-nwp-921600-installed.rps"));
    EXPECT_EQ(slurp(saved / "2-mcu-921600-installed.rps"), std::string(app_.begin(), app_.end()));
}

// The whole update against a bootloader that misbehaves on the line: each
// run installs both images, or ends in the documented retries and the
// error screen; none hangs (a run that did would be killed and fail here).
TEST_F(UpdaterSystem, MisbehavingBootloaderInstallsOrEndsOnTheErrorScreen) {
    struct Case {
        const char* misbehaviour;
        bool installs; // else: the radio stack fails all its attempts
    };
    const Case cases[] = {
        {"coalesced,no-gaps", true},
        {"echo", true},
        {"chatter", true},
        {"coalesced,echo,chatter", true},
        {"line-noise=400", true},
        {"line-noise=5", false},
        {"silent-after=6", false},
    };
    build_package();
    const std::string session = "{\"do_update_u5_firmware\": false, \"do_update_resources\": false}";
    for(const Case& c : cases) {
        SCOPED_TRACE(c.misbehaviour);
        fs::remove_all(path("received"));
        make_card(session);
        SimRun run = simulate({"--siwx917-misbehave", c.misbehaviour});
        if(c.installs) {
            expect_success(run);
            EXPECT_EQ(received_image("1-nwp-921600-installed.rps"), radio_);
            EXPECT_EQ(received_image("2-mcu-921600-installed.rps"), app_);
            EXPECT_FALSE(card_has("/ext/.update_session.json"));
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            // The radio stack's error code, with the text the percentage
            // reached gives it.
            EXPECT_TRUE(std::regex_search(failure_shown(run.out), std::regex("#\\[[56]-"))) << run.out;
            EXPECT_EQ(lines_matching(run.out, "Attempt 3/3 for 917 NWP update").size(), 1u);
            EXPECT_EQ(lines_matching(run.out, "917 NWP update failed after all retries").size(), 1u);
            EXPECT_TRUE(card_has("/ext/.update_session.json"));
        }
    }
}

TEST_F(UpdaterSystem, UnknownMisbehaviourIsACommandLineError) {
    for(const char* list : {"", "loud", "echo,", "silent-after", "line-noise=0", "echo=2"}) {
        SCOPED_TRACE(list);
        SimRun run = run_program({VANTREE_SIM_PATH, "--siwx917-misbehave", list}, path(""));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("--siwx917-misbehave needs"), std::string::npos) << run.err;
    }
}
