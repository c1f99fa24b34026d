// The simulated board: which model answers at which address. The bus calls
// this once, before the first register access.

#include "targets/host/regs/reg_bus_host.h"

#include "targets/host/models/exti_model.h"
#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/gpio_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/pwr_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/usart_model.h"

void reg_bus_host_board_init(void) {
    nvic_model_attach();
    rcc_model_attach();
    pwr_model_attach();
    gpio_model_attach();
    exti_model_attach();
    gpdma_model_attach();
    usart_model_attach();
}
