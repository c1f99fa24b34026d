// The clock tree against the clock, power and flash models: what the full
// clock set-up leaves in the registers, the device time its waits take,
// the kernel clocks it reports, and the model's refusal of a clock the
// chip cannot run at.

#include "targets/include/tarn_hal_clock.h"

#include "targets/host/models/pwr_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <gtest/gtest.h>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;
using storage_harness::run;

const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

TEST(Clock, FullSetUpLeavesTheSystemOnPll1At160MHz) {
    run([] {
        storage_harness::log_clear();
        hal_chip::reset_and_boot();

        EXPECT_EQ(rcc_model_core_clock_hz(), 160000000u);
        EXPECT_EQ(tarn_hal_cortex_get_core_clock(), 160000000u);
        EXPECT_EQ(rcc::CFGR1::read_field(rcc::kCfgr1SwsMask), rcc::kSwPll1);
        EXPECT_EQ(flash::ACR::read_field(flash::kAcrLatencyMask), 4u);
        EXPECT_EQ(pwr_model_voltage_range(), 1u);
        EXPECT_TRUE(pwr::SVMCR::is_set(pwr::kSvmcrIo2Sv));
        EXPECT_TRUE(rcc_model_clock_on(rcc::APB3ENR, 1)); // SYSCFG

        const uint32_t cr = rcc::CR::read();
        for(uint32_t ready : {rcc::kCrHseRdy, rcc::kCrPll1Rdy, rcc::kCrHsiRdy, rcc::kCrMsikRdy}) {
            EXPECT_TRUE(cr & ready) << ready;
        }
        const uint32_t bdcr = rcc::BDCR::read();
        EXPECT_TRUE(bdcr & rcc::kBdcrLseRdy);
        EXPECT_TRUE(bdcr & rcc::kBdcrLseSysEn);
        EXPECT_EQ(bdcr & rcc::kBdcrLseDrvMask, 0u);

        // PLL1: HSE, 8-16 MHz input, M 1, N 10, P and R /1 and enabled.
        const uint32_t cfgr = rcc::PLL1CFGR::read();
        EXPECT_EQ(cfgr & rcc::kPllCfgrSrcMask, rcc::kPllSrcHse);
        EXPECT_EQ(regs::read_field(rcc::PLL1CFGR::address, rcc::kPllCfgrRgeMask), rcc::kPllRge8To16MHz);
        EXPECT_EQ(cfgr & (rcc::kPllCfgrMMask | rcc::kPllCfgrMBoostMask), 0u);
        EXPECT_EQ(cfgr & (rcc::kPllCfgrPEn | rcc::kPllCfgrREn), rcc::kPllCfgrPEn | rcc::kPllCfgrREn);
        EXPECT_EQ(rcc::PLL1DIVR::read_field(rcc::kPllDivrNMask), 9u);
        EXPECT_EQ(rcc::PLL1DIVR::read_field(rcc::kPllDivrPMask), 0u);
        EXPECT_EQ(rcc::PLL1DIVR::read_field(rcc::kPllDivrRMask), 0u);

        // Every prescaler back to /1.
        EXPECT_EQ(rcc::CFGR2::read() & (rcc::kCfgr2HpreMask | rcc::kCfgr2Ppre1Mask | rcc::kCfgr2Ppre2Mask), 0u);
        EXPECT_EQ(rcc::CFGR3::read() & rcc::kCfgr3Ppre3Mask, 0u);

        // A 1 kHz tick with its interrupt on.
        EXPECT_EQ(systick::LOAD::read(), 159999u);
        EXPECT_EQ(systick::CTRL::read() & 7u, systick::kCtrlClkSource | systick::kCtrlTickInt | systick::kCtrlEnable);

        // MSIK in range 15, the ranges from ICSCR1, trim 0 in the middle.
        EXPECT_TRUE(rcc::ICSCR1::is_set(rcc::kIcscr1MsiRgSel));
        EXPECT_EQ(rcc::ICSCR1::read_field(rcc::kIcscr1MsikRangeMask), 15u);
        EXPECT_EQ(rcc::ICSCR2::read_field(rcc::kIcscr2MsiTrim0Mask), 16u);

        EXPECT_NE(storage_harness::log_text().find("[TarnHalClock] \033[0mInit OK"), std::string::npos);
    });
}

// The waits follow the oscillators: from reset the 16 MHz crystal alone
// takes its start-up time.
TEST(Clock, TheSetUpWaitsForTheCrystal) {
    run([] {
        reg_bus_host_reset_models();
        tarn_hal_cortex_init_early();
        tarn_hal_bus_init_early();
        tarn_hal_clock_init_early();
        EXPECT_EQ(systick::LOAD::read(), 3999u);
        EXPECT_EQ(systick::CTRL::read() & 7u, systick::kCtrlClkSource | systick::kCtrlEnable);
        tarn_hal_bus_enable(TarnHalBusPWR);
        pwr::DBPR::set(pwr::kDbprDbp);
        const uint64_t start = kernel_host_now_ns();
        tarn_hal_clock_init();
        const uint64_t spent = kernel_host_now_ns() - start;
        EXPECT_GE(spent, 2000000u);
        EXPECT_LT(spent, 3000000u);
    });
}

TEST(Clock, KernelClocksComeFromPll1P) {
    run([] {
        hal_chip::reset_and_boot();
        rcc::CCIPR2::set(rcc::kCcipr2SdmmcSel);
        rcc::CCIPR2::write_field(rcc::kCcipr2Sai1SelMask, rcc::kSai1SelPll1P);
        EXPECT_EQ(tarn_hal_clock_get_freq(TarnHalClockHwSdMmc12), 160000000u);
        EXPECT_EQ(tarn_hal_clock_get_freq(TarnHalClockHwSAI1), 160000000u);
    });
}

TEST(ClockDeathTest, KernelClocksNotAsSetUpHalt) {
    struct Case {
        const char* name;
        void (*prepare)();
        TarnHalClockHW hw;
        const char* message;
    };
    const Case cases[] = {
        {"SDMMC on the 48 MHz clock", [] { rcc::CCIPR2::clear(rcc::kCcipr2SdmmcSel); }, TarnHalClockHwSdMmc12,
         "tarn_check failed"},
        {"SAI1 on PLL2 P", [] { rcc::CCIPR2::write_field(rcc::kCcipr2Sai1SelMask, 0); }, TarnHalClockHwSAI1,
         "tarn_check failed"},
        {"PLL1 off and unconfigured",
         [] {
             reg_bus_host_reset_models();
             rcc::CCIPR2::set(rcc::kCcipr2SdmmcSel);
         },
         TarnHalClockHwSdMmc12, "tarn_check failed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run([&] {
                        hal_chip::reset_and_boot();
                        rcc::CCIPR2::set(rcc::kCcipr2SdmmcSel);
                        rcc::CCIPR2::write_field(rcc::kCcipr2Sai1SelMask, rcc::kSai1SelPll1P);
                        c.prepare();
                        tarn_hal_clock_get_freq(c.hw);
                    }),
                    kCrashed, c.message);
    }
}

} // namespace
