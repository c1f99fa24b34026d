// The device's own start-up and hardware layer on a real Cortex-M33 (QEMU's
// mps2-an505): the reset handler, the vector table, the interrupt registry
// and priorities, the memory protection unit, the kernel tick, the crash
// report and the fault handlers.
//
// Without an argument the image runs every scenario that returns, prints
// one line per scenario and a summary, and ends the run with the result.
// With a scenario's name as argument (semihosting command line) it runs
// that one scenario, which ends in a crash report and the halt: a fault, a
// failed check, an interrupt without a handler.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/check.h"
#include "core/core.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "lib/kernel/kernel.h"
#include "lib/kernel/port/cortex_m33/kernel_cortex_m33.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/include/tarn_hal_mpu.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/device/an505_board.h"

extern "C" {
// From the linker script and the start-up.
extern uint32_t __vector_table[];
extern uint32_t __stack_top[], __stack_limit[];
extern uint32_t __data_load[], __data_start[], __heap_start[];
void tarn_hal_reset_handler(void);
void tarn_hal_vector_unhandled(void);
void tarn_hal_vector_SysTick(void);
void tarn_hal_vector_HardFault(void);
void tarn_hal_vector_MemManage(void);
void tarn_hal_vector_BusFault(void);
void tarn_hal_vector_UsageFault(void);
void tarn_hal_vector_USART1(void);
void tarn_hal_vector_GPDMA1_Channel0(void);
void tarn_hal_vector_SDMMC1(void);
}

