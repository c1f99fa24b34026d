// The whole simulator runs updates in virtual time on card images made by
// vantree-pkg, with the bootloader model on the SiWx917's line and the
// internal flash in a file; the tests look at the exit status, the log,
// the flash file, the card (through vantree-sd) and the images the model
// received.

#include "tests/updater/support/updater_scenario.h"

using namespace updater_scenario;

// Every row of the error table that a package, a card or the bootloader can
// bring about, with the status the user is shown.
TEST_F(UpdaterSystem, FailuresShowTheirErrorTextAndKeepTheSession) {
    struct Case {
        const char* what;
        std::function<void(UpdaterSystem*)> prepare; // after the card is made
        std::vector<std::string> sim_args;
        std::string shown; // status (line break shown as a space) and overall percentage
    };
    auto remove = [](const std::string& name) {
        return [name](UpdaterSystem* t) { t->card_remove(t->card_package() + "/" + name); };
    };
    // The DfuSe file with one change, its CRC made right again.
    auto patch_dfu = [](size_t offset_from_end, std::vector<uint8_t> bytes, bool from_start = false) {
        return [=](UpdaterSystem* t) {
            std::string dfu = t->card_file(t->card_package() + "/firmware.dfu");
            size_t at = from_start ? offset_from_end : dfu.size() - offset_from_end;
            for(size_t i = 0; i < bytes.size(); i++) dfu[at + i] = (char)bytes[i];
            uint32_t crc = ~(uint32_t)crc32(0, (const Bytef*)dfu.data(), (uInt)(dfu.size() - 4));
            for(int i = 0; i < 4; i++) dfu[dfu.size() - 4 + i] = (char)(crc >> (8 * i));
            t->card_put(dfu, t->card_package() + "/firmware.dfu");
        };
    };
    const Case cases[] = {
        {"another board", nullptr, {"--hw-target", "3"}, "Wrong Updater HW #[1-13] (1%)"},
        {"no pointer file", [](UpdaterSystem* t) { t->card_remove("/ext/.sys_update.txt"); }, {},
         "Wrong Updater HW #[1-13] (1%)"},
        {"package for another target", [](UpdaterSystem* t) { t->card_put("{\"version\":1,\"target\":9}", t->card_package() + "/update.json"); }, {},
         "Manifest pointer error #[1-20] (1%)"},
        {"no DFU file", remove("firmware.dfu"), {}, "No DFU file #[1-60] (0%)"},
        {"no application image", remove("app.bin"), {}, "No Radio file #[1-70] (0%)"},
        {"no radio image", remove("radio.bin"), {}, "No Radio file #[1-80] (0%)"},
        {"no resource archive", remove("resources.tar"), {}, "No Radio file #[1-80] (0%)"},
        {"DFU file shorter than a block", [](UpdaterSystem* t) { t->card_put("DfuSe", t->card_package() + "/firmware.dfu"); }, {},
         "Failed to open DFU file #[2-0] (0%)"},
        {"DFU file damaged", [](UpdaterSystem* t) {
             std::string dfu = t->card_file(t->card_package() + "/firmware.dfu");
             dfu[dfu.size() / 2] ^= 0x01;
             t->card_put(dfu, t->card_package() + "/firmware.dfu");
         }, {}, "DFU file CRC mismatch #[2-99] (3%)"},
        // bcdDevice 0x0001 instead of 0xFFFF: the headers name another device.
        {"DFU file for another device", patch_dfu(16, {0x01, 0x00}), {}, "DFU file CRC mismatch #[2-99] (3%)"},
        // The first element's address moved off its page boundary.
        {"DFU element off a page boundary", patch_dfu(11 + 274, {0x00, 0x01, 0x00, 0x08}, true), {},
         "Flash write error #[3-0] (3%)"},
    };
    build_package();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("flash.bin"));
        fs::remove_all(path("received"));
        make_card("{\"do_update_917_firmware\": true}");
        if(c.prepare) c.prepare(this);
        SimRun run = simulate(c.sim_args);
        // The device sits on its error screen until the idle exit.
        EXPECT_EQ(run.status, 1) << run.err;
        std::string shown = failure_shown(run.out);
        EXPECT_EQ(shown.substr(0, c.shown.size()), c.shown) << run.out;
        EXPECT_EQ(lines_matching(run.out, "Update failed: ").size(), 1u);
        EXPECT_EQ(run.err.find("device reset"), std::string::npos);
        EXPECT_TRUE(card_has("/ext/.update_session.json"));
    }
}

TEST_F(UpdaterSystem, CardWriteErrorWhileUnpackingIsAnSdError) {
    radio_.clear();
    app_.clear();
    build_package();
    make_card();
    // Where the unpacking starts in a run that goes through (virtual time
    // makes every run of the same card the same).
    fs::copy_file(path("card.img"), path("card.orig"));
    SimRun reference = simulate();
    expect_success(reference);
    long unpack = tick_of(reference.out, "Stage 11, progress 0");
    ASSERT_GT(unpack, 0);

    fs::remove(path("card.img"));
    fs::rename(path("card.orig"), path("card.img"));
    fs::remove(path("flash.bin"));
    SimRun run = simulate({"--sd-fail-write-at", std::to_string((unpack + 5) / 1000.0)});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(failure_shown(run.out).substr(0, 18), "SD I/O error #[11-") << run.out;
    EXPECT_TRUE(card_has("/ext/.update_session.json"));
}

