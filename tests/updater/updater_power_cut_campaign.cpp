// Power cuts over the whole demo update. The simulator installs the demo
// package once uncut (the reference), and its log gives the device time of
// each phase: the start, the flash's erase and program stage, the check of
// the flash, each SiWx917 image's check, menu dialogue, transfer and
// installation, the cleanup of the previous resources, the unpack of the
// new ones and the end. Cut points are laid out over those phases: one in
// each flash page's share of the write stage (alternately early and late
// in it, so page erases and page programs are both hit), a dozen and more
// in each SiWx917 phase, and a few dozen in the card's cleanup and unpack.
// Each cut is followed by the next boot on the same card and flash files,
// which must end with the update installed and verified: the flash holds
// both firmware elements, the last image of each kind the bootloader model
// received is the package's and was installed, the card's files match the
// new Manifest as after the uncut update (vantree-sd verify: the same
// report, where only settings the services wrote count as extra), and both
// volumes pass fsck.
//
// VANTREE_POWER_CUTS=all runs every cut point (./vantree bench, on the
// optimised build); otherwise a subset runs (label "powercut", in CI): one
// cut in the flash stage, a SiWx917 transfer, the cleanup and the unpack. VANTREE_POWER_CUT_JOBS sets how many cut
// points run at once (default: 2). The campaign prints how many held.

#include "tests/updater/support/updater_scenario.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace updater_scenario;

