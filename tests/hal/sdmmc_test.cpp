// The SD/MMC host against the SDMMC1 controller model with SD and eMMC card
// models on its bus: bring-up of every card kind with the identity, clock
// and bus it ends on, the logged failures of each bring-up step, block
// transfers (aligned, through the bounce buffer, out of range, failing in
// each way the card or the time limit can make them fail), and the clock
// dividers for kernel clocks the board does not have.

#include "targets/host/models/sdmmc_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "targets/include/tarn_hal_sdmmc.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_sdmmc_clock.h"
#include "tests/storage/support/storage_harness.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace storage_harness;
namespace sd = stm32u5::sdmmc;

namespace {

constexpr uint64_t kGiB = 1024 * MiB;

// A recognisable byte for every position of the image.
uint8_t pattern(uint64_t offset) {
    return (uint8_t)((offset * 2654435761u) >> 13);
}

// A sparse image with the pattern in its first and last 64 blocks.
void make_image(const std::string& path, uint64_t size) {
    make_blank_image(path, size);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> chunk(64 * 512);
    for(uint64_t start : {(uint64_t)0, size - chunk.size()}) {
        for(size_t i = 0; i < chunk.size(); i++) chunk[i] = pattern(start + i);
        ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), (off_t)start), (ssize_t)chunk.size());
    }
    close(fd);
}

std::vector<uint8_t> image_bytes(const std::string& path, uint64_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), size, (off_t)offset), (ssize_t)size);
    close(fd);
    return bytes;
}

bool logged(const std::string& text) {
    return log_text().find(text) != std::string::npos;
}

uint32_t clkcr() {
    return regs::read(sd::kBase + sd::CLKCR);
}

class Sdmmc : public testing::Test {
protected:
    void SetUp() override {
        reg_bus_host_reset_models();
    }
    void TearDown() override {
        tarn_hal_sdmmc_host_remove();
    }
    // An image of `size` bytes in the slot as a card of `kind`.
    void insert(TarnHalSdmmcHostCardKind kind, uint64_t size) {
        image_ = dir_.path("card.img");
        make_image(image_, size);
        ASSERT_TRUE(tarn_hal_sdmmc_host_insert_kind(image_.c_str(), kind));
    }
    // Runs `body` in a runtime thread with the Debug log level.
    void run_debug(std::function<void()> body) {
        run([&] {
            tarn_log_set_level(TarnLogLevelDebug);
            log_clear();
            body();
            tarn_log_set_level(TarnLogLevelInfo);
        });
    }

    TempDir dir_;
    std::string image_;
};

/* ---- Bring-up ---- */

struct KindCase {
    const char* name;
    TarnHalSdmmcHostCardKind kind;
    uint64_t size;
    TarnHalSdType type;
    TarnHalSdVersion version;
    TarnHalSdSpeed speed;
    uint32_t divider; // CLKCR CLKDIV at the end (the kernel clock is 160 MHz)
    bool ddr;
    const char* log;  // a line of this kind's way through the bring-up
    const char* product;
};