namespace {

inline volatile uint32_t& reg32(uintptr_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline volatile uint8_t& reg8(uintptr_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

// Armv8-M system control space, for what the tests look at themselves.
constexpr uintptr_t kIcsr = 0xE000ED04;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uintptr_t kShcsr = 0xE000ED24;
constexpr uint32_t kShcsrFaultsEnabled = (1u << 16) | (1u << 17) | (1u << 18); // mem, bus, usage

// ---- Results -----------------------------------------------------------------------
// Kept outside the zero-initialised data: the re-entry scenario starts the
// image again from its reset handler, which clears that.

constexpr uint32_t kResetRequested = 0x52535451u;
constexpr uint32_t kReentered = 0x52454E54u;
__attribute__((section(".noinit"))) volatile uint32_t boot_marker;
__attribute__((section(".noinit"))) volatile uint32_t passed_count, failed_count;

bool check_failed(int line, const char* what) {
    board_puts("  check failed at line ");
    board_putu((uint32_t)line);
    board_puts(": ");
    board_puts(what);
    board_puts("\n");
    return false;
}

// Records a failed condition and goes on, so one run shows every failure
// of a scenario.
#define CHECK(condition) ok = ((condition) || check_failed(__LINE__, #condition)) && ok

void report(const char* name, bool ok) {
    board_puts(ok ? "ok " : "FAIL ");
    board_puts(name);
    board_puts("\n");
    if(ok) {
        passed_count = passed_count + 1;
    } else {
        failed_count = failed_count + 1;
    }
}

[[noreturn]] void end_run() {
    board_putu(passed_count);
    board_puts(" passed, ");
    board_putu(failed_count);
    board_puts(" failed\n");
    board_exit(failed_count == 0);
}

// ---- Reset path ---------------------------------------------------------------------
// What the reset handler leaves for main(), read before anything else runs:
// the main stack and its limit, no process-stack limit, no masking, thread
// mode on the main stack, the vector table, the FPU; the initialised data
// copied from where it is loaded, the zero-initialised data cleared, the
// static constructors run. The same after the system reset the hardware
// layer requests, and after the image is entered again the way the hardware
// layer hands the processor to an image, from a running system's state
// (interrupts masked, stack limits set, the data changed): the reset
// handler must set all of it up again.

struct BootState {
    uint32_t msp, msplim, psplim, basepri, primask, control, vtor, cpacr;
};

__attribute__((always_inline)) inline BootState capture_boot_state() {
    BootState s;
    asm volatile("mrs %0, msp" : "=r"(s.msp));
    asm volatile("mrs %0, msplim" : "=r"(s.msplim));
    asm volatile("mrs %0, psplim" : "=r"(s.psplim));
    asm volatile("mrs %0, basepri" : "=r"(s.basepri));
    asm volatile("mrs %0, primask" : "=r"(s.primask));
    asm volatile("mrs %0, control" : "=r"(s.control));
    s.vtor = stm32u5::scb::VTOR::read();
    s.cpacr = stm32u5::scb::CPACR::read();
    return s;
}

constexpr uint32_t kInitialWord = 0x5AC3A55Au;
volatile uint32_t initialised_word = kInitialWord;
volatile uint32_t zeroed_words[16];

volatile bool constructed;
struct Constructed {
    Constructed() {
        constructed = true;
    }
};
Constructed constructed_object;

bool check_boot_state(const BootState& s) {
    bool ok = true;
    CHECK(s.msp <= (uintptr_t)__stack_top && s.msp > (uintptr_t)__stack_limit);
    CHECK(s.msplim == (uintptr_t)__stack_limit);
    CHECK(s.psplim == 0);
    CHECK(s.basepri == 0);
    CHECK(s.primask == 0);
    CHECK((s.control & ~4u) == 0);  // privileged, main stack (FPCA aside)
    CHECK(s.vtor == (uintptr_t)__vector_table);
    CHECK((s.cpacr & stm32u5::scb::kCpacrCp10Cp11Full) == stm32u5::scb::kCpacrCp10Cp11Full);
    return ok;
}

bool check_data() {
    bool ok = true;
    CHECK((uintptr_t)__data_load != (uintptr_t)__data_start);  // the copy is really needed here
    CHECK(initialised_word == kInitialWord);
    bool zero = true;
    for(uint32_t w : zeroed_words) zero = zero && w == 0;
    CHECK(zero);
    CHECK(constructed);
    return ok;
}

// Into the image again the way the hardware layer hands the processor to
// an image (tarn_hal_cortex_switch: that image's stack pointer and reset
// handler from its vector table), with what a running system leaves behind:
// interrupts masked, stack limits set, the data changed.
// What the image's next start must set up again.
void change_data() {
    initialised_word = 0;
    for(volatile uint32_t& w : zeroed_words) w = 0xFFFFFFFFu;
    constructed = false;
}

[[noreturn]] void enter_again_from_another_image() {
    boot_marker = kReentered;
    change_data();
    asm volatile(
        "cpsid i\n"
        "msr psplim, %0\n"
        "msr msplim, %0\n"
        :
        : "r"(__heap_start)
        : "memory");
    tarn_hal_cortex_switch(__vector_table);
    board_puts("FAIL: the switch to the image returned\n");
    board_exit(false);
}

// ---- Vector table --------------------------------------------------------------------
// The table the reset handler installed: the initial stack pointer, the
// reset handler, the kernel's SVCall and PendSV, the hardware layer's
// SysTick and fault entries, and per interrupt line the registry's vector
// of that line's name, or the handler of lines nobody handles.

uint32_t thumb(void (*function)(void)) {
    return (uint32_t)(uintptr_t)function | 1u;
}

bool scenario_vector_table() {
    using namespace stm32u5;
    bool ok = true;
    const uint32_t* table = __vector_table;
    CHECK(table[0] == (uintptr_t)__stack_top);
    CHECK(table[1] == thumb(tarn_hal_reset_handler));
    CHECK(table[3] == thumb(tarn_hal_vector_HardFault));
    CHECK(table[4] == thumb(tarn_hal_vector_MemManage));
    CHECK(table[5] == thumb(tarn_hal_vector_BusFault));
    CHECK(table[6] == thumb(tarn_hal_vector_UsageFault));
    CHECK(table[11] == thumb(kernel_cortex_m33_svc_handler));
    CHECK(table[14] == thumb(kernel_cortex_m33_pendsv_handler));
    CHECK(table[15] == thumb(tarn_hal_vector_SysTick));
    CHECK(table[16 + irq::USART1] == thumb(tarn_hal_vector_USART1));
    CHECK(table[16 + irq::GPDMA1_Channel0] == thumb(tarn_hal_vector_GPDMA1_Channel0));
    CHECK(table[16 + irq::SDMMC1] == thumb(tarn_hal_vector_SDMMC1));
    CHECK(table[16 + irq::WWDG] == thumb(tarn_hal_vector_unhandled));
    CHECK(table[16 + irq::DCACHE2] == thumb(tarn_hal_vector_unhandled));
    return ok;
}

// ---- The interrupt registry on the core ----------------------------------------------
// A registered handler runs, with its context, when its line fires through
// the vector table; its priority is 10 - value in the line's priority bits;
// a removed handler's line is off. Lower numbers are more urgent: a line
// made pending by a handler of a less urgent line runs at once, inside it;
// one made pending by a more urgent handler waits until that returns.

void pend_line(uint32_t line) {
    reg32(stm32u5::nvic::ISPR + 4 * (line / 32)) = 1u << (line % 32);
    asm volatile("dsb\nisb" ::: "memory");
}

bool line_enabled(uint32_t line) {
    return (reg32(stm32u5::nvic::ISER + 4 * (line / 32)) & (1u << (line % 32))) != 0;
}

bool line_pending(uint32_t line) {
    return (reg32(stm32u5::nvic::ISPR + 4 * (line / 32)) & (1u << (line % 32))) != 0;
}

uint8_t line_priority(uint32_t line) {
    return reg8(stm32u5::nvic::IPR + line);
}

struct Taken {
    volatile uint32_t count;
    void* volatile context;
};
Taken taken_a, taken_b;

void isr_a(void* context) {
    taken_a.count = taken_a.count + 1;
    taken_a.context = context;
}

void isr_b(void* context) {
    taken_b.count = taken_b.count + 1;
    taken_b.context = context;
}

char order[8];
volatile uint32_t order_length;

void note(char c) {
    if(order_length < sizeof(order) - 1) {
        order[order_length] = c;
        order_length = order_length + 1;
    }
}

const char* order_text() {
    order[order_length] = '\0';
    return order;
}

// USART1 pends USART2 from its handler, and the other way round.
void usart1_pends_usart2(void*) {
    note('a');
    pend_line(stm32u5::irq::USART2);
    note('c');
}
void usart2_notes(void*) {
    note('B');
}
void usart2_pends_usart1(void*) {
    note('X');
    pend_line(stm32u5::irq::USART1);
    note('Y');
}
void usart1_notes(void*) {
    note('z');
}

constexpr uint8_t hardware_priority(uint32_t value) {
    return (uint8_t)(value << (8 - stm32u5::nvic::kPriorityBits));
}

bool scenario_interrupt_registry() {
    using namespace stm32u5;
    bool ok = true;
    const uint32_t usart1 = irq::USART1;
    int context;

    // Registered: the line on at its priority, the handler with its context.
    taken_a = {0, nullptr};
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityHighest, isr_a, &context);
    CHECK(line_enabled(usart1));
    CHECK(line_priority(usart1) == hardware_priority(7));
    pend_line(usart1);
    CHECK(taken_a.count == 1 && taken_a.context == &context);

    // Removed: the line off, a pending request stays unserved.
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    CHECK(!line_enabled(usart1));
    pend_line(usart1);
    CHECK(taken_a.count == 1);
    CHECK(line_pending(usart1));

    // Registered again, another handler: the request left pending is
    // cleared, not served to it.
    taken_b = {0, nullptr};
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityLowest, isr_b, nullptr);
    CHECK(taken_b.count == 0);
    CHECK(line_priority(usart1) == hardware_priority(13));
    pend_line(usart1);
    CHECK(taken_b.count == 1 && taken_a.count == 1);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);

