// The bootloader client against an outside co-processor on a
// pseudo-terminal (device time held to the host's): a small script plays the bootloader's
// menu and hands the line to C-Kermit for the transfer. The file C-Kermit
// receives must equal the image.

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/pty_peer.h"
#include "tests/kermit/support/sl_harness.h"
#include "tests/storage/support/storage_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// The outside bootloader: menu texts over its end of the line, then
// C-Kermit receives on the same line, then the result line.
constexpr const char* BOOTLOADER_SCRIPT = R"PY(
import os, subprocess, sys, time
line, workdir = sys.argv[1], sys.argv[2]
fd = os.open(line, os.O_RDWR | os.O_NOCTTY)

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

TEST(SlUpdaterCKermit, OutsideBootloaderWithCKermitReceives) {
    for(const char* program : {"kermit", "socat", "python3"}) {
        if(!pty_peer::have_program(program)) GTEST_SKIP() << program << " is needed: ./vantree deps installs it";
    }
    storage_harness::TempDir dir;
    pty_peer::SocatPair pair(dir.path(""));
    ASSERT_TRUE(pair.ready());
    {
        std::ofstream script(dir.path("bootloader.py"));
        script << BOOTLOADER_SCRIPT;
    }
    pty_peer::Child peer({"python3", dir.path("bootloader.py"), pair.b(), dir.path("")}, dir.path(""),
                         dir.path("peer.log"));

    const std::vector<uint8_t> image = kermit_image::firmware_like(96 * 1024, 21);
    bool ok = false;
    std::string log;
    sl_harness::run_unwired([&](Storage* storage) {
        ASSERT_TRUE(siwx917_model::attach_pty(pair.a().c_str()));
        ASSERT_TRUE(sl_harness::write_file(storage, "/ext/peer.rps", image));
        SlUpdater* updater = sl_updater_alloc();
        sl_harness::log_clear();
        ok = sl_updater_run(updater, "/ext/peer.rps", true, 10, 0);
        log = sl_harness::log_text();
        sl_updater_free(updater);
    });
    EXPECT_EQ(peer.wait(30), 0);
    std::ifstream in(dir.path("FIRMWA.RPS"), std::ios::binary);
    const std::vector<uint8_t> received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream peer_log(dir.path("peer.log"));
    const std::string peer_text((std::istreambuf_iterator<char>(peer_log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(ok) << log << "\npeer:\n" << peer_text;
    EXPECT_EQ(received.size(), image.size());
    EXPECT_TRUE(received == image);
}

} // namespace
