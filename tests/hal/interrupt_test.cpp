// The interrupt registry against the interrupt controller model: priorities
// as the controller holds them, dispatch of a line to its registered
// handler, removal, the registry's refusals, the processor-level set-up and
// the exception names of crash reports.

#include "targets/include/tarn_hal_interrupt.h"

#include "targets/host/models/nvic_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <atomic>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

// Declared with C linkage so the test can enter the USART2 vector directly, as the processor
// would; ALineWithoutHandlerHalts calls it with no handler registered on that line.
extern "C" void tarn_hal_vector_USART2(void);

namespace {

using namespace stm32u5;
using storage_harness::run;

// Every refusal below, and an unhandled vector, must end the program with the host crash exit
// status rather than return.
const auto kCrashed = testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS);

// Atomics, because count_isr is entered through dispatch from the controller model rather than
// called by the test itself.
std::atomic<int> calls{0};
std::atomic<void*> seen_context{nullptr};

// Stores the context before counting, so a reader that sees the new count also sees the context of
// that call.
void count_isr(void* context) {
    seen_context.store(context);
    calls.fetch_add(1);
}

// Lets a pulsed line be taken (the controller enters it a little later in
// device time).
void let_interrupts_run() {
    tarn_delay_us(10);
}

// Only meaningful for ids that have a line; ids without one report -1 (see EveryIdHasItsLine),
// which this cast would turn into a huge line number.
uint32_t line_of(TarnHalInterruptId id) {
    return (uint32_t)tarn_hal_interrupt_get_irqn(id);
}

// Hardware level is ten minus the priority value: Normal gives 10, stored as 10 << 4 = 0xA0
// because only the top four bits exist; KamiSama drops to 4, the kernel's ceiling.
TEST(Interrupt, PriorityIsTenMinusTheValue) {
    struct Case {
        TarnHalInterruptPriority priority;
        uint8_t hardware;
    };
    const Case cases[] = {
        {TarnHalInterruptPriorityLowest, 13}, {TarnHalInterruptPriorityLower, 12},
        {TarnHalInterruptPriorityLow, 11},    {TarnHalInterruptPriorityNormal, 10},
        {TarnHalInterruptPriorityHigh, 9},    {TarnHalInterruptPriorityHigher, 8},
        {TarnHalInterruptPriorityHighest, 7}, {TarnHalInterruptPriorityKamiSama, 4},
    };
    run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.priority);
            const uint32_t line = line_of(TarnHalInterruptIdLPTIM3);
            // Registering a handler also enables the line.
            tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdLPTIM3, c.priority, count_isr, nullptr);
            // Four priority bits, in the top half of the byte.
            EXPECT_EQ(nvic_model_get_priority(line), c.hardware << 4);
            EXPECT_TRUE(nvic_model_is_enabled(line));
            // Passing a null handler removes the registration, so the next case can register the
            // same line again without tripping the one-handler-per-line check.
            tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdLPTIM3, c.priority, nullptr, nullptr);
            EXPECT_FALSE(nvic_model_is_enabled(line));
        }
    });
}

