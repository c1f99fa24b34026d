// Boots the simulator with a world around the device (the USB source on the
// cable, the battery) and checks the power service's log and the charger
// model's input current limit at the end of each run.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the simulator inherits this process's environment, including variables
// such as NO_COLOR.
extern char** environ;

namespace {

struct SimRun {
    // Also stays -1 when the watchdog kills the run, because a killed child has no exit status.
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Reads both pipes until both are closed.
void read_both(int out_fd, int err_fd, std::string* out, std::string* err) {
    // Both pipes are polled together. Reading one to its end first could stall a child blocked on
    // the other full pipe.
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* texts[2] = {out, err};
    int open_count = 2;
    while(open_count > 0) {
        if(poll(fds, 2, -1) < 0) {
            if(errno == EINTR) continue;
            // Any poll error other than EINTR gives up with whatever has been read so far.
            return;
        }
        for(int i = 0; i < 2; i++) {
            // POLLHUP and POLLERR count as readable, so a closed pipe reaches read and its EOF is
            // seen.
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
// a minute of host time is killed (and then fails the status check).
SimRun run_sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {VANTREE_SIM_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argv_text, which must outlive posix_spawn.
    for(std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr become the pipes' write ends, and it closes the read ends it
    // does not use.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends, so read_both sees EOF when the simulator exits. Without
    // this, the loop would never end.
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
    // The watchdog is killed and reaped whether or not it already fired.
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
    if(WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

// The input limit the simulator reports for the charger as the run ends.
int input_limit(const SimRun& sim) {
    std::smatch m;
    // Searches stderr and returns the first match's number, for example 1500 for "charger input
    // limit 1500 mA", or -1 when no such line exists.
    static const std::regex line("charger input limit ([0-9]+) mA");
    if(!std::regex_search(sim.err, m, line)) return -1;
    return std::stoi(m[1]);
}

// Looks only at stdout; checks on stderr use find directly.
bool has(const SimRun& sim, const std::string& text) {
    return sim.out.find(text) != std::string::npos;
}

size_t count(const SimRun& sim, const std::string& text) {
    size_t n = 0;
    // Steps one character past each hit, so overlapping occurrences are counted too.
    for(size_t at = sim.out.find(text); at != std::string::npos; at = sim.out.find(text, at + 1)) n++;
    return n;
}

SimRun run(std::vector<std::string> args, const char* idle = "8") {
    // Every run logs at debug level and ends after idle seconds of idleness, 8 by default.
    args.insert(args.end(), {"--debug", "--idle-exit", idle});
    return run_sim(args);
}

} // namespace

TEST(PowerSystem, NoSourceKeepsTheDefaultLimit) {
    SimRun sim = run({});
    // An idle exit ends the run with status 1.
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "Charger is ready")) << sim.out;
    EXPECT_TRUE(has(sim, "Battery is present"));
    EXPECT_FALSE(has(sim, "Initializing USB PD"));
    EXPECT_FALSE(has(sim, "[CRASH]"));
    EXPECT_EQ(input_limit(sim), 500);
}

TEST(PowerSystem, PlainTypeCSource) {
    SimRun sim = run({"--usb", "typec:1500"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "Initializing USB PD")) << sim.out;
    EXPECT_TRUE(has(sim, "USB PD Mode: 5.000V 1.500A"));
    EXPECT_TRUE(has(sim, "PD Capabilities: 0 (default 1.500A)"));
    EXPECT_FALSE(has(sim, "Request fixed cap"));
    EXPECT_FALSE(has(sim, "[CRASH]"));
    EXPECT_EQ(input_limit(sim), 1500);
}

TEST(PowerSystem, PdSourceGivesNineVolts) {
    SimRun sim = run({"--usb", "pd:5V3A,9V3A"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "Request fixed cap 1")) << sim.out;
    EXPECT_TRUE(has(sim, "[1] fixed 5.000V 3.000A"));
    EXPECT_TRUE(has(sim, "[2] fixed 9.000V 3.000A"));
    EXPECT_TRUE(has(sim, "Request fixed cap 2"));
    EXPECT_TRUE(has(sim, "USB PD Mode: 9.000V 3.000A"));
    EXPECT_TRUE(has(sim, "Unsupported control msg 5")); // the source's Ping
    EXPECT_NE(sim.err.find("VBUS 9000 mV"), std::string::npos) << sim.err;
    EXPECT_NE(sim.err.find("0 Reject, 2 Not_Supported"), std::string::npos) << sim.err;
    EXPECT_EQ(input_limit(sim), 3000);
}

TEST(PowerSystem, ProgrammableSourceKeptAliveForAMinute) {
    // An idle time of 62 keeps the run going past a minute, enough for the repeated requests
    // counted below.
    SimRun sim = run({"--usb", "pd:5V3A,pps:3.3-11V2A"}, "62");
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "[2] PPS 3.300-11.000V 2.000A")) << sim.out;
    // The first request and one every 10 s after it.
    EXPECT_GE(count(sim, "Request PPS cap 2"), 6u);
    // Repeated requests do not renegotiate the mode, so it is logged once.
    EXPECT_EQ(count(sim, "USB PD Mode: 9.000V 2.000A"), 1u);
    EXPECT_FALSE(has(sim, "HRST"));
    EXPECT_EQ(input_limit(sim), 2000);
}

TEST(PowerSystem, RevisionTwoSourceAnsweredWithReject) {
    SimRun sim = run({"--usb", "pd:5V3A,9V2A,rev2"});
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "USB PD Mode: 9.000V 2.000A")) << sim.out;
    EXPECT_TRUE(has(sim, "Unsupported control msg 5"));
    // The Pings after the 5 V and the 9 V contracts.
    EXPECT_NE(sim.err.find("2 Reject, 0 Not_Supported"), std::string::npos) << sim.err;
    EXPECT_EQ(input_limit(sim), 2000);
}

TEST(PowerSystem, ThreeHardResetsFallBackToTypeC) {
    SimRun sim = run({"--usb", "pd:5V3A,9V3A", "--usb-fault", "ignore-requests"}, "12");
    EXPECT_EQ(sim.status, 1) << sim.err;
    // Exactly three hard resets before the fallback; the limit is still 3000 mA afterwards.
    EXPECT_EQ(count(sim, "HRST"), 3u) << sim.out;
    EXPECT_TRUE(has(sim, "Fallback to passive mode"));
    EXPECT_FALSE(has(sim, "USB PD Mode: 9.000V"));
    EXPECT_EQ(input_limit(sim), 3000);
}

TEST(PowerSystem, UnplugAndReplug) {
    SimRun sim = run({"--usb", "pd:5V3A,9V3A", "--usb-toggle-at", "4,6"}, "8");
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "CC change line:0 level:0")) << sim.out;
    EXPECT_TRUE(has(sim, "USB PD Mode: 5.000V 0.500A"));
    EXPECT_TRUE(has(sim, "CC change line:1 level:3"));
    // 9 V is reached once before the toggles at 4 and 6 and again afterwards, while the sink is
    // initialized only once.
    EXPECT_EQ(count(sim, "USB PD Mode: 9.000V 3.000A"), 2u);
    // Charging stopped and started again; the sink was started once.
    EXPECT_EQ(count(sim, "Initializing USB PD"), 1u);
    EXPECT_EQ(input_limit(sim), 3000);
}

