// The audio interface's start-up against the SAI1, GPDMA and GPIO models:
// the clock divider and its log lines, block A's I2S set-up left stopped,
// its DMA channel, the amplifier held off from its first instant, and the
// block stopping at the end of a frame (or never, without its clock).

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/sai_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_sai.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace stm32u5;

constexpr GpioModelPin kAudioEn = gpio_model_pin('H', 3);
constexpr uint32_t kPll1PEn = 1u << 16;

std::string info(const std::string& text) {
    return "[TarnHalSAI] \033[0m" + text;
}

// The board after the early start-up, PLL1 running with its P output as
// the clock start-up leaves it.
void with_board(const std::function<void()>& body) {
    storage_harness::run([&] {
        hal_chip::reset_and_boot();
        tarn_hal_bus_init_early();
        tarn_hal_dma_init_early();
        tarn_hal_resources_init_early();
        rcc::PLL1CFGR::set(kPll1PEn);
        rcc::CR::set(rcc::kCrPll1On);
        body();
    });
}

TEST(Sai, InitSetsUpBlockAAt44100HzAndStopsThere) {
    with_board([] {
        storage_harness::log_clear();
        tarn_hal_sai_init();
        const std::string log = storage_harness::log_text();
        // 160 MHz / (256 x 44100) = 14.17: MCKDIV 14, 44642 Hz, 1.23 % fast.
        EXPECT_NE(log.find(info("mckdiv: 14, real_freq: 44642")), std::string::npos) << log;
        EXPECT_NE(log.find(info("error: 1.23%")), std::string::npos) << log;
        EXPECT_NE(log.find(info("tarn_hal_sai_init done")), std::string::npos) << log;

        EXPECT_EQ(rcc::CCIPR2::read_field(rcc::kCcipr2Sai1SelMask), 2u);
        const uint32_t cr1 = regs::read(base::SAI1 + sai::ACR1);
        EXPECT_FALSE(cr1 & sai::kCr1SaiEn);
        EXPECT_EQ(cr1 & sai::kCr1ModeMask, 0u); // master transmitter
        EXPECT_EQ(regs::field_value(sai::kCr1DsMask, sai::kCr1Ds16), cr1 & sai::kCr1DsMask);
        EXPECT_TRUE(cr1 & sai::kCr1Mono);
        EXPECT_EQ((cr1 & sai::kCr1MckDivMask) >> 20, 14u);
        const uint32_t frcr = regs::read(base::SAI1 + sai::AFRCR);
        EXPECT_EQ(frcr & sai::kFrcrFrlMask, 31u);
        EXPECT_EQ((frcr & sai::kFrcrFsAllMask) >> 8, 15u);
        EXPECT_TRUE(frcr & sai::kFrcrFsOff);
        const uint32_t slotr = regs::read(base::SAI1 + sai::ASLOTR);
        EXPECT_EQ((slotr & sai::kSlotrNbSlotMask) >> 8, 1u);
        EXPECT_EQ((slotr & sai::kSlotrSlotSzMask) >> 6, 1u);
        EXPECT_EQ(slotr >> 16, 0x3u);
        for(uint8_t n : {8, 9, 10}) EXPECT_TRUE(gpio_model_in_alternate(gpio_model_pin('A', n), 13)) << (int)n;

        // The DMA channel: the highest free one, feeding block A's data
        // register with half-words, not started.
        const GpdmaModelChannel channel = gpdma_model_channel(11);
        EXPECT_EQ(channel.dar, base::SAI1 + sai::ADR);
        EXPECT_EQ(channel.tr2 & gpdma::kTr2ReqselMask, 36u);
        EXPECT_FALSE(channel.enabled);
        EXPECT_EQ(sai_model_block(0).enabled, false);

        // Enabled as it is configured, the block makes 44642 frames a
        // second (nothing feeds it: each one is an underrun).
        const uint64_t start = kernel_host_now_ns();
        regs::set(base::SAI1 + sai::ACR1, sai::kCr1SaiEn);
        storage_harness::sleep_ms(100);
        const SaiModelBlockStats running = sai_model_block(0);
        const double seconds = (double)(kernel_host_now_ns() - start) / 1e9;
        EXPECT_TRUE(running.enabled);
        EXPECT_NEAR((double)running.frames, 44642 * seconds, 2);
        EXPECT_EQ(running.underruns, running.frames);
        EXPECT_TRUE(tarn_hal_sai_disable());
    });
}

// The amplifier is switched off from the first instant: its control pin
// is low before it becomes an output, even when its output latch was left
// high.
TEST(Sai, AmplifierStaysOff) {
    with_board([] {
        tarn_hal_gpio_write(&gpio_audio_en, true); // latch high, pin still analog
        int rising = 0;
        const int watch = gpio_model_watch(
            kAudioEn, [](GpioModelPin, bool level, void* context) { *static_cast<int*>(context) += level; }, &rising);
        tarn_hal_sai_init();
        gpio_model_unwatch(watch);
        EXPECT_EQ(rising, 0);
        EXPECT_FALSE(gpio_model_level(kAudioEn));
        const GpioModelPinConfig config = gpio_model_config(kAudioEn);
        EXPECT_EQ(config.mode, GpioModelMode::Output);
        EXPECT_FALSE(config.open_drain);
    });
}

// A running block stops at the end of its frame; without its kernel clock
// it never does, and the disable gives up.
TEST(Sai, DisableWaitsForTheEndOfTheFrame) {
    with_board([] {
        tarn_hal_sai_init();
        regs::set(base::SAI1 + sai::ACR1, sai::kCr1SaiEn);
        storage_harness::sleep_ms(1);
        uint64_t start = reg_bus_host_now_ns();
        EXPECT_TRUE(tarn_hal_sai_disable());
        EXPECT_LE(reg_bus_host_now_ns() - start, 23000u); // one frame: 22.4 us
        EXPECT_FALSE(sai_model_block(0).enabled);

        regs::set(base::SAI1 + sai::ACR1, sai::kCr1SaiEn);
        // PLL1 runs the core and cannot stop; its P output can.
        rcc::PLL1CFGR::clear(rcc::kPllCfgrPEn);
        start = reg_bus_host_now_ns();
        EXPECT_FALSE(tarn_hal_sai_disable());
        EXPECT_TRUE(sai_model_block(0).enabled);
        // About 91 000 polls.
        EXPECT_GE(reg_bus_host_now_ns() - start, 91428u * REG_BUS_HOST_ACCESS_NS);
        // With its clock back the block ends its frame.
        rcc::PLL1CFGR::set(rcc::kPllCfgrPEn);
        EXPECT_TRUE(tarn_hal_sai_disable());
        EXPECT_FALSE(sai_model_block(0).enabled);
    });
}

} // namespace
