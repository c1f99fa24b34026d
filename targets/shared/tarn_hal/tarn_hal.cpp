// Start-up and hand-over of the hardware layer: the order in which its
// modules come up and go down, the same on both targets.

#include "targets/include/tarn_hal.h"

#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_clock.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_flash.h"
#include "targets/include/tarn_hal_i2c.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/include/tarn_hal_mpu.h"
#include "targets/include/tarn_hal_nvm.h"
#include "targets/include/tarn_hal_os.h"
#include "targets/include/tarn_hal_random.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_rtc.h"
#include "targets/include/tarn_hal_sai.h"
#include "targets/include/tarn_hal_sdmmc.h"
#include "targets/include/tarn_hal_serial.h"
#include "targets/include/tarn_hal_spi.h"
#include "targets/include/tarn_hal_usb.h"
#include "targets/include/tarn_hal_version.h"

void tarn_hal_init_early(void) {
    tarn_hal_cortex_init_early();
    tarn_hal_clock_init_early();
    tarn_hal_bus_init_early();
    tarn_hal_dma_init_early();
    tarn_hal_resources_init_early();
    tarn_hal_os_init();
    tarn_hal_spi_config_init_early();
    tarn_hal_i2c_init_early();
    // The RTC's early start-up may reset the backup domain (its first start
    // on the LSE crystal): the persistent state reads its block after it.
    tarn_hal_rtc_init_early();
    tarn_hal_nvm_init_early();
    tarn_hal_version_init();
}

void tarn_hal_init(void) {
    tarn_hal_mpu_init();
    // The clock tree before the peripherals that run from it (the SD/MMC
    // host asks it for its kernel clock).
    tarn_hal_clock_init();
    tarn_hal_nvm_init();
    tarn_hal_sdmmc_init(false);
    tarn_hal_random_init();
    tarn_hal_serial_control_init();
    tarn_hal_rtc_init();
    tarn_hal_interrupt_init();
    tarn_hal_flash_init();
    tarn_hal_spi_config_init();
    tarn_hal_i2c_init();
    tarn_hal_usb_init();
    tarn_hal_sai_init();
}

void tarn_hal_deinit_early(void) {
    tarn_hal_rtc_deinit_early();
    tarn_hal_i2c_deinit_early();
    tarn_hal_resources_deinit_early();
    tarn_hal_dma_deinit_early();
    tarn_hal_bus_deinit_early();
    tarn_hal_clock_deinit_early();
}
