// The clock tree on the register bus: the early SysTick set-up on the reset
// clock, the full tree to 160 MHz, and the kernel clocks taken from PLL1.
//
// PLL1 runs from the 16 MHz crystal: M 1, N 10 (field 9) make a 160 MHz
// VCO, and its P and R outputs undivided give 160 MHz to the system clock
// (R) and to the SDMMC and SAI kernels (P). The system clock moves to PLL1
// with the AHB prescaler at /2 first, so the core's supply never sees the
// full step at once, and the prescalers return to /1 afterwards.
//
// The waits here have no time-out: they are the device's first steps, and
// a clock that never starts leaves nothing that could report it.

#include "targets/include/tarn_hal_clock.h"

#include "core/check.h"
#include "core/log.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"

using namespace stm32u5;

namespace {

constexpr const char* TAG = "TarnHalClock";

constexpr uint32_t kResetCoreClockHz = 4000000;
constexpr uint32_t kCoreClockHz = 160000000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kFlashWaitStates = 4;
// PLL1: M divider 1 (field 0), N multiplier 10 (field 9), P and R /1.
constexpr uint32_t kPll1MField = 0;
constexpr uint32_t kPll1NField = 9;
constexpr uint32_t kPll1PField = 0;
constexpr uint32_t kPll1RField = 0;
// Loop passes for the new system clock to settle before the prescalers
// go to /1.
constexpr uint32_t kSettleLoops = 80;
constexpr uint32_t kMsiTrimMiddle = 16;
constexpr uint32_t kMsikRange = 15;

void systick_start(uint32_t core_clock_hz, bool interrupt) {
    systick::LOAD::write(core_clock_hz / kTickHz - 1);
    systick::VAL::write(0);
    systick::CTRL::write(systick::kCtrlClkSource | systick::kCtrlEnable | (interrupt ? systick::kCtrlTickInt : 0));
}

} // namespace

void tarn_hal_clock_init_early(void) {
    tarn_hal_cortex_set_core_clock(kResetCoreClockHz);
    systick_start(kResetCoreClockHz, false);
}

void tarn_hal_clock_init(void) {
    // 1. No tick while the clock changes under it; the I/O supply of ports
    //    G[15:2] declared valid.
    systick::CTRL::clear(systick::kCtrlTickInt);
    tarn_hal_bus_enable(TarnHalBusSYSCFG);
    pwr::SVMCR::set(pwr::kSvmcrIo2Sv);

    // 2. Flash wait states for 160 MHz before the clock gets there.
    flash::ACR::write_field(flash::kAcrLatencyMask, kFlashWaitStates);
    while(flash::ACR::read_field(flash::kAcrLatencyMask) != kFlashWaitStates) {
    }

    // 3. The core's supply in range 1.
    pwr::VOSR::write_field(pwr::kVosrVosMask, pwr::kVosRange1);
    while(!pwr::VOSR::is_set(pwr::kVosrVosRdy)) {
    }

    // 4. The 16 MHz crystal.
    rcc::CR::set(rcc::kCrHseOn);
    while(!rcc::CR::is_set(rcc::kCrHseRdy)) {
    }

    // 5. The 32.768 kHz crystal at its lowest drive, also for the system.
    rcc::BDCR::modify(rcc::kBdcrLseDrvMask, rcc::kBdcrLseSysEn | rcc::kBdcrLseOn);
    while(!rcc::BDCR::is_set(rcc::kBdcrLseRdy)) {
    }

    // 6. PLL1 from the crystal to 160 MHz.
    rcc::PLL1CFGR::write(regs::field_value(rcc::kPllCfgrSrcMask, rcc::kPllSrcHse) |
                         regs::field_value(rcc::kPllCfgrRgeMask, rcc::kPllRge8To16MHz) |
                         regs::field_value(rcc::kPllCfgrMMask, kPll1MField) | rcc::kPllCfgrPEn | rcc::kPllCfgrREn);
    rcc::PLL1DIVR::modify(rcc::kPllDivrNMask | rcc::kPllDivrPMask | rcc::kPllDivrRMask,
                          regs::field_value(rcc::kPllDivrNMask, kPll1NField) |
                              regs::field_value(rcc::kPllDivrPMask, kPll1PField) |
                              regs::field_value(rcc::kPllDivrRMask, kPll1RField));
    rcc::CR::set(rcc::kCrPll1On);
    while(!rcc::CR::is_set(rcc::kCrPll1Rdy)) {
    }

    // 7. The system clock on PLL1, through the AHB prescaler at /2.
    rcc::CFGR2::write_field(rcc::kCfgr2HpreMask, rcc::kHpreDiv2);
    rcc::CFGR1::write_field(rcc::kCfgr1SwMask, rcc::kSwPll1);
    while(rcc::CFGR1::read_field(rcc::kCfgr1SwsMask) != rcc::kSwPll1) {
    }
    for(uint32_t i = 0; i < kSettleLoops; i++) {
        // Kept as a loop: an empty statement the compiler may not remove.
        asm volatile("");
    }
    rcc::CFGR2::clear(rcc::kCfgr2HpreMask | rcc::kCfgr2Ppre1Mask | rcc::kCfgr2Ppre2Mask);
    rcc::CFGR3::clear(rcc::kCfgr3Ppre3Mask);

    // 8. Delays and the tick at the new clock.
    tarn_hal_cortex_set_core_clock(kCoreClockHz);
    systick_start(kCoreClockHz, true);

    // 9. HSI16, and MSIK in range 15 with the ranges taken from ICSCR1.
    rcc::CR::set(rcc::kCrHsiOn);
    while(!rcc::CR::is_set(rcc::kCrHsiRdy)) {
    }
    rcc::ICSCR1::set(rcc::kIcscr1MsiRgSel);
    rcc::ICSCR2::write_field(rcc::kIcscr2MsiTrim0Mask, kMsiTrimMiddle);
    rcc::ICSCR1::write_field(rcc::kIcscr1MsikRangeMask, kMsikRange);
    rcc::CR::set(rcc::kCrMsikOn);
    while(!rcc::CR::is_set(rcc::kCrMsikRdy)) {
    }

    TARN_LOG_I(TAG, "Init OK");
}

void tarn_hal_clock_deinit_early(void) {
}

uint32_t tarn_hal_clock_get_freq(TarnHalClockHW hw) {
    switch((uint32_t)hw) {
    case TarnHalClockHwSdMmc12:
        tarn_check(rcc::CCIPR2::is_set(rcc::kCcipr2SdmmcSel));
        break;
    case TarnHalClockHwSAI1:
        tarn_check(rcc::CCIPR2::read_field(rcc::kCcipr2Sai1SelMask) == rcc::kSai1SelPll1P);
        break;
    default:
        tarn_crash("Unknown hardware");
    }
    // Both kernels run from PLL1 P, set up as tarn_hal_clock_init does.
    const uint32_t cfgr = rcc::PLL1CFGR::read();
    const uint32_t divr = rcc::PLL1DIVR::read();
    tarn_check((cfgr & rcc::kPllCfgrSrcMask) == rcc::kPllSrcHse);
    tarn_check(regs::field_value(rcc::kPllCfgrMMask, kPll1MField) == (cfgr & rcc::kPllCfgrMMask));
    tarn_check((divr & rcc::kPllDivrNMask) == kPll1NField);
    tarn_check(((divr & rcc::kPllDivrPMask) >> regs::field_shift(rcc::kPllDivrPMask)) == kPll1PField);
    return kCoreClockHz;
}
