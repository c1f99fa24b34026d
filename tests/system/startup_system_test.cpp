// Boots the simulator and checks the exact start-up lines on the log port.

#include "version_build.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct SimRun {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Reads both pipes until both are closed.
void read_both(int out_fd, int err_fd, std::string* out, std::string* err) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* texts[2] = {out, err};
    int open_count = 2;
    while(open_count > 0) {
        if(poll(fds, 2, -1) < 0) {
            if(errno == EINTR) continue;
            return;
        }
        for(int i = 0; i < 2; i++) {
            if(fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if(n > 0) {
                texts[i]->append(buffer, (size_t)n);
            } else if(n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
}

// Runs the simulator with `args`; a run that does not end by itself within
// a minute of host time is killed (and then fails the status check). The
// log is the device's UART bytes (--raw-log) unless `raw` is false.
SimRun run_sim(const std::vector<std::string>& args, bool raw = true) {
    std::vector<std::string> argv_text = {VANTREE_SIM_PATH};
    if(raw) argv_text.push_back("--raw-log");
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for(std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Watchdog: the simulator must end on its own.
    pid_t watchdog = fork();
    if(watchdog == 0) {
        sleep(60);
        kill(pid, SIGKILL);
        _exit(0);
    }

    SimRun result;
    read_both(out_pipe[0], err_pipe[0], &result.out, &result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
    if(WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

// Lines of the log port, each with its CR LF, tick count removed.
std::vector<std::string> lines_without_tick(const std::string& text) {
    std::vector<std::string> lines;
    static const std::regex tick("^[0-9]+ ");
    size_t start = 0;
    // Lines end in CR LF; the version block's CR LF inside one line is
    // followed by a tab, never by a tick count.
    while(start < text.size()) {
        size_t end = start;
        for(;;) {
            end = text.find("\r\n", end);
            if(end == std::string::npos || end + 2 >= text.size() || text[end + 2] != '\t') break;
            end += 2;
        }
        end = end == std::string::npos ? text.size() : end + 2;
        std::string line = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_search(line, tick)) << "line without tick count: " << line;
        lines.push_back(std::regex_replace(line, tick, "", std::regex_constants::format_first_only));
        start = end;
    }
    return lines;
}

std::string info(const char* tag, const std::string& message) {
    return std::string("\033[0;32m[I][") + tag + "] \033[0m" + message + "\r\n";
}

} // namespace

TEST(SystemStartup, VirtualTimeBootPrintsVersionBootModeAndStartupComplete) {
    SimRun sim = run_sim({"--time", "virtual", "--idle-exit", "1"});
    // Idle exit: nothing but the idle and timer tasks ran for a second.
    EXPECT_EQ(sim.status, 1) << sim.err;

    std::vector<std::string> lines = lines_without_tick(sim.out);
    ASSERT_GE(lines.size(), 4u) << sim.out;
    // The log reaches the port only from the version block on.
    EXPECT_EQ(
        lines[0],
        info(
            "Vantree",
            std::string("\r\n\tFirmware version:\t" VERSION_BUILD_RELEASE "\r\n\tBuild date:\t\t" VERSION_BUILD_DATE
                        "\r\n\tGit Commit:\t\t" VERSION_BUILD_GIT_HASH " (0)") +
                (VERSION_BUILD_IS_DIRTY ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" VERSION_BUILD_GIT_BRANCH));
    EXPECT_EQ(lines[1], info("Vantree", "Boot mode 0"));
    std::smatch count;
    ASSERT_TRUE(std::regex_match(lines[2], count, std::regex("\033\\[0;32m\\[I\\]\\[SvcStartup\\] \033\\[0mStarting ([0-9]+) services\r\n")))
        << lines[2];
    EXPECT_GE(std::stoi(count[1]), 1);
    // Services log as they come up, before or after this line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), info("Vantree", "Startup complete")), 1) << sim.out;
    EXPECT_EQ(sim.out.find("[CRASH]"), std::string::npos) << sim.out;
}

TEST(SystemStartup, ServicesStartInTableOrder) {
    // At Debug level the start loop names every service it starts.
    SimRun sim = run_sim({"--debug", "--idle-exit", "1"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    std::vector<std::string> lines = lines_without_tick(sim.out);
    std::vector<std::string> started;
    int announced = -1;
    static const std::regex starting_one("\\[SvcStartup\\] \033\\[0mStarting service (.*)\r\n");
    static const std::regex starting_all("\\[SvcStartup\\] \033\\[0mStarting ([0-9]+) services\r\n");
    for(const std::string& line : lines) {
        std::smatch m;
        if(std::regex_search(line, m, starting_one)) started.push_back(m[1]);
        if(std::regex_search(line, m, starting_all)) announced = std::stoi(m[1]);
    }
    ASSERT_GE(started.size(), 1u) << sim.out;
    EXPECT_EQ((int)started.size(), announced);
    EXPECT_EQ(started[0], "StorageSrv");
}

TEST(SystemStartup, VirtualTimeRunsAreIdentical) {
    SimRun first = run_sim({"--idle-exit", "2"});
    SimRun second = run_sim({"--idle-exit", "2"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, second.out);
}

// Off a terminal the log is plain text: the same lines as the UART's bytes
// without colours, ending in LF. On a terminal the colours stay, unless
// NO_COLOR asks otherwise.
TEST(SystemStartup, TheLogIsPlainTextUnlessTheUartBytesAreAskedFor) {
    SimRun raw = run_sim({"--idle-exit", "1"});
    SimRun plain = run_sim({"--idle-exit", "1"}, false);
    EXPECT_EQ(plain.status, 1) << plain.err;
    ASSERT_NE(raw.out.find('\033'), std::string::npos);
    ASSERT_NE(raw.out.find("\r\n"), std::string::npos);
    std::string expected = std::regex_replace(raw.out, std::regex("\033\\[[0-9;]*m"), "");
    expected = std::regex_replace(expected, std::regex("\r\n"), "\n");
    EXPECT_EQ(plain.out, expected);

    // A terminal, through script(1): its pseudo-terminal is standard output.
    auto on_terminal = [](const std::string& env) {
        const std::string command =
            env + " script -qec '" VANTREE_SIM_PATH " --idle-exit 0.5' /dev/null </dev/null 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        size_t n;
        while(pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if(pipe) pclose(pipe);
        return out;
    };
    const std::string coloured = on_terminal("");
    EXPECT_NE(coloured.find("\033[0;32m[I][Vantree]"), std::string::npos) << coloured;
    const std::string uncoloured = on_terminal("NO_COLOR=1");
    EXPECT_NE(uncoloured.find("[I][Vantree]"), std::string::npos) << uncoloured;
    EXPECT_EQ(uncoloured.find('\033'), std::string::npos) << uncoloured;
}

TEST(SystemStartup, BootModeComesFromTheBackupRegisters) {
    SimRun sim = run_sim({"--boot-mode", "1", "--idle-exit", "0.5"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    std::vector<std::string> lines = lines_without_tick(sim.out);
    ASSERT_GE(lines.size(), 2u) << sim.out;
    EXPECT_EQ(lines[1], info("Vantree", "Boot mode 1"));
}

TEST(SystemStartup, RealTimeBootEndsWhenIdle) {
    SimRun sim = run_sim({"--time", "real", "--idle-exit", "0.3"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_NE(sim.out.find(info("Vantree", "Startup complete")), std::string::npos) << sim.out;
}

TEST(SystemStartup, BadCommandLineIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--time", "fast"},
        {"--time"},
        {"--idle-exit", "0"},
        {"--idle-exit", "-3"},
        {"--idle-exit", "soon"},
        {"--boot-mode", "2"},
        {"--hw-target", "256"},
        {"--sd"},
        {"--sd", "/nonexistent/card.img"},
        {"--card", "floppy"},
        {"--card"},
        {"--sd-fault", "sparks"},
        {"--sd-fault", "no-response:CMD64"},
        {"--sd-fault", "no-response"},
        {"--sd-fault", "data-crc@0"},
        {"--screens"},
        {"--screens", "/nonexistent/folder"},
        {"--light"},
        {"--light", "dark"},
        {"--light", "-1"},
        {"--brightness"},
        {"--brightness", "101"},
        {"--brightness", "bright"},
        {"--frobnicate"},
    };
    for(const auto& args : cases) {
        SimRun sim = run_sim(args);
        EXPECT_EQ(sim.status, 2) << args[0];
        EXPECT_NE(sim.err.find("vantree-sim:"), std::string::npos) << args[0];
        EXPECT_EQ(sim.out, "") << args[0];
    }
    EXPECT_EQ(run_sim({"--help"}).status, 0);
}

// The card's kind and faults come from the command line: the firmware's
// bring-up shows what it met (on a blank card, so the storage itself finds
// no file system afterwards).
TEST(SystemStartup, CardKindAndFaultsFromTheCommandLine) {
    char dir[] = "/tmp/startup_card_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/card.img";
    FILE* file = std::fopen(image.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ftruncate(fileno(file), 64 << 20), 0);
    std::fclose(file);
    struct Case {
        std::vector<std::string> args;
        std::string logged;   // a line of the log
        std::string unlogged; // a line that must not be there
    };
    const Case cases[] = {
        {{"--card", "sd"}, "Response to CMD8", "SD card init failed"},
        {{"--card", "sdv1"}, "No response to CMD8", "SD card init failed"},
        {{"--card", "mmc"}, "Backup mount failed", "MMC init failed"},
        {{"--sd-fault", "no-response:ACMD41"}, "sdmmc_power_on failed with error 0x00000004", "Backup mount failed"},
        {{"--sd-fault", "locked"}, "sd_mmc_get_card_status failed", "Backup mount failed"},
        {{"--sd-fault", "no-card"}, "Storage bsp init failed", "Response to CMD8"},
        {{"--card", "mmc", "--sd-fault", "cmd-crc:CMD9"}, "sdmmc_mmc_init_card failed with error 0x00000001", ""},
    };
    for(const Case& c : cases) {
        std::vector<std::string> args = {"--debug", "--sd", image, "--idle-exit", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimRun sim = run_sim(args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(sim.status, 1) << sim.err;
        EXPECT_NE(sim.out.find(c.logged), std::string::npos) << sim.out;
        if(!c.unlogged.empty()) {
            EXPECT_EQ(sim.out.find(c.unlogged), std::string::npos) << sim.out;
        }
    }
    unlink(image.c_str());
    rmdir(dir);
}

// The panels' pictures: each one a panel shows, named by display and device
// time, at the panel's size and as seen. The front matrix starts with a
// dark picture; the light level and brightness options reach both
// services without upsetting the run.
TEST(SystemStartup, PanelPicturesAreWritten) {
    char folder[] = "/tmp/vantree-screens-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    SimRun sim = run_sim({"--idle-exit", "1", "--screens", folder, "--light", "3", "--brightness", "40"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_NE(sim.out.find("Front Display Service started"), std::string::npos) << sim.out;

    std::vector<std::string> names;
    for(const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    static const std::regex name("(back|front)-[0-9]{6}\\.[0-9]{6}(-seen)?\\.png");
    ASSERT_GE(names.size(), 6u);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("front-", 0) == 0; }));
    for(const std::string& n : names) EXPECT_TRUE(std::regex_match(n, name)) << n;
    // Width and height from the PNG header.
    auto size_of = [&](const std::string& n) {
        std::ifstream file(std::string(folder) + "/" + n, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        auto be32 = [&](size_t at) {
            return (uint32_t)(uint8_t)bytes[at] << 24 | (uint32_t)(uint8_t)bytes[at + 1] << 16 |
                   (uint32_t)(uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        };
        return std::make_pair(be32(16), be32(20));
    };
    for(const std::string& n : names) {
        const bool seen = n.find("-seen") != std::string::npos;
        const bool front = n.rfind("front-", 0) == 0;
        const auto expected = front ? (seen ? std::make_pair(720u, 160u) : std::make_pair(72u, 16u))
                                    : (seen ? std::make_pair(640u, 320u) : std::make_pair(160u, 80u));
        EXPECT_EQ(size_of(n), expected) << n;
    }
    std::filesystem::remove_all(folder);
}
