#pragma once

// Card clock dividers of the SD/MMC host. SDMMC_CK = SDMMCCLK / (2 x
// divider), and a divider of 0 is SDMMCCLK itself (the controller's
// bypass). Each step of the bring-up picks its divider from the kernel
// clock: some mean the undivided clock outright, the others divide it down
// to a limit, and there a quotient below 1 is taken as 1 (half the kernel
// clock, within the limit) and never as 0, which would run the card
// undivided above the limit.

#include <stdint.h>

#include "targets/include/tarn_hal_sdmmc.h"

namespace tarn_hal_sdmmc_clock {

// A divider that divides: at least 1.
constexpr uint32_t divided(uint32_t kernel_hz, uint32_t per_step) {
    return kernel_hz / per_step < 1 ? 1 : kernel_hz / per_step;
}

// Identification (about 400 kHz): SDMMCCLK / 800 kHz.
constexpr uint32_t identification_divider(uint32_t kernel_hz) {
    return divided(kernel_hz, 800000);
}

// SD data transfer on the 4-bit bus, by the speed the card announced:
// undivided below 50 MHz and for UltraHigh; High SDMMCCLK / 100 MHz above
// 50 MHz; Normal SDMMCCLK / 50 MHz above 25 MHz.
constexpr uint32_t sd_divider(uint32_t kernel_hz, TarnHalSdSpeed speed) {
    if(kernel_hz < 50000000) return 0;
    switch(speed) {
    case TarnHalSdSpeedUltraHigh:
        return 0;
    case TarnHalSdSpeedHigh:
        return kernel_hz > 50000000 ? divided(kernel_hz, 100000000) : 0;
    case TarnHalSdSpeedNormal:
    default:
        return kernel_hz > 25000000 ? divided(kernel_hz, 50000000) : 0;
    }
}

// eMMC high speed: SDMMCCLK / 104 MHz + 1 above 52 MHz, else undivided.
constexpr uint32_t mmc_high_speed_divider(uint32_t kernel_hz) {
    return kernel_hz > 52000000 ? kernel_hz / 104000000 + 1 : 0;
}

// The card clock a divider gives.
constexpr uint32_t card_clock_hz(uint32_t kernel_hz, uint32_t divider) {
    return divider == 0 ? kernel_hz : kernel_hz / (2 * divider);
}

// Microseconds of 74 card clocks (rounded up); 0 when no clock runs.
constexpr uint32_t wait_74_clocks_us(uint32_t kernel_hz, uint32_t divider) {
    const uint32_t hz = card_clock_hz(kernel_hz, divider);
    return hz == 0 ? 0 : (uint32_t)((74000000ull + hz - 1) / hz);
}

} // namespace tarn_hal_sdmmc_clock
