// The system control block of the simulated processor.

#include "targets/host/models/scb_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/host/tarn_hal/tarn_hal_power_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uintptr_t kBase = 0xE000ED00;
constexpr uint32_t kSize = 0x90; // up to the MPU
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - kBase);
}

// Cortex-M33, revision r0p4.
constexpr uint32_t kCpuid = 0x410FD214;
// STKALIGN and bit 0 read as one; traps off.
constexpr uint32_t kCcrReset = 0x00000201;
constexpr uint32_t kCcrWritable = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 8) | (1u << 10);
// Priority bytes: four implemented bits, in the top half.
constexpr uint32_t kPriorityBits = 0xF0F0F0F0u;
// Implemented priority bytes: SHPR1 all four (MemManage, BusFault,
// UsageFault, SecureFault), SHPR2 only SVCall, SHPR3 DebugMon, PendSV and
// SysTick.
constexpr uint32_t kShpr1Mask = kPriorityBits;
constexpr uint32_t kShpr2Mask = 0xF0000000u;
constexpr uint32_t kShpr3Mask = 0xF0F000F0u;
// SHCSR: active, pended and enable bits of the system handlers.
constexpr uint32_t kShcsrWritable = 0x003FFFBFu;
constexpr uint32_t kVtorMask = 0xFFFFFF80u;
constexpr uint32_t kAircrWritable = (7u << 8) | (1u << 3) | (1u << 13) | (1u << 14);
constexpr uint32_t kIcsrPendBits =
    scb::kIcsrPendSvSet | scb::kIcsrPendStSet; // what the set and clear bits act on
constexpr uint32_t kCpacrWritable = 0x00F0FFFFu;

class ScbModel : public RegModel {
public:
    ScbModel() {
        reset();
    }

    const char* name() const override {
        return "SCB";
    }

    void reset() override {
        regs_.clear();
        regs_.word(off(scb::CCR::address)) = kCcrReset;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t value;
        if(o == off(scb::CPUID::address)) {
            value = kCpuid;
        } else if(o == off(scb::AIRCR::address)) {
            value = scb::kAircrVectKeyStat | regs_.word(o);
        } else {
            value = regs_.word(o);
        }
        return RegFile<0x100>::narrow(value, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t& reg = regs_.word(o);
        const uint32_t lanes = RegFile<0x100>::lanes(offset, width);
        const uint32_t in = RegFile<0x100>::merge(0, offset, value, width);
        switch(o) {
        case off(scb::ICSR::address): {
            uint32_t pend = reg & kIcsrPendBits;
            if(in & scb::kIcsrPendSvSet) pend |= scb::kIcsrPendSvSet;
            if(in & scb::kIcsrPendSvClr) pend &= ~scb::kIcsrPendSvSet;
            if(in & scb::kIcsrPendStSet) pend |= scb::kIcsrPendStSet;
            if(in & scb::kIcsrPendStClr) pend &= ~scb::kIcsrPendStSet;
            reg = pend;
            break;
        }
        case off(scb::VTOR::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kVtorMask;
            break;
        case off(scb::AIRCR::address):
            // Only a full word with the key counts; anything else is
            // ignored, as the architecture requires.
            if(width != 4 || (value & scb::kAircrVectKeyMask) != scb::kAircrVectKey) break;
            reg = value & kAircrWritable;
            if(value & scb::kAircrSysResetReq) tarn_hal_power_host_system_reset();
            break;
        case off(scb::SCR::address):
            reg = ((reg & ~lanes) | (in & lanes)) & 0x16u;
            break;
        case off(scb::CCR::address):
            reg = (((reg & ~lanes) | (in & lanes)) & kCcrWritable) | kCcrReset;
            break;
        case off(scb::SHPR1::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kShpr1Mask;
            break;
        case off(scb::SHPR2::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kShpr2Mask;
            break;
        case off(scb::SHPR3::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kShpr3Mask;
            break;
        case off(scb::SHCSR::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kShcsrWritable;
            break;
        case off(scb::CFSR::address):
        case off(scb::HFSR::address):
        case off(scb::DFSR::address):
            // Write one to clear.
            reg &= ~in;
            break;
        case off(scb::MMFAR::address):
        case off(scb::BFAR::address):
            reg = (reg & ~lanes) | (in & lanes);
            break;
        case off(scb::CPACR::address):
            reg = ((reg & ~lanes) | (in & lanes)) & kCpacrWritable;
            break;
        default:
            // Identification and auxiliary registers: read-only.
            break;
        }
    }

    void raise_fault(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar) {
        regs_.word(off(scb::CFSR::address)) |= cfsr;
        regs_.word(off(scb::HFSR::address)) |= hfsr;
        if(cfsr & scb::kCfsrMmarValid) regs_.word(off(scb::MMFAR::address)) = mmfar;
        if(cfsr & scb::kCfsrBfarValid) regs_.word(off(scb::BFAR::address)) = bfar;
    }

private:
    RegFile<0x100> regs_;
};

ScbModel& model() {
    static ScbModel* instance = new ScbModel();
    return *instance;
}

} // namespace

void scb_model_raise_fault(uint32_t cfsr, uint32_t hfsr, uint32_t mmfar, uint32_t bfar) {
    RegBusHostLock lock;
    model().raise_fault(cfsr, hfsr, mmfar, bfar);
}

void scb_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
}
