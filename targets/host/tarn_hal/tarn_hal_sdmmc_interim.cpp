// Interim pieces the SD/MMC host needs from the rest of the hardware layer
// until the pin driver, the interrupt registry and the clock layer are in
// this tree: the SD pins are left as they are, the SDMMC1 line runs one
// registered handler, and the SDMMC kernel clock is PLL1 P at 160 MHz,
// set up on the clock controller the way the clock start-up leaves it.
// Goes away with the merge of those drivers.

#include "targets/include/tarn_hal_clock.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

TarnHalInterruptISR sdmmc_isr = nullptr;
void* sdmmc_context = nullptr;

} // namespace

__attribute__((weak)) void tarn_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull,
                                                 GpioSpeed speed, uint8_t alt_fn) {
    (void)pin;
    (void)mode;
    (void)pull;
    (void)speed;
    (void)alt_fn;
}

extern const GpioPin gpio_sd_card_ck __attribute__((weak)) = {base::GPIOA + 2 * base::GPIO_STRIDE, 1u << 12};
extern const GpioPin gpio_sd_card_cmd __attribute__((weak)) = {base::GPIOA + 3 * base::GPIO_STRIDE, 1u << 2};
extern const GpioPin gpio_sd_card_d0 __attribute__((weak)) = {base::GPIOA + 2 * base::GPIO_STRIDE, 1u << 8};
extern const GpioPin gpio_sd_card_d1 __attribute__((weak)) = {base::GPIOA + 2 * base::GPIO_STRIDE, 1u << 9};
extern const GpioPin gpio_sd_card_d2 __attribute__((weak)) = {base::GPIOA + 2 * base::GPIO_STRIDE, 1u << 10};
extern const GpioPin gpio_sd_card_d3 __attribute__((weak)) = {base::GPIOA + 2 * base::GPIO_STRIDE, 1u << 11};

__attribute__((weak)) void tarn_hal_interrupt_set_isr(TarnHalInterruptId id, TarnHalInterruptISR isr,
                                                      void* context) {
    tarn_check(id == TarnHalInterruptIdSdMmc1);
    tarn_check(!isr || !sdmmc_isr);
    sdmmc_isr = isr;
    sdmmc_context = context;
    const uint32_t bank = irq::SDMMC1 / 32;
    const uint32_t bit = 1u << (irq::SDMMC1 % 32);
    regs::write((isr ? nvic::ISER : nvic::ICER) + 4 * bank, bit);
}

extern "C" void tarn_hal_vector_SDMMC1(void) {
    if(sdmmc_isr) sdmmc_isr(sdmmc_context);
}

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
