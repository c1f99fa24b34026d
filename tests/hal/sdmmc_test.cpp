// The SD/MMC host against the SDMMC1 controller model with SD and eMMC card
// models on its bus: bring-up of every card kind with the identity, clock
// and bus it ends on, the logged failures of each bring-up step, block
// transfers (aligned, through the bounce buffer, out of range, failing in
// each way the card or the time limit can make them fail), and the clock
// dividers for kernel clocks the board does not have.

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/sdmmc_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/tarn_hal/tarn_hal_sdmmc_host.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_sdmmc.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_sdmmc_clock.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"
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
    // Runs `body` on a freshly started chip in a runtime thread with the
    // Debug log level.
    void run_debug(std::function<void()> body) {
        run([&] {
            hal_chip::reset_and_boot();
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
            tarn_hal_resources_init_early(); // the GPIO port clocks
            ASSERT_TRUE(tarn_hal_sdmmc_init_card()) << log_text();
            EXPECT_TRUE(tarn_hal_sd_alive());
            // The six SD lines are the controller's (alternate function 12).
            for(GpioModelPin pin : {gpio_model_pin('C', 8), gpio_model_pin('C', 9), gpio_model_pin('C', 10),
                                    gpio_model_pin('C', 11), gpio_model_pin('C', 12), gpio_model_pin('D', 2)}) {
                EXPECT_TRUE(gpio_model_in_alternate(pin, 12)) << (int)pin.port << " " << (int)pin.number;
                EXPECT_EQ(gpio_model_config(pin).pull, GpioModelPull::None);
            }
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

/* ---- Bring-up failures ---- */

TarnHalSdmmcHostFault fault(TarnHalSdmmcHostFaultKind kind, uint16_t command, uint32_t skip = 0) {
    return TarnHalSdmmcHostFault{kind, command, skip, 1};
}

constexpr uint16_t acmd(uint16_t n) {
    return TARN_HAL_SDMMC_HOST_ACMD(n);
}

struct FailureCase {
    const char* name;
    TarnHalSdmmcHostCardKind kind;
    bool card; // false: an empty slot
    bool locked;
    std::vector<TarnHalSdmmcHostFault> faults;
    std::vector<const char*> logs; // in this order
};

TEST_F(Sdmmc, BringUpFailuresAreLoggedWithTheirStep) {
    using F = TarnHalSdmmcHostFaultKind;
    const F none = TarnHalSdmmcHostFaultNoResponse;
    const F crc = TarnHalSdmmcHostFaultCommandCrc;
    const F data = TarnHalSdmmcHostFaultDataCrc;
    const FailureCase cases[] = {
        {"empty slot", TarnHalSdmmcHostCardSd, false, false, {},
         {"sdmmc_mmc_power_on failed with error 0x10000000", "sdmmc_init_mmc failed", "MMC init failed, trying SD card",
          "No response to CMD8, assume SD card v1.x", "sdmmc_power_on failed with error 0x00000004",
          "SD card init failed"}},
        {"SD: no answer to ACMD41", TarnHalSdmmcHostCardSd, true, false, {fault(none, acmd(41))},
         {"Response to CMD8, assume SD card v2.x", "sdmmc_power_on failed with error 0x00000004", "SD card init failed"}},
        {"SD: no CID", TarnHalSdmmcHostCardSd, true, false, {fault(none, 2)},
         {"sdmmc_init_card failed with error 0x00000004", "SD card init failed"}},
        {"SD: damaged CSD", TarnHalSdmmcHostCardSdsc, true, false, {fault(crc, 9)},
         {"sdmmc_init_card failed with error 0x00000001", "SD card init failed"}},
        {"SD: block length refused", TarnHalSdmmcHostCardSd, true, false, {fault(none, 16)},
         {"SDMMC_CmdBlockLength failed with error 0x00000004", "SD card init failed"}},
        {"SD: locked", TarnHalSdmmcHostCardSd, true, true, {},
         {"sd_mmc_get_card_status failed", "SD card init failed"}},
        {"SD: damaged SD status", TarnHalSdmmcHostCardSdV1, true, false, {fault(data, acmd(13))},
         {"sd_mmc_get_card_status failed", "SD card init failed"}},
        {"SD: no answer to ACMD51", TarnHalSdmmcHostCardSd, true, false, {fault(none, acmd(51))},
         {"SDMMC_CmdSendSCR failed with error 0x00000004", "sdmmc_wide_bus_enable failed with error 0x00000004",
          "sdmmc_config_wide_bus_operation failed", "SD card init failed"}},
        {"SD: damaged SCR", TarnHalSdmmcHostCardSd, true, false, {fault(data, acmd(51))},
         {"SDCRCFAIL", "sdmmc_wide_bus_enable failed with error 0x00000002", "sdmmc_config_wide_bus_operation failed"}},
        {"SD: no answer to ACMD6", TarnHalSdmmcHostCardSd, true, false, {fault(none, acmd(6))},
         {"sdmmc_wide_bus_enable failed with error 0x00000004", "sdmmc_config_wide_bus_operation failed"}},
        {"eMMC: no answer to CMD1", TarnHalSdmmcHostCardMmc, true, false, {fault(none, 1)},
         {"sdmmc_mmc_power_on failed with error 0x10000000", "sdmmc_init_mmc failed",
          "MMC init failed, trying SD card", "sdmmc_power_on failed with error 0x00000004", "SD card init failed"}},
        {"eMMC: no answer to CMD3", TarnHalSdmmcHostCardMmc, true, false, {fault(none, 3)},
         {"sdmmc_mmc_init_card failed with error 0x00000004", "sdmmc_init_mmc failed", "SD card init failed"}},
        {"eMMC: damaged EXT_CSD", TarnHalSdmmcHostCardMmc, true, false, {fault(data, 8)},
         {"sdmmc_mmc_init_card failed with error 0x00000002", "sdmmc_init_mmc failed", "SD card init failed"}},
        {"eMMC: block length refused", TarnHalSdmmcHostCardMmcHs, true, false, {fault(none, 16)},
         {"SDMMC_CmdBlockLength failed with error 0x00000004", "sdmmc_init_mmc failed", "SD card init failed"}},
        {"eMMC: bus width switch unanswered", TarnHalSdmmcHostCardMmc, true, false, {fault(none, 6)},
         {"sdmmc_mmc_wide_bus_mode failed", "MMC init failed, trying SD card", "SD card init failed"}},
        // The second SWITCH is the power class for high speed.
        {"eMMC: power class switch unanswered", TarnHalSdmmcHostCardMmc, true, false, {fault(none, 6, 1)},
         {"sdmmc_mmc_config_speed_bus_mode failed", "SD card init failed"}},
    };
    for(const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if(c.card) insert(c.kind, 64 * MiB);
        if(c.locked) tarn_hal_sdmmc_host_set_locked(true);
        for(const TarnHalSdmmcHostFault& f : c.faults) tarn_hal_sdmmc_host_add_fault(&f);
        run_debug([&] {
            EXPECT_FALSE(tarn_hal_sdmmc_init_card());
            EXPECT_FALSE(tarn_hal_sd_alive());
            TarnHalSdInfo info;
            EXPECT_FALSE(tarn_hal_sdmmc_get_card_info(&info));
            const std::string log = log_text();
            size_t at = 0;
            for(const char* line : c.logs) {
                const size_t found = log.find(line, at);
                EXPECT_NE(found, std::string::npos) << "\"" << line << "\" in order in\n" << log;
                if(found != std::string::npos) at = found;
            }
        });
        TearDown();
    }
}

/* ---- Transfers ---- */

// A card brought up in the slot, for transfer tests.
class SdmmcTransfer : public Sdmmc {
protected:
    void SetUp() override {
        Sdmmc::SetUp();
        insert(TarnHalSdmmcHostCardSd, 64 * MiB);
    }
    uint32_t bring_up() {
        hal_chip::reset_and_boot();
        EXPECT_TRUE(tarn_hal_sdmmc_init_card()) << log_text();
        TarnHalSdInfo info;
        tarn_hal_sdmmc_get_card_info(&info);
        log_clear();
        return info.logical_block_count;
    }
};

// Buffers at odd addresses go through the bounce buffer a block at a time,
// and only the caller's bytes change.
TEST_F(SdmmcTransfer, UnalignedBuffersGoThroughTheBounceBuffer) {
    run([&] {
        bring_up();
        for(size_t offset : {1u, 2u, 3u}) {
            SCOPED_TRACE(offset);
            std::vector<uint8_t> space(3 * 512 + 8, 0xEE);
            uint8_t* buffer = space.data() + offset;
            ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(buffer, 1, 1, 1000));
            EXPECT_TRUE(std::equal(buffer, buffer + 512, image_bytes(image_, 512, 512).begin()));
            EXPECT_EQ(space[offset - 1], 0xEE);
            EXPECT_EQ(space[offset + 512], 0xEE);
            ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(buffer, 10, 3, 1000));
            EXPECT_TRUE(std::equal(buffer, buffer + 3 * 512, image_bytes(image_, 10 * 512, 3 * 512).begin()));
            EXPECT_EQ(space[offset + 3 * 512], 0xEE);

            for(size_t i = 0; i < 3 * 512; i++) buffer[i] = (uint8_t)(i * 3 + offset);
            ASSERT_TRUE(tarn_hal_sdmmc_write_blocks(buffer, 1000, 3, 1000));
            EXPECT_TRUE(std::equal(buffer, buffer + 3 * 512, image_bytes(image_, 1000 * 512, 3 * 512).begin()));
        }
        EXPECT_TRUE(tarn_hal_sd_alive());
    });
}

// With the runtime's event flag (instead of the polled one of the
// hardware start-up) transfers complete and fail the same way.
TEST_F(SdmmcTransfer, CompletionThroughTheEventFlag) {
    run([&] {
        tarn_hal_sdmmc_init(true);
        bring_up();
        std::vector<uint8_t> got(6 * 512);
        ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(got.data(), 0, 6, 1000)) << log_text();
        EXPECT_EQ(got, image_bytes(image_, 0, got.size()));
        const TarnHalSdmmcHostFault crc = {TarnHalSdmmcHostFaultDataCrc, TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND, 0, 1};
        tarn_hal_sdmmc_host_add_fault(&crc);
        EXPECT_FALSE(tarn_hal_sdmmc_read_blocks(got.data(), 0, 6, 1000));
        EXPECT_TRUE(logged("DMA operation error 0x00000002 for 6 blocks at 0x00000000")) << log_text();
        EXPECT_FALSE(tarn_hal_sd_alive());
        tarn_hal_sdmmc_init(false);
        EXPECT_TRUE(logged("Init OK"));
    });
}

