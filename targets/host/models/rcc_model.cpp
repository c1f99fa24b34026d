// The clock controller of the simulated chip.

#include "targets/host/models/rcc_model.h"
#include "targets/host/models/flash_model.h"
#include "targets/host/models/model_time.h"
#include "targets/host/models/pwr_model.h"
#include "targets/host/models/reg_file.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <atomic>
#include <stdio.h>
#include <utility>
#include <vector>

namespace {

using namespace stm32u5;

// Moves with every write to the controller (rcc_model_generation).
std::atomic<uint64_t> generation{1};

constexpr uint32_t kSize = 0x400;
// Turns an absolute register address into an offset in this window.
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - rcc::kBase);
}

// The board's crystals.
constexpr uint32_t kHseHz = 16000000;
constexpr uint32_t kHsi16Hz = 16000000;

// Start-up times, of the order the datasheet gives.
constexpr uint64_t kMsiStartupNs = 5000;
constexpr uint64_t kHsiStartupNs = 4000;
constexpr uint64_t kHse48StartupNs = 4000;
constexpr uint64_t kHseStartupNs = 2000000;
constexpr uint64_t kPllLockNs = 40000;
constexpr uint64_t kDefaultLseStartupNs = 2000000000;

// MSIS and MSIK ranges 0 to 15, in hertz.
constexpr uint32_t kMsiRangeHz[16] = {48000000, 24000000, 16000000, 12000000, 4000000, 2000000, 1330000, 1000000,
                                      3072000,  1536000,  1024000,  768000,   400000,  200000,  133000,  100000};

// Reset values of the reference manual (registers not listed reset to 0).
constexpr uint32_t kCrReset = rcc::kCrMsisOn | rcc::kCrMsikOn; // both ready
constexpr uint32_t kIcscr1Reset = (4u << 28) | (4u << 24);     // 4 MHz
constexpr uint32_t kIcscr2Reset = 0x00084210;                  // every trim in its middle
constexpr uint32_t kIcscr3Reset = 0x00100000;
constexpr uint32_t kPll1DivrReset = 0x01010280;
constexpr uint32_t kCsrReset = 0x0C004400; // MSIS and MSIK 4 MHz after standby; power-on flags

constexpr uint32_t kCrOnBits = rcc::kCrMsisOn | rcc::kCrMsikOn | rcc::kCrHsiOn | rcc::kCrHsi48On | rcc::kCrHseOn |
                               rcc::kCrPll1On | rcc::kCrPll2On | rcc::kCrPll3On;
constexpr uint32_t kCrReadyBits = rcc::kCrMsisRdy | rcc::kCrMsikRdy | rcc::kCrHsiRdy | rcc::kCrHsi48Rdy |
                                  rcc::kCrHseRdy | rcc::kCrPll1Rdy | rcc::kCrPll2Rdy | rcc::kCrPll3Rdy;
// PLL1CFGR bits that change while the PLL runs: its output enables.
constexpr uint32_t kPllCfgrOutputs = rcc::kPllCfgrPEn | rcc::kPllCfgrQEn | rcc::kPllCfgrREn;
// BDCR: the LSI's bits besides those of stm32u5_registers.h.
constexpr uint32_t kBdcrLsiOn = 1u << 26;
constexpr uint32_t kBdcrLsiRdy = 1u << 27;
constexpr uint32_t kBdcrReadOnly = rcc::kBdcrLseRdy | rcc::kBdcrLseCssD | rcc::kBdcrLseSysRdy | kBdcrLsiRdy;
constexpr uint32_t kLseHz = 32768;
constexpr uint32_t kLsiHz = 32000;
constexpr uint32_t kCsrRmvf = 1u << 23;

// What each voltage range allows (RM0456, dynamic voltage scaling), range
// 4 to range 1, and in range 1 a flash wait state per 32 MHz.
constexpr uint32_t kRangeMaxHz[4] = {25000000, 55000000, 110000000, 160000000};
constexpr uint32_t kRange1HzPerWaitState = 32000000;

// One oscillator or PLL: on since, ready from.
struct Source {
    // Whether its on bit is set; the model only clears it when the on bit is written to 0.
    bool on = false;
    // The model time its start-up ends; for a PLL, the time it was switched on.
    uint64_t ready_at = 0;
};