namespace {

// Host seconds a simulator run may take before it counts as hung.
constexpr unsigned kRunTimeoutS = 900;

struct Cut {
    std::string phase;
    long at_ms;
};

struct Outcome {
    bool held = false;
    std::string why;
};

// Device ms of the first log line matching `pattern` after `from` ms, -1
// when there is none.
long tick_after(const std::string& log, const std::string& pattern, long from = 0) {
    for(const std::string& line : lines_matching(log, pattern)) {
        long tick = std::strtol(line.c_str(), nullptr, 10);
        if(tick >= from) return tick;
    }
    return -1;
}

class PowerCutCampaign : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/power_cut_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if(!HasFailure()) fs::remove_all(dir_);
        else std::fprintf(stderr, "campaign kept in %s\n", dir_.c_str());
    }

    bool sh(const std::string& command) const {
        SimRun run = run_program({"/bin/sh", "-c", command}, dir_);
        if(run.status != 0) ADD_FAILURE() << command << "\n" << run.out << run.err;
        return run.status == 0;
    }

    void make_demo() {
        const std::string d = dir_.string();
        ASSERT_TRUE(sh("python3 '" VANTREE_SOURCE_DIR "/tools/demo/make_demo_inputs.py' '" + d + "/in' > /dev/null"));
        ASSERT_TRUE(sh("'" VANTREE_PKG_PATH "' build --out '" + d + "/pkg' --firmware '" + d +
                       "/in/firmware_bank1.bin@0x08000000' --firmware '" + d +
                       "/in/firmware_bank2.bin@0x08200000' --radio '" + d + "/in/radio.rps' --app '" + d +
                       "/in/app.rps' --resources '" + d + "/in/resources' > /dev/null"));
        ASSERT_TRUE(sh("'" VANTREE_PKG_PATH "' sd-image --out '" + d + "/card.orig' --package '" + d +
                       "/pkg' --old-resources '" + d + "/in/old_resources' > /dev/null"));
        bank1_ = slurp(dir_ / "in/firmware_bank1.bin");
        bank2_ = slurp(dir_ / "in/firmware_bank2.bin");
        radio_ = slurp(dir_ / "in/radio.rps");
        app_ = slurp(dir_ / "in/app.rps");
    }

    SimRun simulate(const fs::path& run_dir, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {VANTREE_SIM_PATH, "--sd", run_dir / "card.img", "--flash",
                                         run_dir / "flash.bin", "--siwx917-save", run_dir / "received",
                                         "--idle-exit", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        fs::create_directories(run_dir / "received");
        return run_program(args, run_dir, kRunTimeoutS);
    }

    fs::path fresh(const std::string& name) const {
        fs::path run_dir = dir_ / name;
        fs::remove_all(run_dir);
        fs::create_directories(run_dir);
        fs::copy_file(dir_ / "card.orig", run_dir / "card.img");
        return run_dir;
    }

    // The cut points from the reference run's log.
    std::vector<Cut> plan(const std::string& log, long end_ms) const {
        std::vector<Cut> cuts;
        auto spread = [&](const std::string& phase, long from, long to, int count) {
            if(from < 0 || to <= from) {
                ADD_FAILURE() << "phase " << phase << " not found in the reference log";
                return;
            }
            for(int i = 0; i < count; i++) {
                cuts.push_back({phase, from + (to - from) * (2 * i + 1) / (2 * count)});
            }
        };
        const long write = tick_after(log, "Stage 3, progress 0");
        const long check = tick_after(log, "Stage 4, progress 0");
        const long nwp = tick_after(log, "Stage 5, progress 0");
        spread("start", 1, write, 4);
        // One cut per page's share of the write stage, early (its erase)
        // and late (its programming) in turn.
        const long pages = flash_pages_;
        for(long p = 0; p < pages; p++) {
            const long share = (check - write) * 1000 / pages;
            const long offset = p % 2 ? share * 3 / 4 : share / 8;
            cuts.push_back({"flash page erase and program", write + (share * p + offset) / 1000});
        }
        spread("flash check", check, nwp, 3);
        long from = nwp;
        for(const char* kind : {"NWP", "MCU"}) {
            const std::string k = kind;
            const long init = tick_after(log, "Kermit init", from);
            const long done = tick_after(log, "Kermit upload complete", from);
            const long installed = tick_after(log, "Install success", from);
            const long dialogue = tick_after(log, "Leader sent: U", from);
            spread(k + " image check", from, dialogue, 3);
            spread(k + " menu dialogue and rate change", dialogue, init, 6);
            spread(k + " transfer", init, done, 12);
            spread(k + " installation", done, installed + 1, 4);
            from = installed + 1;
        }
        const long cleanup = tick_after(log, "Stage 9, progress 0");
        const long unpack = tick_after(log, "Stage 11, progress 0");
        const long last = tick_after(log, "Stage 12, progress 100");
        spread("between the SiWx917 and the cleanup", from, cleanup, 2);
        spread("cleanup", cleanup, unpack, 12);
        spread("unpack", unpack, last, 24);
        spread("end", last, end_ms, 3);
        return cuts;
    }

    // One cut and the next boot; what did not hold, if anything.
    Outcome run_cut(size_t index, const Cut& cut) const {
        Outcome o;
        const fs::path run_dir = fresh("cut" + std::to_string(index));
        SimRun first = simulate(run_dir, {"--power-cut", std::to_string(cut.at_ms / 1000.0)});
        if(first.status != 4) {
            o.why = "the cut run ended with status " + std::to_string(first.status) + ": " + first.err;
            return o;
        }
        SimRun second = simulate(run_dir);
        if(second.status != 0 || second.err.find("device reset") == std::string::npos ||
           lines_matching(second.out, "Update complete: Restarting\\.\\.\\.").size() != 1 ||
           second.out.find("[CRASH]") != std::string::npos) {
            o.why = "the next boot did not complete the update (status " + std::to_string(second.status) +
                    "): " + second.err + cause_of_failure(second.out);
            return o;
        }
        const std::string flash = slurp(run_dir / "flash.bin");
        if(flash.compare(0, bank1_.size(), bank1_) != 0 || flash.size() < 0x200000 + bank2_.size() ||
           flash.compare(0x200000, bank2_.size(), bank2_) != 0) {
            o.why = "the flash does not hold the firmware";
            return o;
        }
        // The last image of each kind the bootloader received.
        std::string last_nwp, last_mcu;
        long nwp_no = -1, mcu_no = -1;
        for(const auto& entry : fs::directory_iterator(run_dir / "received")) {
            const std::string name = entry.path().filename();
            const long no = std::strtol(name.c_str(), nullptr, 10);
            if(name.find("-nwp-") != std::string::npos && no > nwp_no) nwp_no = no, last_nwp = name;
            if(name.find("-mcu-") != std::string::npos && no > mcu_no) mcu_no = no, last_mcu = name;
        }
        for(const auto& [name, content] : {std::pair{last_nwp, radio_}, std::pair{last_mcu, app_}}) {
            if(name.find("-installed.rps") == std::string::npos || slurp(run_dir / "received" / name) != content) {
                o.why = "the co-processor's last image '" + name + "' is not the package's, installed";
                return o;
            }
        }
        // The files an uncut update leaves: the new Manifest's, and the
        // settings the services wrote under /ext/apps_data, which verify
        // lists as extra in the reference too.
        SimRun verify = run_program({VANTREE_SD_PATH, run_dir / "card.img", "verify"}, run_dir);
        if(verify.out != reference_verify_) {
            o.why = "the card's files are not those of an uncut update: " + verify.out + verify.err +
                    "(the uncut update's: " + reference_verify_ + ")";
            return o;
        }
        SimRun manifest = run_program({VANTREE_SD_PATH, run_dir / "card.img", "cat", "/ext/Manifest"}, run_dir);
        if(manifest.out != manifest_) {
            o.why = "the card's Manifest is not the new one";
            return o;
        }
        for(int partition = 0; partition < 2; partition++) {
            const uint64_t start = partition_offset(run_dir / "card.img", partition);
            const uint64_t end = partition ? fs::file_size(run_dir / "card.img") : partition_offset(run_dir / "card.img", 1);
            const fs::path volume = run_dir / "volume.img";
            SimRun cut_out = run_program({"/bin/sh", "-c",
                                          "dd if='" + (run_dir / "card.img").string() + "' of='" + volume.string() +
                                              "' bs=512 skip=" + std::to_string(start / 512) +
                                              " count=" + std::to_string((end - start) / 512) + " 2>/dev/null"},
                                         run_dir);
            SimRun fsck = run_program({"/bin/sh", "-c", "fsck.exfat -n '" + volume.string() + "'"}, run_dir);
            fs::remove(volume);
            if(cut_out.status != 0 || fsck.status != 0) {
                o.why = "fsck of partition " + std::to_string(partition + 1) + " failed: " + fsck.out + fsck.err;
                return o;
            }
        }
        o.held = true;
        fs::remove_all(run_dir);
        return o;
    }

    fs::path dir_;
    std::string bank1_, bank2_, radio_, app_, manifest_, reference_verify_;
    long flash_pages_ = 0;
};

