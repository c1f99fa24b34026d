// Start-up of the device image: the vector table at the image start, the
// reset handler and the processor's first set-up.
//
// The image runs from SRAM at 0x20000000, where the loader put it; load and
// run addresses of the initialised data coincide, so its copy is normally
// a no-op but is kept for an image linked otherwise. The main stack starts
// at 0x20270000; its last 1 KiB is the stack of main() and, once the kernel
// runs, of the interrupt handlers. The processor's stack limit (MSPLIM) is
// set there, so an overflow faults instead of running into the heap below.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/check.h"
#include "lib/kernel/port/cortex_m33/kernel_cortex_m33.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

extern "C" {
// From the linker script.
extern uint32_t __vector_table[];
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __bss_start[], __bss_end[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);

void tarn_hal_reset_handler(void);
void tarn_hal_startup_clock_reset(void);
void tarn_hal_vector_unhandled(void);
void tarn_hal_vector_SysTick(void);
}

// ---- Vector table --------------------------------------------------------------
// Reset, SVCall, PendSV and SysTick have their handlers in every image (the
// kernel's port, the hardware layer's tick). Every other handler is a weak
// name: the hardware layer's interrupt and fault modules define the ones
// they handle, and a name nobody defines lands in tarn_hal_vector_unhandled.

#define TARN_HAL_VECTOR_WORD(name) ".word tarn_hal_vector_" #name "\n"
#define TARN_HAL_VECTOR_WEAK(name)                  \
    ".weak tarn_hal_vector_" #name "\n"             \
    ".thumb_set tarn_hal_vector_" #name ", tarn_hal_vector_unhandled\n"

asm(".section .isr_vector, \"a\", %progbits\n"
    ".p2align 2\n"
    ".global __vector_table\n"
    "__vector_table:\n"
    ".word __stack_top\n"
    ".word tarn_hal_reset_handler\n"
    ".word tarn_hal_vector_NMI\n"
    ".word tarn_hal_vector_HardFault\n"
    ".word tarn_hal_vector_MemManage\n"
    ".word tarn_hal_vector_BusFault\n"
    ".word tarn_hal_vector_UsageFault\n"
    ".word tarn_hal_vector_SecureFault\n"
    ".word 0, 0, 0\n"
    ".word kernel_cortex_m33_svc_handler\n"
    ".word tarn_hal_vector_DebugMon\n"
    ".word 0\n"
    ".word kernel_cortex_m33_pendsv_handler\n"
    ".word tarn_hal_vector_SysTick\n"
    TARN_HAL_STM32U5_INTERRUPTS(TARN_HAL_VECTOR_WORD)
    ".size __vector_table, . - __vector_table\n"
    TARN_HAL_VECTOR_WEAK(NMI)
    TARN_HAL_VECTOR_WEAK(HardFault)
    TARN_HAL_VECTOR_WEAK(MemManage)
    TARN_HAL_VECTOR_WEAK(BusFault)
    TARN_HAL_VECTOR_WEAK(UsageFault)
    TARN_HAL_VECTOR_WEAK(SecureFault)
    TARN_HAL_VECTOR_WEAK(DebugMon)
    TARN_HAL_STM32U5_INTERRUPTS(TARN_HAL_VECTOR_WEAK)
    ".text\n");

// An exception or interrupt line without a handler of its own.
extern "C" void tarn_hal_vector_unhandled(void) {
    tarn_crash("Unhandled exception");
}


// ---- Reset ----------------------------------------------------------------------

namespace {

// Processor and clock state for the start-up, whatever ran before: this
// image is also entered by a jump from another one.
void system_init() {
    using namespace stm32u5;

    // The FPU: full access to CP10 and CP11 (code is built for hard float).
    scb::CPACR::set(scb::kCpacrCp10Cp11Full);
    asm volatile("dsb\nisb" ::: "memory");

    tarn_hal_startup_clock_reset();

    // Exceptions are taken from this image's table.
    scb::VTOR::write(reinterpret_cast<uintptr_t>(__vector_table));
    asm volatile("dsb\nisb" ::: "memory");
}

[[noreturn]] void run() {
    if((uintptr_t)__data_load != (uintptr_t)__data_start) {
        memcpy(__data_start, __data_load, (size_t)((uintptr_t)__data_end - (uintptr_t)__data_start));
    }
    memset(__bss_start, 0, (size_t)((uintptr_t)__bss_end - (uintptr_t)__bss_start));

    for(void (**f)(void) = __preinit_array_start; f < __preinit_array_end; f++) {
        (*f)();
    }
    for(void (**f)(void) = __init_array_start; f < __init_array_end; f++) {
        (*f)();
    }

    main();
    // main() never returns (it halts when the kernel does); should it, the
    // processor waits here.
    for(;;) {
        asm volatile("wfi");
    }
}

} // namespace

extern "C" __attribute__((used)) void tarn_hal_startup_run(void) {
    system_init();
    run();
}

// Stack pointer, stack limits and control state first (nothing here may
// touch the stack before it is set), then the rest in C++.
extern "C" __attribute__((naked, noreturn)) void tarn_hal_reset_handler(void) {
    asm volatile(
        "cpsid i\n"
        "mov r0, #0\n"
        "msr msplim, r0\n"
        "msr psplim, r0\n"
        "msr basepri, r0\n"
        "msr control, r0\n"
        "isb\n"
        "ldr r0, =__stack_top\n"
        "msr msp, r0\n"
        "ldr r0, =__stack_limit\n"
        "msr msplim, r0\n"
        "isb\n"
        "cpsie i\n"
        "bl tarn_hal_startup_run\n"
        "b .\n"
        ".ltorg\n");
}
