// The microcontroller debug unit of the simulated chip.

#include "targets/host/models/dbgmcu_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

// The unit occupies a 0x1000-byte window on the bus, and its register file is the same size, so
// every in-window offset has a backing word.
constexpr uintptr_t kBase = 0xE0044000;
constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kIdcode = 0x000;
constexpr uint32_t kCr = 0x004;
// The STM32U59x/5Ax line (device 0x481), first revision.
constexpr uint32_t kIdcodeValue = 0x10000481u;
// DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_EN, TRACE_MODE.
constexpr uint32_t kCrWritable = 0x000000F6u;
// Freeze registers: APB1 (two), APB2, APB3, AHB1, AHB3.
constexpr uint32_t kFreezeFirst = 0x008;
constexpr uint32_t kFreezeLast = 0x028;

class DbgmcuModel : public RegModel {
public:
    const char* name() const override {
        return "DBGMCU";
    }

    void reset() override {
        regs_.clear();
    }

    // The offset is rounded down to its word. IDCODE always returns the fixed value whatever is
    // stored, and narrow picks out the addressed bytes; for example, offset 0x002 with width 2
    // yields the upper half of IDCODE.
    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        const uint32_t v = o == kIdcode ? kIdcodeValue : regs_.word(o);
        return RegFile<kSize>::narrow(v, offset, width);
    }

    // A narrow write is merged into the current word first. Only CR, masked to kCrWritable, and
    // the freeze words 0x008 to 0x028 inclusive are stored. Writes anywhere else, IDCODE included,
    // are dropped, and 0xFFFFFFFF written to CR stores 0xF6.
    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        const uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        if(o == kCr) {
            regs_.word(o) = v & kCrWritable;
        } else if(o >= kFreezeFirst && o <= kFreezeLast) {
            regs_.word(o) = v;
        }
    }

    uint32_t control() const {
        return regs_.word(kCr);
    }

private:
    RegFile<kSize> regs_;
};

// The model is allocated on first use and is never deleted here.
DbgmcuModel& model() {
    static DbgmcuModel* instance = new DbgmcuModel();
    return *instance;
}

} // namespace

uint32_t dbgmcu_model_control(void) {
    RegBusHostLock lock;
    return model().control();
}

void dbgmcu_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
}