class RccModel : public RegModel {
public:
    // reset sets the reset values before the first access.
    RccModel() {
        reset();
    }

    const char* name() const override {
        return "RCC";
    }

    void reset() override {
        // Bumped before the clear so readers of rcc_model_generation see the reset as a change.
        generation.fetch_add(1, std::memory_order_relaxed);
        regs_.clear();
        reg(rcc::CR::address) = kCrReset;
        reg(rcc::ICSCR1::address) = kIcscr1Reset;
        reg(rcc::ICSCR2::address) = kIcscr2Reset;
        reg(rcc::ICSCR3::address) = kIcscr3Reset;
        reg(rcc::PLL1DIVR::address) = kPll1DivrReset;
        reg(rcc::CSR::address) = kCsrReset;
        // Every source is stopped, then both MSIs run and count as ready at time 0, matching
        // kCrReset. The system clock switch status is back on MSIS.
        for(Source& s : sources_) s = Source{};
        source(rcc::kCrMsisOn) = Source{true, 0};
        source(rcc::kCrMsikOn) = Source{true, 0};
        sws_ = rcc::kSwMsis;
        // The backup domain keeps its state over a system reset.
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        // Settling first lets a pending clock switch finish before CFGR1 is read.
        settle();
        const uint32_t o = offset & ~3u;
        uint32_t v = regs_.word(o);
        if(o == off(rcc::CR::address)) {
            // CR's ready bits are never stored; they are computed from the sources.
            v = (v & ~kCrReadyBits) | ready_bits();
        } else if(o == off(rcc::CFGR1::address)) {
            // SWS comes from sws_, which settle moves only once the selected source is ready.
            v = (v & ~rcc::kCfgr1SwsMask) | (sws_ << 2);
        } else if(o == off(rcc::BDCR::address)) {
            v = bdcr_read();
        }
        return RegFile<kSize>::narrow(v, offset, width);
    }

    // The oscillators' ready flags change at their start-up's end, the
    // LSE's too; nothing else in these registers changes without a write.
    uint64_t stable_until(uint32_t offset) override {
        const uint32_t o = offset & ~3u;
        if(o == off(rcc::CR::address)) {
            // The earliest ready time still to come among CR's sources; UINT64_MAX when none is
            // starting.
            uint64_t next = UINT64_MAX;
            for(uint32_t bit = 0; bit < 32; bit++) {
                const uint32_t on_bit = 1u << bit;
                if(!(kCrOnBits & on_bit)) continue;
                const uint64_t at = ready_at(on_bit);
                if(at != UINT64_MAX && !model_time_reached(at) && at < next) next = at;
            }
            return next;
        }
        if(o == off(rcc::BDCR::address)) {
            // The LSE's start-up end, unless it is off, stopped or already ready.
            const bool starting = (bdcr_ & rcc::kBdcrLseOn) && !lse_stopped_ && !model_time_reached(lse_ready_at_);
            return starting ? lse_ready_at_ : UINT64_MAX;
        }
        return 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        // The generation moves even for writes that change nothing.
        generation.fetch_add(1, std::memory_order_relaxed);
        // A switch pending from before completes under the old settings first.
        settle();
        const uint32_t o = offset & ~3u;
        const uint32_t v = RegFile<kSize>::merge(regs_.word(o), offset, value, width);
        if(o == off(rcc::CR::address)) {
            write_cr(v);
        } else if(o == off(rcc::CFGR1::address)) {
            // SWS is stripped because sws_ holds it. The second settle completes at once a switch
            // to a source already ready.
            reg(rcc::CFGR1::address) = v & ~rcc::kCfgr1SwsMask;
            settle();
        } else if(o == off(rcc::CFGR2::address) || o == off(rcc::CFGR3::address) ||
                  o == off(rcc::ICSCR1::address)) {
            // HPRE and the MSI range settings change the core clock, so listeners hear first and
            // the new rate is checked.
            change_core_clock([&] { regs_.word(o) = v; });
        } else if(o == off(rcc::PLL1CFGR::address)) {
            uint32_t& cfgr = reg(rcc::PLL1CFGR::address);
            // While PLL1 runs only its P, Q and R output enables can change; all other bits keep
            // their old values.
            cfgr = pll1().on ? (cfgr & ~kPllCfgrOutputs) | (v & kPllCfgrOutputs) : v;
        } else if(o == off(rcc::PLL1DIVR::address) || o == off(rcc::PLL1FRACR::address)) {
            // Dividers and fraction are frozen while PLL1 runs.
            if(!pll1().on) regs_.word(o) = v;
        } else if(o == off(rcc::CIFR::address)) {
            // Read-only flags.
        } else if(o == off(rcc::CICR::address)) {
            // Each 1 written to CICR clears that CIFR flag; 0 bits leave flags as they are.
            reg(rcc::CIFR::address) &= ~v;
        } else if(o == off(rcc::BDCR::address)) {
            write_bdcr(v);
        } else if(o == off(rcc::CSR::address)) {
            // RMVF is never stored, and the top byte keeps its old flags unless RMVF is set, which
            // clears them all. The low 24 bits take the write.
            uint32_t next = v & ~kCsrRmvf & 0x00FFFFFFu;
            // RMVF clears the reset flags; they cannot be set by software.
            next |= (v & kCsrRmvf) ? 0 : (regs_.word(o) & 0xFF000000u);
            // CSR goes through change_core_clock because its MSIS standby range feeds msis_hz when
            // MSIRGSEL is clear.
            change_core_clock([&] { regs_.word(o) = next; });
        } else {
            const uint32_t before = regs_.word(o);
            regs_.word(o) = v;
            // Any other register, the reset registers among them, stores the write; bits going
            // from 0 to 1 reset their peripheral models.
            notify_resets(o, v & ~before);
        }
    }

