// The system configuration controller of the simulated chip.

#include "targets/host/models/syscfg_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - syscfg::kBase);
}

// Reset values of the reference manual (registers not listed reset to 0):
// every FPU interrupt source enabled.
constexpr uint32_t kFpuimrReset = syscfg::kFpuimrAll;
constexpr uint32_t kOtgHsPhyCrWritable =
    syscfg::kOtgHsPhyCrEn | syscfg::kOtgHsPhyCrPdCtrl | syscfg::kOtgHsPhyCrClkSelMask;

class SyscfgModel : public RegModel {
public:
    SyscfgModel() {
        reset();
    }

    const char* name() const override {
        return "SYSCFG";
    }

    void reset() override {
        regs_.clear();
        regs_.word(off(syscfg::FPUIMR::address)) = kFpuimrReset;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        return RegFile<kSize>::narrow(regs_.word(offset), offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        // Without its clock the controller takes no writes.
        if(!rcc_model_clock_on(rcc::APB3ENR, 1)) return;
        const uint32_t o = offset & ~3u;
        uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        if(o == off(syscfg::FPUIMR::address)) {
            v &= syscfg::kFpuimrAll;
        } else if(o == off(syscfg::OTGHSPHYCR::address)) {
            v &= kOtgHsPhyCrWritable;
        }
        regs_.word(o) = v;
    }

    uint32_t phy_control() const {
        return regs_.word(off(syscfg::OTGHSPHYCR::address));
    }

private:
    RegFile<kSize> regs_;
};

SyscfgModel& model() {
    static SyscfgModel* instance = new SyscfgModel();
    return *instance;
}

} // namespace

uint32_t syscfg_model_usb_phy_control(void) {
    RegBusHostLock lock;
    return model().phy_control();
}

void syscfg_model_attach(void) {
    reg_bus_host_attach(syscfg::kBase, kSize, &model());
}
