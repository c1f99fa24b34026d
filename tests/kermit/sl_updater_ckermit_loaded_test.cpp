// The outside bootloader with C-Kermit on a pseudo-terminal, with the
// device clock in real time and every CPU of the host kept busy: the
// simulator's thread gets the CPU late and in pieces, and the device clock
// must neither jump nor run past the client's timeouts while the firmware
// is not running. The file C-Kermit receives must equal the image.

#include "lib/kernel/port/host/kernel_host.h"
#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/outside_bootloader.h"
#include "tests/kernel/host_load.h"

#include <gtest/gtest.h>

namespace {

TEST(SlUpdaterCKermitLoaded, RealTimeOnABusyHostStillDeliversTheImage) {
    // The only test of this program: the runtime starts in real time.
    kernel_host_set_time_mode(KernelHostTimeReal);
    const std::vector<uint8_t> image = kermit_image::firmware_like(32 * 1024, 22);
    HostLoad load;
    const outside_bootloader::Result r = outside_bootloader::update(image);
    if(!r.missing.empty()) GTEST_SKIP() << r.missing << " is needed: ./vantree deps installs it";
    EXPECT_EQ(r.peer_status, 0);
    EXPECT_TRUE(r.ok) << r.log << "\npeer:\n" << r.peer_log;
    EXPECT_EQ(r.received.size(), image.size());
    EXPECT_TRUE(r.received == image);
}

} // namespace
