// The SiWx917's reset, on its two lines: RESET (PA4, active low) and SWO
// (PC7), which the co-processor samples as its boot strap when RESET rises.
// SWO held low through the reset starts its bootloader; high, its own
// firmware. Both lines are driven only for the pulse and released
// (analog) afterwards, so the co-processor's own pull-ups hold them.

#include "targets/include/tarn_hal_power.h"

#include "core/kernel.h"
#include "targets/include/tarn_hal_gpio.h"

namespace {

// RESET is held low this long; into the bootloader, the strap is held a
// while longer after the release so the co-processor samples it.
constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kBootloaderStrapMs = 150;

} // namespace

void tarn_hal_power_reset_917(bool to_dfu) {
    // High before they become outputs: no glitch on either line.
    tarn_hal_gpio_write(&gpio_917_swo, true);
    tarn_hal_gpio_write(&gpio_917_rst, true);
    tarn_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    tarn_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if(to_dfu) tarn_hal_gpio_write(&gpio_917_swo, false);

    tarn_hal_gpio_write(&gpio_917_rst, false);
    tarn_delay_ms(kResetPulseMs);
    tarn_hal_gpio_write(&gpio_917_rst, true);
    if(to_dfu) tarn_delay_ms(kBootloaderStrapMs);

    tarn_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    tarn_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}