TEST(Interrupt, TheLineRunsItsHandlerWithItsContext) {
    run([] {
        int context_object = 0;
        // Reset because calls is shared by every test in this process.
        calls = 0;
        tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart2, count_isr, &context_object);
        // The scheduler runs: Normal priority.
        EXPECT_EQ(nvic_model_get_priority(irq::USART2), 10 << 4);
        // taken is a running total on the model, so the check compares against its value before
        // the pulse.
        const uint64_t taken = nvic_model_taken(irq::USART2);
        nvic_model_pulse(irq::USART2);
        // A pulse only makes the line pending; the handler runs once device time moves on.
        let_interrupts_run();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(seen_context.load(), &context_object);
        EXPECT_EQ(nvic_model_taken(irq::USART2), taken + 1);

        // Removed: the line is disabled and what was pending is dropped.
        tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart2, nullptr, nullptr);
        EXPECT_FALSE(nvic_model_is_enabled(irq::USART2));
        // The disabled line still latches the pulse as pending, which is the stale state the next
        // registration must clear.
        nvic_model_pulse(irq::USART2);
        EXPECT_TRUE(nvic_model_is_pending(irq::USART2));
        let_interrupts_run();
        EXPECT_EQ(calls.load(), 1);

        // Registering again clears the stale pending flag before enabling.
        tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart2, count_isr, nullptr);
        EXPECT_FALSE(nvic_model_is_pending(irq::USART2));
        // Time is allowed to pass before the new pulse, so a stale entry, had it survived, would
        // show up as an extra call here.
        let_interrupts_run();
        EXPECT_EQ(calls.load(), 1);
        nvic_model_pulse(irq::USART2);
        let_interrupts_run();
        EXPECT_EQ(calls.load(), 2);
        // Removed at the end so USART2 is free for later registrations in this process.
        tarn_hal_interrupt_set_isr(TarnHalInterruptIdUsart2, nullptr, nullptr);
    });
}