    // Peripherals put into reset by a write (a reset bit going to 1).
    struct ResetListener {
        uint32_t offset;
        uint32_t bit;
        void (*listener)(void*);
        void* context;
    };
    std::vector<ResetListener> reset_listeners_;

    void notify_resets(uint32_t offset, uint32_t rising) {
        // Only rising edges fire; a bit held at 1 across writes does not fire again.
        if(!rising) return;
        for(const ResetListener& l : reset_listeners_) {
            if(l.offset == offset && (rising & (1u << l.bit))) l.listener(l.context);
        }
    }

    bool clock_on(uintptr_t enr, uint32_t bit) const {
        const uint32_t e = off(enr);
        // The reset register sits the same distance below each enable register as AHB1RSTR does
        // below AHB1ENR. A peripheral is clocked only with its enable bit set and its reset bit
        // clear.
        const uint32_t r = e - (off(rcc::AHB1ENR) - off(rcc::AHB1RSTR));
        return (regs_.word(e) & (1u << bit)) && !(regs_.word(r) & (1u << bit));
    }

    uint32_t core_clock_hz() const {
        const uint32_t hpre = (regs_.word(off(rcc::CFGR2::address)) & rcc::kCfgr2HpreMask);
        // HPRE 0 to 7 divides by 1, 8 to 11 by 2 to 16, 12 to 15 by 64 to 512. HPRE 9 gives shift
        // 2, a quarter of the system clock.
        const uint32_t shift = hpre < 8 ? 0 : (hpre < 12 ? hpre - 7 : hpre - 6);
        return system_clock_hz() >> shift;
    }

    uint32_t systick_reference() const {
        return (regs_.word(off(rcc::CCIPR1::address)) & rcc::kCcipr1SysTickSelMask) >> 22;
    }

    void fail_hse() {
        // The flag stays set until CICR clears it.
        reg(rcc::CIFR::address) |= rcc::kCifrHseCssF;
    }

    void fail_lse(bool stopped) {
        // CSSD is sticky: only a backup-domain reset or power-on clears it. A stopped LSE makes
        // the RTC clock 0 and LSERDY clear until LSEON goes off and on again.
        bdcr_ |= rcc::kBdcrLseCssD;
        if(stopped) {
            lse_stopped_ = true;
            rtc_clock_changed();
        }
    }

    std::vector<std::pair<void (*)(void*), void*>> listeners_;
    void (*backup_reset_hook_)(void*) = nullptr;
    void* backup_reset_context_ = nullptr;
    void (*rtc_clock_hook_)(void*) = nullptr;
    void* rtc_clock_context_ = nullptr;
    uint64_t lse_startup_ns_ = kDefaultLseStartupNs;

private:
    uint32_t& reg(uintptr_t address) {
        return regs_.word(off(address));
    }

