/*
 * Runs the SiWx917 client against an outside bootloader for a test. update() checks that kermit,
 * socat and python3 are on the PATH, links two pseudo-terminals with socat, and writes the Python
 * script into a temporary directory. It then starts the script on end b and runs the client in the
 * harness runtime on end a. The script waits for the client's keys, answers with menu texts, and
 * hands its end to C-Kermit to receive the image. Afterwards the client's return value and log,
 * the script's status and log, and the received file are gathered into a Result.
 */
#include "tests/kermit/support/outside_bootloader.h"

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "tests/kermit/support/pty_peer.h"
#include "tests/kermit/support/sl_harness.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace outside_bootloader {
namespace {

// The outside bootloader: menu texts over its end of the line, then
// C-Kermit receives on the same line, then the result line.
constexpr const char* BOOTLOADER_SCRIPT = R"PY(
import os, subprocess, sys, time
line, workdir = sys.argv[1], sys.argv[2]
fd = os.open(line, os.O_RDWR | os.O_NOCTTY)
print("line open", flush=True)

def say(text):
    os.write(fd, text.encode())

def wait_for(keys):
    while True:
        c = os.read(fd, 1)
        if c and c in keys:
            return c

wait_for(b"\x00")
say("\r\nEnter 'U' to continue\r\n")
wait_for(b"U")
say("\r\nBootLoader Version 9.9\r\nB Burn Wireless Firmware\r\nb Change UART Baud Rate\r\nEnter Next Command\r\n")
wait_for(b"b")
say("\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n")
wait_for(b"012345")
wait_for(b"U")
say("U")
time.sleep(0.05)
say("\r\nBaud Rate was updated successfully!\r\n")
time.sleep(0.3)
say("\r\nEnter Next Command\r\n")
wait_for(b"B")
say("\r\nEnter Wireless Image No(0-f)\r\n")
wait_for(b"0")
kermit = subprocess.Popen(
    ["kermit", "-Y", "-q", "-C",
     "set line " + line + ", set speed 115200, set carrier-watch off, set flow none, set parity none, "
     "set file type binary, set file names literal, set file collision overwrite, "
     "set send negotiation-string-max-length 13, set receive packet-length 4000, "
     "set receive timeout 10, receive, exit"],
    cwd=workdir)
time.sleep(1.0)  # C-Kermit has the line open before the client starts
say("\r\nSend NWP firmware(*.rps) \r\n")
status = kermit.wait(timeout=60)
time.sleep(0.2)
say("\r\nFirmware received, installing...\r\n")
time.sleep(0.5)
say("\r\nUpgradation Successful\r\n" if status == 0 else "\r\nUpgradation Failed\r\n")
time.sleep(0.5)
)PY";

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// missing log or received file reads as "".
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits until the script has its end of the line open: starting Python can
// take seconds on a busy host, longer than the client waits for the
// bootloader's first answer.
bool wait_for_line_open(const std::string& log_path) {
    // Polls the log every 20 ms for up to 60 seconds. The script prints "line open", flushed, only
    // after it has opened its end, so finding it means the far end is listening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while(std::chrono::steady_clock::now() < deadline) {
        if(read_text(log_path).find("line open") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

Result update(const std::vector<uint8_t>& image) {
    Result result;
    // Returns at the first missing program with its name in result.missing and ok still false;
    // nothing else is filled in.
    for(const char* program : {"kermit", "socat", "python3"}) {
        if(!pty_peer::have_program(program)) {
            result.missing = program;
            return result;
        }
    }
    storage_harness::TempDir dir;
    pty_peer::SocatPair pair(dir.path(""));
    EXPECT_TRUE(pair.ready());
    // Without both pty links there is no line, so the result goes back with missing empty and ok
    // false.
    if(!pair.ready()) return result;
    {
        // The block closes the stream, flushing the script to disk before python3 is started on
        // it.
        std::ofstream script(dir.path("bootloader.py"));
        script << BOOTLOADER_SCRIPT;
    }
    // The script gets end b and the directory; C-Kermit runs with that directory as cwd, so the
    // received file lands beside the logs.
    pty_peer::Child peer({"python3", dir.path("bootloader.py"), pair.b(), dir.path("")}, dir.path(""),
                         dir.path("peer.log"));
    // On failure the peer log is printed, showing how far the script got.
    EXPECT_TRUE(wait_for_line_open(dir.path("peer.log"))) << read_text(dir.path("peer.log"));
    sl_harness::run_unwired([&](Storage* storage) {
        // The client's side is end a; an ASSERT here leaves only this lambda, skipping the run.
        ASSERT_TRUE(siwx917_model::attach_pty(pair.a().c_str()));
        ASSERT_TRUE(sl_harness::write_file(storage, "/ext/peer.rps", image));
        SlUpdater* updater = sl_updater_alloc();
        sl_harness::log_clear();
        result.ok = sl_updater_run(updater, "/ext/peer.rps", true, 10, 0);
        result.log = sl_harness::log_text();
        sl_updater_free(updater);
    });
    // A time-out gives -1 and the script is killed.
    result.peer_status = peer.wait(30);
    // An absent file leaves received empty.
    const std::string received = read_text(dir.path("FIRMWA.RPS"));
    result.received.assign(received.begin(), received.end());
    result.peer_log = read_text(dir.path("peer.log"));
    return result;
}

} // namespace outside_bootloader