TEST_F(PowerCutCampaign, EveryCutPointEndsInstalledAndVerifiedOnTheNextBoot) {
    if(run_program({"/bin/sh", "-c", "command -v fsck.exfat"}, dir_).status != 0) {
        GTEST_SKIP() << "fsck.exfat is needed: ./vantree deps installs it";
    }
    make_demo();
    const fs::path reference_dir = fresh("reference");
    SimRun reference = simulate(reference_dir);
    ASSERT_EQ(reference.status, 0) << reference.err;
    manifest_ = run_program({VANTREE_SD_PATH, reference_dir / "card.img", "cat", "/ext/Manifest"}, reference_dir).out;
    ASSERT_FALSE(manifest_.empty());
    reference_verify_ = run_program({VANTREE_SD_PATH, reference_dir / "card.img", "verify"}, reference_dir).out;
    ASSERT_NE(reference_verify_.find(": 0 missing, "), std::string::npos) << reference_verify_;
    ASSERT_NE(reference_verify_.find(", 0 differ"), std::string::npos) << reference_verify_;
    for(const std::string& extra : lines_matching(reference_verify_, "^extra: ")) {
        ASSERT_EQ(extra.rfind("extra: /ext/apps_data/", 0), 0u) << "the uncut update leaves " << extra;
    }
    const long end_ms = std::lround(std::stod(reference.err.substr(reference.err.find("device reset after ") + 19)) * 1000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reference.err, m, std::regex("flash busy [0-9.]+ s \\(([0-9]+) page erases")));
    flash_pages_ = std::stol(m[1]);

    std::vector<Cut> cuts = plan(reference.out, end_ms);
    const char* all = std::getenv("VANTREE_POWER_CUTS");
    const bool full = all && std::string(all) == "all";
    if(!full) {
        // One cut per kind of work: flash pages, a SiWx917 transfer, card
        // removals in the cleanup and card writes in the unpack.
        std::vector<Cut> subset;
        for(const char* phase : {"flash page erase and program", "NWP transfer", "cleanup", "unpack"}) {
            std::vector<Cut> of_phase;
            for(const Cut& c : cuts) {
                if(c.phase == phase) of_phase.push_back(c);
            }
            if(!of_phase.empty()) subset.push_back(of_phase[of_phase.size() / 2]);
        }
        cuts = subset;
    } else {
        EXPECT_GE(cuts.size(), 200u);
    }
    fs::remove_all(reference_dir);

    const char* jobs_env = std::getenv("VANTREE_POWER_CUT_JOBS");
    const unsigned jobs = std::max(1, jobs_env ? std::atoi(jobs_env) : 2);
    std::vector<Outcome> outcomes(cuts.size());
    std::atomic<size_t> next{0};
    std::mutex print;
    auto worker = [&] {
        for(size_t i; (i = next++) < cuts.size();) {
            outcomes[i] = run_cut(i, cuts[i]);
            std::lock_guard<std::mutex> lock(print);
            std::printf("cut %zu/%zu at %.3f s (%s): %s\n", i + 1, cuts.size(), cuts[i].at_ms / 1000.0,
                        cuts[i].phase.c_str(), outcomes[i].held ? "held" : outcomes[i].why.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> threads;
    for(unsigned j = 0; j < jobs; j++) threads.emplace_back(worker);
    for(std::thread& t : threads) t.join();

    size_t held = 0;
    for(size_t i = 0; i < cuts.size(); i++) {
        if(outcomes[i].held) held++;
        else ADD_FAILURE() << "cut at " << cuts[i].at_ms << " ms (" << cuts[i].phase << "): " << outcomes[i].why;
    }
    std::printf("power-cut campaign: %zu of %zu cut points held (%s)\n", held, cuts.size(),
                full ? "every cut point" : "a subset; VANTREE_POWER_CUTS=all runs them all");
}

} // namespace
