// The data watchpoint and trace unit of the simulated processor: its
// control register and the cycle counter.

#include "targets/host/models/dwt_model.h"
#include "targets/host/models/model_time.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_registers.h"

namespace {

using namespace stm32u5;

constexpr uintptr_t kBase = 0xE0001000;
constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kCtrl = 0x000;
constexpr uint32_t kCyccnt = 0x004;
// Four comparators; cycle counter, trace and profiling counters present.
constexpr uint32_t kCtrlReset = 4u << 28;
constexpr uint32_t kCtrlWritable = 0x00FF1FFFu;
// A skipped stretch of polling ends this much before the change it waits
// for, and lasts at most this long: a time-out that falls inside a skip is
// seen at its end, so at most this late.
constexpr uint64_t kSkipMarginNs = 2 * REG_BUS_HOST_ACCESS_NS;
constexpr uint64_t kLongestSkipNs = 100000;

class DwtModel : public RegModel {
public:
    DwtModel() {
        reset();
    }

    const char* name() const override {
        return "DWT";
    }

    void reset() override {
        regs_.clear();
        regs_.word(kCtrl) = kCtrlReset;
        count_ = 0;
        base_ns_ = now();
        hz_ = 0;
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        if(o == kCyccnt) {
            spend_access();
            skip_polling();
            return RegFile<kSize>::narrow(cycles(), offset, width);
        }
        return RegFile<kSize>::narrow(regs_.word(o), offset, width);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        const uint32_t o = offset & ~3u;
        if(o == kCyccnt) {
            count_ = RegFile<kSize>::merge(cycles(), offset, value, width);
            base_ns_ = now();
            return;
        }
        const uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        if(o == kCtrl) {
            checkpoint();
            regs_.word(o) = (v & kCtrlWritable) | kCtrlReset;
            return;
        }
        regs_.word(o) = v;
    }

    // The unit's registers change only by writes; the counter is the
    // clock a polling loop watches, not a value it waits on.
    uint64_t stable_until(uint32_t offset) override {
        (void)offset;
        return UINT64_MAX;
    }

    // Before a change of rate: what passed counts at the old one.
    void checkpoint() {
        count_ = cycles();
        base_ns_ = now();
        hz_ = 0;
    }

private:
    // Device time as the unit sees it: the device clock, plus what reads of
    // the counter spent while the bus could not charge it.
    uint64_t now() const {
        return reg_bus_host_now_ns() + own_ns_;
    }

    uint32_t cycles() {
        if(!(regs_.word(kCtrl) & dwt::kCtrlCycCntEna) || !trace_enabled_) {
            base_ns_ = now();
            return count_;
        }
        const uint64_t t = now();
        // The kernel's clock starts again from zero in a new test run.
        if(t < base_ns_) base_ns_ = t;
        // The rate holds until the next checkpoint.
        if(hz_ == 0) hz_ = rcc_model_core_clock_hz();
        const unsigned __int128 elapsed = (unsigned __int128)(t - base_ns_) * hz_ / 1000000000u;
        return count_ + (uint32_t)(uint64_t)elapsed;
    }

    // The read costs an access of device time; where the bus does not
    // charge it, the unit does.
    void spend_access() {
        if(kernel_host_in_isr()) {
            if(kernel_host_get_time_mode() == KernelHostTimeVirtual) kernel_host_busy_wait_ns(REG_BUS_HOST_ACCESS_NS);
        } else if(!reg_bus_host_charging() && !model_time_running()) {
            own_ns_ += REG_BUS_HOST_ACCESS_NS;
        } else if(kernel_host_get_time_mode() == KernelHostTimeReal && !kernel_host_interrupts_masked()) {
            // Real time: a task that spins on the counter lets the model
            // events that fell due run meanwhile, as the device's interrupts
            // would; otherwise the clock stays held at the first of them and
            // a polling loop (an I2C transfer) never sees its flag or its
            // time-out.
            kernel_host_busy_wait_ns(REG_BUS_HOST_ACCESS_NS);
        }
    }

    // A loop that reads the counter and, in between, the same registers
    // every time, none of which can change before some time T: on the
    // device it spins until T, so the device clock goes to just before T
    // at once (T itself is left to the loop, so a time-out that falls
    // first still sees the register unchanged). Only with interrupts
    // masked, where nothing else can run meanwhile; pure spins on the
    // counter (delays) are left alone, their end being the loop's own. A
    // time-out of the loop that falls inside a skip is seen at the skip's
    // end (kLongestSkipNs at most), never before its time.
    void skip_polling() {
        const RegBusHostPollWindow w = reg_bus_host_take_poll_window();
        const bool stable = !w.wrote && w.reads >= 1 && w.stable_until != 0;
        const bool looping = stable && last_stable_ && w.reads == last_reads_ && w.signature == last_signature_;
        last_stable_ = stable;
        last_reads_ = w.reads;
        last_signature_ = w.signature;
        if(!looping || !reg_bus_host_charging() || !kernel_host_interrupts_masked()) return;
        const uint64_t now = reg_bus_host_now_ns();
        uint64_t target = now + kLongestSkipNs;
        if(w.stable_until - kSkipMarginNs < target) target = w.stable_until - kSkipMarginNs;
        if(target > now) kernel_host_busy_wait_ns(target - now);
    }

    RegFile<kSize> regs_;
    bool last_stable_ = false;
    uint32_t last_reads_ = 0;
    uintptr_t last_signature_ = 0;
    uint32_t count_ = 0;   // the counter at base_ns_
    uint64_t base_ns_ = 0; // when it was last set or folded
    uint64_t own_ns_ = 0;
    uint64_t hz_ = 0;      // the core clock since base_ns_; 0: not looked up yet

public:
    bool trace_enabled_ = false; // DEMCR TRCENA
};

DwtModel& model() {
    static DwtModel* instance = new DwtModel();
    return *instance;
}

void on_core_clock_change(void* context) {
    (void)context;
    model().checkpoint();
}

} // namespace

void dwt_model_set_trace_enabled(bool enabled) {
    RegBusHostLock lock;
    model().checkpoint();
    model().trace_enabled_ = enabled;
}

void dwt_model_attach(void) {
    reg_bus_host_attach(kBase, kSize, &model());
    rcc_model_add_core_clock_listener(on_core_clock_change, nullptr);
}
