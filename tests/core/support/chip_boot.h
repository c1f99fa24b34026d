#pragma once

// The simulated chip as the device's start-up leaves it for the runtime:
// the cycle counter running and the clock tree at 160 MHz, so that delays
// and deadlines count the cycles they count on the device. Called by the
// test harnesses before the scheduler starts (oscillators are ready at
// once then).

#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_clock.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/regs/stm32u5_registers.h"

namespace chip_boot {

inline void boot_clocks() {
    tarn_hal_cortex_init_early();
    tarn_hal_bus_init_early();
    tarn_hal_clock_init_early();
    // Backup-domain access (for the LSE crystal), as the persistent
    // state's early start-up grants it before the clock tree comes up.
    tarn_hal_bus_enable(TarnHalBusPWR);
    stm32u5::pwr::DBPR::set(stm32u5::pwr::kDbprDbp);
    tarn_hal_clock_init();
}

} // namespace chip_boot
