#pragma once

// Host-only: the BQ25798 charger on the I2C bus (7-bit address 0x6B) and
// the battery behind it.
//
// As its datasheet lays it out:
// - Registers 0x00-0x48 with their defaults for a one-cell battery; a
//   write selects the register with its first byte, the bytes after it go
//   to that register and the ones after it, a read returns them from the
//   selected one on. REG_RST (0x09 bit 6) puts every register back to its
//   default; WD_RST (0x10 bit 3) restarts the watchdog. Both clear
//   themselves.
// - The watchdog (0x10 WATCHDOG, 40 s by default) expires when nobody
//   restarts it: WD_STAT and its flag are set and the settings go back to
//   their defaults.
// - Status 0x1B-0x1F follows the input (VBUS present, power good, the
//   BC1.2 detection 100 ms after VBUS comes: a dedicated charging port),
//   the battery (present, charge state) and the ADC. Flags 0x22-0x27 latch
//   every change and clear when read; a flag whose mask bit (0x28-0x2D) is
//   clear pulses the INT line (PC6, open drain, the board's pull-up) low
//   for 256 us.
// - Charging, while VBUS is present, EN_CHG (0x0F bit 5) set and a
//   battery present: trickle below 2.2 V, pre-charge below 71.4 % of the
//   charge voltage limit (0x01), fast charge at the charge current limit
//   (0x03) as far as the input current limit (0x06) and the source allow,
//   taper once the battery reaches the charge voltage limit, and
//   termination below 200 mA. Without input the battery carries the
//   system's load.
// - The ADC (0x2E ADC_EN) measures IBUS, IBAT, VBUS, VBAT, VSYS, TS (50 %
//   of the regulation voltage) and the die temperature (30 degrees) as
//   big-endian 16-bit values; with the ADC off the registers keep their
//   last readings.
// - SDRV_CTRL (0x11) with SDRV_DLY: shutdown, ship mode and system power
//   reset are recorded (the simulated device goes on running).
// Time runs on the device clock; the model catches up whenever it is
// accessed or the input changes.

#include "targets/host/models/battery_model.h"
#include "targets/host/models/i2c_model.h"

#include <array>
#include <cstddef>
#include <cstdint>

class Bq25798Model : public I2cModelTarget {
public:
    // Inline, like the I2C entry points below: whoever creates the model
    // emits its virtual table.
    Bq25798Model() {
        defaults();
    }

    BatteryModel battery;
    // The system's own load on the battery or the input (mA).
    double system_load_ma = 300;
    // Answers its address (false: absent from the bus).
    bool present = true;

    // The input: VBUS in mV (0: nothing attached) and the most the source
    // delivers (mA).
    void set_input(uint32_t vbus_mv, uint32_t source_max_ma);
    // Everything back to its power-on state (the battery keeps its charge).
    void power_on_reset();

    // What the driver set.
    uint32_t input_current_limit_ma() const;
    uint32_t charge_current_limit_ma() const;
    uint32_t charge_voltage_limit_mv() const;
    uint8_t reg(uint8_t address) const {
        return regs_[address];
    }
    uint8_t charge_state() const;
    // The last SDRV_CTRL action taken (0 none).
    uint8_t power_switch_action() const {
        return sdrv_action_;
    }
    // How many times the INT line pulsed.
    uint32_t interrupts() const {
        return interrupts_;
    }

    // I2cModelTarget (inline, so that code built with type information
    // can derive from or check the class too).
    uint8_t address() const override {
        return 0x6B;
    }
    bool start(bool read) override {
        return on_start(read);
    }
    bool write(uint8_t byte) override {
        return on_write(byte);
    }
    uint8_t read() override {
        return on_read();
    }
    void stop() override {
        on_stop();
    }

    static constexpr size_t kRegisters = 0x49;

private:
    bool on_start(bool read);
    bool on_write(uint8_t byte);
    uint8_t on_read();
    void on_stop();
    void catch_up();
    void evaluate();
    void set_status(uint8_t reg, uint8_t mask, uint8_t value, uint8_t flag_reg, uint8_t flag);
    void raise(uint8_t flag_reg, uint8_t flag);
    void write_register(uint8_t address, uint8_t value);
    void defaults();
    uint16_t reg16(uint8_t address) const {
        return (uint16_t)((regs_[address] << 8) | regs_[address + 1]);
    }
    void set_reg16(uint8_t address, uint16_t value) {
        regs_[address] = (uint8_t)(value >> 8);
        regs_[address + 1] = (uint8_t)value;
    }
    double charge_current_ma() const;

    std::array<uint8_t, kRegisters> regs_{};
    uint8_t pointer_ = 0;
    bool first_byte_ = false;
    uint32_t vbus_mv_ = 0;
    uint32_t source_max_ma_ = 0;
    uint64_t vbus_since_ns_ = 0;
    uint64_t last_ns_ = 0;
    uint64_t watchdog_since_ns_ = 0;
    double battery_current_ma_ = 0; // into the battery
    bool terminated_ = false;
    uint8_t sdrv_action_ = 0;
    uint32_t interrupts_ = 0;
    uint64_t int_release_event_ = 0;
};
