// The simulated board: which model answers at which address. The bus calls
// this once, before the first register access.

#include "targets/host/regs/reg_bus_host.h"

#include "targets/host/models/dbgmcu_model.h"
#include "targets/host/models/dcb_model.h"
#include "targets/host/models/dwt_model.h"
#include "targets/host/models/exti_model.h"
#include "targets/host/models/flash_model.h"
#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/i2c_model.h"
#include "targets/host/models/icache_model.h"
#include "targets/host/models/mpu_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/octospi_model.h"
#include "targets/host/models/otg_model.h"
#include "targets/host/models/pwr_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/rng_model.h"
#include "targets/host/models/rtc_model.h"
#include "targets/host/models/sai_model.h"
#include "targets/host/models/scb_model.h"
#include "targets/host/models/spi_model.h"
#include "targets/host/models/sdmmc_model.h"
#include "targets/host/models/syscfg_model.h"
#include "targets/host/models/systick_model.h"
#include "targets/host/models/tamp_model.h"
#include "targets/host/models/tim_model.h"
#include "targets/host/models/usart_model.h"
#include "targets/host/models/ucpd_model.h"

namespace {

// The backup domain's reset (BDCR BDRST) reaches every model that lives in it.
void backup_domain_reset(void* context) {
    (void)context;
    rtc_model_backup_domain_reset();
    tamp_model_backup_domain_reset();
}

} // namespace

void reg_bus_host_board_init(void) {
    nvic_model_attach();
    scb_model_attach();
    systick_model_attach();
    mpu_model_attach();
    dcb_model_attach();
    dwt_model_attach();
    dbgmcu_model_attach();
    rcc_model_attach();
    pwr_model_attach();
    sdmmc_model_attach();
    gpio_model_attach();
    exti_model_attach();
    gpdma_model_attach();
    i2c_model_attach();
    spi_model_attach();
    tim_model_attach();
    octospi_model_attach();
    sai_model_attach();
    rng_model_attach();
    rtc_model_attach();
    tamp_model_attach();
    usart_model_attach();
    syscfg_model_attach();
    icache_model_attach();
    flash_model_attach();
    otg_model_attach();
    ucpd_model_attach();
    rcc_model_set_backup_domain_reset_hook(backup_domain_reset, nullptr);
}
