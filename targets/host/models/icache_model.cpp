// The instruction cache controller of the simulated chip.

#include "targets/host/models/icache_model.h"
#include "targets/host/models/model_time.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - icache::kBase);
}
// 2-way from reset.
constexpr uint32_t kCrReset = icache::kCrWaySel;
// Monitor enables and resets (bits 16-19) beside EN and WAYSEL.
constexpr uint32_t kCrWritable = icache::kCrEn | icache::kCrWaySel | (0xFu << 16);
constexpr uint32_t kIerWritable = (1u << 1) | (1u << 2);
// An invalidation walks the cache's lines: 8 KiB in 16-byte lines, a line
// per clock cycle.
constexpr uint64_t kInvalidationCycles = 512;
constexpr uint32_t kHitMonitor = 0x010;
constexpr uint32_t kMissMonitor = 0x014;

class IcacheModel : public RegModel {
public:
    IcacheModel() {
        reset();
    }

    const char* name() const override {
        return "ICACHE";
    }

    void reset() override {
        regs_.clear();
        regs_.word(off(icache::CR::address)) = kCrReset;
        // The invalidation that follows a reset is over by the time
        // software looks.
        flags_ = icache::kSrBsyEndF;
        busy_until_ = 0;
        busy_ = false;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        update();
        const uint32_t o = offset & ~3u;
        uint32_t v = regs_.word(o);
        if(o == off(icache::SR::address)) v = flags_ | (busy_ ? icache::kSrBusyF : 0);
        return RegFile<kSize>::narrow(v, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        update();
        const uint32_t o = offset & ~3u;
        const uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        uint32_t& reg = regs_.word(o);
        if(o == off(icache::CR::address)) {
            uint32_t next = v & kCrWritable;
            // The associativity only changes while the cache is off.
            if(reg & icache::kCrEn) next = (next & ~icache::kCrWaySel) | (reg & icache::kCrWaySel);
            reg = next;
            if((v & icache::kCrCacheInv) && !busy_) start_invalidation();
        } else if(o == off(icache::IER::address)) {
            reg = v & kIerWritable;
        } else if(o == off(icache::FCR::address)) {
            flags_ &= ~(v & (icache::kFcrCBsyEndF | icache::kFcrCErrF));
        } else if(o == kHitMonitor || o == kMissMonitor) {
            // Read-only counters.
        }
    }

    uint64_t invalidations() const {
        return invalidations_;
    }

private:
    void start_invalidation() {
        busy_ = true;
        flags_ &= ~icache::kSrBsyEndF;
        const uint64_t hz = rcc_model_core_clock_hz();
        busy_until_ = model_time_after(kInvalidationCycles * 1000000000ull / (hz ? hz : 1));
        invalidations_++;
    }

    void update() {
        if(busy_ && model_time_reached(busy_until_)) {
            busy_ = false;
            flags_ |= icache::kSrBsyEndF;
        }
    }

    RegFile<kSize> regs_;
    uint32_t flags_ = 0;
    bool busy_ = false;
    uint64_t busy_until_ = 0;
    uint64_t invalidations_ = 0;
};

IcacheModel& model() {
    static IcacheModel* instance = new IcacheModel();
    return *instance;
}

} // namespace

uint64_t icache_model_invalidations(void) {
    RegBusHostLock lock;
    return model().invalidations();
}

void icache_model_attach(void) {
    reg_bus_host_attach(icache::kBase, kSize, &model());
}
