// The BQ25798 charger of the simulated board.

#include "targets/host/models/bq25798_model.h"

#include "targets/host/models/gpio_model.h"
#include "targets/host/models/model_time.h"

#include "lib/kernel/port/host/kernel_host.h"

#include <algorithm>
#include <cmath>

namespace {

// Registers and fields.
constexpr uint8_t kVreg = 0x01;   // 16 bits, 10 mV
constexpr uint8_t kIchg = 0x03;   // 16 bits, 10 mA
constexpr uint8_t kIindpm = 0x06; // 16 bits, 10 mA
constexpr uint8_t kTermination = 0x09;
constexpr uint8_t kRegRst = 1u << 6;
constexpr uint8_t kControl0 = 0x0F;
constexpr uint8_t kEnChg = 1u << 5;
constexpr uint8_t kControl1 = 0x10;
constexpr uint8_t kWdRst = 1u << 3;
constexpr uint8_t kControl2 = 0x11;
constexpr uint8_t kStatus0 = 0x1B, kStatus1 = 0x1C, kStatus2 = 0x1D, kStatus3 = 0x1E;
constexpr uint8_t kFlag0 = 0x22;
constexpr uint8_t kFlagLast = 0x27;
constexpr uint8_t kMask0 = 0x28;
constexpr uint8_t kAdcControl = 0x2E;
constexpr uint8_t kAdcEn = 0x80;
constexpr uint8_t kIbusAdc = 0x31, kIbatAdc = 0x33, kVbusAdc = 0x35, kVac1Adc = 0x37, kVbatAdc = 0x3B,
                  kVsysAdc = 0x3D, kTsAdc = 0x3F, kTdieAdc = 0x41;
constexpr uint8_t kPartInformation = 0x48;

// Status 0 / flag 0.
constexpr uint8_t kVbusPresent = 1u << 0, kAc1Present = 1u << 1, kPowerGood = 1u << 3, kWdStat = 1u << 5;
// Status 1 / flag 1 (status: CHG_STAT 7-5, VBUS_STAT 4-1, BC1.2 done 0).
constexpr uint8_t kBc12Flag = 1u << 0, kVbatPresentFlag = 1u << 1, kVbusFlag = 1u << 4, kChgFlag = 1u << 7;
// Status 3 / flag 2.
constexpr uint8_t kAdcDone = 1u << 5;

constexpr uint8_t kVbusStatDcp = 0x3;
constexpr uint64_t kBc12DetectionNs = 100'000'000;
constexpr uint64_t kIntPulseNs = 256'000;
constexpr uint32_t kVbusPresentMv = 3400;
constexpr double kEfficiency = 0.9;
constexpr double kTerminationMa = 200;
constexpr double kPrechargeMa = 120;
constexpr double kTrickleMa = 100;
constexpr double kTrickleMv = 2200;

// WATCHDOG field codes in seconds (0: off).
constexpr double kWatchdogSeconds[8] = {0, 0.5, 1, 2, 20, 40, 80, 160};

constexpr GpioModelPin kIntPin = gpio_model_pin('C', 6);

void release_int(void* context) {
    (void)context;
    RegBusHostLock lock;
    gpio_model_release(kIntPin);
}

} // namespace

void Bq25798Model::defaults() {
    regs_.fill(0);
    regs_[0x00] = 0x0C;      // VSYSMIN 3.5 V
    set_reg16(kVreg, 420);   // 4.2 V
    set_reg16(kIchg, 100);   // 1 A
    regs_[0x05] = 0x24;      // VINDPM 3.6 V
    set_reg16(kIindpm, 300); // 3 A
    regs_[0x08] = 0xC3;
    regs_[kTermination] = 0x05;
    regs_[0x0A] = 0x7A;
    regs_[0x0D] = 0x4B;
    regs_[kControl0] = 0xA2; // EN_CHG
    regs_[kControl1] = 0x85; // watchdog 40 s
    regs_[kControl2] = 0x40;
    regs_[0x14] = 0x16;
    regs_[0x15] = 0xAA;
    regs_[0x16] = 0xC0;
    regs_[0x17] = 0x7A;
    regs_[0x18] = 0x54;
    regs_[kPartInformation] = (3u << 3) | 1u; // BQ25798, revision 1
    terminated_ = false;
    watchdog_since_ns_ = reg_bus_host_now_ns();
}

void Bq25798Model::power_on_reset() {
    RegBusHostLock lock;
    defaults();
    sdrv_action_ = 0;
    last_ns_ = reg_bus_host_now_ns();
    evaluate();
}

uint32_t Bq25798Model::input_current_limit_ma() const {
    return (reg16(kIindpm) & 0x1FF) * 10u;
}

