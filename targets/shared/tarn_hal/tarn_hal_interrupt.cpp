// Interrupts of the hardware layer: the processor-level set-up, the registry
// of handlers by interrupt id with its priorities, the vectors of the
// registry's lines, and exception names for crash reports.
//
// Each line of the registry has its vector here, under the name the
// device's vector table holds (tarn_hal_vector_<line>); on the host the
// interrupt controller model calls the same function. A vector runs the
// handler registered in its slot: a line that fires with an empty slot is
// a driver that enabled an interrupt it does not handle, and halts.

#include "targets/include/tarn_hal_interrupt.h"

#include "core/check.h"
#include "core/log.h"
#include "lib/kernel/kernel.h"
#include "targets/shared/tarn_hal/tarn_hal_cortex_i.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>
#include <atomic>
#include <stddef.h>

using namespace stm32u5;

namespace {

constexpr const char* TAG = "TarnHalInterrupt";

// No interrupt line on this device.
constexpr int32_t kNoLine = -1;

// Interrupt id -> line, in id order.
constexpr std::array<int32_t, TarnHalInterruptIdMax> kLines = {{
    irq::SDMMC1,
    irq::GPDMA1_Channel0, irq::GPDMA1_Channel1, irq::GPDMA1_Channel2, irq::GPDMA1_Channel3,
    irq::GPDMA1_Channel4, irq::GPDMA1_Channel5, irq::GPDMA1_Channel6, irq::GPDMA1_Channel7,
    irq::GPDMA1_Channel8, irq::GPDMA1_Channel9, irq::GPDMA1_Channel10, irq::GPDMA1_Channel11,
    irq::GPDMA1_Channel12, irq::GPDMA1_Channel13, irq::GPDMA1_Channel14, irq::GPDMA1_Channel15,
    irq::LPDMA1_Channel0, irq::LPDMA1_Channel1, irq::LPDMA1_Channel2, irq::LPDMA1_Channel3,
    irq::DMA2D,
    kNoLine, kNoLine, // GPU2D, GPU2DError
    irq::USART1, irq::USART2, irq::USART3, irq::USART6,
    irq::UART4, irq::UART5,
    irq::RCC,
    irq::LPUART1,
    irq::LPTIM1, irq::LPTIM2, irq::LPTIM3, irq::LPTIM4,
    irq::UCPD1,
    irq::OTG_HS,
}};

static_assert(kLines[TarnHalInterruptIdSdMmc1] == irq::SDMMC1);
static_assert(kLines[TarnHalInterruptIdGPDMA1Channel15] == irq::GPDMA1_Channel15);
static_assert(kLines[TarnHalInterruptIdLPDMA1Channel3] == irq::LPDMA1_Channel3);
static_assert(kLines[TarnHalInterruptIdUsart6] == irq::USART6 && kLines[TarnHalInterruptIdUart5] == irq::UART5);
static_assert(kLines[TarnHalInterruptIdLPTIM4] == irq::LPTIM4 && kLines[TarnHalInterruptIdUSBHS] == irq::OTG_HS);

// Hardware priorities: 4 bits, in the top half of each priority byte.
constexpr uint32_t kPriorityShift = 8 - nvic::kPriorityBits;
constexpr uint8_t kPriorityLowest = 15;
// The registry's priorities map to 10 - value.
constexpr int32_t kPriorityOrigin = 10;

struct Slot {
    std::atomic<TarnHalInterruptISR> isr{nullptr};
    void* context = nullptr;
};

std::array<Slot, TarnHalInterruptIdMax> slots;

bool priority_valid(TarnHalInterruptPriority priority) {
    return (priority >= TarnHalInterruptPriorityLowest && priority <= TarnHalInterruptPriorityHighest) ||
           priority == TarnHalInterruptPriorityKamiSama;
}

uint32_t bank_of(uint32_t line) {
    return (line / 32) * 4;
}

uint32_t bit_of(uint32_t line) {
    return 1u << (line % 32);
}

void line_set_priority(uint32_t line, uint8_t priority) {
    regs::write8(nvic::IPR + line, (uint8_t)(priority << kPriorityShift));
}

void line_enable(uint32_t line) {
    regs::write(nvic::ISER + bank_of(line), bit_of(line));
}

void line_disable(uint32_t line) {
    regs::write(nvic::ICER + bank_of(line), bit_of(line));
}

void line_clear_pending(uint32_t line) {
    regs::write(nvic::ICPR + bank_of(line), bit_of(line));
}

// Runs the handler of `id`; called by the line's vector.
void dispatch(TarnHalInterruptId id) {
    Slot& slot = slots[id];
    const TarnHalInterruptISR isr = slot.isr.load(std::memory_order_acquire);
    tarn_check(isr);
    isr(slot.context);
}

} // namespace

