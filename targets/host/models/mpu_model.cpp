// The memory protection unit of the simulated processor.

#include "targets/host/models/mpu_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

#include <array>

namespace {

using namespace stm32u5;

constexpr uintptr_t kBase = 0xE000ED90;
constexpr uint32_t kSize = 0x38; // TYPE to MAIR1
constexpr uint32_t kRegions = 8;
constexpr uint32_t kType = 0x00;
constexpr uint32_t kCtrl = 0x04;
constexpr uint32_t kRnr = 0x08;
constexpr uint32_t kRbar = 0x0C;
constexpr uint32_t kRlar = 0x10;
// RBAR_A1..A3 and RLAR_A1..A3: regions RNR[7:2] * 4 + 1 to + 3.
constexpr uint32_t kAliasFirst = 0x14;
constexpr uint32_t kAliasLast = 0x28;
constexpr uint32_t kMair0 = 0x30;
constexpr uint32_t kMair1 = 0x34;
constexpr uint32_t kCtrlWritable = mpu::kCtrlEnable | mpu::kCtrlHfNmiEna | mpu::kCtrlPrivDefEna;
constexpr uint32_t kRbarWritable = mpu::kRbarBaseMask | mpu::kRbarShMask | mpu::kRbarApMask | mpu::kRbarXn;
constexpr uint32_t kRlarWritable = mpu::kRlarLimitMask | mpu::kRlarAttrIndxMask | mpu::kRlarEn;

class MpuModel : public RegModel {
public:
    const char* name() const override {
        return "MPU";
    }

    void reset() override {
        ctrl_ = 0;
        rnr_ = 0;
        mair_ = {};
        rbar_ = {};
        rlar_ = {};
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t v = 0;
        uint32_t region = 0;
        if(o == kType) {
            v = kRegions << 8;
        } else if(o == kCtrl) {
            v = ctrl_;
        } else if(o == kRnr) {
            v = rnr_;
        } else if(o == kMair0 || o == kMair1) {
            v = mair_[(o - kMair0) / 4];
        } else if(region_register(o, &region)) {
            v = is_rbar(o) ? rbar_[region] : rlar_[region];
        }
        return RegFile<0x40>::narrow(v, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t region = 0;
        if(o == kCtrl) {
            ctrl_ = RegFile<0x40>::merge(ctrl_, offset, value, width) & kCtrlWritable;
        } else if(o == kRnr) {
            rnr_ = RegFile<0x40>::merge(rnr_, offset, value, width) & (kRegions - 1);
        } else if(o == kMair0 || o == kMair1) {
            uint32_t& mair = mair_[(o - kMair0) / 4];
            mair = RegFile<0x40>::merge(mair, offset, value, width);
        } else if(region_register(o, &region)) {
            if(is_rbar(o)) {
                rbar_[region] = RegFile<0x40>::merge(rbar_[region], offset, value, width) & kRbarWritable;
            } else {
                rlar_[region] = RegFile<0x40>::merge(rlar_[region], offset, value, width) & kRlarWritable;
            }
        }
    }

    bool faults(uint32_t address, MpuModelAccess access, bool privileged, bool in_hardfault_or_nmi) const {
        if(!(ctrl_ & mpu::kCtrlEnable)) return false;
        if(in_hardfault_or_nmi && !(ctrl_ & mpu::kCtrlHfNmiEna)) return false;
        int hit = -1;
        for(uint32_t r = 0; r < kRegions; r++) {
            if(!(rlar_[r] & mpu::kRlarEn)) continue;
            const uint32_t base = rbar_[r] & mpu::kRbarBaseMask;
            const uint32_t limit = (rlar_[r] & mpu::kRlarLimitMask) | 0x1Fu;
            if(address < base || address > limit) continue;
            // An address in two regions is a fault in itself.
            if(hit >= 0) return true;
            hit = (int)r;
        }
        if(hit < 0) {
            // The default memory map for privileged code, when allowed.
            return !(privileged && (ctrl_ & mpu::kCtrlPrivDefEna));
        }
        const uint32_t ap = (rbar_[hit] & mpu::kRbarApMask);
        if(access == MpuModelFetch && (rbar_[hit] & mpu::kRbarXn)) return true;
        if(!privileged && (ap == mpu::kRbarApPrivRw || ap == mpu::kRbarApPrivRo)) return true;
        if(access == MpuModelWrite && (ap == mpu::kRbarApPrivRo || ap == mpu::kRbarApAnyRo)) return true;
        return false;
    }

private:
    static bool is_rbar(uint32_t o) {
        return ((o - kRbar) / 4) % 2 == 0;
    }

    // The region a RBAR/RLAR (or alias) access reaches.
    bool region_register(uint32_t o, uint32_t* region) const {
        if(o == kRbar || o == kRlar) {
            *region = rnr_;
            return true;
        }
        if(o >= kAliasFirst && o <= kAliasLast) {
            const uint32_t alias = (o - kRbar) / 8; // 1 to 3
            *region = ((rnr_ & ~3u) + alias) % kRegions;
            return true;
        }
        return false;
    }

    uint32_t ctrl_ = 0;
    uint32_t rnr_ = 0;
    std::array<uint32_t, 2> mair_{};
    std::array<uint32_t, kRegions> rbar_{};
    std::array<uint32_t, kRegions> rlar_{};
};

MpuModel& model() {
    static MpuModel* instance = new MpuModel();
    return *instance;
}

} // namespace

bool mpu_model_faults(uint32_t address, MpuModelAccess access, bool privileged, bool in_hardfault_or_nmi) {
    RegBusHostLock lock;
    return model().faults(address, access, privileged, in_hardfault_or_nmi);
}

void mpu_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
}