    Source& source(uint32_t on_bit) {
        // Sources are indexed by the bit position of their CR on bit, so on_bit must be a single
        // nonzero bit.
        return sources_[__builtin_ctz(on_bit)];
    }
    const Source& source(uint32_t on_bit) const {
        return sources_[__builtin_ctz(on_bit)];
    }
    Source& pll1() {
        return source(rcc::kCrPll1On);
    }
    const Source& pll1() const {
        return source(rcc::kCrPll1On);
    }

    static bool ready(const Source& s) {
        return s.on && model_time_reached(s.ready_at);
    }

    // The oscillator a PLL source selection names, or null.
    const Source* pll_input(uint32_t cfgr) const {
        switch(cfgr & rcc::kPllCfgrSrcMask) {
        case rcc::kPllSrcMsis:
            return &source(rcc::kCrMsisOn);
        case rcc::kPllSrcHsi16:
            return &source(rcc::kCrHsiOn);
        case rcc::kPllSrcHse:
            return &source(rcc::kCrHseOn);
        default:
            return nullptr;
        }
    }

    bool pll_ready(uint32_t on_bit) const {
        const uint64_t at = ready_at(on_bit);
        return at != UINT64_MAX && model_time_reached(at);
    }

    // When the oscillator or PLL of `on_bit` is ready: UINT64_MAX while it
    // is off (or its PLL input is), 0 at once.
    uint64_t ready_at(uint32_t on_bit) const {
        const Source& s = source(on_bit);
        if(!s.on) return UINT64_MAX;
        uintptr_t cfgr = 0;
        if(on_bit == rcc::kCrPll1On) cfgr = rcc::PLL1CFGR::address;
        if(on_bit == rcc::kCrPll2On) cfgr = rcc::PLL2CFGR::address;
        if(on_bit == rcc::kCrPll3On) cfgr = rcc::PLL3CFGR::address;
        // Oscillators use their own start-up end; the three PLLs also wait for their input.
        if(!cfgr) return s.ready_at;
        const Source* input = pll_input(regs_.word(off(cfgr)));
        // A PLL with no valid input, or an input that is off, never locks.
        if(!input || !input->on) return UINT64_MAX;
        // Locking starts once both the PLL and its input run.
        const uint64_t from = s.ready_at > input->ready_at ? s.ready_at : input->ready_at;
        // Both ready at time 0, as after reset, means ready at once. Otherwise HSE ready at
        // 2000000 and PLL1 on at 100 lock at 2040000.
        return from == 0 ? 0 : from + kPllLockNs;
    }

    uint32_t ready_bits() const {
        uint32_t bits = 0;
        if(ready(source(rcc::kCrMsisOn))) bits |= rcc::kCrMsisRdy;
        if(ready(source(rcc::kCrMsikOn))) bits |= rcc::kCrMsikRdy;
        if(ready(source(rcc::kCrHsiOn))) bits |= rcc::kCrHsiRdy;
        if(ready(source(rcc::kCrHsi48On))) bits |= rcc::kCrHsi48Rdy;
        if(ready(source(rcc::kCrHseOn))) bits |= rcc::kCrHseRdy;
        if(pll_ready(rcc::kCrPll1On)) bits |= rcc::kCrPll1Rdy;
        if(pll_ready(rcc::kCrPll2On)) bits |= rcc::kCrPll2Rdy;
        if(pll_ready(rcc::kCrPll3On)) bits |= rcc::kCrPll3Rdy;
        return bits;
    }

    uint32_t msis_hz() const {
        const uint32_t icscr1 = regs_.word(off(rcc::ICSCR1::address));
        // MSIRGSEL set takes the range from ICSCR1 bits 31 to 28, else from CSR's standby range
        // bits 15 to 12; range 4 is 4 MHz.
        const uint32_t range = (icscr1 & rcc::kIcscr1MsiRgSel)
                                   ? (icscr1 & rcc::kIcscr1MsisRangeMask) >> 28
                                   : (regs_.word(off(rcc::CSR::address)) & rcc::kCsrMsisSRangeMask) >> 12;
        return kMsiRangeHz[range];
    }