// EXPECT_EXIT runs the body in a child process; its verdict comes back through the exit code, 0
// meaning the line got 4 << 4, the same level as KamiSama.
TEST(Interrupt, BeforeTheSchedulerHandlersGetTheKernelsCeiling) {
    // In a fresh program: the scheduler has not been started there.
    EXPECT_EXIT(
        {
            tarn_hal_interrupt_set_isr(TarnHalInterruptIdSdMmc1, count_isr, nullptr);
            _exit(nvic_model_get_priority(irq::SDMMC1) == (4 << 4) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Lines are the controller's IRQ numbers; ids with no line on this chip map to -1. USART1 and
// USART6 are checked against plain numbers instead of the irq constants.
TEST(Interrupt, EveryIdHasItsLine) {
    struct Case {
        TarnHalInterruptId id;
        int32_t line;
    };
    const Case cases[] = {
        {TarnHalInterruptIdSdMmc1, irq::SDMMC1},
        {TarnHalInterruptIdGPDMA1Channel0, irq::GPDMA1_Channel0},
        {TarnHalInterruptIdGPDMA1Channel7, irq::GPDMA1_Channel7},
        {TarnHalInterruptIdGPDMA1Channel8, irq::GPDMA1_Channel8}, // the second bank of channels
        {TarnHalInterruptIdGPDMA1Channel15, irq::GPDMA1_Channel15},
        {TarnHalInterruptIdLPDMA1Channel2, irq::LPDMA1_Channel2},
        {TarnHalInterruptIdDMA2D, irq::DMA2D},
        {TarnHalInterruptIdGPU2D, -1},
        {TarnHalInterruptIdGPU2DError, -1},
        {TarnHalInterruptIdUsart1, 61},
        {TarnHalInterruptIdUsart6, 126},
        {TarnHalInterruptIdUart4, irq::UART4},
        {TarnHalInterruptIdRcc, irq::RCC},
        {TarnHalInterruptIdLPUART1, irq::LPUART1},
        {TarnHalInterruptIdLPTIM2, irq::LPTIM2},
        {TarnHalInterruptIdLPTIM4, irq::LPTIM4},
        {TarnHalInterruptIdUCPD1, irq::UCPD1},
        {TarnHalInterruptIdUSBHS, irq::OTG_HS},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(tarn_hal_interrupt_get_irqn(c.id), c.line) << c.id;
    }
}

TEST(Interrupt, ProcessorSetUp) {
    run([] {
        // FPUIMR is set to all ones first, so that init clearing it to zero can be seen.
        regs::write(syscfg::FPUIMR::address, syscfg::kFpuimrAll);
        tarn_hal_interrupt_init();
        EXPECT_TRUE(nvic_model_is_enabled(irq::TAMP));
        // TAMP gets level 0, the most urgent; FPU and PendSV get 0xF0, the least urgent level that
        // four bits can hold.
        EXPECT_EQ(nvic_model_get_priority(irq::TAMP), 0);
        EXPECT_TRUE(nvic_model_is_enabled(irq::FPU));
        EXPECT_EQ(nvic_model_get_priority(irq::FPU), 0xF0);
        EXPECT_EQ(regs::read(syscfg::FPUIMR::address), 0u);
        EXPECT_EQ(regs::read8(scb::kShprByte + scb::kExceptionPendSv), 0xF0);
        const uint32_t enables = scb::kShcsrMemFaultEna | scb::kShcsrBusFaultEna | scb::kShcsrUsgFaultEna;
        EXPECT_EQ(scb::SHCSR::read() & enables, enables);
        EXPECT_NE(storage_harness::log_text().find("[TarnHalInterrupt] \033[0mInit OK"), std::string::npos);
    });
}

TEST(Interrupt, ExceptionNames) {
    struct Case {
        uint8_t number;
        const char* name; // null: none
    };
    const Case cases[] = {
        {0, nullptr},          {1, nullptr},           {2, "NMI"},        {3, "HardFault"},
        {4, "MemMgmt"},        {5, "BusFault"},        {6, "UsageFault"}, {7, nullptr},
        {10, nullptr},         {11, "SVC"},            {12, "DebugMon"},  {13, nullptr},
        {14, "PendSV"},        {15, "SysTick"},        {16, "WWDG"},      {17, "PVD_PVM"},
        {16 + 62, "USART2"},   {16 + 78, "SDMMC1"},    {16 + 95, "FPU"},  {16 + 126, "USART6"},
        {16 + 138, "DCACHE2"}, {16 + 139, nullptr},
        // Model events run as interrupts on the host.
        {255, "ModelEvent"},
    };
    for(const Case& c : cases) {
        const char* name = tarn_hal_interrupt_get_name(c.number);
        if(c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << (int)c.number;
        } else {
            ASSERT_NE(name, nullptr) << (int)c.number;
            EXPECT_STREQ(name, c.name);
        }
    }
}

// Values 4, 5, 7 and -4 fall outside the accepted priorities, the id at the end of the enum is out
// of range, and GPU2D has no line; each must fail a tarn_check.
TEST(InterruptDeathTest, RegistryRefusals) {
    struct Case {
        const char* name;
        TarnHalInterruptId id;
        int priority;
    };
    const Case cases[] = {
        {"priority 4", TarnHalInterruptIdUsart1, 4},
        {"priority 5", TarnHalInterruptIdUsart1, 5},
        {"priority 7", TarnHalInterruptIdUsart1, 7},
        {"priority -4", TarnHalInterruptIdUsart1, -4},
        {"id 38", TarnHalInterruptIdMax, 0},
        {"no line", TarnHalInterruptIdGPU2D, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // run is called inside EXPECT_EXIT, so the check fails in the child with the harness set
        // up, and the parent matches its message.
        EXPECT_EXIT(run([&] {
                        tarn_hal_interrupt_set_isr_ex(c.id, (TarnHalInterruptPriority)c.priority, count_isr,
                                                      nullptr);
                    }),
                    kCrashed, "tarn_check failed");
    }
}

// A second registration on a line that still has a handler is refused, even with the same handler
// and context.
TEST(InterruptDeathTest, OneHandlerPerLine) {
    EXPECT_EXIT(run([] {
                    tarn_hal_interrupt_set_isr(TarnHalInterruptIdUart5, count_isr, nullptr);
                    tarn_hal_interrupt_set_isr(TarnHalInterruptIdUart5, count_isr, nullptr);
                }),
                kCrashed, "tarn_check failed");
}

TEST(InterruptDeathTest, ALineWithoutHandlerHalts) {
    // Entering a vector whose line has no registered handler halts through a failed check instead
    // of returning.
    EXPECT_EXIT(run([] { tarn_hal_vector_USART2(); }), kCrashed, "tarn_check failed");
}

} // namespace
