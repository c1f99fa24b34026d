// Start-up of the host hardware layer: the same sequence as the device, for
// the pieces the host runs so far.

#include "targets/include/tarn_hal.h"

#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_clock.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_flash.h"
#include "targets/include/tarn_hal_nvm.h"
#include "targets/include/tarn_hal_os.h"
#include "targets/include/tarn_hal_resources.h"
#include "targets/include/tarn_hal_rtc.h"
#include "targets/include/tarn_hal_i2c.h"
#include "targets/include/tarn_hal_sdmmc.h"
#include "targets/include/tarn_hal_serial.h"
#include "targets/include/tarn_hal_spi.h"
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
    tarn_hal_rtc_init_early();
    tarn_hal_nvm_init_early();
    tarn_hal_version_init();
}

void tarn_hal_init(void) {
    // The clock tree first: the peripherals below run from it (the SD/MMC
    // host asks it for its kernel clock). The persistent state's early
    // start-up has opened the backup domain for its LSE crystal.
    tarn_hal_clock_init();
    tarn_hal_nvm_init();
    tarn_hal_sdmmc_init(false);
    tarn_hal_serial_control_init();
    tarn_hal_rtc_init();
    tarn_hal_flash_init();
    tarn_hal_spi_config_init();
    tarn_hal_i2c_init();
}
