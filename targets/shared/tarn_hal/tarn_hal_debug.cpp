// The debug port: kept alive through the Stop and Standby modes, or not.

#include "targets/include/tarn_hal_debug.h"

#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

void tarn_hal_debug_enable(void) {
    dbgmcu::CR::set(dbgmcu::kCrDbgStop | dbgmcu::kCrDbgStandby);
}

void tarn_hal_debug_disable(void) {
    dbgmcu::CR::clear(dbgmcu::kCrDbgStop | dbgmcu::kCrDbgStandby);
}
