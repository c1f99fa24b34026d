// What only the processor itself can do: barriers, masking and sleeping
// instructions, the hand-over to another image, the entry of the fault
// exceptions, and the operations the crash report needs (special
// registers, register capture, the halt). The
// register-level services (delays, resets, jumps) are shared code
// (targets/shared/tarn_hal/tarn_hal_cortex.cpp).

#include "targets/include/tarn_hal_cortex.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"

#include "core/check.h"
#include "lib/kernel/port/cortex_m33/kernel_cortex_m33.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "targets/shared/tarn_hal/tarn_hal_fault.h"

using namespace stm32u5;

void tarn_hal_cortex_barrier(void) {
    asm volatile("dsb\nisb" ::: "memory");
}

void tarn_hal_cortex_disable_interrupts(void) {
    asm volatile("cpsid i" ::: "memory");
}

void tarn_hal_cortex_wait_for_interrupt(void) {
    asm volatile("dsb\nwfi\nisb" ::: "memory");
}

void tarn_hal_cortex_kernel_tick(void) {
    kernel_cortex_m33_tick();
}

const char* tarn_hal_cortex_get_target_exception_name(uint32_t exception_number) {
    (void)exception_number;
    return nullptr;
}

// r0 = the image's vector table: no priority mask, privileged thread mode
// on the main stack, that image's stack pointer, then its reset handler.
extern "C" __attribute__((naked)) void tarn_hal_cortex_switch([[maybe_unused]] void* address) {
    asm volatile(
        "mov r1, #0\n"
        "msr basepri, r1\n"
        "msr control, r1\n"
        "isb\n"
        "ldr r1, [r0, #0]\n"
        "msr msp, r1\n"
        "ldr r1, [r0, #4]\n"
        "bx r1\n");
}

bool tarn_hal_cortex_interrupts_masked(void) {
    // The kernel masks with BASEPRI, start-up code and faults with PRIMASK:
    // either one means the caller must not block.
    uint32_t primask;
    uint32_t basepri;
    asm volatile("mrs %0, primask" : "=r"(primask));
    asm volatile("mrs %0, basepri" : "=r"(basepri));
    return (primask & 1u) != 0 || basepri != 0;
}

uint32_t tarn_hal_cortex_get_exception_number(void) {
    uint32_t ipsr;
    asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & 0x1FFu;
}

// r0 = registers, r1 = return_address: r0-r11 as they are now, then the
// return address in the thirteenth word.
extern "C" __attribute__((naked)) void tarn_hal_cortex_save_registers(
    [[maybe_unused]] volatile uint32_t* registers, [[maybe_unused]] void* return_address) {
    asm volatile(
        "stmia r0, {r0-r11}\n"
        "str r1, [r0, #48]\n"
        "bx lr\n");
}

bool tarn_hal_cortex_debugger_attached(void) {
    return (dcb::DHCSR::read() & dcb::kDhcsrCDebugEn) != 0;
}

// r0 = registers, r1 = debugger_attached. The registers go back into r0-r11
// so that a debugger stopping here sees them as they were at the crash.
extern "C" __attribute__((naked, noreturn)) void tarn_hal_cortex_halt(
    [[maybe_unused]] const volatile uint32_t* registers,
    [[maybe_unused]] bool debugger_attached,
    [[maybe_unused]] const char* message) {
    asm volatile(
        "cpsid i\n"
        "mov r12, r1\n"
        "ldmia r0, {r0-r11}\n"
        "cmp r12, #0\n"
        "beq 1f\n"
        "bkpt #0\n"
        "1:\n"
        "b 1b\n");
}

// ---- Fault entry ------------------------------------------------------------------
// The vector table's fault handlers branch straight to the shared handlers
// (targets/shared/tarn_hal/tarn_hal_fault.cpp) without a frame of their
// own, so a debugger finds at the handler the stack the processor stacked
// at the fault. They live in this file, which every image links, so that
// they take the place of the vector table's weak defaults.

#define TARN_HAL_FAULT_ENTRY(vector, handler)                                      \
    extern "C" __attribute__((naked, used)) void tarn_hal_vector_##vector(void) { \
        asm volatile("b " #handler "\n");                                         \
    }

TARN_HAL_FAULT_ENTRY(NMI, tarn_hal_fault_nmi)
TARN_HAL_FAULT_ENTRY(HardFault, tarn_hal_fault_hard)
TARN_HAL_FAULT_ENTRY(MemManage, tarn_hal_fault_mem_manage)
TARN_HAL_FAULT_ENTRY(BusFault, tarn_hal_fault_bus)
TARN_HAL_FAULT_ENTRY(UsageFault, tarn_hal_fault_usage)
TARN_HAL_FAULT_ENTRY(DebugMon, tarn_hal_fault_debug_mon)

#undef TARN_HAL_FAULT_ENTRY