    uint32_t pll1_r_hz() const {
        const uint32_t cfgr = regs_.word(off(rcc::PLL1CFGR::address));
        const uint32_t divr = regs_.word(off(rcc::PLL1DIVR::address));
        uint64_t in = 0;
        switch(cfgr & rcc::kPllCfgrSrcMask) {
        case rcc::kPllSrcMsis:
            in = msis_hz();
            break;
        case rcc::kPllSrcHsi16:
            in = kHsi16Hz;
            break;
        case rcc::kPllSrcHse:
            in = kHseHz;
            break;
        }
        const uint64_t m = ((cfgr & rcc::kPllCfgrMMask) >> 8) + 1;
        const uint64_t n = (divr & rcc::kPllDivrNMask) + 1;
        const uint64_t r = ((divr & rcc::kPllDivrRMask) >> 24) + 1;
        // Any source selection besides MSIS, HSI16 and HSE gives 0 Hz. Dividing by M first
        // truncates. HSE 16 MHz, M field 0, N field 9, R field 0: 16000000 / 1 * 10 / 1 = 160 MHz.
        return (uint32_t)(in / m * n / r);
    }

    uint32_t system_clock_hz() const {
        switch(sws_) {
        case rcc::kSwHsi16:
            return kHsi16Hz;
        case rcc::kSwHse:
            return kHseHz;
        case rcc::kSwPll1:
            return pll1_r_hz();
        default:
            return msis_hz();
        }
    }

    bool sw_source_ready(uint32_t sw) const {
        switch(sw) {
        case rcc::kSwHsi16:
            return ready(source(rcc::kCrHsiOn));
        case rcc::kSwHse:
            return ready(source(rcc::kCrHseOn));
        case rcc::kSwPll1:
            return pll_ready(rcc::kCrPll1On) &&
                   (regs_.word(off(rcc::PLL1CFGR::address)) & rcc::kPllCfgrREn);
        default:
            return ready(source(rcc::kCrMsisOn));
        }
    }

    // The system clock switch completes once its source is ready.
    void settle() {
        const uint32_t sw = reg(rcc::CFGR1::address) & rcc::kCfgr1SwMask;
        // A switch to a source that is not ready stays pending; later reads and writes retry it.
        if(sw != sws_ && sw_source_ready(sw)) {
            change_core_clock([&] { sws_ = sw; });
        }
    }

    // Runs `change` with the listeners told first, then checks that the
    // new core clock is one the chip runs at.
    template <typename Change>
    void change_core_clock(Change change) {
        // Listeners are told before the change, so they can still see the old rate.
        for(auto& l : listeners_) l.first(l.second);
        const uint32_t before = core_clock_hz();
        change();
        const uint32_t after = core_clock_hz();
        // Only a faster clock is checked; slowing down never crashes.
        if(after > before) check_core_clock(after);
    }

    void check_core_clock(uint32_t hz) {
        static char message[128];
        const uint32_t range = pwr_model_voltage_range(); // 1 to 4
        // Range 1 indexes the last entry: 160 MHz. Range 4 allows 25 MHz.
        if(hz > kRangeMaxHz[4 - range]) {
            snprintf(message, sizeof(message), "RCC model: core clock %lu Hz above voltage range %lu",
                     (unsigned long)hz, (unsigned long)range);
            tarn_crash(message);
        }
        const uint32_t wait_states = flash_model_wait_states();
        // In range 1, 100 MHz needs at least 3 wait states (4 * 32 = 128 MHz); with 2 it crashes,
        // since 3 * 32 = 96 MHz is below it.
        if(range == 1 && hz > (wait_states + 1) * kRange1HzPerWaitState) {
            snprintf(message, sizeof(message), "RCC model: core clock %lu Hz with %lu flash wait states",
                     (unsigned long)hz, (unsigned long)wait_states);
            tarn_crash(message);
        }
    }

    // The source the system clock runs from, directly or through PLL1.
    bool drives_system_clock(uint32_t on_bit) const {
        switch(sws_) {
        case rcc::kSwMsis:
            return on_bit == rcc::kCrMsisOn;
        case rcc::kSwHsi16:
            return on_bit == rcc::kCrHsiOn;
        case rcc::kSwHse:
            return on_bit == rcc::kCrHseOn;
        case rcc::kSwPll1: {
            if(on_bit == rcc::kCrPll1On) return true;
            const Source* input = pll_input(regs_.word(off(rcc::PLL1CFGR::address)));
            // With PLL1 as the system clock, its input oscillator is kept running too.
            return input == &source(on_bit);
        }
        }
        return false;
    }