    // The most urgent priority the kernel allows, and the default before
    // the scheduler runs.
    tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart1, isr_a, nullptr);
    CHECK(line_priority(usart1) == hardware_priority(KERNEL_CORTEX_M33_SYSCALL_PRIORITY));
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    return ok;
}

bool scenario_priorities() {
    bool ok = true;
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, usart1_pends_usart2,
                                  nullptr);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart2, TarnHalInterruptPriorityHighest, usart2_notes, nullptr);
    order_length = 0;
    pend_line(stm32u5::irq::USART1);
    CHECK(strcmp(order_text(), "aBc") == 0);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart2, TarnHalInterruptPriorityNormal, nullptr, nullptr);

    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityLow, usart1_notes, nullptr);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart2, TarnHalInterruptPriorityHigh, usart2_pends_usart1,
                                  nullptr);
    order_length = 0;
    pend_line(stm32u5::irq::USART2);
    CHECK(strcmp(order_text(), "XYz") == 0);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart2, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    return ok;
}

// Once the scheduler runs, a handler registered without a priority gets
// Normal.
bool scenario_registry_after_start() {
    bool ok = true;
    tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart1, isr_a, nullptr);
    CHECK(line_priority(stm32u5::irq::USART1) == hardware_priority(10));
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, nullptr, nullptr);
    return ok;
}

// ---- The memory protection unit ---------------------------------------------------------
// The null region (privileged read-only and never executed, over the first
// megabyte) as the unit holds it, the unit on with the default map for
// privileged code; reads there still work. The stack guard moves to the
// 32 bytes at a stack's base rounded up. Writes into either fault (crash
// scenarios below).

// An address in the null area, hidden from the compiler, which would
// otherwise take an access there for a mistake.
volatile uintptr_t null_area_address = 0x10;

