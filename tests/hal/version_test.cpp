// The device's identity from the information block model: unique id, the
// OTP blocks as the factory programs them, and what the version module
// makes of blank, provisioned and damaged blocks.

#include "targets/include/tarn_hal_version.h"

#include "targets/host/tarn_hal/tarn_hal_flash_host.h"
#include "targets/host/tarn_hal/tarn_hal_host_config.h"
#include "targets/shared/tarn_hal/tarn_hal_version_otp.h"
#include "tests/storage/support/storage_harness.h"

#include "core/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace otp = tarn_hal_version_otp;
using storage_harness::run;

// The bytes run upward so the reversal checked in the blank-OTP test is easy to see: the uid
// getter returns them last byte first.
constexpr uint8_t kUid[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

// A block with a good header for block `number` (1 to 4).
std::vector<uint8_t> block(uint8_t number) {
    // Every byte starts as 0xFF, so after the header is copied in, the rest of the block reads as
    // unprogrammed, the same as an erased block.
    std::vector<uint8_t> b(otp::kBlockSize, 0xFF);
    // The header holds the magic value and the block number, with the two remaining fields left at
    // zero.
    otp::Header h{otp::kMagic, number, 0, 0};
    std::memcpy(b.data(), &h, sizeof(h));
    return b;
}

// Blocks are numbered from 1, so block n begins at (n - 1) * kBlockSize in the OTP area. For
// example, block 3 is written at offset 2 * kBlockSize.
void program_block(uint8_t number, const std::vector<uint8_t>& bytes) {
    tarn_hal_flash_host_write_otp((number - 1u) * otp::kBlockSize, bytes.data(), bytes.size());
}

// Clearing the harness log first means the returned text holds only what this one init wrote.
std::string init_and_log() {
    storage_harness::log_clear();
    tarn_hal_version_init();
    return storage_harness::log_text();
}

// This is the target carried in the image's own version. The module falls back to it when no OTP
// block supplies one.
uint8_t own_target() {
    return version_get_target(version_get());
}

TEST(Version, BlankOtpFallsBackToTheImagesOwnTarget) {
    run([] {
        // With all four blocks erased, every "OTPn:" status in the log comes out empty.
        tarn_hal_flash_host_erase_otp();
        tarn_hal_flash_host_set_unique_id(kUid);
        const std::string log = init_and_log();
        // The expected text includes the colour-reset escape that follows the tag, so any change
        // to the log formatting breaks this match.
        EXPECT_NE(log.find("[TarnHalVersion] \033[0mOTP1: , OTP2: , OTP3: , OTP4: "), std::string::npos) << log;
        EXPECT_EQ(tarn_hal_version_get_hw_target(), own_target());
        EXPECT_TRUE(tarn_hal_version_check_target_match());
        EXPECT_STREQ(tarn_hal_version_get_model_code(), "Unknown");
        // The id most significant byte first; the MAC from the fixed prefix
        // and the id's lowest bytes.
        const uint8_t reversed[12] = {0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
        EXPECT_EQ(std::memcmp(tarn_hal_version_get_uid(), reversed, 12), 0);
        // The MAC ends with the last three bytes of the reversed id, 0x03, 0x02, 0x01.
        const uint8_t mac[6] = {0x02, 0x56, 0x54, 0x03, 0x02, 0x01};
        EXPECT_EQ(std::memcmp(tarn_hal_version_get_usb_mac(), mac, 6), 0);
    });
}

TEST(Version, TheSimulatorsHardwareTargetIsProvisionedInBlock1) {
    run([] {
        tarn_hal_flash_host_erase_otp();
        // Adding one guarantees a target that differs from the image's own, even when the value
        // wraps at 255, so the mismatch check must report false.
        const uint8_t other = (uint8_t)(own_target() + 1);
        tarn_hal_host_config_set_hw_target(other);
        const std::string log = init_and_log();
        // The test programmed nothing, yet block 1 shows valid. The target set in the host config
        // therefore reaches the module through block 1.
        EXPECT_NE(log.find("OTP1: valid, OTP2: , OTP3: , OTP4: "), std::string::npos) << log;
        EXPECT_EQ(tarn_hal_version_get_hw_target(), other);
        EXPECT_FALSE(tarn_hal_version_check_target_match());
        EXPECT_STREQ(tarn_hal_version_get_model_code(), "SIM-U5A5");
        const uint8_t mac[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
        EXPECT_EQ(std::memcmp(tarn_hal_version_get_usb_mac(), mac, 6), 0);

        // Restoring the matching target, re-initialising and erasing leave no provisioned block 1
        // behind for the tests that follow.
        tarn_hal_host_config_set_hw_target(own_target());
        tarn_hal_version_init();
        EXPECT_TRUE(tarn_hal_version_check_target_match());
        tarn_hal_flash_host_erase_otp();
    });
}

// A block counts only with its header right and its checked bytes not
// all blank.
TEST(Version, WhichBlocksCountAsProvisioned) {
    // Each case builds a good block, lets `damage` edit it, and programs it. `valid` says whether
    // the log should mark that block valid.
    struct Case {
        const char* name;
        uint8_t number;
        void (*damage)(std::vector<uint8_t>&);
        bool valid;
    };
    const Case cases[] = {
        {"block 2", 2, [](std::vector<uint8_t>&) {}, true},
        {"block 3", 3, [](std::vector<uint8_t>&) {}, true},
        {"block 4", 4, [](std::vector<uint8_t>&) {}, true},
        {"wrong magic", 2, [](std::vector<uint8_t>& b) { b[0] ^= 1; }, false},
        {"another block's number", 3, [](std::vector<uint8_t>& b) { b[2] = 2; }, false},
        {"all zero", 4, [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0); }, false},
        {"blank", 2, [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0xFF); }, false},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tarn_hal_flash_host_erase_otp();
            std::vector<uint8_t> b = block(c.number);
            c.damage(b);
            program_block(c.number, b);
            const std::string log = init_and_log();
            std::string expected = "OTP1: , OTP2: , OTP3: , OTP4: ";
            if(c.valid) {
                // Finding "OTPn: " and skipping its 6 characters lands just after the space. For
                // block 3 the expected text becomes "OTP1: , OTP2: , OTP3: valid, OTP4: ".
                const size_t at = expected.find("OTP" + std::to_string(c.number) + ": ") + 6;
                expected.insert(at, "valid");
            }
            EXPECT_NE(log.find(expected), std::string::npos) << log;
        }
        // A provisioned block 1 with a damaged header is not taken.
        tarn_hal_flash_host_erase_otp();
        // Because the host-config target differs from the image's own, a wrongly accepted block 1
        // would show up as a changed hw target.
        tarn_hal_host_config_set_hw_target((uint8_t)(own_target() + 1));
        std::vector<uint8_t> b = block(1);
        // The block-1 slot gets a header that names block 4. Only its first 4 bytes are
        // programmed, and init must fall back to the image's target.
        b[2] = 4;
        program_block(1, {b.begin(), b.begin() + 4});
        init_and_log();
        EXPECT_EQ(tarn_hal_version_get_hw_target(), own_target());
        // Erasing and re-initialising leave the module with no block 1 in force.
        tarn_hal_flash_host_erase_otp();
        tarn_hal_version_init();
    });
}

} // namespace
