// TIM5 and TIM8 of the simulated chip: see tim_model.h.

#include "targets/host/models/tim_model.h"

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <stdint.h>

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
constexpr uint64_t kTimerHz = 160000000;
constexpr uint32_t kFlagBits = tim::kUif | tim::kCc1if | tim::kCc2if | tim::kCc3if | tim::kCc4if | tim::kTif;

struct TimConfig {
    const char* name;
    uintptr_t base;
    uintptr_t enr;
    uintptr_t rstr;
    uint32_t bit;
    uint32_t irq_update; // the line of update flags
    uint32_t irq_compare; // the line of compare flags
};

class TimModel : public RegModel, public GpdmaModelTriggerSource {
public:
    explicit TimModel(const TimConfig& config) : config_(config) {
        reset_registers();
    }

    const char* name() const override {
        return config_.name;
    }

    void reset() override {
        const bool was_running = running_;
        if(was_running) gpdma_model_triggers_changing();
        reset_registers();
        update_lines();
        if(was_running) gpdma_model_triggers_changed();
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        if(!clocked()) return 0;
        const uint64_t t = now();
        refresh_flags(t);
        uint32_t value = 0;
        switch(offset & ~3u) {
        case tim::CR1: value = cr1_; break;
        case tim::CR2: value = cr2_; break;
        case tim::SMCR: value = smcr_; break;
        case tim::DIER: value = dier_; break;
        case tim::SR: value = sr_; break;
        case tim::CCMR1: value = ccmr1_; break;
        case tim::CCMR2: value = ccmr2_; break;
        case tim::CCER: value = ccer_; break;
        case tim::CNT: value = counter(t); break;
        case tim::PSC: value = psc_; break;
        case tim::ARR: value = arr_; break;
        case tim::RCR: value = rcr_; break;
        case tim::CCR1: value = ccr_[0]; break;
        case tim::CCR2: value = ccr_[1]; break;
        case tim::CCR3: value = ccr_[2]; break;
        case tim::CCR4: value = ccr_[3]; break;
        case tim::BDTR: value = bdtr_; break;
        default: break;
        }
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        if(!clocked()) return;
        tarn_check(width == 4);
        const uint64_t t = now();
        refresh_flags(t);
        switch(offset) {
        case tim::CR1: write_cr1(value, t); break;
        case tim::CR2: cr2_ = value; break;
        case tim::SMCR: smcr_ = value; break;
        case tim::DIER: dier_ = value; break;
        case tim::SR: sr_ &= value | ~kFlagBits; break;
        case tim::EGR:
            if(value & tim::kEgrUg) {
                retime(t, 0, psc_, arr_);
                sr_ |= tim::kUif;
            }
            break;
        case tim::CCMR1: ccmr1_ = value; break;
        case tim::CCMR2: ccmr2_ = value; break;
        case tim::CCER: ccer_ = value; break;
        case tim::CNT: retime(t, value, psc_, arr_); break;
        case tim::PSC: retime(t, counter(t), value & 0xFFFF, arr_); break;
        case tim::ARR: retime(t, counter(t), psc_, value); break;
        case tim::RCR: rcr_ = value & 0xFFFF; break;
        case tim::CCR1: ccr_[0] = value; break;
        case tim::CCR2: ccr_[1] = value; break;
        case tim::CCR3: ccr_[2] = value; break;
        case tim::CCR4: ccr_[3] = value; break;
        case tim::BDTR: bdtr_ = value; break;
        default: break;
        }
        refresh_flags(t);
        update_lines();
        schedule();
    }

    // Trigger output edges (updates) in (from, to].
    uint64_t triggers(uint64_t from_ns, uint64_t to_ns) override {
        if(!trgo_is_update()) return 0;
        const uint64_t a = updates_until(from_ns), b = updates_until(to_ns);
        return b > a ? b - a : 0;
    }

    uint64_t time_of(uint64_t after_ns, uint64_t n) override {
        if(!trgo_is_update() || !running_ || n == 0) return UINT64_MAX;
        const uint64_t k = updates_until(after_ns) + n;
        return time_of_tick(k * (uint64_t)(arr_ + 1));
    }

