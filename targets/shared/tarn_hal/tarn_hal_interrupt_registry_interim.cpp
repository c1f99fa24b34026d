// Interim interrupt registry: handlers by interrupt id, their priorities and
// the vectors that dispatch to them, just enough for the serial ports and
// the DMA channels until the hardware layer's own registry (with the rest of
// the processor-level interrupt set-up) takes its place.

#include "targets/include/tarn_hal_interrupt.h"

#include "core/check.h"
#include "core/kernel.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

namespace {

constexpr uint32_t kNoLine = 0xFFFFFFFFu;

// The interrupt line of each id.
constexpr uint32_t kLines[TarnHalInterruptIdMax] = {
    irq::SDMMC1,
    irq::GPDMA1_Channel0, irq::GPDMA1_Channel1, irq::GPDMA1_Channel2, irq::GPDMA1_Channel3,
    irq::GPDMA1_Channel4, irq::GPDMA1_Channel5, irq::GPDMA1_Channel6, irq::GPDMA1_Channel7,
    irq::GPDMA1_Channel8, irq::GPDMA1_Channel9, irq::GPDMA1_Channel10, irq::GPDMA1_Channel11,
    irq::GPDMA1_Channel12, irq::GPDMA1_Channel13, irq::GPDMA1_Channel14, irq::GPDMA1_Channel15,
    irq::LPDMA1_Channel0, irq::LPDMA1_Channel1, irq::LPDMA1_Channel2, irq::LPDMA1_Channel3,
    irq::DMA2D, kNoLine, kNoLine,
    irq::USART1, irq::USART2, irq::USART3, irq::USART6, irq::UART4, irq::UART5,
    irq::RCC, irq::LPUART1, irq::LPTIM1, irq::LPTIM2, irq::LPTIM3, irq::LPTIM4, irq::UCPD1, irq::OTG_HS,
};

struct Slot {
    TarnHalInterruptISR isr;
    void* context;
};

Slot volatile_slots[TarnHalInterruptIdMax] = {};

uint32_t bank(uint32_t irqn) {
    return 4 * (irqn / 32);
}
uint32_t bit(uint32_t irqn) {
    return 1u << (irqn % 32);
}

void dispatch(TarnHalInterruptId id) {
    const Slot slot = volatile_slots[id];
    tarn_check(slot.isr);
    slot.isr(slot.context);
}

} // namespace

void tarn_hal_interrupt_set_isr_ex(TarnHalInterruptId id, TarnHalInterruptPriority priority,
                                   TarnHalInterruptISR isr, void* context) {
    tarn_check((uint32_t)id < TarnHalInterruptIdMax);
    tarn_check((priority >= TarnHalInterruptPriorityLowest && priority <= TarnHalInterruptPriorityHighest) ||
               priority == TarnHalInterruptPriorityKamiSama);
    const uint32_t irqn = kLines[id];
    tarn_check(irqn != kNoLine);
    if(!isr) {
        regs::write(nvic::ICER + bank(irqn), bit(irqn));
        regs::write(nvic::ICPR + bank(irqn), bit(irqn));
        volatile_slots[id].isr = nullptr;
        volatile_slots[id].context = nullptr;
        return;
    }
    tarn_check(volatile_slots[id].isr == nullptr);
    volatile_slots[id].context = context;
    volatile_slots[id].isr = isr;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    regs::write(nvic::ICPR + bank(irqn), bit(irqn));
    regs::write8(nvic::IPR + irqn, (uint8_t)((uint32_t)(10 - (int)priority) << (8 - nvic::kPriorityBits)));
    regs::write(nvic::ISER + bank(irqn), bit(irqn));
}

void tarn_hal_interrupt_set_isr(TarnHalInterruptId id, TarnHalInterruptISR isr, void* context) {
    tarn_hal_interrupt_set_isr_ex(
        id, tarn_kernel_is_running() ? TarnHalInterruptPriorityNormal : TarnHalInterruptPriorityKamiSama, isr,
        context);
}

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
TARN_HAL_INTERRUPT_VECTOR(USART1, TarnHalInterruptIdUsart1)
TARN_HAL_INTERRUPT_VECTOR(USART2, TarnHalInterruptIdUsart2)
TARN_HAL_INTERRUPT_VECTOR(USART3, TarnHalInterruptIdUsart3)
TARN_HAL_INTERRUPT_VECTOR(USART6, TarnHalInterruptIdUsart6)
TARN_HAL_INTERRUPT_VECTOR(UART4, TarnHalInterruptIdUart4)
TARN_HAL_INTERRUPT_VECTOR(UART5, TarnHalInterruptIdUart5)
#undef TARN_HAL_INTERRUPT_VECTOR
