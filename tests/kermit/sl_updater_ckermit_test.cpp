// The bootloader client against an outside co-processor on a
// pseudo-terminal (device time held to the host's): a small script plays the bootloader's
// menu and hands the line to C-Kermit for the transfer. The file C-Kermit
// receives must equal the image.

#include "tests/kermit/support/kermit_image.h"
#include "tests/kermit/support/outside_bootloader.h"

#include <gtest/gtest.h>

namespace {

TEST(SlUpdaterCKermit, OutsideBootloaderWithCKermitReceives) {
    const std::vector<uint8_t> image = kermit_image::firmware_like(96 * 1024, 21);
    const outside_bootloader::Result r = outside_bootloader::update(image);
    if(!r.missing.empty()) GTEST_SKIP() << r.missing << " is needed: ./vantree deps installs it";
    EXPECT_EQ(r.peer_status, 0);
    EXPECT_TRUE(r.ok) << r.log << "\npeer:\n" << r.peer_log;
    EXPECT_EQ(r.received.size(), image.size());
    EXPECT_TRUE(r.received == image);
}

} // namespace
