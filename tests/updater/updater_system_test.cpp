// The whole simulator runs updates in virtual time on card images made by
// vantree-pkg, with the bootloader model on the SiWx917's line and the
// internal flash in a file; the tests look at the exit status, the log,
// the flash file, the card (through vantree-sd) and the images the model
// received.

#include "tests/updater/support/updater_scenario.h"
#include "tests/updater/support/ustar_writer.h"

using namespace updater_scenario;

// Every row of the error table that a package, a card or the bootloader can
// bring about, with the status the user is shown. The text follows the
// stage percentage and so often names a neighbouring failure; the error
// line logged just before the failure names the real one.
TEST_F(UpdaterSystem, FailuresShowTheirErrorTextAndKeepTheSession) {
    struct Case {
        const char* what;
        std::function<void(UpdaterSystem*)> prepare; // after the card is made
        std::vector<std::string> sim_args;
        std::string shown; // status (line break shown as a space) and overall percentage
        std::string cause; // pattern of the last error line before the failure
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
        {"another board", nullptr, {"--hw-target", "3"}, "Wrong Updater HW #[1-13] (1%)",
         "Updater built for hardware target 7, the device is target 3"},
        {"no pointer file", [](UpdaterSystem* t) { t->card_remove("/ext/.sys_update.txt"); }, {},
         "Wrong Updater HW #[1-13] (1%)", "Ptr open failed: /ext/\\.sys_update\\.txt, Err: file/dir not exist"},
        // The second partition's boot sector gone: /ext does not mount.
        {"/ext does not mount", [](UpdaterSystem* t) {
             t->patch_card(partition_offset(t->path("card.img"), 1), std::string(512, '\0'));
         }, {}, "Wrong Updater HW #[1-13] (1%)", "Ptr open failed: .*, Err: filesystem not ready"},
        {"package for another target", [](UpdaterSystem* t) { t->card_put("{\"version\":1,\"target\":9}", t->card_package() + "/update.json"); }, {},
         "Manifest pointer error #[1-20] (1%)", "Target mismatch: manifest for '9', device is '7'"},
        {"no DFU file", remove("firmware.dfu"), {}, "No DFU file #[1-60] (0%)",
         "Package file missing: /ext/update/pkg/firmware\\.dfu, cause file/dir not exist"},
        {"no application image", remove("app.bin"), {}, "No Radio file #[1-70] (0%)",
         "Package file missing: /ext/update/pkg/app\\.bin, cause file/dir not exist"},
        {"no radio image", remove("radio.bin"), {}, "No Radio file #[1-80] (0%)",
         "Package file missing: /ext/update/pkg/radio\\.bin, cause file/dir not exist"},
        {"no resource archive", remove("resources.tar"), {}, "No Radio file #[1-80] (0%)",
         "Package file missing: /ext/update/pkg/resources\\.tar, cause file/dir not exist"},
        {"DFU file shorter than a block", [](UpdaterSystem* t) { t->card_put("DfuSe", t->card_package() + "/firmware.dfu"); }, {},
         "Failed to open DFU file #[2-0] (0%)", "DFU file CRC mismatch over its 5 bytes"},
        {"DFU file damaged", [](UpdaterSystem* t) {
             std::string dfu = t->card_file(t->card_package() + "/firmware.dfu");
             dfu[dfu.size() / 2] ^= 0x01;
             t->card_put(dfu, t->card_package() + "/firmware.dfu");
         }, {}, "DFU file CRC mismatch #[2-99] (3%)", "DFU file CRC mismatch over its [0-9]+ bytes"},
        // bcdDevice 0x0001 instead of 0xFFFF: the headers name another device.
        {"DFU file for another device", patch_dfu(16, {0x01, 0x00}), {}, "DFU file CRC mismatch #[2-99] (3%)",
         "DFU header check failed: suffix names vendor 0x0483, product 0xDF11, device 0x0001; expected 0x0483, "
         "0xDF11, 0xFFFF"},
        // The first element's address moved off its page boundary.
        {"DFU element off a page boundary", patch_dfu(11 + 274, {0x00, 0x01, 0x00, 0x08}, true), {},
         "Flash write error #[3-0] (3%)", "Element at 0x08000100 does not start on a flash page"},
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
        EXPECT_TRUE(std::regex_search(cause_of_failure(run.out), std::regex("\\[E\\]\\[[A-Za-z]+\\] .*" + c.cause)))
            << cause_of_failure(run.out) << "\n" << run.out;
        EXPECT_EQ(run.err.find("device reset"), std::string::npos);
        // (A card whose /ext does not mount keeps its files, but they cannot be read.)
        if(c.what != std::string("/ext does not mount")) {
            EXPECT_TRUE(card_has("/ext/.update_session.json"));
        }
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
    EXPECT_NE(cause_of_failure(run.out).find("Unpacking '/ext' stopped: "), std::string::npos) << run.out;
    // The card's error, not the tar reader's generic one.
    EXPECT_EQ(cause_of_failure(run.out).find("stopped: failure"), std::string::npos) << run.out;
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
    // A block written: which transfer comes first after a given moment
    // depends on timing, and a failed read ends with other error bits.
    SimRun run = simulate({"--sd-fault", "write-crc@" + std::to_string((unpack + done) / 2 / 1000.0)});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(failure_shown(run.out).substr(0, 18), "SD I/O error #[11-") << run.out;
    // The damaged block (CRC, 0x2); the card, still receiving, takes the
    // stop command.
    EXPECT_EQ(lines_matching(run.out, "\\[TarnHalSDMMC\\] .*DMA operation error 0x00000002").size(), 1u) << run.out;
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

// Names that reach the archive being unpacked, spelled any way the card's
// file system accepts: an entry naming the archive is skipped (before, it
// waited for ever for its own reader, on every boot), and an old Manifest
// line naming it cannot remove it. The package's own data is never cut.
TEST_F(UpdaterSystem, TheArchiveBeingUnpackedCannotBeReplacedOrRemovedUnderAnySpelling) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> archive; // the card's archive from the package's
        std::string old_manifest_line;
        std::string shown; // empty: the update completes
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"an archive of one entry naming itself",
         [](const std::string&) { return ustar_writer::archive({{"update/pkg/resources.tar", "x"}}); }, "",
         "SD I/O error #[11-",
         {"Skipping 'update/pkg/resources\\.tar': the update holds /ext/update/pkg/resources\\.tar open",
          "Resource check failed: .* holds no Manifest"}},
        {"an entry naming it in capitals",
         [](const std::string& tar) { return ustar_writer::append(tar, {{"UPDATE/PKG/RESOURCES.TAR", "cut"}}); }, "",
         "", {"Skipping 'UPDATE/PKG/RESOURCES\\.TAR': the update holds /ext/UPDATE/PKG/RESOURCES\\.TAR open"}},
        {"an old Manifest line naming it in capitals", nullptr,
         "F:00112233445566778899aabbccddeeff:10:UPDATE/PKG/RESOURCES.TAR\n", "",
         {"/ext/UPDATE/PKG/RESOURCES\\.TAR remove failed, cause file is already open"}},
    };
    radio_.clear();
    app_.clear();
    build_package();
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_card("{\"do_update_u5_firmware\": false}");
        std::string archive = card_file(card_package() + "/resources.tar");
        if(c.archive) {
            archive = c.archive(archive);
            card_put(archive, card_package() + "/resources.tar");
        }
        if(!c.old_manifest_line.empty()) card_put(card_file("/ext/Manifest") + c.old_manifest_line, "/ext/Manifest");
        SimRun run = simulate();
        if(c.shown.empty()) {
            expect_success(run);
            expect_new_resources();
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(failure_shown(run.out).substr(0, c.shown.size()), c.shown) << run.out;
        }
        for(const std::string& line : c.logged) EXPECT_EQ(lines_matching(run.out, line).size(), 1u) << line << run.out;
        EXPECT_TRUE(card_file(card_package() + "/resources.tar") == archive) << "the archive on the card changed";
    }
}

