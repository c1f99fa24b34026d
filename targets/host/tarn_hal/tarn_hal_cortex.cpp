// The processor layer of the host.
//
// The cycle counter is the kernel port's device clock at 160 MHz, so delays
// and deadlines cost device time, not host time: a delay advances the
// device clock at once (virtual time) and each poll of a deadline that has
// not expired spends one microsecond of it, the way a polling loop would.
// Before the scheduler starts the device clock stands still, so the host's
// monotonic clock stands in.
//
// The crash platform operations: no registers to capture beyond the link
// register, a debugger is one that traces this process, and the halt ends
// the process with exit status 3 after a last line on standard error.

#include "targets/include/tarn_hal_cortex.h"
#include "targets/host/tarn_hal/tarn_hal_cortex_host.h"
#include "targets/host/regs/reg_bus_host.h"

#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/check.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/host/kernel_host.h"

namespace {

thread_local uint32_t current_exception_number = 0;

bool scheduler_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

uint32_t cycle_counter() {
    uint64_t ns = scheduler_started() ? kernel_host_now_ns() : monotonic_ns();
    return (uint32_t)(ns * TARN_HAL_CORTEX_HOST_CYCLES_PER_US / 1000u);
}

uint32_t us_to_cycles(uint32_t us) {
    uint64_t cycles = (uint64_t)us * TARN_HAL_CORTEX_HOST_CYCLES_PER_US;
    tarn_check(cycles <= UINT32_MAX);
    return (uint32_t)cycles;
}

void spend_ns(uint64_t ns) {
    if(scheduler_started()) {
        kernel_host_busy_wait_ns(ns);
    } else {
        timespec wait = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
        while(nanosleep(&wait, &wait) != 0) {
        }
    }
}

} // namespace

void tarn_hal_cortex_delay_us(uint32_t us) {
    uint32_t cycles = us_to_cycles(us);
    spend_ns((uint64_t)cycles * 1000u / TARN_HAL_CORTEX_HOST_CYCLES_PER_US);
}

TarnHalCortexTimer tarn_hal_cortex_timer_get(uint32_t timeout_us) {
    TarnHalCortexTimer timer;
    timer.value = us_to_cycles(timeout_us);
    timer.start = cycle_counter();
    return timer;
}

bool tarn_hal_cortex_timer_is_expired(TarnHalCortexTimer timer) {
    const uint32_t elapsed = cycle_counter() - timer.start;
    if(elapsed >= timer.value) {
        return true;
    }
    // A register poll between here and the next look at the deadline does
    // not wait past it.
    if(scheduler_started()) {
        const uint64_t left_ns = (uint64_t)(timer.value - elapsed) * 1000u / TARN_HAL_CORTEX_HOST_CYCLES_PER_US;
        reg_bus_host_poll_deadline(kernel_host_now_ns() + 1000 + left_ns);
    }
    spend_ns(1000);
    return false;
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
