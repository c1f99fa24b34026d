// The power controller of the simulated chip.

#include "targets/host/models/pwr_model.h"
#include "targets/host/models/model_time.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
// Turns an absolute register address into an offset in this window.
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - base::PWR);
}

// Settling of the regulator in a new range, and the booster's start.
constexpr uint64_t kVosSettleNs = 20000;
constexpr uint64_t kBoostStartNs = 10000;
// These flags are computed at each read and never stored.
constexpr uint32_t kVosrFlags = pwr::kVosrVosRdy | pwr::kVosrBoostRdy;

class PwrModel : public RegModel {
public:
    PwrModel() {
        // reset sets up the settled range 4 state before the first access.
        reset();
    }

    const char* name() const override {
        return "PWR";
    }

    void reset() override {
        regs_.clear();
        // Range 4 after reset, and settled in it.
        vos_ = 0;
        previous_vos_ = 0;
        vos_ready_at_ = 0;
        boost_ready_at_ = 0;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t v = regs_.word(o);
        if(o == off(pwr::VOSR::address)) {
            // The stored VOS and flag bits are replaced: VOS comes from vos_, VOSRDY appears once
            // the settle time is reached, BOOSTRDY only with BOOSTEN set and its start delay over.
            v = (v & ~(kVosrFlags | pwr::kVosrVosMask)) | (vos_ << 16);
            if(model_time_reached(vos_ready_at_)) v |= pwr::kVosrVosRdy;
            if((v & pwr::kVosrBoostEn) && model_time_reached(boost_ready_at_)) v |= pwr::kVosrBoostRdy;
        }
        return RegFile<kSize>::narrow(v, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        if(o == off(pwr::VOSR::address)) {
            const uint32_t vos = (v & pwr::kVosrVosMask) >> 16;
            if(vos != vos_) {
                // While settling, previous_vos_ keeps the slowest range seen. From 0 to 3, then to
                // 2 before settling: previous_vos_ stays 0.
                previous_vos_ = settled() ? vos_ : (vos_ < previous_vos_ ? vos_ : previous_vos_);
                vos_ = vos;
                vos_ready_at_ = model_time_after(kVosSettleNs);
            }
            // The booster's timer starts only when BOOSTEN goes from 0 to 1; the old stored word
            // is still in regs_ at this point.
            if((v & pwr::kVosrBoostEn) && !(regs_.word(o) & pwr::kVosrBoostEn)) {
                boost_ready_at_ = model_time_after(kBoostStartNs);
            }
            // The VOS field is held in vos_, so it and the flags are stripped from the stored
            // word.
            v &= ~(kVosrFlags | pwr::kVosrVosMask);
        }
        regs_.word(o) = v;
    }

    bool backup_access() const {
        return regs_.word(off(pwr::DBPR::address)) & pwr::kDbprDbp;
    }

    uint32_t voltage_range() const {
        const uint32_t vos = settled() ? vos_ : (vos_ < previous_vos_ ? vos_ : previous_vos_);
        // VOS 3 gives range 1. While settling, the lower VOS, the slower range, counts.
        return 4 - vos;
    }

private:
    bool settled() const {
        return model_time_reached(vos_ready_at_);
    }

    RegFile<kSize> regs_;
    uint32_t vos_ = 0;          // VOS field: 0 range 4 ... 3 range 1
    uint32_t previous_vos_ = 0; // while settling
    uint64_t vos_ready_at_ = 0;
    uint64_t boost_ready_at_ = 0;
};

PwrModel& model() {
    static PwrModel* instance = new PwrModel();
    return *instance;
}

} // namespace

bool pwr_model_backup_access(void) {
    RegBusHostLock lock;
    return model().backup_access();
}

uint32_t pwr_model_voltage_range(void) {
    RegBusHostLock lock;
    return model().voltage_range();
}

void pwr_model_attach(void) {
    reg_bus_host_attach(base::PWR, kSize, &model());
}
