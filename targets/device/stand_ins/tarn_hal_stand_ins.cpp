// TEMPORARY: weak stand-ins for hardware-layer functions whose device
// drivers are still being written on other branches (start-up; SD/MMC
// host; backup registers). They exist only so that the whole device image
// links and its size and stacks can be measured. Each one halts with a crash report
// naming itself, so an image that reaches one says so at once.
//
// Delete this folder once those drivers are merged: check_stand_ins.py
// fails the build as soon as a real definition of any of these exists in
// the firmware's libraries.

#include <stddef.h>
#include <stdint.h>

#include "core/check.h"
#include "targets/include/tarn_hal.h"
#include "targets/include/tarn_hal_nvm.h"
#include "targets/include/tarn_hal_sdmmc.h"

#define STAND_IN extern "C" __attribute__((weak))
#define MISSING(name) tarn_crash("No device driver: " name)

// Start-up.
STAND_IN void tarn_hal_init_early(void) { MISSING("tarn_hal_init_early"); }
STAND_IN void tarn_hal_init(void) { MISSING("tarn_hal_init"); }

// SD/MMC host.
STAND_IN bool tarn_hal_sdmmc_init_card(void) { MISSING("tarn_hal_sdmmc_init_card"); }
STAND_IN bool tarn_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    (void)buffer, (void)address, (void)count, (void)timeout_ms;
    MISSING("tarn_hal_sdmmc_read_blocks");
}
STAND_IN bool tarn_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms) {
    (void)buffer, (void)address, (void)count, (void)timeout_ms;
    MISSING("tarn_hal_sdmmc_write_blocks");
}
STAND_IN bool tarn_hal_sdmmc_get_card_info(TarnHalSdInfo* info) {
    (void)info;
    MISSING("tarn_hal_sdmmc_get_card_info");
}
STAND_IN bool tarn_hal_sd_alive(void) { MISSING("tarn_hal_sd_alive"); }