int32_t tarn_hal_interrupt_get_irqn(TarnHalInterruptId id) {
    tarn_check((uint32_t)id < TarnHalInterruptIdMax);
    return kLines[id];
}

void tarn_hal_interrupt_init(void) {
    // The LSE clock security system reports through the TAMP line: most
    // urgent of all.
    line_set_priority(irq::TAMP, 0);
    line_clear_pending(irq::TAMP);
    line_enable(irq::TAMP);

    // Task switches only ever interrupt thread mode.
    regs::write8(scb::kShprByte + scb::kExceptionPendSv, (uint8_t)(kPriorityLowest << kPriorityShift));

    // Floating-point exceptions are not reported as interrupts: every
    // source is masked, and the line stays enabled so that a source
    // enabled by mistake shows up as a fault instead of going unseen.
    regs::write(syscfg::FPUIMR::address, 0);
    line_set_priority(irq::FPU, kPriorityLowest);
    line_enable(irq::FPU);

    // Usage, bus and memory-management faults get their own handlers
    // (and reports) instead of escalating to HardFault.
    scb::SHCSR::set(scb::kShcsrMemFaultEna | scb::kShcsrBusFaultEna | scb::kShcsrUsgFaultEna);

    TARN_LOG_I(TAG, "Init OK");
}

void tarn_hal_interrupt_set_isr_ex(TarnHalInterruptId id, TarnHalInterruptPriority priority,
                                   TarnHalInterruptISR isr, void* context) {
    tarn_check((uint32_t)id < TarnHalInterruptIdMax);
    tarn_check(priority_valid(priority));
    const int32_t irqn = kLines[id];
    tarn_check(irqn != kNoLine);
    const uint32_t line = (uint32_t)irqn;
    Slot& slot = slots[id];

    if(isr == nullptr) {
        // The line goes quiet before its slot empties: a vector already
        // under way still finds its handler.
        line_disable(line);
        line_clear_pending(line);
        tarn_hal_cortex_barrier();
        slot.context = nullptr;
        slot.isr.store(nullptr, std::memory_order_release);
        return;
    }

    // One handler per line: the old one must be removed first.
    tarn_check(slot.isr.load(std::memory_order_acquire) == nullptr);
    slot.context = context;
    slot.isr.store(isr, std::memory_order_release);
    // The slot is published before the line can fire.
    tarn_hal_cortex_barrier();
    line_clear_pending(line);
    line_set_priority(line, (uint8_t)(kPriorityOrigin - (int32_t)priority));
    line_enable(line);
}