    void write_cr(uint32_t value) {
        uint32_t& cr = reg(rcc::CR::address);
        for(uint32_t bit = 0; bit < 32; bit++) {
            const uint32_t on_bit = 1u << bit;
            if(!(kCrOnBits & on_bit)) continue;
            Source& s = source(on_bit);
            const bool want = value & on_bit;
            if(want && !s.on) {
                s.on = true;
                s.ready_at = model_time_after(startup_ns(on_bit));
            } else if(!want && s.on) {
                // What drives the system clock keeps running.
                if(drives_system_clock(on_bit)) {
                    // Turning off the source of the system clock is refused: its on bit is forced
                    // back on.
                    value |= on_bit;
                    continue;
                }
                // Stopping clears ready_at, so a later start times a fresh start-up.
                s = Source{};
            }
        }
        cr = (value & ~kCrReadyBits);
    }

    static uint64_t startup_ns(uint32_t on_bit) {
        switch(on_bit) {
        case rcc::kCrMsisOn:
        case rcc::kCrMsikOn:
            return kMsiStartupNs;
        case rcc::kCrHsiOn:
            return kHsiStartupNs;
        case rcc::kCrHsi48On:
            return kHse48StartupNs;
        case rcc::kCrHseOn:
            return kHseStartupNs;
        default:
            // A PLL's ready_at is the time it was switched on; ready_at adds the lock time from
            // its input.
            return 0; // PLLs: their lock time counts from their input
        }
    }

    uint32_t bdcr_read() const {
        // Read-only bits are never taken from the stored value, except CSSD, which fail_lse sets
        // there.
        uint32_t v = bdcr_ & ~kBdcrReadOnly;
        v |= bdcr_ & rcc::kBdcrLseCssD;
        const bool lse_ready = (bdcr_ & rcc::kBdcrLseOn) && !lse_stopped_ && model_time_reached(lse_ready_at_);
        if(lse_ready) v |= rcc::kBdcrLseRdy;
        if(lse_ready && (bdcr_ & rcc::kBdcrLseSysEn)) v |= rcc::kBdcrLseSysRdy;
        // The LSI is ready as soon as it is on.
        if(bdcr_ & kBdcrLsiOn) v |= kBdcrLsiRdy;
        return v;
    }

public:
    // The RTC's kernel clock. The crystal oscillates from its enable on;
    // its start-up time only delays the ready flag.
    uint32_t rtc_clock_hz() const {
        // RTCSEL 1 is the LSE, 2 the LSI, 3 HSE / 32 = 500 kHz once HSE is ready; without RTCEN
        // the clock is 0.
        if(!(bdcr_ & rcc::kBdcrRtcEn)) return 0;
        switch((bdcr_ & rcc::kBdcrRtcSelMask) >> 8) {
        case 1:
            return (bdcr_ & rcc::kBdcrLseOn) && !lse_stopped_ ? kLseHz : 0;
        case 2:
            return (bdcr_ & kBdcrLsiOn) ? kLsiHz : 0;
        case 3:
            return ready(source(rcc::kCrHseOn)) ? kHseHz / 32 : 0;
        default:
            return 0;
        }
    }

    void rtc_clock_changed() {
        if(rtc_clock_hook_) rtc_clock_hook_(rtc_clock_context_);
    }

    // Host side: the backup domain loses its supply (no battery).
    void backup_domain_power_on() {
        // Clears all of BDCR and the LSE state, then tells the backup-register and RTC hooks.
        bdcr_ = 0;
        lse_stopped_ = false;
        lse_ready_at_ = 0;
        if(backup_reset_hook_) backup_reset_hook_(backup_reset_context_);
        rtc_clock_changed();
    }

