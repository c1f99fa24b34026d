// The simulator's --flash option: a missing file becomes an erased 4 MiB
// flash that the run leaves in place, an existing one keeps its contents,
// and a file that cannot be a flash stops the simulator before it starts.

#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

struct SimRun {
    int status;
    std::string output;
};

SimRun simulate(const std::string& arguments) {
    const std::string command = std::string(VANTREE_SIM_PATH) + " --idle-exit 1 " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    SimRun run = {-1, ""};
    if(!pipe) return run;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FlashSimTest, FlashFile) {
    storage_harness::TempDir dir;
    const std::string path = dir.path("flash.bin");

    SimRun run = simulate("--flash " + path);
    EXPECT_EQ(run.status, 1) << run.output; // ended idle
    const std::string made = read_host_file(path);
    EXPECT_EQ(made, std::string(4 * 1024 * 1024, '\xff'));

    // What is in the file stays there across runs.
    std::string programmed = made;
    programmed.replace(300 * 8192, 11, "firmware!!!");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << programmed;
    run = simulate("--flash " + path);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(read_host_file(path) == programmed);

    const std::string odd = dir.path("odd.bin");
    std::ofstream(odd, std::ios::binary) << std::string(1000, '\xff');
    run = simulate("--flash " + odd);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("cannot use '" + odd + "' as the flash"), std::string::npos) << run.output;

    run = simulate("--flash");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("--flash needs a file"), std::string::npos) << run.output;
}

} // namespace