void tarn_hal_interrupt_set_isr(TarnHalInterruptId id, TarnHalInterruptISR isr, void* context) {
    // Before the scheduler runs nothing may call the kernel from an
    // interrupt anyway; those handlers are the most urgent ones the
    // kernel allows.
    const TarnHalInterruptPriority priority = xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED
                                                  ? TarnHalInterruptPriorityKamiSama
                                                  : TarnHalInterruptPriorityNormal;
    tarn_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

// ---- Vectors of the registry's lines ------------------------------------------

#define TARN_HAL_INTERRUPT_VECTOR(line, id) \
    extern "C" void tarn_hal_vector_##line(void) { dispatch(id); }

TARN_HAL_INTERRUPT_VECTOR(SDMMC1, TarnHalInterruptIdSdMmc1)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel0, TarnHalInterruptIdGPDMA1Channel0)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel1, TarnHalInterruptIdGPDMA1Channel1)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel2, TarnHalInterruptIdGPDMA1Channel2)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel3, TarnHalInterruptIdGPDMA1Channel3)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel4, TarnHalInterruptIdGPDMA1Channel4)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel5, TarnHalInterruptIdGPDMA1Channel5)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel6, TarnHalInterruptIdGPDMA1Channel6)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel7, TarnHalInterruptIdGPDMA1Channel7)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel8, TarnHalInterruptIdGPDMA1Channel8)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel9, TarnHalInterruptIdGPDMA1Channel9)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel10, TarnHalInterruptIdGPDMA1Channel10)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel11, TarnHalInterruptIdGPDMA1Channel11)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel12, TarnHalInterruptIdGPDMA1Channel12)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel13, TarnHalInterruptIdGPDMA1Channel13)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel14, TarnHalInterruptIdGPDMA1Channel14)
TARN_HAL_INTERRUPT_VECTOR(GPDMA1_Channel15, TarnHalInterruptIdGPDMA1Channel15)
TARN_HAL_INTERRUPT_VECTOR(LPDMA1_Channel0, TarnHalInterruptIdLPDMA1Channel0)
TARN_HAL_INTERRUPT_VECTOR(LPDMA1_Channel1, TarnHalInterruptIdLPDMA1Channel1)
TARN_HAL_INTERRUPT_VECTOR(LPDMA1_Channel2, TarnHalInterruptIdLPDMA1Channel2)
TARN_HAL_INTERRUPT_VECTOR(LPDMA1_Channel3, TarnHalInterruptIdLPDMA1Channel3)
TARN_HAL_INTERRUPT_VECTOR(DMA2D, TarnHalInterruptIdDMA2D)
TARN_HAL_INTERRUPT_VECTOR(USART1, TarnHalInterruptIdUsart1)
TARN_HAL_INTERRUPT_VECTOR(USART2, TarnHalInterruptIdUsart2)
TARN_HAL_INTERRUPT_VECTOR(USART3, TarnHalInterruptIdUsart3)
TARN_HAL_INTERRUPT_VECTOR(USART6, TarnHalInterruptIdUsart6)
TARN_HAL_INTERRUPT_VECTOR(UART4, TarnHalInterruptIdUart4)
TARN_HAL_INTERRUPT_VECTOR(UART5, TarnHalInterruptIdUart5)
TARN_HAL_INTERRUPT_VECTOR(RCC, TarnHalInterruptIdRcc)
TARN_HAL_INTERRUPT_VECTOR(LPUART1, TarnHalInterruptIdLPUART1)
TARN_HAL_INTERRUPT_VECTOR(LPTIM1, TarnHalInterruptIdLPTIM1)
TARN_HAL_INTERRUPT_VECTOR(LPTIM2, TarnHalInterruptIdLPTIM2)
TARN_HAL_INTERRUPT_VECTOR(LPTIM3, TarnHalInterruptIdLPTIM3)
TARN_HAL_INTERRUPT_VECTOR(LPTIM4, TarnHalInterruptIdLPTIM4)
TARN_HAL_INTERRUPT_VECTOR(UCPD1, TarnHalInterruptIdUCPD1)
TARN_HAL_INTERRUPT_VECTOR(OTG_HS, TarnHalInterruptIdUSBHS)

#undef TARN_HAL_INTERRUPT_VECTOR

// ---- Exception names ------------------------------------------------------------

namespace {

#define TARN_HAL_INTERRUPT_NAME(name) #name,
constexpr const char* kLineNames[] = {TARN_HAL_STM32U5_INTERRUPTS(TARN_HAL_INTERRUPT_NAME)};
#undef TARN_HAL_INTERRUPT_NAME

// The list's order against the reference manual's vector table at a few
// fixed points.
static_assert(irq::EXTI0 == 11 && irq::GPDMA1_Channel0 == 29 && irq::USART1 == 61);
static_assert(irq::SDMMC1 == 78 && irq::GPDMA1_Channel8 == 80 && irq::FPU == 95);
static_assert(irq::UCPD1 == 106 && irq::LPDMA1_Channel0 == 114 && irq::DMA2D == 118);
static_assert(irq::USART6 == 126 && irq::DCACHE2 == 138);
static_assert(sizeof(kLineNames) / sizeof(kLineNames[0]) == TARN_HAL_STM32U5_INTERRUPT_COUNT);

constexpr uint32_t kFirstLineException = 16;

} // namespace

const char* tarn_hal_interrupt_get_name(uint8_t exception_number) {
    switch(exception_number) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemMgmt";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVC";
    case 12: return "DebugMon";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: break;
    }
    if(exception_number >= kFirstLineException &&
       exception_number - kFirstLineException < TARN_HAL_STM32U5_INTERRUPT_COUNT) {
        return kLineNames[exception_number - kFirstLineException];
    }
    // Numbers the target itself gives to code running as an interrupt.
    return tarn_hal_cortex_get_target_exception_name(exception_number);
}
