// The real-time clock of the simulated chip: see rtc_model.h.

#include "targets/host/models/rtc_model.h"

#include "targets/host/models/model_time.h"
#include "targets/host/models/pwr_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"

#include "core/check.h"
#include "lib/kernel/port/host/kernel_host.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <array>

namespace {

using namespace stm32u5;

constexpr uint32_t kSize = 0x400;
constexpr uint32_t off(uintptr_t address) {
    return (uint32_t)(address - rtc::kBase);
}

constexpr uint32_t kTr = off(rtc::TR::address);
constexpr uint32_t kDr = off(rtc::DR::address);
constexpr uint32_t kSsr = off(rtc::SSR::address);
constexpr uint32_t kIcsr = off(rtc::ICSR::address);
constexpr uint32_t kPrer = off(rtc::PRER::address);
constexpr uint32_t kCr = off(rtc::CR::address);
constexpr uint32_t kWpr = off(rtc::WPR::address);
// Status registers (SR, MISR, SMISR): read-only, nothing modelled sets them.
constexpr uint32_t kStatusFirst = 0x50;
constexpr uint32_t kStatusLast = 0x58;

// Reset values of the reference manual.
constexpr uint32_t kPrerReset = 0x007F00FF;
constexpr uint32_t kIcsrResetFlags = 0x00000007; // write flags of the wake-up timer and alarms
constexpr uint32_t kTrBits = 0x007F7F7F;
constexpr uint32_t kDrBits = 0x00FFFF3F;

// The APB clock of the RTC and TAMP (APB3ENR RTCAPBEN).
constexpr uint32_t kRtcApbEnBit = 21;
// Cycles of the RTC clock from INIT to INITF and for a shadow copy.
constexpr uint64_t kSyncCycles = 2;

uint32_t bcd(uint32_t value) {
    return ((value / 10) << 4) | (value % 10);
}
uint32_t from_bcd(uint32_t value) {
    return (value >> 4) * 10 + (value & 0xF);
}

bool leap(uint32_t year) {
    // Years 2000 to 2099: every fourth one, as the RTC counts them.
    return year % 4 == 0;
}

uint32_t days_in_month(uint32_t year, uint32_t month) {
    static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if(month < 1 || month > 12) return 31;
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The calendar counters, with the year as the RTC holds it (0 to 99).
struct Calendar {
    uint32_t year = 0;
    uint32_t month = 1;
    uint32_t day = 1;
    uint32_t weekday = 1;
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;

    void add_seconds(uint64_t seconds) {
        uint64_t total = second + seconds;
        second = (uint32_t)(total % 60);
        total = minute + total / 60;
        minute = (uint32_t)(total % 60);
        total = hour + total / 60;
        hour = (uint32_t)(total % 24);
        add_days(total / 24);
    }

    void add_days(uint64_t days) {
        weekday = (uint32_t)((weekday - 1 + days % 7) % 7 + 1);
        while(days > 0) {
            const uint32_t left = days_in_month(year, month) - day;
            if(days <= left) {
                day += (uint32_t)days;
                return;
            }
            days -= left + 1;
            day = 1;
            if(++month > 12) {
                month = 1;
                year = (year + 1) % 100;
            }
        }
    }

    uint32_t tr() const {
        return (bcd(hour) << 16) | (bcd(minute) << 8) | bcd(second);
    }
    uint32_t dr() const {
        return (bcd(year) << 16) | (weekday << 13) | (bcd(month) << 8) | bcd(day);
    }
    void set_tr(uint32_t value) {
        hour = from_bcd((value >> 16) & 0x3F);
        minute = from_bcd((value >> 8) & 0x7F);
        second = from_bcd(value & 0x7F);
    }
    void set_dr(uint32_t value) {
        year = from_bcd((value >> 16) & 0xFF);
        weekday = (value >> 13) & 7;
        month = from_bcd((value >> 8) & 0x1F);
        day = from_bcd(value & 0x3F);
    }
};

enum class Key { Locked, FirstKey, Unlocked };

class RtcModel : public RegModel {
public:
    RtcModel() {
        backup_domain_reset();
    }

    const char* name() const override {
        return "RTC";
    }

    // A system reset leaves the RTC alone: it lives in the backup domain.
    void reset() override {
        tr_latched_ = false;
        dr_latched_ = false;
    }

    void backup_domain_reset() {
        regs_.fill(0);
        calendar_ = Calendar();
        prer_ = kPrerReset;
        cr_ = 0;
        key_ = Key::Locked;
        init_ = false;
        rsf_cleared_ = false;
        tr_latched_ = false;
        dr_latched_ = false;
        async_ = 0;
        ss_ = prediv_s();
        settled_ns_ = now();
        hz_ = rcc_model_rtc_clock_hz();
    }

    // The RTC clock changed (BDCR): count up to now at the old rate.
    void clock_changed() {
        settle();
        hz_ = rcc_model_rtc_clock_hz();
    }

    uint32_t read(uint32_t offset, unsigned width) override {
        const uint32_t o = offset & ~3u;
        uint32_t value = read32(o);
        if(width == 4) return value;
        return (value >> (8 * (offset % 4))) & ((1u << (8 * width)) - 1);
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override {
        tarn_check(width == 4);
        if(!bus_clock_on() || !pwr_model_backup_access()) return;
        settle();
        switch(offset) {
        case kWpr:
            value &= 0xFF;
            if(key_ == Key::Locked && value == rtc::kWprKey1) {
                key_ = Key::FirstKey;
            } else if(key_ == Key::FirstKey && value == rtc::kWprKey2) {
                key_ = Key::Unlocked;
            } else {
                key_ = Key::Locked;
            }
            break;
        case kIcsr:
            // RSF is cleared by writing 0, without the keys.
            if(!(value & rtc::kIcsrRsf)) {
                rsf_cleared_ = true;
                rsf_cleared_ns_ = now();
            }
            if(key_ == Key::Unlocked) set_init((value & rtc::kIcsrInit) != 0);
            break;
        case kTr:
            if(key_ == Key::Unlocked && initf()) calendar_.set_tr(value & kTrBits);
            break;
        case kDr:
            if(key_ == Key::Unlocked && initf()) calendar_.set_dr(value & kDrBits);
            break;
        case kPrer:
            if(key_ == Key::Unlocked && initf()) {
                prer_ = value & (rtc::kPrerPredivAMask | rtc::kPrerPredivSMask);
            }
            break;
        case kCr:
            if(key_ == Key::Unlocked) cr_ = value;
            break;
        case kSsr:
            break; // read-only
        default:
            if(offset < kStatusFirst || offset > kStatusLast) regs_[offset / 4] = value;
            break;
        }
    }

    RtcModelCalendar calendar() {
        settle();
        return RtcModelCalendar{(uint16_t)(2000 + calendar_.year), (uint8_t)calendar_.month,
                                (uint8_t)calendar_.day,           (uint8_t)calendar_.weekday,
                                (uint8_t)calendar_.hour,          (uint8_t)calendar_.minute,
                                (uint8_t)calendar_.second};
    }

    void set_calendar(const RtcModelCalendar& c, uint32_t prediv_a, uint32_t prediv_s) {
        tarn_check(c.year >= 2000 && c.year <= 2099);
        settle();
        prer_ = ((prediv_a << 16) & rtc::kPrerPredivAMask) | (prediv_s & rtc::kPrerPredivSMask);
        calendar_.year = c.year - 2000;
        calendar_.month = c.month;
        calendar_.day = c.day;
        calendar_.weekday = c.weekday;
        calendar_.hour = c.hour;
        calendar_.minute = c.minute;
        calendar_.second = c.second;
        async_ = 0;
        ss_ = this->prediv_s();
    }

private:
    // The device clock. The host-side calls (tests, the simulator's set-up)
    // come from any thread, so not the bus's own view of it: the few
    // accesses it has not yet handed to the kernel are far below an RTC
    // clock cycle.
    static uint64_t now() {
        return kernel_host_now_ns();
    }

    bool bus_clock_on() const {
        return rcc_model_clock_on(rcc::APB3ENR, kRtcApbEnBit);
    }

    uint32_t prediv_s() const {
        return prer_ & rtc::kPrerPredivSMask;
    }
    uint32_t prediv_a() const {
        return (prer_ & rtc::kPrerPredivAMask) >> 16;
    }

    // RTC clock cycles between two device times at the current rate.
    uint64_t cycles_between(uint64_t from_ns, uint64_t to_ns) const {
        if(hz_ == 0 || to_ns <= from_ns) return 0;
        const unsigned __int128 to = (unsigned __int128)to_ns * hz_ / 1000000000u;
        const unsigned __int128 from = (unsigned __int128)from_ns * hz_ / 1000000000u;
        return (uint64_t)(to - from);
    }

    // Whether `kSyncCycles` of the RTC clock have passed since `from_ns`.
    // While the device clock stands still (before the scheduler starts) a
    // running RTC clock synchronises at once, as every model's waits do.
    bool synchronised_since(uint64_t from_ns) const {
        if(hz_ == 0) return false;
        if(!model_time_running()) return true;
        return cycles_between(from_ns, now()) >= kSyncCycles;
    }

    bool initf() const {
        return init_ && synchronised_since(init_requested_ns_);
    }

    bool rsf() const {
        if(init_) return false;
        return !rsf_cleared_ || synchronised_since(rsf_cleared_ns_);
    }

    // Brings the calendar up to now: the prescalers divide the RTC clock
    // into the sub-second counter's steps and those into seconds.
    void settle() {
        const uint64_t t = now();
        uint64_t cycles = cycles_between(settled_ns_, t);
        settled_ns_ = t;
        if(init_ || cycles == 0) return;
        const uint64_t apre_period = prediv_a() + 1;
        const uint64_t spre_period = prediv_s() + 1;
        const uint64_t total = async_ + cycles;
        async_ = (uint32_t)(total % apre_period);
        const uint64_t steps = total / apre_period;
        const uint64_t done = (ss_ > prediv_s() ? 0 : prediv_s() - ss_) + steps;
        ss_ = (uint32_t)(prediv_s() - done % spre_period);
        calendar_.add_seconds(done / spre_period);
    }

    void set_init(bool init) {
        if(init && !init_) {
            init_ = true;
            init_requested_ns_ = now();
        } else if(!init && init_) {
            // The calendar runs on from the values written, from the start
            // of a second; the shadow registers follow with the next copy.
            init_ = false;
            rsf_cleared_ = true;
            rsf_cleared_ns_ = now();
            async_ = 0;
            ss_ = prediv_s();
            settled_ns_ = now();
        }
    }

    uint32_t icsr() const {
        uint32_t value = kIcsrResetFlags;
        if(calendar_.year != 0) value |= rtc::kIcsrInits;
        if(rsf()) value |= rtc::kIcsrRsf;
        if(initf()) value |= rtc::kIcsrInitf;
        if(init_) value |= rtc::kIcsrInit;
        return value;
    }

    uint32_t read32(uint32_t offset) {
        if(!bus_clock_on()) return 0;
        settle();
        const bool shadowed = !(cr_ & rtc::kCrBypShad);
        switch(offset) {
        case kTr: {
            if(shadowed && tr_latched_) {
                tr_latched_ = false;
                return tr_latch_;
            }
            if(shadowed && !dr_latched_) {
                dr_latched_ = true;
                dr_latch_ = calendar_.dr();
            }
            return calendar_.tr();
        }
        case kDr:
            if(shadowed && dr_latched_) {
                dr_latched_ = false;
                return dr_latch_;
            }
            return calendar_.dr();
        case kSsr:
            if(shadowed) {
                tr_latched_ = true;
                tr_latch_ = calendar_.tr();
                dr_latched_ = true;
                dr_latch_ = calendar_.dr();
            }
            return ss_;
        case kIcsr:
            return icsr();
        case kPrer:
            return prer_;
        case kCr:
            return cr_;
        case kWpr:
            return 0;
        default:
            if(offset >= kStatusFirst && offset <= kStatusLast) return 0;
            return regs_[offset / 4];
        }
    }

    std::array<uint32_t, kSize / 4> regs_{};
    Calendar calendar_;
    uint32_t prer_ = kPrerReset;
    uint32_t cr_ = 0;
    Key key_ = Key::Locked;
    bool init_ = false;
    uint64_t init_requested_ns_ = 0;
    bool rsf_cleared_ = false;
    uint64_t rsf_cleared_ns_ = 0;
    bool tr_latched_ = false;
    uint32_t tr_latch_ = 0;
    bool dr_latched_ = false;
    uint32_t dr_latch_ = 0;
    // Counting state: RTC clock cycles into the current asynchronous
    // prescaler period, and the synchronous prescaler (SSR).
    uint32_t async_ = 0;
    uint32_t ss_ = 0;
    uint64_t settled_ns_ = 0; // the counters hold the calendar of this device time
    uint32_t hz_ = 0;         // RTC clock since then
};

RtcModel& model() {
    static RtcModel* instance = new RtcModel();
    return *instance;
}

void on_clock_change(void* context) {
    (void)context;
    model().clock_changed();
}

} // namespace

RtcModelCalendar rtc_model_calendar(void) {
    RegBusHostLock lock;
    return model().calendar();
}

void rtc_model_set_calendar(const RtcModelCalendar& calendar, uint32_t prediv_a, uint32_t prediv_s) {
    RegBusHostLock lock;
    model().set_calendar(calendar, prediv_a, prediv_s);
}

void rtc_model_backup_domain_reset(void) {
    RegBusHostLock lock;
    model().backup_domain_reset();
}

void rtc_model_attach(void) {
    reg_bus_host_attach(rtc::kBase, kSize, &model());
    rcc_model_set_rtc_clock_hook(on_clock_change, nullptr);
}
