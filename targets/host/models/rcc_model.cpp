// The clock controller of the simulated chip.

#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>
#include <atomic>
#include <vector>

namespace {

using namespace stm32u5;

std::atomic<uint64_t> generation{1};

constexpr uint32_t kSize = 0x400;
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - rcc::kBase);
}

// CR: each oscillator's ready flag follows its enable bit.
constexpr uint32_t kCrMsisRdy = 1u << 2;
constexpr uint32_t kCrMsikOn = 1u << 4;
constexpr uint32_t kCrMsikRdy = 1u << 5;
constexpr uint32_t kCrHsiOn = 1u << 8;
constexpr uint32_t kCrHsiRdy = 1u << 10;
constexpr uint32_t kCrHsi48On = 1u << 12;
constexpr uint32_t kCrHsi48Rdy = 1u << 13;
constexpr uint32_t kCrHseRdy = 1u << 17;
constexpr uint32_t kCrPll1Rdy = 1u << 25;
constexpr uint32_t kCrPll2Rdy = 1u << 27;
constexpr uint32_t kCrPll3Rdy = 1u << 29;
constexpr uint32_t kCrReset = rcc::kCrMsisOn | kCrMsisRdy | kCrMsikOn | kCrMsikRdy;
constexpr uint32_t kCrReadyBits =
    kCrMsisRdy | kCrMsikRdy | kCrHsiRdy | kCrHsi48Rdy | kCrHseRdy | kCrPll1Rdy | kCrPll2Rdy | kCrPll3Rdy;

// CFGR1: SWS follows SW.
constexpr uint32_t kCfgr1SwMask = 3u;

// BDCR.
constexpr uint32_t kBdcrLseOn = 1u << 0;
constexpr uint32_t kBdcrLseRdy = 1u << 1;
constexpr uint32_t kBdcrLseSysEn = 1u << 7;
constexpr uint32_t kBdcrLseSysRdy = 1u << 11;
constexpr uint32_t kBdcrBdRst = 1u << 16;

// Reset values of the reference manual (registers not listed reset to 0).
constexpr uint32_t kIcscr1Reset = 0x00000000;
constexpr uint32_t kIcscr3Reset = 0x00100000;

class RccModel : public RegModel {
public:
    RccModel() {
        reset();
    }

    const char* name() const override {
        return "RCC";
    }

    void reset() override {
        generation.fetch_add(1, std::memory_order_relaxed);
        regs_.fill(0);
        reg(off(rcc::CR::address)) = kCrReset;
        reg(0x008) = kIcscr1Reset;
        reg(0x010) = kIcscr3Reset;
        // Backup domain: kept over a system reset, cleared by BDRST only.
        regs_[off(rcc::BDCR::address) / 4] = bdcr_;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        uint32_t value = regs_[offset / 4];
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        tarn_check(width == 4);
        generation.fetch_add(1, std::memory_order_relaxed);
        const uint32_t o = offset & ~3u;
        if(o == off(rcc::CR::address)) {
            // Ready flags are read-only and follow the enables.
            uint32_t ready = 0;
            if(value & rcc::kCrMsisOn) ready |= kCrMsisRdy;
            if(value & kCrMsikOn) ready |= kCrMsikRdy;
            if(value & kCrHsiOn) ready |= kCrHsiRdy;
            if(value & kCrHsi48On) ready |= kCrHsi48Rdy;
            if(value & rcc::kCrHseOn) ready |= kCrHseRdy;
            if(value & rcc::kCrPll1On) ready |= kCrPll1Rdy;
            if(value & rcc::kCrPll2On) ready |= kCrPll2Rdy;
            if(value & rcc::kCrPll3On) ready |= kCrPll3Rdy;
            reg(o) = (value & ~kCrReadyBits) | ready;
        } else if(o == off(rcc::CFGR1::address)) {
            reg(o) = (value & ~rcc::kCfgr1SwsMask) | ((value & kCfgr1SwMask) << 2);
        } else if(o == off(rcc::BDCR::address)) {
            if(value & kBdcrBdRst) {
                bdcr_ = kBdcrBdRst;
                reg(o) = bdcr_;
                if(backup_reset_hook_) backup_reset_hook_(backup_reset_context_);
                return;
            }
            uint32_t ready = 0;
            if(value & kBdcrLseOn) ready |= kBdcrLseRdy;
            if((value & kBdcrLseSysEn) && (value & kBdcrLseOn)) ready |= kBdcrLseSysRdy;
            bdcr_ = (value & ~(kBdcrLseRdy | kBdcrLseSysRdy)) | ready;
            reg(o) = bdcr_;
        } else {
            const uint32_t before = reg(o);
            reg(o) = value;
            notify_resets(o, value & ~before);
        }
    }

    struct ResetListener {
        uint32_t offset;
        uint32_t bit;
        void (*listener)(void*);
        void* context;
    };
    std::vector<ResetListener> reset_listeners_;

    bool clock_on(uintptr_t enr, uint32_t bit) const {
        const uint32_t e = off(enr);
        const uint32_t r = e - (off(rcc::AHB1ENR) - off(rcc::AHB1RSTR));
        return (regs_[e / 4] & (1u << bit)) && !(regs_[r / 4] & (1u << bit));
    }

    void (*backup_reset_hook_)(void*) = nullptr;
    void* backup_reset_context_ = nullptr;

private:
    void notify_resets(uint32_t offset, uint32_t rising) {
        if(!rising) return;
        for(const ResetListener& l : reset_listeners_) {
            if(l.offset == offset && (rising & (1u << l.bit))) l.listener(l.context);
        }
    }

    uint32_t& reg(uint32_t offset) {
        return regs_[offset / 4];
    }

    std::array<uint32_t, kSize / 4> regs_{};
    uint32_t bdcr_ = 0;
};

RccModel& model() {
    static RccModel* model = new RccModel();
    return *model;
}

} // namespace

bool rcc_model_clock_on(uintptr_t enr, uint32_t bit) {
    RegBusHostLock lock;
    return model().clock_on(enr, bit);
}

uint64_t rcc_model_generation(void) {
    return generation.load(std::memory_order_relaxed);
}

uint32_t rcc_model_read(uintptr_t address) {
    RegBusHostLock lock;
    return model().read(off(address) & ~3u, 4);
}

void rcc_model_add_reset_listener(uintptr_t rstr, uint32_t bit, void (*listener)(void* context), void* context) {
    RegBusHostLock lock;
    model().reset_listeners_.push_back(RccModel::ResetListener{off(rstr), bit, listener, context});
}

void rcc_model_set_backup_domain_reset_hook(void (*hook)(void* context), void* context) {
    RegBusHostLock lock;
    model().backup_reset_hook_ = hook;
    model().backup_reset_context_ = context;
}

void rcc_model_attach(void) {
    reg_bus_host_attach(rcc::kBase, kSize, &model());
}
