#pragma once

// One update scenario for the system tests: its inputs (firmware elements,
// SiWx917 images, resources, a previous resource set), the package
// vantree-pkg makes of them, the card image, the flash file and the
// simulator's run with the bootloader model, and what the run left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

extern char** environ;

namespace fs = std::filesystem;

namespace updater_scenario {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kFlashBase = 0x08000000;

struct SimRun {
    int status = -1; // exit status; -1 when killed or crashed by a signal
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs a program with its output in files; a program still running after
// `timeout_s` seconds of host time (two minutes unless told) is killed.
inline SimRun run_program(const std::vector<std::string>& args, const fs::path& scratch, unsigned timeout_s = 120) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for(std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = scratch / "stdout.txt";
    fs::path err = scratch / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    SimRun run;
    if(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ADD_FAILURE() << "cannot start " << args[0];
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    pid_t watchdog = fork();
    if(watchdog == 0) {
        sleep(timeout_s);
        kill(pid, SIGKILL);
        _exit(0);
    }
    int wstatus = 0;
    while(waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
    if(WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

inline Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes bytes(size);
    for(uint8_t& b : bytes) b = (uint8_t)rng();
    return bytes;
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    spill(path, std::string(bytes.begin(), bytes.end()));
}

// Log lines whose text matches `pattern` (tick counts included).
inline std::vector<std::string> lines_matching(const std::string& log, const std::string& pattern) {
    std::vector<std::string> found;
    std::regex re(pattern);
    std::istringstream in(log);
    for(std::string line; std::getline(in, line);) {
        if(std::regex_search(line, re)) found.push_back(line);
    }
    return found;
}

// The tick count (ms of device time) of the first log line matching `pattern`.
inline long tick_of(const std::string& log, const std::string& pattern) {
    std::vector<std::string> lines = lines_matching(log, pattern);
    if(lines.empty()) return -1;
    return std::strtol(lines[0].c_str(), nullptr, 10);
}

// What the executor shows last: "Update failed: <status with the line
// break as a space> (<percent>%)".
inline std::string failure_shown(const std::string& log) {
    std::vector<std::string> lines = lines_matching(log, "\\[UpdateExecutor\\] .*Update failed: ");
    if(lines.empty()) return "";
    std::string line = lines.back();
    size_t at = line.find("Update failed: ");
    std::string text = line.substr(at + 15);
    while(!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

// The last error line logged before the update reported its failure: where
// the log says what went wrong, whatever text the percentage rule put on
// the screen.
inline std::string cause_of_failure(const std::string& log) {
    std::istringstream in(log);
    std::string last_error;
    for(std::string line; std::getline(in, line);) {
        if(line.find("Stage 13, progress") != std::string::npos) return last_error;
        if(line.find("[E][") != std::string::npos) last_error = line;
    }
    return "";
}

// The first sector of partition `index` (0 or 1) of an MBR disk image.
inline uint64_t partition_offset(const fs::path& image, int index) {
    std::ifstream in(image, std::ios::binary);
    std::string mbr(512, '\0');
    in.read(mbr.data(), 512);
    const uint8_t* lba = reinterpret_cast<const uint8_t*>(mbr.data()) + 446 + 16 * index + 8;
    return (uint64_t(lba[0]) | uint64_t(lba[1]) << 8 | uint64_t(lba[2]) << 16 | uint64_t(lba[3]) << 24) * 512;
}

// Writes `bytes` into a file at `offset`, leaving the rest as it is.
inline void patch_file(const fs::path& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// One update scenario: its inputs, the package vantree-pkg makes of them,
// the card image, the flash file and the simulator's run.
class UpdaterSystem : public testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/updater_system_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Firmware in both banks: 64 KiB at the start, 20000 bytes (two full
        // pages and a part) at the start of bank 2.
        firmware_ = {{kFlashBase, random_bytes(64 * 1024, 1)}, {kFlashBase + 0x200000, random_bytes(20000, 2)}};
        radio_ = random_bytes(48 * 1024 + 17, 3);
        app_ = random_bytes(24 * 1024 + 5, 4);
        resources_ = {
            {"apps_assets/updater/images/install_back_12x12.bin", "install"},
            {"apps_assets/updater/animations/spinner_back_16x16.anim", std::string(3000, 'a')},
            {"apps_data/notes/readme.txt", "new resources\n"},
            {"fonts/big.bin", std::string(200000, 'f')},
        };
        old_resources_ = {
            {"old_assets/icons/old.png", "old icon"},
            {"old_assets/readme.txt", "old text"},
            {"apps_assets/updater/images/install_back_12x12.bin", "previous install image"},
        };
    }
    void TearDown() override {
        if(!HasFailure()) fs::remove_all(dir_);
        else std::fprintf(stderr, "scenario kept in %s\n", dir_.c_str());
    }

    fs::path path(const std::string& name) const {
        return dir_ / name;
    }

    // Builds the package from the inputs; extra arguments go to "build".
    void build_package(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {VANTREE_PKG_PATH, "build", "--out", path("pkg")};
        for(size_t i = 0; i < firmware_.size(); i++) {
            fs::path bin = path("in/fw" + std::to_string(i) + ".bin");
            write_bytes(bin, firmware_[i].second);
            char at[16];
            std::snprintf(at, sizeof(at), "0x%08X", firmware_[i].first);
            args.push_back("--firmware");
            args.push_back(bin.string() + "@" + at);
        }
        if(!radio_.empty()) {
            write_bytes(path("in/radio.rps"), radio_);
            args.insert(args.end(), {"--radio", path("in/radio.rps")});
        }
        if(!app_.empty()) {
            write_bytes(path("in/app.rps"), app_);
            args.insert(args.end(), {"--app", path("in/app.rps")});
        }
        if(!resources_.empty()) {
            for(const auto& [name, content] : resources_) {
                write_bytes(path("in/res/" + name), Bytes(content.begin(), content.end()));
            }
            args.insert(args.end(), {"--resources", path("in/res")});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        SimRun run = run_program(args, dir_);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }

    // A card with the package, the previous resources (when there are any)
    // and, when given, a session file.
    void make_card(const std::string& session = "") {
        std::vector<std::string> args = {VANTREE_PKG_PATH, "sd-image", "--out", path("card.img"),
                                         "--package", path("pkg")};
        if(!old_resources_.empty()) {
            for(const auto& [name, content] : old_resources_) {
                write_bytes(path("in/old/" + name), Bytes(content.begin(), content.end()));
            }
            args.insert(args.end(), {"--old-resources", path("in/old")});
        }
        if(!session.empty()) args.insert(args.end(), {"--session", session});
        SimRun run = run_program(args, dir_);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }

    // The package's folder on the card.
    std::string card_package() const {
        return "/ext/update/pkg";
    }

    SimRun card(const std::vector<std::string>& command) {
        std::vector<std::string> args = {VANTREE_SD_PATH, path("card.img")};
        args.insert(args.end(), command.begin(), command.end());
        return run_program(args, path("."));
    }
    bool card_has(const std::string& card_path) {
        return card({"ls", card_path}).status == 0;
    }
    std::string card_file(const std::string& card_path) {
        SimRun run = card({"cat", card_path});
        EXPECT_EQ(run.status, 0) << card_path << ": " << run.err;
        return run.out;
    }
    void card_put(const std::string& content, const std::string& card_path) {
        spill(path("put.bin"), content);
        SimRun run = card({"put", path("put.bin"), card_path});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Changes bytes of the card image itself.
    void patch_card(uint64_t offset, const std::string& bytes) {
        patch_file(path("card.img"), offset, bytes);
    }
    void card_remove(const std::string& card_path) {
        SimRun run = card({"rm", card_path});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    SimRun simulate(const std::vector<std::string>& extra = {}) {
        fs::create_directories(path("received"));
        std::vector<std::string> args = {VANTREE_SIM_PATH, "--sd", path("card.img"), "--flash", path("flash.bin"),
                                         "--siwx917-save", path("received"), "--idle-exit", "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        fs::create_directories(path("sim"));
        return run_program(args, path("sim"));
    }

    // Images the bootloader model received, by file name.
    std::vector<std::string> received() const {
        std::vector<std::string> names;
        for(const auto& entry : fs::directory_iterator(dir_ / "received")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    Bytes received_image(const std::string& name) const {
        std::string text = slurp(dir_ / "received" / name);
        return Bytes(text.begin(), text.end());
    }

    Bytes flash_at(uint32_t address, size_t size) const {
        std::string flash = slurp(dir_ / "flash.bin");
        size_t offset = address - kFlashBase;
        if(flash.size() < offset + size) return {};
        return Bytes(flash.begin() + offset, flash.begin() + offset + size);
    }
    bool firmware_in_flash() const {
        for(const auto& [address, bytes] : firmware_) {
            if(flash_at(address, bytes.size()) != bytes) return false;
        }
        return true;
    }
    bool flash_erased() const {
        std::string flash = slurp(dir_ / "flash.bin");
        return flash.find_first_not_of('\xff') == std::string::npos;
    }

    void expect_new_resources() {
        for(const auto& [name, content] : resources_) {
            EXPECT_EQ(card_file("/ext/" + name), content) << name;
        }
    }

    void expect_success(const SimRun& run) {
        EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out;
        EXPECT_NE(run.err.find("device reset"), std::string::npos) << run.err;
        EXPECT_EQ(lines_matching(run.out, "Update complete: Restarting\\.\\.\\.").size(), 1u) << run.out;
        EXPECT_EQ(run.out.find("[CRASH]"), std::string::npos) << run.out;
    }

    fs::path dir_;
    std::vector<std::pair<uint32_t, Bytes>> firmware_;
    Bytes radio_;
    Bytes app_;
    std::vector<std::pair<std::string, std::string>> resources_;
    std::vector<std::pair<std::string, std::string>> old_resources_;
};

} // namespace updater_scenario
