// The external interrupt controller of the simulated chip.

#include "targets/host/models/exti_model.h"

#include "targets/host/models/nvic_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
// This turns an absolute register address into an offset within the controller's bus window.
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - exti::kBase);
}
// Configurable lines of the first bank (0-22); lines 0-15 come from pins.
constexpr uint32_t kLines1 = 0x007FFFFFu;
// This is the offset of the fourth selection word, so the range check from EXTICR1 covers EXTICR1
// to EXTICR4 inclusive.
constexpr uint32_t kExticrLast = off(exti::EXTICR1) + 12;

class ExtiModel : public RegModel {
public:
    const char* name() const override {
        return "EXTI";
    }

    void reset() override {
        regs_.fill(0);
        update_lines();
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        // SWIER1 always reads as zero. Other words are returned as stored, with narrow reads
        // shifted down to the addressed bytes.
        uint32_t value = offset / 4 == off(exti::SWIER1::address) / 4 ? 0 : regs_[offset / 4];
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(width != 4) {
            const uint32_t shift = 8 * (offset % 4);
            const uint32_t mask = ((1u << (8 * width)) - 1) << shift;
            offset &= ~3u;
            const bool clear_on_one = offset == off(exti::RPR1::address) || offset == off(exti::FPR1::address) ||
                                      offset == off(exti::SWIER1::address);
            value = clear_on_one ? (value << shift) & mask : (regs_[offset / 4] & ~mask) | ((value << shift) & mask);
        }
        const uint32_t o = offset & ~3u;
        if(o == off(exti::RPR1::address) || o == off(exti::FPR1::address)) {
            reg(o) &= ~(value & kLines1);
        } else if(o == off(exti::SWIER1::address)) {
            // A software event sets the rising pending flag directly, whatever RTSR1 holds.
            reg(off(exti::RPR1::address)) |= value & kLines1;
        } else if(o == off(exti::RTSR1::address) || o == off(exti::FTSR1::address)) {
            reg(o) = value & kLines1;
        } else if(o >= off(exti::EXTICR1) && o <= kExticrLast) {
            // Eight bits per line; ports A to J (0-9).
            reg(o) = value & 0x0F0F0F0Fu;
        } else {
            // IMR1, EMR1 and the second bank are kept exactly as written.
            reg(o) = value;
        }
        update_lines();
    }

    void input(uint32_t port, uint32_t pin, bool level) {
        if(pin >= exti::kGpioLines) return;
        // This is the port number held in the pin's byte of its EXTICR word. For pin 5 the shift
        // is 8. An edge from any other port is ignored.
        const uint32_t routed = (regs_[(off(exti::exticr(pin))) / 4] & exti::exticr_mask(pin)) >> (8 * (pin % 4));
        if(routed != port) return;
        const uint32_t line = 1u << pin;
        // The pending flag is set even when IMR1 masks the line; update_lines decides whether the
        // interrupt controller sees it.
        if(level && (reg(off(exti::RTSR1::address)) & line)) reg(off(exti::RPR1::address)) |= line;
        if(!level && (reg(off(exti::FTSR1::address)) & line)) reg(off(exti::FPR1::address)) |= line;
        update_lines();
    }

private:
    uint32_t& reg(uint32_t offset) {
        return regs_[offset / 4];
    }

    void update_lines() {
        const uint32_t pending = (reg(off(exti::RPR1::address)) | reg(off(exti::FPR1::address))) &
                                 reg(off(exti::IMR1::address));
        const uint32_t changed = (pending ^ asserted_) & 0xFFFFu;
        asserted_ = pending & 0xFFFFu;
        for(uint32_t n = 0; n < exti::kGpioLines; n++) {
            if(changed & (1u << n)) nvic_model_set_line(irq::EXTI0 + n, (asserted_ >> n) & 1);
        }
    }

    std::array<uint32_t, kSize / 4> regs_{};
    uint32_t asserted_ = 0;
};

ExtiModel& model() {
    static ExtiModel* m = new ExtiModel();
    return *m;
}

} // namespace

void exti_model_input(uint32_t port, uint32_t pin, bool level) {
    RegBusHostLock lock;
    model().input(port, pin, level);
}

void exti_model_attach(void) {
    reg_bus_host_attach(exti::kBase, kSize, &model());
}