TEST(PowerSystem, DiscardedMessagesLeaveTheTypeCCurrent) {
    SimRun sim = run({"--usb", "pd:5V3A,9V3A", "--usb-fault", "discard", "--usb-toggle-at", "8"}, "10");
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_FALSE(has(sim, "USB PD Mode: 9.000V")) << sim.out;
    EXPECT_NE(sim.err.find("received 0 Request"), std::string::npos) << sim.err;
    EXPECT_FALSE(has(sim, "Tx timeout"));
    // The power thread still serves the sink: the cable pulled out is seen.
    EXPECT_TRUE(has(sim, "CC change line:0 level:0"));
    // With the cable out by the end, the limit is back at 500 mA.
    EXPECT_EQ(input_limit(sim), 500);
}

TEST(PowerSystem, BatteryLowAndCritical) {
    struct Case {
        const char* percent;
        const char* transition;
    };
    for(const Case& c : {Case{"15", "Battery state transition: Normal -> Low"},
                         Case{"5", "Battery state transition: Normal -> Critical"}}) {
        SimRun sim = run({"--battery", c.percent}, "4");
        EXPECT_EQ(sim.status, 1) << sim.err;
        EXPECT_TRUE(has(sim, c.transition)) << c.percent << sim.out;
        EXPECT_EQ(input_limit(sim), 500);
    }
    // Charging (here pre-charging a deep-discharged battery) keeps the state
    // Normal; USB PD waits for fast charging, so the limit stays.
    SimRun sim = run({"--battery", "5", "--usb", "typec:3000"}, "4");
    EXPECT_FALSE(has(sim, "Battery state transition")) << sim.out;
    EXPECT_FALSE(has(sim, "Initializing USB PD"));
    EXPECT_EQ(input_limit(sim), 500);
}

TEST(PowerSystem, AbsentBattery) {
    SimRun sim = run({"--battery", "absent"}, "3");
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_TRUE(has(sim, "Battery is not present")) << sim.out;
}

TEST(PowerSystem, MalformedWorldIsRefused) {
    // Each case goes to run_sim directly, without --debug or --idle-exit. It must exit with status
    // 2 and print "vantree-sim: <option> needs" on stderr.
    const std::vector<std::vector<std::string>> cases = {
        {"--usb", "typec:900"}, {"--usb", "pd:"},          {"--usb", "pd:9V3A"},
        {"--usb", "pd:5V3A,pps:11-3.3V3A"}, {"--usb", "pd:5V3A,pps:3.3-11V3A,rev2"}, {"--usb", "pd:5V3A,9V"},
        {"--usb"},              {"--battery", "101"},      {"--battery", "full"},
        {"--usb-toggle-at", "5,4"}, {"--usb-fault", "noise"},
    };
    for(const auto& args : cases) {
        SimRun sim = run_sim(args);
        // The failure message names the first two arguments of the case.
        EXPECT_EQ(sim.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(sim.err.find("vantree-sim: " + args[0] + " needs"), std::string::npos) << sim.err;
    }
}
