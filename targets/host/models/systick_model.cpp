// The SysTick timer of the simulated processor.

#include "targets/host/models/systick_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uintptr_t kBase = 0xE000E010;
constexpr uint32_t kSize = 0x10;
constexpr uint32_t kCtrl = 0x0;
constexpr uint32_t kLoad = 0x4;
constexpr uint32_t kVal = 0x8;
constexpr uint32_t kCalib = 0xC;
constexpr uint32_t kCtrlWritable = systick::kCtrlEnable | systick::kCtrlTickInt | systick::kCtrlClkSource;
// No calibration value is given (TENMS 0), and it would not be exact.
constexpr uint32_t kCalibValue = 1u << 30;
constexpr uint32_t kLsiHz = 32000;
constexpr uint32_t kLseHz = 32768;

class SysTickModel : public RegModel {
public:
    const char* name() const override {
        return "SysTick";
    }

    void reset() override {
        ctrl_ = 0;
        load_ = 0;
        value_ = 0;
        count_flag_ = false;
        base_ns_ = 0;
        fraction_ = 0;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        advance();
        const uint32_t o = offset & ~3u;
        uint32_t v = 0;
        switch(o) {
        case kCtrl:
            v = ctrl_ | (count_flag_ ? systick::kCtrlCountFlag : 0);
            count_flag_ = false;
            break;
        case kLoad:
            v = load_;
            break;
        case kVal:
            v = value_;
            break;
        case kCalib:
            v = kCalibValue;
            break;
        }
        return RegFile<kSize>::narrow(v, offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        advance();
        const uint32_t o = offset & ~3u;
        switch(o) {
        case kCtrl:
            ctrl_ = RegFile<kSize>::merge(ctrl_, offset, value, width) & kCtrlWritable;
            break;
        case kLoad:
            load_ = RegFile<kSize>::merge(load_, offset, value, width) & systick::kLoadMask;
            break;
        case kVal:
            // Any write clears the counter and COUNTFLAG; the next tick
            // reloads it.
            value_ = 0;
            count_flag_ = false;
            break;
        }
    }

    void checkpoint() {
        advance();
    }

private:
    uint64_t clock_hz() const {
        if(ctrl_ & systick::kCtrlClkSource) return rcc_model_core_clock_hz();
        switch(rcc_model_systick_reference()) {
        case 1:
            return kLsiHz;
        case 2:
            return kLseHz;
        default:
            return rcc_model_core_clock_hz() / 8;
        }
    }

    // Counts the ticks since the last look.
    void advance() {
        const uint64_t now = reg_bus_host_now_ns();
        if(now < base_ns_) base_ns_ = now;
        if(!(ctrl_ & systick::kCtrlEnable)) {
            base_ns_ = now;
            fraction_ = 0;
            return;
        }
        // Whole ticks, keeping the part of a tick already under way.
        const unsigned __int128 scaled = (unsigned __int128)(now - base_ns_) * clock_hz() + fraction_;
        const uint64_t ticks = (uint64_t)(scaled / 1000000000u);
        fraction_ = (uint64_t)(scaled % 1000000000u);
        base_ns_ = now;
        if(ticks == 0) return;
        if(ticks <= value_) {
            value_ -= (uint32_t)ticks;
            if(value_ == 0) count_flag_ = true;
            return;
        }
        // Down to zero, then round the reload period: COUNTFLAG marks a
        // step from 1 to 0, which a counter starting at zero has not made
        // until it has gone round once.
        bool passed_zero = value_ > 0;
        uint64_t left = ticks - value_;
        if(load_ == 0) {
            value_ = 0;
            count_flag_ = count_flag_ || passed_zero;
            return;
        }
        const uint64_t period = (uint64_t)load_ + 1;
        if(left >= period) passed_zero = true;
        left %= period;
        // A tick from zero reloads; the rest count down from the reload.
        value_ = left == 0 ? 0 : load_ - (uint32_t)(left - 1);
        count_flag_ = count_flag_ || passed_zero;
    }

    uint32_t ctrl_ = 0;
    uint32_t load_ = 0;
    uint32_t value_ = 0;
    bool count_flag_ = false;
    uint64_t base_ns_ = 0;
    uint64_t fraction_ = 0;
};

SysTickModel& model() {
    static SysTickModel* instance = new SysTickModel();
    return *instance;
}

void on_core_clock_change(void* context) {
    (void)context;
    model().checkpoint();
}

} // namespace

void systick_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
    rcc_model_add_core_clock_listener(on_core_clock_change, nullptr);
}
