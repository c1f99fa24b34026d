// The USB OTG high-speed core of the simulated chip, its global registers.

#include "targets/host/models/otg_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x1000; // the core's registers; FIFOs not modelled
// Turns an absolute register address into an offset in this window.
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - otg::kBase);
}
constexpr uint32_t kGrstctl = 0x010;
constexpr uint32_t kGrstctlAhbIdl = 1u << 31;
// GSNPSID always reads this word, whatever was written.
constexpr uint32_t kCoreId = 0x4F54430Au;
constexpr uint32_t kOtgHsEnBit = 14;

class OtgModel : public RegModel {
public:
    const char* name() const override {
        return "OTG_HS";
    }

    void reset() override {
        regs_.clear();
    }

    // Reads work with the clock off, unlike writes, and return what was last stored.
    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t v = regs_.word(o);
        if(o == off(otg::GSNPSID::address)) v = kCoreId;
        // AHBIDL is forced on, so a poll for the master idle ends at the first read.
        if(o == kGrstctl) v |= kGrstctlAhbIdl;
        return RegFile<kSize>::narrow(v, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        // Writes with OTGHSEN clear in AHB2ENR1 are dropped.
        if(!rcc_model_clock_on(rcc::AHB2ENR1, kOtgHsEnBit)) return;
        const uint32_t o = offset & ~3u;
        if(o == off(otg::GSNPSID::address)) return;
        // merge folds an 8- or 16-bit write into the stored word.
        regs_.word(o) = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
    }

    uint32_t gccfg() const {
        // The stored word as last written.
        return regs_.word(off(otg::GCCFG::address));
    }

private:
    RegFile<kSize> regs_;
};

OtgModel& model() {
    static OtgModel* instance = new OtgModel();
    return *instance;
}

} // namespace

uint32_t otg_model_gccfg(void) {
    RegBusHostLock lock;
    return model().gccfg();
}

void otg_model_attach(void) {
    reg_bus_host_attach(otg::kBase, kSize, &model());
}
