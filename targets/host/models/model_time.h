#pragma once

// Host-only: device time as the register models see it.
//
// Before the scheduler starts the kernel's device clock stands still, so
// anything a model would make software wait for (an oscillator starting, a
// flash page erase) is done at once then; from the scheduler's start on it
// takes its time on the device clock.

#include "targets/host/regs/reg_bus_host.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <stdint.h>

// Whether the device clock runs (it reads 0 until the scheduler starts).
// Asks the kernel port, never the kernel: models ask with the bus lock
// held, and a kernel entry there may switch tasks under it.
inline bool model_time_running() {
    return kernel_host_scheduler_running();
}

// The device time at which something that takes `duration_ns` from now is
// over (0, at once, while the clock stands still).
inline uint64_t model_time_after(uint64_t duration_ns) {
    return model_time_running() ? reg_bus_host_now_ns() + duration_ns : 0;
}

// Whether the time `at_ns` has come.
inline bool model_time_reached(uint64_t at_ns) {
    return at_ns == 0 || reg_bus_host_now_ns() >= at_ns;
}
