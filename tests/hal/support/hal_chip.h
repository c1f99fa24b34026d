#pragma once

// A fresh simulated chip for a test of the processor-level drivers: every
// register model back to its reset state, then the clock tree brought up
// as the start-up does (the test harness did the same before the
// scheduler started). Call from a runtime thread.

#include "targets/host/regs/reg_bus_host.h"
#include "tests/core/support/chip_boot.h"

namespace hal_chip {

inline void reset_and_boot() {
    reg_bus_host_reset_models();
    chip_boot::boot_clocks();
}

} // namespace hal_chip