// A damaged block on the card's bus in the middle of unpacking the
// resources: the card is dead from then on and the update ends on its error
// screen, and every file unpacked before stays on the card as it was
// written (only the one being written when it happened may be cut short).
TEST_F(UpdaterSystem, CardCrcErrorWhileUnpackingKeepsWhatWasWritten) {
    radio_.clear();
    app_.clear();
    resources_.clear();
    for(int i = 0; i < 40; i++) {
        char name[48];
        std::snprintf(name, sizeof(name), "apps_assets/set/file_%02d.bin", i);
        Bytes bytes = random_bytes(6000 + 1500 * (size_t)i, 100 + (uint32_t)i);
        resources_.push_back({name, std::string(bytes.begin(), bytes.end())});
    }
    build_package();
    make_card();
    fs::copy_file(path("card.img"), path("card.orig"));
    SimRun reference = simulate();
    expect_success(reference);
    const long unpack = tick_of(reference.out, "Stage 11, progress 0");
    const long done = tick_of(reference.out, "Update complete");
    ASSERT_GT(unpack, 0);
    ASSERT_GT(done, unpack + 20);

    fs::remove(path("card.img"));
    fs::rename(path("card.orig"), path("card.img"));
    fs::remove(path("flash.bin"));
    SimRun run = simulate({"--sd-fault", "data-crc@" + std::to_string((unpack + done) / 2 / 1000.0)});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(failure_shown(run.out).substr(0, 18), "SD I/O error #[11-") << run.out;
    // The damaged block (CRC, 0x2), and the stop command the card does not
    // take once the block is out (no response, 0x4).
    EXPECT_EQ(lines_matching(run.out, "\\[TarnHalSDMMC\\] .*DMA operation error 0x00000006").size(), 1u) << run.out;
    EXPECT_TRUE(card_has("/ext/.update_session.json"));

    int intact = 0;
    int missing = 0;
    std::vector<std::string> damaged;
    for(const auto& [name, content] : resources_) {
        SimRun read = card({"cat", "/ext/" + name});
        if(read.status != 0) {
            missing++;
        } else if(read.out == content) {
            intact++;
        } else {
            damaged.push_back(name);
        }
    }
    EXPECT_GT(intact, 0);
    EXPECT_GT(missing, 0);
    EXPECT_LE(damaged.size(), 1u) << damaged[0];
    // The package the update came from is untouched.
    EXPECT_EQ(card_file(card_package() + "/update.json"), slurp(path("pkg/update.json")));
}

TEST_F(UpdaterSystem, PowerCutWhileProgrammingFlashThenASecondBootInstallsCleanly) {
    radio_.clear();
    app_.clear();
    firmware_ = {{kFlashBase, random_bytes(512 * 1024, 7)}};
    build_package();
    make_card();
    fs::copy_file(path("card.img"), path("card.orig"));
    SimRun reference = simulate();
    expect_success(reference);
    long write = tick_of(reference.out, "Stage 3, progress 0");
    long validate = tick_of(reference.out, "Stage 4, progress 0");
    ASSERT_GT(validate, write + 2);

    fs::remove(path("card.img"));
    fs::rename(path("card.orig"), path("card.img"));
    fs::remove(path("flash.bin"));
    SimRun cut = simulate({"--power-cut", std::to_string((write + validate) / 2 / 1000.0)});
    EXPECT_EQ(cut.status, 4) << cut.err;
    EXPECT_EQ(lines_matching(cut.out, "Stage 4,").size(), 0u);
    // Half the firmware, and the session still there.
    EXPECT_FALSE(firmware_in_flash());
    EXPECT_FALSE(flash_erased());
    EXPECT_TRUE(card_has("/ext/.update_session.json"));

    SimRun second = simulate();
    expect_success(second);
    EXPECT_TRUE(firmware_in_flash());
    expect_new_resources();
    EXPECT_FALSE(card_has("/ext/.update_session.json"));
}

TEST_F(UpdaterSystem, NoOldManifestRemovesNothingAndInstalls) {
    radio_.clear();
    app_.clear();
    old_resources_.clear();
    build_package();
    make_card();
    card_put("not part of any resource set", "/ext/mine.txt");
    SimRun run = simulate();
    expect_success(run);
    EXPECT_EQ(lines_matching(run.out, "\\[W\\]\\[UpdExecTask\\] .*No existing manifest").size(), 1u);
    EXPECT_EQ(card_file("/ext/mine.txt"), "not part of any resource set");
    expect_new_resources();
}

TEST_F(UpdaterSystem, NothingSelectedCompletesAtOnePercentAndInstallsNothing) {
    radio_.clear();
    app_.clear();
    build_package();
    make_card("{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false, "
              "\"do_update_917_radio_stack\": false, \"do_update_resources\": false}");
    SimRun run = simulate();
    expect_success(run);
    // No stage weighs anything: every report shows 1 %.
    std::vector<std::string> shown = lines_matching(run.out, "\\[UpdateExecutor\\] ");
    ASSERT_FALSE(shown.empty());
    for(const std::string& line : shown) EXPECT_NE(line.find("(1%)"), std::string::npos) << line;
    EXPECT_TRUE(flash_erased());
    EXPECT_TRUE(card_has("/ext/old_assets/readme.txt"));
    EXPECT_FALSE(card_has("/ext/fonts"));
    EXPECT_FALSE(card_has("/ext/.update_session.json"));
}
