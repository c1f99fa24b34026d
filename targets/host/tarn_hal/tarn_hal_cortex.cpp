// What the host has instead of a processor: barriers, masking and the
// wait for an interrupt in terms of the kernel's host port, the hand-over
// to another image (which the simulator cannot do), and the operations the
// crash report needs. The register-level services (delays on the cycle
// counter, resets, jumps) are shared code that runs against the models.
//
// The crash platform operations: no registers to capture beyond the link
// register, a debugger is one that traces this process, and the halt ends
// the process with exit status 3 after a last line on standard error.

#include "targets/include/tarn_hal_cortex.h"
#include "targets/host/tarn_hal/tarn_hal_cortex_host.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"

#include <atomic>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

namespace {

thread_local uint32_t current_exception_number = 0;
std::atomic<uintptr_t> last_switch{0};

} // namespace

void tarn_hal_cortex_barrier(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void tarn_hal_cortex_disable_interrupts(void) {
    portDISABLE_INTERRUPTS();
}

void tarn_hal_cortex_wait_for_interrupt(void) {
    // The host's idle task waits for interrupts itself; here a little
    // device time passes, as it would until the next interrupt.
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) kernel_host_busy_wait_ns(1000);
}

void tarn_hal_cortex_kernel_tick(void) {
    // The host port derives its tick from the device clock itself.
}

void tarn_hal_cortex_switch(void* address) {
    // No other image runs on the host: the jump stops here, and the shared
    // code reports it as failed.
    last_switch.store(reinterpret_cast<uintptr_t>(address));
}

uintptr_t tarn_hal_cortex_host_last_switch(void) {
    return last_switch.load();
}

const char* tarn_hal_cortex_get_target_exception_name(uint32_t exception_number) {
    return exception_number == TARN_HAL_CORTEX_HOST_EXCEPTION_MODEL ? "ModelEvent" : nullptr;
}

bool tarn_hal_cortex_interrupts_masked(void) {
    return kernel_host_interrupts_masked();
}

uint32_t tarn_hal_cortex_get_exception_number(void) {
    if(current_exception_number) {
        return current_exception_number;
    }
    return kernel_host_in_isr() ? TARN_HAL_CORTEX_HOST_EXCEPTION_MODEL : 0;
}

void tarn_hal_cortex_host_set_exception_number(uint32_t number) {
    current_exception_number = number;
}

void tarn_hal_cortex_save_registers(volatile uint32_t* registers, void* return_address) {
    for(int i = 0; i < 12; i++) {
        registers[i] = 0;
    }
    registers[12] = (uint32_t)(uintptr_t)return_address;
}

bool tarn_hal_cortex_debugger_attached(void) {
    FILE* status = fopen("/proc/self/status", "r");
    if(!status) return false;
    char line[128];
    bool traced = false;
    while(fgets(line, sizeof(line), status)) {
        if(strncmp(line, "TracerPid:", 10) == 0) {
            traced = strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    fclose(status);
    return traced;
}

void tarn_hal_cortex_halt(const volatile uint32_t* registers, bool debugger_attached, const char* message) {
    (void)registers;
    fflush(stdout);
    // One plain line for whoever reads standard error (death tests, a
    // terminal without the log port).
    char line[256];
    int n = snprintf(line, sizeof(line), "halted: %s\n", message ? message : "Fatal Error");
    if(n > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
        (void)ignored;
    }
    if(debugger_attached) {
        raise(SIGTRAP);
    }
    _exit(TARN_CRASH_HOST_EXIT_STATUS);
}