// Ranges past the card are refused before anything is sent, including
// ones whose end only fits because it wraps; the card lives on.
TEST_F(SdmmcTransfer, RangesPastTheEndAreRefusedAndTheCardLives) {
    run([&] {
        const uint32_t blocks = bring_up();
        std::vector<uint8_t> buffer(16 * 512);
        struct Range {
            uint32_t address;
            uint32_t count;
            bool fits;
        };
        for(const Range& r : {Range{blocks - 7, 8, false}, Range{blocks - 8, 8, true}, Range{blocks, 1, false},
                              Range{0xFFFFFFFFu, 2, false}, Range{0xFFFFFFF8u, 16, false}, Range{1, blocks, false}}) {
            SCOPED_TRACE(r.address);
            log_clear();
            const bool count_fits = r.count <= 16;
            if(!count_fits) {
                EXPECT_FALSE(tarn_hal_sdmmc_read_blocks(buffer.data(), r.address, r.count, 1000));
            } else {
                EXPECT_EQ(tarn_hal_sdmmc_read_blocks(buffer.data(), r.address, r.count, 1000), r.fits);
                EXPECT_EQ(tarn_hal_sdmmc_write_blocks(buffer.data(), r.address, r.count, 1000), r.fits);
            }
            EXPECT_EQ(logged("Address out of range"), !r.fits) << log_text();
            EXPECT_TRUE(tarn_hal_sd_alive());
        }
        // Nothing to move succeeds at once, whatever the address.
        EXPECT_TRUE(tarn_hal_sdmmc_read_blocks(buffer.data(), 0xFFFFFFFFu, 0, 1000));
    });
}