    // Host side: BDCR as a previous run left it, its crystal long settled.
    void set_backup_domain_control(uint32_t value) {
        // Read-only bits and BDRST are dropped; lse_ready_at_ at 0 makes LSERDY read set at once
        // if LSEON is set.
        bdcr_ = value & ~(kBdcrReadOnly | rcc::kBdcrBdRst);
        lse_stopped_ = false;
        lse_ready_at_ = 0;
        rtc_clock_changed();
    }

private:
    void write_bdcr(uint32_t value) {
        // Write-protected until backup-domain access is granted.
        if(!pwr_model_backup_access()) return;
        // A write with BDRST leaves only BDRST in bdcr_; its other bits are ignored. A later write
        // without BDRST takes the normal path.
        if(value & rcc::kBdcrBdRst) {
            bdcr_ = rcc::kBdcrBdRst;
            lse_stopped_ = false;
            lse_ready_at_ = 0;
            if(backup_reset_hook_) backup_reset_hook_(backup_reset_context_);
            rtc_clock_changed();
            return;
        }
        // The RTC clock source is chosen once: it changes again only
        // after a backup-domain reset.
        if(bdcr_ & rcc::kBdcrRtcSelMask) {
            // RTCSEL is zero again after a reset with BDRST, so it can then be chosen anew.
            value = (value & ~rcc::kBdcrRtcSelMask) | (bdcr_ & rcc::kBdcrRtcSelMask);
        }
        const bool was_on = bdcr_ & rcc::kBdcrLseOn;
        const bool on = value & rcc::kBdcrLseOn;
        // Only an off-to-on LSEON edge restarts the start-up timer and clears the stopped state.
        if(on && !was_on) {
            lse_ready_at_ = model_time_after(lse_startup_ns_);
            lse_stopped_ = false;
        }
        // CSSD is kept from before: writes cannot clear it.
        bdcr_ = (value & ~kBdcrReadOnly) | (bdcr_ & rcc::kBdcrLseCssD);
        // The RTC hook hears of every accepted write, changed or not.
        rtc_clock_changed();
    }

    RegFile<kSize> regs_;
    Source sources_[32];
    uint32_t sws_ = rcc::kSwMsis;
    // Backup domain.
    uint32_t bdcr_ = 0;
    uint64_t lse_ready_at_ = 0;
    bool lse_stopped_ = false;
};

RccModel& model() {
    static RccModel* instance = new RccModel();
    return *instance;
}

} // namespace

bool rcc_model_clock_on(uintptr_t enr, uint32_t bit) {
    RegBusHostLock lock;
    return model().clock_on(enr, bit);
}

uint32_t rcc_model_core_clock_hz(void) {
    RegBusHostLock lock;
    return model().core_clock_hz();
}

uint32_t rcc_model_systick_reference(void) {
    RegBusHostLock lock;
    return model().systick_reference();
}

void rcc_model_add_core_clock_listener(void (*listener)(void* context), void* context) {
    RegBusHostLock lock;
    model().listeners_.emplace_back(listener, context);
}

uint64_t rcc_model_generation(void) {
    return generation.load(std::memory_order_relaxed);
}

uint32_t rcc_model_read(uintptr_t address) {
    RegBusHostLock lock;
    // Goes through read, so settle runs and the computed bits show.
    return model().read(off(address) & ~3u, 4);
}

void rcc_model_add_reset_listener(uintptr_t rstr, uint32_t bit, void (*listener)(void* context), void* context) {
    RegBusHostLock lock;
    // The reset register is kept as a window offset to match the offsets notify_resets compares.
    model().reset_listeners_.push_back(RccModel::ResetListener{off(rstr), bit, listener, context});
}

void rcc_model_set_backup_domain_reset_hook(void (*hook)(void* context), void* context) {
    RegBusHostLock lock;
    model().backup_reset_hook_ = hook;
    model().backup_reset_context_ = context;
}

void rcc_model_set_lse_startup_ns(uint64_t ns) {
    RegBusHostLock lock;
    model().lse_startup_ns_ = ns;
}

void rcc_model_fail_hse(void) {
    RegBusHostLock lock;
    model().fail_hse();
}

void rcc_model_fail_lse(bool lse_stopped) {
    RegBusHostLock lock;
    model().fail_lse(lse_stopped);
}

void rcc_model_attach(void) {
    reg_bus_host_attach(rcc::kBase, kSize, &model());
}

void rcc_model_set_rtc_clock_hook(void (*hook)(void* context), void* context) {
    RegBusHostLock lock;
    model().rtc_clock_hook_ = hook;
    model().rtc_clock_context_ = context;
}

uint32_t rcc_model_rtc_clock_hz(void) {
    RegBusHostLock lock;
    return model().rtc_clock_hz();
}

void rcc_model_backup_domain_power_on(void) {
    RegBusHostLock lock;
    model().backup_domain_power_on();
}

void rcc_model_set_backup_domain_control(uint32_t bdcr) {
    RegBusHostLock lock;
    model().set_backup_domain_control(bdcr);
}