uint32_t Bq25798Model::charge_current_limit_ma() const {
    return (reg16(kIchg) & 0x1FF) * 10u;
}

uint32_t Bq25798Model::charge_voltage_limit_mv() const {
    return (reg16(kVreg) & 0x7FF) * 10u;
}

uint8_t Bq25798Model::charge_state() const {
    return regs_[kStatus1] >> 5;
}

void Bq25798Model::set_input(uint32_t vbus_mv, uint32_t source_max_ma) {
    RegBusHostLock lock;
    catch_up();
    const bool was = vbus_mv_ >= kVbusPresentMv;
    vbus_mv_ = vbus_mv;
    source_max_ma_ = source_max_ma;
    if(!was && vbus_mv >= kVbusPresentMv) vbus_since_ns_ = reg_bus_host_now_ns();
    evaluate();
    if(was != (vbus_mv >= kVbusPresentMv) || vbus_mv >= kVbusPresentMv) {
        // The detection result comes a little later: look again then.
        kernel_host_event_schedule_in(
            kBc12DetectionNs,
            [](void* context) {
                Bq25798Model* model = static_cast<Bq25798Model*>(context);
                RegBusHostLock lock;
                model->catch_up();
                model->evaluate();
            },
            this);
    }
}

// What flows into the battery while charging, within the charge current
// limit and what the input can give after the system's share.
double Bq25798Model::charge_current_ma() const {
    const double vbat = std::max(battery.terminal_mv(0), 2000.0);
    const double input_ma = std::min<double>(input_current_limit_ma(), source_max_ma_);
    const double available = (input_ma * vbus_mv_ * kEfficiency) / vbat - system_load_ma;
    const double limit = std::min<double>(charge_current_limit_ma(), std::max(0.0, available));
    const double vreg = charge_voltage_limit_mv();
    if(vbat < kTrickleMv) return std::min(limit, kTrickleMa);
    if(vbat < vreg * 0.714) return std::min(limit, kPrechargeMa);
    // Constant voltage: the current falls as the open-circuit voltage
    // approaches the limit.
    const double cv = (vreg - battery.open_circuit_mv()) / battery.resistance_ohm;
    return std::max(0.0, std::min(limit, cv));
}

void Bq25798Model::catch_up() {
    const uint64_t now = reg_bus_host_now_ns();
    const uint64_t dt = now > last_ns_ ? now - last_ns_ : 0;
    last_ns_ = now;
    const double watchdog = kWatchdogSeconds[regs_[kControl1] & 7];
    if(watchdog > 0 && now - watchdog_since_ns_ >= (uint64_t)(watchdog * 1e9)) {
        // Expired: the settings go back to their defaults.
        const std::array<uint8_t, kRegisters> before = regs_;
        defaults();
        for(uint8_t r = kStatus0; r <= kFlagLast; r++) regs_[r] = before[r];
        regs_[kStatus0] |= kWdStat;
        raise(kFlag0, kWdStat);
    }
    if(dt == 0) return;
    const bool input = vbus_mv_ >= kVbusPresentMv;
    if(!battery.present) {
        battery_current_ma_ = 0;
        return;
    }
    if(input && (regs_[kControl0] & kEnChg) && !terminated_) {
        battery_current_ma_ = charge_current_ma();
    } else if(input) {
        battery_current_ma_ = 0;
    } else {
        battery_current_ma_ = -system_load_ma;
    }
    battery.flow(battery_current_ma_, dt);
    if(battery_current_ma_ > 0 && battery_current_ma_ < kTerminationMa &&
       battery.open_circuit_mv() > charge_voltage_limit_mv() * 0.95) {
        terminated_ = true;
        battery_current_ma_ = 0;
    }
    if(!input) terminated_ = false;
}

void Bq25798Model::raise(uint8_t flag_reg, uint8_t flag) {
    const uint8_t fresh = flag & ~regs_[flag_reg];
    regs_[flag_reg] |= flag;
    const uint8_t mask = regs_[kMask0 + (flag_reg - kFlag0)];
    if(fresh & ~mask) {
        interrupts_++;
        gpio_model_drive(kIntPin, false);
        kernel_host_event_schedule_in(kIntPulseNs, release_int, nullptr);
    }
}

void Bq25798Model::set_status(uint8_t reg, uint8_t mask, uint8_t value, uint8_t flag_reg, uint8_t flag) {
    if((regs_[reg] & mask) == (value & mask)) return;
    regs_[reg] = (uint8_t)((regs_[reg] & ~mask) | (value & mask));
    if(flag) raise(flag_reg, flag);
}