    TimModelState state() {
        TimModelState s{};
        s.clocked = clocked();
        s.running = running_;
        s.cr1 = cr1_, s.cr2 = cr2_, s.smcr = smcr_, s.dier = dier_, s.ccmr1 = ccmr1_, s.ccmr2 = ccmr2_;
        s.ccer = ccer_, s.psc = psc_, s.arr = arr_, s.rcr = rcr_, s.bdtr = bdtr_;
        for(int i = 0; i < 4; i++) s.ccr[i] = ccr_[i];
        s.period_ns = (uint64_t)((unsigned __int128)(psc_ + 1) * (arr_ + 1) * 1000000000u / kTimerHz);
        return s;
    }

    void on_event() {
        event_ = 0;
        const uint64_t t = now();
        refresh_flags(t);
        update_lines();
        schedule();
    }

private:
    static uint64_t now() {
        return kernel_host_now_ns();
    }

    bool clocked() const {
        return rcc_model_clock_on(config_.enr, config_.bit);
    }

    bool trgo_is_update() const {
        return ((cr2_ >> 4) & 7u) == tim::kMmsUpdate && !(cr2_ & (1u << 25));
    }

    // Counter ticks since the origin, at time t.
    uint64_t ticks(uint64_t t) const {
        if(!running_ || t <= origin_ns_) return 0;
        return (uint64_t)((unsigned __int128)(t - origin_ns_) * kTimerHz / ((uint64_t)(psc_ + 1) * 1000000000u));
    }

    uint64_t time_of_tick(uint64_t k) const {
        const unsigned __int128 num = (unsigned __int128)k * (psc_ + 1) * 1000000000u;
        return origin_ns_ + (uint64_t)((num + kTimerHz - 1) / kTimerHz);
    }

    uint64_t updates_until(uint64_t t) const {
        return ticks(t) / ((uint64_t)arr_ + 1);
    }

    uint32_t counter(uint64_t t) const {
        if(!running_) return cnt_;
        return (uint32_t)(ticks(t) % ((uint64_t)arr_ + 1));
    }

    // Compare matches of CCR `ccr` up to t.
    uint64_t matches_until(uint32_t ccr, uint64_t t) const {
        if(ccr > arr_) return 0;
        const uint64_t k = ticks(t);
        return k >= ccr ? (k - ccr) / ((uint64_t)arr_ + 1) + 1 : 0;
    }

    // The counter at `value` from now, with new prescaler and reload.
    void retime(uint64_t t, uint32_t value, uint32_t psc, uint32_t arr) {
        const bool trigger_change = running_ && trgo_is_update();
        if(trigger_change) gpdma_model_triggers_changing();
        psc_ = psc;
        arr_ = arr;
        cnt_ = value;
        if(running_) {
            origin_ns_ = t;
            flags_seen_ns_ = t;
            // A counter standing at `value` started `value` ticks ago.
            const uint64_t back = time_of_tick(value) - origin_ns_;
            origin_ns_ = t >= back ? t - back : 0;
        }
        if(trigger_change) gpdma_model_triggers_changed();
    }

    void write_cr1(uint32_t value, uint64_t t) {
        const bool start = (value & tim::kCr1Cen) && !running_;
        const bool stop = !(value & tim::kCr1Cen) && running_;
        if(start || stop) gpdma_model_triggers_changing();
        if(stop) {
            cnt_ = counter(t);
            running_ = false;
        }
        cr1_ = value;
        if(start) {
            running_ = true;
            retime(t, cnt_, psc_, arr_);
            flags_seen_ns_ = t;
        }
        if(start || stop) gpdma_model_triggers_changed();
    }

    void refresh_flags(uint64_t t) {
        if(!running_ || t <= flags_seen_ns_) return;
        const uint64_t from = flags_seen_ns_;
        flags_seen_ns_ = t;
        if(updates_until(t) > updates_until(from)) sr_ |= tim::kUif;
        for(int i = 0; i < 4; i++) {
            if(matches_until(ccr_[i], t) > matches_until(ccr_[i], from)) sr_ |= tim::kCc1if << i;
        }
    }