TEST_F(Sdmmc, EveryCardKindComesUpOnAFourBitBusAtItsClock) {
    const KindCase cases[] = {
        {"SDHC", TarnHalSdmmcHostCardSd, 64 * MiB, TarnHalSdTypeHCXC, TarnHalSdVersion2, TarnHalSdSpeedHigh, 1, false,
         "Response to CMD8, assume SD card v2.x", "SIMSD"},
        {"SDHC with a UHS grade", TarnHalSdmmcHostCardSdUhs, 64 * MiB, TarnHalSdTypeHCXC, TarnHalSdVersion2,
         TarnHalSdSpeedUltraHigh, 0, false, "Response to CMD8, assume SD card v2.x", "SIMSD"},
        {"SDSC v2", TarnHalSdmmcHostCardSdsc, 64 * MiB, TarnHalSdTypeSC, TarnHalSdVersion2, TarnHalSdSpeedNormal, 3,
         false, "Response to CMD8, assume SD card v2.x", "SIMSD"},
        {"SDSC v1", TarnHalSdmmcHostCardSdV1, 64 * MiB, TarnHalSdTypeSC, TarnHalSdVersion1, TarnHalSdSpeedNormal, 3,
         false, "No response to CMD8, assume SD card v1.x", "SIMSD"},
        {"eMMC up to 2 GiB", TarnHalSdmmcHostCardMmc, 64 * MiB, TarnHalSdTypeMMCLowCapacity, TarnHalSdVersion1,
         TarnHalSdSpeedNormal, 2, true, "Found low capacity MMC", "VTEMM"},
        {"eMMC above 2 GiB", TarnHalSdmmcHostCardMmc, 3 * kGiB, TarnHalSdTypeMMCHighCapacity, TarnHalSdVersion1,
         TarnHalSdSpeedNormal, 2, true, "Found high capacity MMC", "VTEMM"},
        {"eMMC without DDR", TarnHalSdmmcHostCardMmcHs, 64 * MiB, TarnHalSdTypeMMCLowCapacity, TarnHalSdVersion1,
         TarnHalSdSpeedNormal, 2, false, "Found low capacity MMC", "VTEMM"},
        // No high speed: the identification clock stays.
        {"eMMC at 26 MHz", TarnHalSdmmcHostCardMmcLegacy, 64 * MiB, TarnHalSdTypeMMCLowCapacity, TarnHalSdVersion1,
         TarnHalSdSpeedNormal, 200, false, "Found low capacity MMC", "VTEMM"},
    };
    for(const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        insert(c.kind, c.size);
        run_debug([&] {
            ASSERT_TRUE(tarn_hal_sdmmc_init_card()) << log_text();
            EXPECT_TRUE(tarn_hal_sd_alive());
            TarnHalSdInfo info;
            ASSERT_TRUE(tarn_hal_sdmmc_get_card_info(&info));
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.version, c.version);
            EXPECT_EQ(info.speed, c.speed);
            EXPECT_EQ(info.logical_block_count, c.size / 512);
            EXPECT_EQ(info.logical_block_size, 512u);
            EXPECT_STREQ(info.product_name, c.product);
            EXPECT_EQ(info.manufacturing_year, 2024);
            EXPECT_TRUE(logged(c.log)) << log_text();
            const bool mmc = c.type == TarnHalSdTypeMMCLowCapacity || c.type == TarnHalSdTypeMMCHighCapacity;
            EXPECT_EQ(logged("MMC init failed, trying SD card"), !mmc);

            EXPECT_EQ(clkcr() & sd::kClkcrClkDivMask, c.divider);
            EXPECT_EQ(clkcr() & sd::kClkcrWidBusMask, sd::kClkcrWidBus4);
            EXPECT_EQ((clkcr() & sd::kClkcrDdr) != 0, c.ddr);

            // The first and last blocks read back as the image holds them,
            // in one transfer and block by block.
            const uint32_t last = info.logical_block_count - 8;
            std::vector<uint8_t> got(8 * 512);
            ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(got.data(), last, 8, 1000)) << log_text();
            EXPECT_EQ(got, image_bytes(image_, (uint64_t)last * 512, got.size()));
            ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(got.data(), 3, 1, 1000));
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, image_bytes(image_, 3 * 512, 512).begin()));

            // Writes land where they were meant to.
            std::vector<uint8_t> out(5 * 512);
            for(size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7 + c.kind);
            ASSERT_TRUE(tarn_hal_sdmmc_write_blocks(out.data(), 100, 5, 1000)) << log_text();
            ASSERT_TRUE(tarn_hal_sdmmc_write_blocks(out.data(), 200, 1, 1000)) << log_text();
            EXPECT_TRUE(tarn_hal_sd_alive());
            EXPECT_EQ(out, image_bytes(image_, 100 * 512, out.size()));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, image_bytes(image_, 200 * 512, 512).begin()));
            // The interrupt line is only routed while a transfer runs.
            EXPECT_FALSE(nvic_model_is_enabled(stm32u5::irq::SDMMC1));
        });
        TearDown();
    }
}

} // namespace