bool scenario_mpu() {
    using namespace stm32u5;
    bool ok = true;
    tarn_hal_mpu_init();
    CHECK(mpu::CTRL::read() == (mpu::kCtrlEnable | mpu::kCtrlPrivDefEna));
    CHECK((mpu::MAIR0::read() & 0xFFFFu) == 0x0200u);
    mpu::RNR::write(TarnHalMpuRegionNull);
    CHECK(mpu::RBAR::read() == (mpu::kRbarApPrivRo | mpu::kRbarXn));
    CHECK(mpu::RLAR::read() == (0x000FFFE0u | mpu::kRlarEn));
    CHECK(reg32(null_area_address) == reg32(null_area_address));  // a read there is allowed

    alignas(32) static uint32_t stack[64];
    tarn_hal_mpu_set_stack_protection(&stack[1]);  // rounded up to stack + 32
    mpu::RNR::write(TarnHalMpuRegionStack);
    const uint32_t guard = (uint32_t)(uintptr_t)&stack[8];
    CHECK(mpu::RBAR::read() == (guard | mpu::kRbarApAnyRo));
    CHECK(mpu::RLAR::read() == (((guard + 31) & mpu::kRlarLimitMask) | mpu::kRlarEn));
    stack[7] = 1;  // just below the guard: written
    CHECK(stack[15] == stack[15]);  // in the guard: read
    return ok;
}

// ---- The tick --------------------------------------------------------------------------
// SysTick's handler (from the vector table) passes the tick to the kernel
// once the scheduler runs and is ignored before. Then the kernel's time
// follows SysTick at 1 kHz: a 20-tick delay lasts 20 ms on an independent
// timer, within a tick. A thread below the runner keeps the processor busy
// meanwhile: the emulator loses SysTick periods while the core waits for an
// interrupt (its time leaps ahead), which a real core does not.

bool scenario_tick_before_scheduler() {
    bool ok = true;
    for(int i = 0; i < 2; i++) {
        reg32(kIcsr) = kIcsrPendStSet;
        asm volatile("dsb\nisb" ::: "memory");
    }
    CHECK(xTaskGetTickCount() == 0);
    return ok;
}

volatile bool spinner_stop;

int32_t spinner(void*) {
    while(!spinner_stop) {
    }
    return 0;
}

bool scenario_tick() {
    bool ok = true;
    spinner_stop = false;
    TarnThread* busy = tarn_thread_alloc_ex("Spinner", 1024, spinner, nullptr);
    tarn_thread_set_priority(busy, TarnThreadPriorityLow);
    tarn_thread_start(busy);

    board_hal_timer0_free_run();
    vTaskDelay(1);  // start at a tick
    const TickType_t start_tick = xTaskGetTickCount();
    const uint32_t start_count = board_hal_timer0_value();
    vTaskDelay(20);
    const uint32_t cycles = start_count - board_hal_timer0_value();  // it counts down
    const TickType_t ticks = xTaskGetTickCount() - start_tick;
    constexpr uint32_t kCyclesPerTick = kBoardCoreClockHz / configTICK_RATE_HZ;
    CHECK(ticks == 20);
    CHECK(cycles >= 19 * kCyclesPerTick && cycles <= 21 * kCyclesPerTick);

    // The spinner ends; with no scrubbing thread in this image it is left
    // finished, never joined.
    spinner_stop = true;
    return ok;
}

// ---- Scenarios that end in a crash report -------------------------------------------
// Each runs in a thread of the runtime, as firmware code does, and never
// returns: the report goes out on the log and the processor halts.

__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t frame[96];
    frame[0] = (uint8_t)depth;
    if(depth > 1000000) return 0;
    return recurse(depth + 1) + frame[0];
}

int32_t stack_overflow_thread(void*) {
    return (int32_t)recurse(0);
}

void crash_check_failure() {
    tarn_check(xTaskGetTickCount() == 0xFFFFFFFFu);
}

void crash_usage_fault() {
    asm volatile("udf #0" ::: "memory");
}

// Nothing answers at this address on the board: a precise bus error.
constexpr uintptr_t kNothingHere = 0x60000000;

volatile uint32_t read_back;

void crash_bus_fault() {
    read_back = reg32(kNothingHere);
}

void crash_stack_overflow() {
    // A thread of 1 KiB recursing with 96-byte frames: the processor's
    // stack limit (PSPLIM) stops it.
    TarnThread* thread = tarn_thread_alloc_ex("Overflow", 1024, stack_overflow_thread, nullptr);
    tarn_thread_start(thread);
    tarn_delay_ms(100);
    board_puts("FAIL: the thread overran its stack without a fault\n");
    board_exit(false);
}

