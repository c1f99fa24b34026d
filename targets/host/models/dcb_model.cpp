// The debug control block of the simulated processor.

#include "targets/host/models/dcb_model.h"
#include "targets/host/models/dwt_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uintptr_t kBase = 0xE000EDF0;
constexpr uint32_t kSize = 0x10;
constexpr uint32_t kDhcsr = 0x0;
constexpr uint32_t kDcrsr = 0x4;
constexpr uint32_t kDcrdr = 0x8;
constexpr uint32_t kDemcr = 0xC;
// DEMCR: vector catches (bits 0, 4-11), the monitor bits (16-20) and
// TRCENA (24).
constexpr uint32_t kDemcrWritable = 0x011F0FF1u;

class DcbModel : public RegModel {
public:
    const char* name() const override {
        return "DCB";
    }

    void reset() override {
        regs_.clear();
        dwt_model_set_trace_enabled(false);
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        // DHCSR reads 0: no debugger, the processor neither halted nor
        // stepping.
        return RegFile<kSize>::narrow(regs_.word(offset), offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        const uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        switch(o) {
        case kDhcsr:
            // Halting debug belongs to the debugger: C_DEBUGEN cannot be
            // set by software, and without it the other control bits have
            // no effect.
            break;
        case kDcrsr:
        case kDcrdr:
            regs_.word(o) = v;
            break;
        case kDemcr:
            regs_.word(o) = v & kDemcrWritable;
            dwt_model_set_trace_enabled(v & dcb::kDemcrTrcEna);
            break;
        }
    }

    bool trace_enabled() const {
        return regs_.word(kDemcr) & dcb::kDemcrTrcEna;
    }

private:
    RegFile<kSize> regs_;
};

DcbModel& model() {
    static DcbModel* instance = new DcbModel();
    return *instance;
}

} // namespace

bool dcb_model_trace_enabled(void) {
    RegBusHostLock lock;
    return model().trace_enabled();
}

void dcb_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
}