    void update_lines() {
        const uint32_t pending = sr_ & dier_;
        set_line(0, (pending & tim::kUif) != 0);
        set_line(1, (pending & (tim::kCc1if | tim::kCc2if | tim::kCc3if | tim::kCc4if)) != 0);
    }

    void set_line(int which, bool level) {
        line_[which] = level;
        if(config_.irq_update == config_.irq_compare) {
            // One line for both.
            const bool combined = line_[0] || line_[1];
            if(combined == line_level_) return;
            line_level_ = combined;
            nvic_model_set_line(config_.irq_update, combined);
            return;
        }
        const bool asserted = which == 0 ? line_up_ : line_cc_;
        if(asserted == level) return;
        (which == 0 ? line_up_ : line_cc_) = level;
        nvic_model_set_line(which == 0 ? config_.irq_update : config_.irq_compare, level);
    }

    // The next flag whose interrupt is enabled and not yet raised.
    void schedule() {
        if(event_) kernel_host_event_cancel(event_);
        event_ = 0;
        if(!running_) return;
        const uint32_t wanted = dier_ & ~sr_ & (tim::kUif | tim::kCc1if | tim::kCc2if | tim::kCc3if | tim::kCc4if);
        if(!wanted) return;
        const uint64_t t = now();
        const uint64_t k = ticks(t);
        const uint64_t period = (uint64_t)arr_ + 1;
        uint64_t best = UINT64_MAX;
        if(wanted & tim::kUif) best = (k / period + 1) * period;
        for(int i = 0; i < 4; i++) {
            if(!(wanted & (tim::kCc1if << i)) || ccr_[i] > arr_) continue;
            uint64_t next = (k / period) * period + ccr_[i];
            if(next <= k) next += period;
            if(next < best) best = next;
        }
        if(best == UINT64_MAX) return;
        event_ = kernel_host_event_schedule(time_of_tick(best), on_event_static, this);
    }

    static void on_event_static(void* context) {
        RegBusHostLock lock;
        static_cast<TimModel*>(context)->on_event();
    }

    void reset_registers() {
        if(event_) kernel_host_event_cancel(event_);
        event_ = 0;
        cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = cnt_ = psc_ = rcr_ = bdtr_ = 0;
        arr_ = config_.base == base::TIM5 ? 0xFFFFFFFFu : 0xFFFFu;
        for(uint32_t& c : ccr_) c = 0;
        running_ = false;
        origin_ns_ = flags_seen_ns_ = 0;
    }

    TimConfig config_;
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    uint32_t cnt_ = 0, psc_ = 0, arr_ = 0, rcr_ = 0, bdtr_ = 0;
    uint32_t ccr_[4] = {};
    bool running_ = false;
    uint64_t origin_ns_ = 0;     // when the counter was (or would have been) at 0
    uint64_t flags_seen_ns_ = 0; // flags are raised up to here
    bool line_[2] = {false, false};
    bool line_level_ = false;
    bool line_up_ = false, line_cc_ = false;
    KernelHostEventId event_ = 0;
};

TimModel& tim5() {
    static TimModel* m = new TimModel(
        TimConfig{"TIM5", base::TIM5, rcc::APB1ENR1, rcc::APB1RSTR1, 3, irq::TIM5, irq::TIM5});
    return *m;
}

TimModel& tim8() {
    static TimModel* m = new TimModel(
        TimConfig{"TIM8", base::TIM8, rcc::APB2ENR, rcc::APB2RSTR, 13, irq::TIM8_UP, irq::TIM8_CC});
    return *m;
}

} // namespace

TimModelState tim_model_state(int timer) {
    RegBusHostLock lock;
    tarn_check(timer == 5 || timer == 8);
    return timer == 5 ? tim5().state() : tim8().state();
}

void tim_model_attach(void) {
    reg_bus_host_attach(base::TIM5, kSize, &tim5());
    reg_bus_host_attach(base::TIM8, kSize, &tim8());
    rcc_model_add_reset_listener(rcc::APB1RSTR1, 3, [](void*) { tim5().reset(); }, nullptr);
    rcc_model_add_reset_listener(rcc::APB2RSTR, 13, [](void*) { tim8().reset(); }, nullptr);
    gpdma_model_set_trigger_source(gpdma::kTriggerTim5Trgo, &tim5());
}
