// Resets of the simulated board.
//
// A device reset (the processor's system reset request, which the system
// control block model hands here) ends the simulator: the process leaves
// with status 0 after
// a line on standard error giving the device time and the heap's low-water
// mark, the figures a run is judged by. A real device would boot again;
// a second boot is a second run of the simulator on the same card and flash
// files.
//
// The SiWx917's reset is shared code on its pins (tarn_hal_power_917.cpp);
// the co-processor model watches them.

#include "targets/include/tarn_hal_power.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"

#include "core/memmgr.h"
#include "lib/kernel/port/host/kernel_host.h"

#include <atomic>
#include <stdio.h>
#include <unistd.h>

namespace {

std::atomic<void (*)(void)> reset_hook{nullptr};

} // namespace

void tarn_hal_power_host_set_reset_hook(void (*hook)(void)) {
    reset_hook.store(hook);
}

void tarn_hal_power_host_system_reset(void) {
    fflush(stdout);
    void (*hook)(void) = reset_hook.load();
    if(hook) hook();
    size_t total = memmgr_get_total_heap();
    size_t lowest_free = memmgr_get_minimum_free_heap();
    char line[256];
    int n = snprintf(
        line,
        sizeof(line),
        "vantree-sim: device reset after %.3f s of device time, heap used at most %zu of %zu bytes\n",
        (double)kernel_host_now_ns() / 1e9,
        total - lowest_free,
        total);
    if(n > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
        (void)ignored;
    }
    // The firmware's threads stay parked in the kernel: no destructor may
    // run under them.
    _exit(TARN_HAL_POWER_HOST_RESET_EXIT_STATUS);
}