// A bit flipped in a resource file's data inside the archive (the tar
// headers intact) used to be unpacked silently; the check against the
// package's Manifest fails the Resources stage and names the file.
TEST_F(UpdaterSystem, ResourcesThatDoNotMatchTheirManifestFailTheStage) {
    radio_.clear();
    app_.clear();
    build_package();
    make_card("{\"do_update_u5_firmware\": false}");
    std::string archive = card_file(card_package() + "/resources.tar");
    const size_t font = archive.find(std::string(512, 'f'));
    ASSERT_NE(font, std::string::npos);
    archive[font + 1000] ^= 0x04;
    card_put(archive, card_package() + "/resources.tar");

    SimRun run = simulate();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(failure_shown(run.out).substr(0, 18), "SD I/O error #[11-") << run.out;
    EXPECT_TRUE(std::regex_search(cause_of_failure(run.out),
                                  std::regex("Resource check failed: /ext/fonts/big\\.bin MD5 [0-9a-f]{32}, the manifest "
                                             "says [0-9a-f]{32}")))
        << run.out;
    EXPECT_TRUE(card_has("/ext/.update_session.json"));
}

// sd-image's room check agrees with the device: a card it refuses (made
// with --force) fails on the device once the previous resources are gone,
// and a card it makes without a word installs.
TEST_F(UpdaterSystem, CardsSdImageRefusesForRoomFailOnTheDevice) {
    radio_.clear();
    app_.clear();
    const Bytes blob = random_bytes(9 << 20, 21);
    resources_ = {{"big/blob.bin", std::string(blob.begin(), blob.end())}};
    build_package();
    for(const auto& [name, content] : old_resources_) {
        write_bytes(path("in/old/" + name), Bytes(content.begin(), content.end()));
    }
    auto card_of = [&](const char* size, bool force) {
        std::vector<std::string> args = {VANTREE_PKG_PATH, "sd-image", "--out", path("card.img"), "--size", size,
                                         "--package", path("pkg"), "--old-resources", path("in/old")};
        if(force) args.push_back("--force");
        return run_program(args, dir_);
    };
    SimRun refused = card_of("272M", false);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("/ext cannot hold the resources"), std::string::npos) << refused.err;

    ASSERT_EQ(card_of("272M", true).status, 0);
    fs::remove(path("flash.bin"));
    SimRun tight = simulate();
    EXPECT_EQ(tight.status, 1) << tight.err;
    EXPECT_NE(failure_shown(tight.out), "") << tight.out;
    EXPECT_FALSE(card_has("/ext/old_assets/readme.txt"));

    SimRun roomy_card = card_of("300M", false);
    ASSERT_EQ(roomy_card.status, 0) << roomy_card.err;
    EXPECT_EQ(roomy_card.err, "");
    fs::remove(path("flash.bin"));
    expect_success(simulate());
    expect_new_resources();
}