struct TransferFailure {
    const char* name;
    bool write;
    uint32_t count;
    TarnHalSdmmcHostFault fault;
    size_t timeout_ms;
    std::vector<const char*> logs;
};

// Every way a transfer fails marks the card dead, with what went wrong
// in the log; the next bring-up finds it again.
TEST_F(SdmmcTransfer, FailedTransfersMarkTheCardDead) {
    const uint16_t any_read = TARN_HAL_SDMMC_HOST_ANY_READ_COMMAND;
    const uint16_t any_write = TARN_HAL_SDMMC_HOST_ANY_WRITE_COMMAND;
    const TransferFailure cases[] = {
        // The data never comes and the time limit ends the wait before the
        // controller's data time-out.
        {"DMA time-out", false, 1, fault(TarnHalSdmmcHostFaultDataTimeout, any_read), 1,
         {"DMA operation timeout for 1 blocks at 0x00000005"}},
        {"data time-out", false, 4, fault(TarnHalSdmmcHostFaultDataTimeout, any_read), 1000,
         {"DMA operation error 0x00000008 for 4 blocks at 0x00000005"}},
        {"damaged block read", false, 4, fault(TarnHalSdmmcHostFaultDataCrc, any_read), 1000,
         {"DMA operation error 0x00000002 for 4 blocks at 0x00000005"}},
        {"damaged block written", true, 1, fault(TarnHalSdmmcHostFaultDataCrc, any_write), 1000,
         {"DMA operation error 0x00000002 for 1 blocks at 0x00000005"}},
        // The stop command then finds the card programming, where it is
        // not a command the card takes.
        {"card stays busy after a write", true, 1, fault(TarnHalSdmmcHostFaultStaysBusy, any_write), 1000,
         {"DMA operation error 0x0000000c for 1 blocks at 0x00000005"}},
        {"read command unanswered", false, 4, fault(TarnHalSdmmcHostFaultNoResponse, 18), 1000,
         {"SDMMC_CmdReadSingle/MultiBlock failed with error 0x00000004",
          "sdmmc_read_blocks_dma call failed for 4 blocks at 0x00000005"}},
        {"write command unanswered", true, 1, fault(TarnHalSdmmcHostFaultNoResponse, 24), 1000,
         {"sdmmc_write_blocks_dma failed with error 0x00000004",
          "sdmmc_write_blocks_dma call failed for 1 blocks at 0x00000005"}},
        {"stop command unanswered", false, 4, fault(TarnHalSdmmcHostFaultNoResponse, 12), 1000,
         {"DMA operation error 0x00000004 for 4 blocks at 0x00000005"}},
    };
    for(const TransferFailure& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run([&] {
            bring_up();
            tarn_hal_sdmmc_host_add_fault(&c.fault);
            std::vector<uint8_t> buffer(c.count * 512, 0x55);
            const bool ok = c.write ? tarn_hal_sdmmc_write_blocks(buffer.data(), 5, c.count, c.timeout_ms) :
                                      tarn_hal_sdmmc_read_blocks(buffer.data(), 5, c.count, c.timeout_ms);
            EXPECT_FALSE(ok);
            EXPECT_FALSE(tarn_hal_sd_alive());
            const std::string log = log_text();
            for(const char* line : c.logs) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
            EXPECT_FALSE(nvic_model_is_enabled(stm32u5::irq::SDMMC1));

            // A bring-up finds the card again, and it works.
            tarn_hal_sdmmc_host_clear_faults();
            tarn_delay_ms(100); // the controller's own data time-out runs out
            ASSERT_TRUE(tarn_hal_sdmmc_init_card()) << log_text();
            std::vector<uint8_t> again(2 * 512);
            ASSERT_TRUE(tarn_hal_sdmmc_read_blocks(again.data(), 0, 2, 1000)) << log_text();
            EXPECT_EQ(again, image_bytes(image_, 0, again.size()));
        });
        TearDown();
    }
}