void crash_unhandled_interrupt() {
    // A line of no driver's: the vector table's handler of lines nobody
    // handles.
    reg8(stm32u5::nvic::IPR + stm32u5::irq::WWDG) = 0xA0;
    reg32(stm32u5::nvic::ISER) = 1u << stm32u5::irq::WWDG;
    pend_line(stm32u5::irq::WWDG);
}

void crash_registry_empty_slot() {
    // A registry line that fires with no handler registered: a driver that
    // enabled an interrupt it does not handle.
    const uint32_t line = stm32u5::irq::USART1;
    reg32(stm32u5::nvic::ISER + 4 * (line / 32)) = 1u << (line % 32);
    pend_line(line);
}

void crash_null_pointer() {
    tarn_hal_mpu_init();
    reg32(null_area_address) = 1;
}

void crash_stack_guard() {
    tarn_hal_mpu_init();
    alignas(32) static uint32_t stack[64];
    tarn_hal_mpu_set_stack_protection(stack);
    stack[3] = 1;
}

// An interrupt handler that overruns the main stack: the processor's limit
// for it (MSPLIM, set by the reset handler) stops it.
void overflow_handler(void*) {
    board_puts("  recursing in an interrupt handler\n");
    recurse(0);
}

void crash_interrupt_stack_overflow() {
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUsart1, TarnHalInterruptPriorityNormal, overflow_handler,
                                  nullptr);
    pend_line(stm32u5::irq::USART1);
}

struct CrashScenario {
    const char* name;
    void (*run)();
};

constexpr CrashScenario kCrashScenarios[] = {
    {"check_failure", crash_check_failure},
    {"usage_fault", crash_usage_fault},
    {"bus_fault", crash_bus_fault},
    {"stack_overflow", crash_stack_overflow},
    {"interrupt_stack_overflow", crash_interrupt_stack_overflow},
    {"unhandled_interrupt", crash_unhandled_interrupt},
    {"registry_empty_slot", crash_registry_empty_slot},
    {"null_pointer", crash_null_pointer},
    {"stack_guard", crash_stack_guard},
};

// ---- Runner ------------------------------------------------------------------------------

const CrashScenario* crash_scenario;

int32_t runner(void*) {
    if(crash_scenario) {
        crash_scenario->run();
        board_puts("FAIL: the crash scenario returned\n");
        board_exit(false);
    }
    report("tick", scenario_tick());
    report("registry_after_start", scenario_registry_after_start());
    end_run();
}

// The argument after the image's name, if any.
const char* scenario_argument() {
    const char* line = board_command_line();
    const char* space = strchr(line, ' ');
    return space ? space + 1 : "";
}

} // namespace

int main(void) {
    const BootState boot = capture_boot_state();
    board_console_init();
    const char* argument = scenario_argument();

    // The full run starts three times: from QEMU's reset, after the system
    // reset it asks for, and through the hand-over to an image.
    if(boot_marker == kResetRequested) {
        report("system_reset", check_boot_state(boot) && check_data());
        enter_again_from_another_image();
    } else if(boot_marker == kReentered) {
        boot_marker = 0;
        report("reentry", check_boot_state(boot) && check_data());
    } else {
        passed_count = 0;
        failed_count = 0;
        board_puts("hardware layer on the Cortex-M33\n");
        report("reset_state", check_boot_state(boot));
        report("data_and_bss", check_data());
        if(*argument == '\0') {
            boot_marker = kResetRequested;
            change_data();
            tarn_hal_cortex_system_reset();
        }
    }

    for(const CrashScenario& scenario : kCrashScenarios) {
        if(strcmp(argument, scenario.name) == 0) crash_scenario = &scenario;
    }
    if(*argument && !crash_scenario) {
        board_puts("FAIL: no scenario ");
        board_puts(argument);
        board_puts("\n");
        board_exit(false);
    }

    tarn_init();
    board_hal_log_to_console();
    // Usage, bus and memory faults get their own handlers. (The hardware
    // layer's interrupt set-up does this too, but it also masks the
    // STM32U5's floating-point interrupt sources in SYSCFG, which this
    // board does not have.)
    reg32(kShcsr) |= kShcsrFaultsEnabled;

    if(!crash_scenario) {
        report("vector_table", scenario_vector_table());
        report("interrupt_registry", scenario_interrupt_registry());
        report("priorities", scenario_priorities());
        report("mpu", scenario_mpu());
        report("tick_before_scheduler", scenario_tick_before_scheduler());
    }

    board_hal_tick_start();
    TarnThread* thread = tarn_thread_alloc_ex("Runner", 4096, runner, nullptr);
    tarn_thread_start(thread);
    tarn_run();
    board_puts("FAIL: the scheduler returned\n");
    board_exit(false);
}
