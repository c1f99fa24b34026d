// Early board resources: GPIO port clocks and the external interrupt lines.
//
// The EXTI lines are set up here, straight on the interrupt controller's
// registers, rather than through the interrupt registry: their handlers are
// the GPIO driver's fixed line handlers, not registry slots.

#include "targets/include/tarn_hal_resources.h"

#include "targets/include/tarn_hal_bus.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

namespace {

// Hardware priority of the EXTI lines (the registry's Normal).
constexpr uint32_t kExtiPriority = 10;

constexpr uint32_t bank(uint32_t irqn) {
    return 4 * (irqn / 32);
}
constexpr uint32_t bit(uint32_t irqn) {
    return 1u << (irqn % 32);
}

} // namespace

void tarn_hal_resources_init_early(void) {
    for(uint32_t port = TarnHalBusGPIOA; port <= TarnHalBusGPIOJ; port++) {
        tarn_hal_bus_enable((TarnHalBus)port);
    }
    for(uint32_t line = 0; line < exti::kGpioLines; line++) {
        const uint32_t irqn = irq::EXTI0 + line;
        regs::write8(nvic::IPR + irqn, (uint8_t)(kExtiPriority << (8 - nvic::kPriorityBits)));
        regs::write(nvic::ICPR + bank(irqn), bit(irqn));
        regs::write(nvic::ISER + bank(irqn), bit(irqn));
    }
}

void tarn_hal_resources_deinit_early(void) {
    for(uint32_t line = 0; line < exti::kGpioLines; line++) {
        const uint32_t irqn = irq::EXTI0 + line;
        regs::write(nvic::ICER + bank(irqn), bit(irqn));
        regs::write(nvic::ICPR + bank(irqn), bit(irqn));
    }
    for(uint32_t port = TarnHalBusGPIOA; port <= TarnHalBusGPIOJ; port++) {
        tarn_hal_bus_disable((TarnHalBus)port);
    }
}