/* ---- Clock dividers ---- */

// The dividers for kernel clocks the board does not run: where the clock
// is meant to be divided down to a limit, a quotient of 0 becomes 1
// (undivided it would exceed the limit); where the undivided clock is
// meant, it stays 0; no clock never divides by zero.
TEST(SdmmcClock, DividersKeepTheCardWithinItsLimit) {
    using namespace tarn_hal_sdmmc_clock;
    struct Case {
        const char* name;
        uint32_t divider;
        uint32_t expected;
    };
    const Case cases[] = {
        {"identification at 160 MHz: 400 kHz", identification_divider(160000000), 200},
        {"identification at 1 MHz", identification_divider(1000000), 1},
        {"identification at 600 kHz: half, not all of it", identification_divider(600000), 1},
        {"identification without a clock", identification_divider(0), 1},
        {"SD high speed at 160 MHz", sd_divider(160000000, TarnHalSdSpeedHigh), 1},
        {"SD high speed at 80 MHz: 40 MHz, not 80", sd_divider(80000000, TarnHalSdSpeedHigh), 1},
        {"SD high speed at 48 MHz: undivided", sd_divider(48000000, TarnHalSdSpeedHigh), 0},
        {"SD at 160 MHz", sd_divider(160000000, TarnHalSdSpeedNormal), 3},
        {"SD at 60 MHz", sd_divider(60000000, TarnHalSdSpeedNormal), 1},
        {"SD UHS: undivided", sd_divider(160000000, TarnHalSdSpeedUltraHigh), 0},
        {"eMMC high speed at 160 MHz", mmc_high_speed_divider(160000000), 2},
        {"eMMC high speed at 100 MHz", mmc_high_speed_divider(100000000), 1},
        {"eMMC high speed at 52 MHz: undivided", mmc_high_speed_divider(52000000), 0},
    };
    for(const Case& c : cases) EXPECT_EQ(c.divider, c.expected) << c.name;

    EXPECT_EQ(card_clock_hz(160000000, 200), 400000u);
    EXPECT_EQ(card_clock_hz(48000000, 0), 48000000u);
    EXPECT_EQ(wait_74_clocks_us(160000000, 200), 185u);
    EXPECT_EQ(wait_74_clocks_us(600000, identification_divider(600000)), 247u);
    EXPECT_EQ(wait_74_clocks_us(0, identification_divider(0)), 0u);
}

} // namespace
