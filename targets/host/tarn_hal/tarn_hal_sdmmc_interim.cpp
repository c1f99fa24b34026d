// Interim: the SDMMC kernel clock until the clock layer is in this tree.
// It is PLL1 P at 160 MHz, set up on the clock controller the way the
// clock start-up leaves it. Goes away with the merge of the clock layer.

#include "targets/include/tarn_hal_clock.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

__attribute__((weak)) uint32_t tarn_hal_clock_get_freq(TarnHalClockHW hw) {
    tarn_check(hw == TarnHalClockHwSdMmc12);
    // HSE 16 MHz, PLL1: M 1, N 10, P 1 -> 160 MHz.
    if(!rcc::CR::is_set(rcc::kCrPll1On)) {
        rcc::CR::set(rcc::kCrHseOn);
        rcc::PLL1CFGR::write(3u | (1u << 16));
        regs::write(rcc::kBase + 0x034, 9u);
        rcc::CR::set(rcc::kCrPll1On);
    }
    tarn_check(rcc::CCIPR2::is_set(rcc::kCcipr2SdmmcSel));
    return 160000000;
}