void Bq25798Model::evaluate() {
    const bool input = vbus_mv_ >= kVbusPresentMv;
    const uint8_t s0 = input ? (kVbusPresent | kAc1Present | kPowerGood) : 0;
    set_status(kStatus0, kVbusPresent, s0, kFlag0, kVbusPresent);
    set_status(kStatus0, kAc1Present, s0, kFlag0, kAc1Present);
    set_status(kStatus0, kPowerGood, s0, kFlag0, kPowerGood);

    const bool detected = input && reg_bus_host_now_ns() - vbus_since_ns_ >= kBc12DetectionNs;
    set_status(kStatus1, 1u << 0, detected ? 1 : 0, 0x23, detected ? kBc12Flag : 0);
    set_status(kStatus1, 0x1E, detected ? (uint8_t)(kVbusStatDcp << 1) : 0, 0x23, kVbusFlag);

    uint8_t chg = 0;
    if(input && battery.present && (regs_[kControl0] & kEnChg)) {
        const double vbat = battery.terminal_mv(0);
        if(terminated_) {
            chg = 7;
        } else if(vbat < kTrickleMv) {
            chg = 1;
        } else if(vbat < charge_voltage_limit_mv() * 0.714) {
            chg = 2;
        } else if(battery.open_circuit_mv() + charge_current_ma() * battery.resistance_ohm >=
                  charge_voltage_limit_mv() - 1) {
            chg = 4;
        } else {
            chg = 3;
        }
    }
    set_status(kStatus1, 0xE0, (uint8_t)(chg << 5), 0x23, kChgFlag);
    set_status(kStatus2, 1u << 0, battery.present ? 1 : 0, 0x23, kVbatPresentFlag);

    if(regs_[kAdcControl] & kAdcEn) {
        const double vbat = battery.present ? battery.terminal_mv(battery_current_ma_) : 0;
        const double vsys = input ? std::max(3500.0, vbat + 50) : vbat;
        double ibus = 0;
        if(input) {
            const double power = std::max(0.0, battery_current_ma_) * vbat + system_load_ma * vsys;
            ibus = power / (vbus_mv_ * kEfficiency);
        }
        set_reg16(kIbusAdc, (uint16_t)std::lround(ibus));
        set_reg16(kIbatAdc, (uint16_t)(int16_t)std::lround(battery_current_ma_));
        set_reg16(kVbusAdc, (uint16_t)vbus_mv_);
        set_reg16(kVac1Adc, (uint16_t)vbus_mv_);
        set_reg16(kVbatAdc, (uint16_t)std::lround(vbat));
        set_reg16(kVsysAdc, (uint16_t)std::lround(vsys));
        set_reg16(kTsAdc, 512);  // 50 %
        set_reg16(kTdieAdc, 60); // 30 degrees
        set_status(kStatus3, kAdcDone, kAdcDone, 0x24, kAdcDone);
    }
}

bool Bq25798Model::on_start(bool read) {
    if(!present) return false;
    catch_up();
    evaluate();
    first_byte_ = !read;
    return true;
}

void Bq25798Model::write_register(uint8_t address, uint8_t value) {
    if(address >= kRegisters) return;
    switch(address) {
    case kTermination:
        if(value & kRegRst) {
            defaults();
            return;
        }
        break;
    case kControl1:
        if(value & kWdRst) watchdog_since_ns_ = reg_bus_host_now_ns();
        value &= ~kWdRst;
        if((value & 7) != (regs_[kControl1] & 7)) watchdog_since_ns_ = reg_bus_host_now_ns();
        break;
    case kControl2: {
        // SDRV_CTRL acts with SDRV_DLY; the field reads back 0 afterwards.
        const uint8_t action = (value >> 1) & 3;
        if(action != 0) {
            sdrv_action_ = action;
        }
        break;
    }
    default:
        // Status, flags, ADC results and the part information are read-only.
        if((address >= kStatus0 && address <= kFlagLast) || (address >= kIbusAdc && address <= 0x47) ||
           address == kPartInformation) {
            return;
        }
        break;
    }
    regs_[address] = value;
}

bool Bq25798Model::on_write(uint8_t byte) {
    if(first_byte_) {
        pointer_ = byte;
        first_byte_ = false;
        return true;
    }
    write_register(pointer_, byte);
    pointer_++;
    return true;
}

uint8_t Bq25798Model::on_read() {
    if(pointer_ >= kRegisters) {
        pointer_++;
        return 0;
    }
    const uint8_t value = regs_[pointer_];
    // Flags clear as they are read.
    if(pointer_ >= kFlag0 && pointer_ <= kFlagLast) regs_[pointer_] = 0;
    pointer_++;
    return value;
}

void Bq25798Model::on_stop() {
    evaluate();
}
