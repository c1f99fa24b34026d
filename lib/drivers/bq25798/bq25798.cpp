// The BQ25798 charger's registers, as its datasheet lays them out, and the
// few sequences this system needs.

#include "lib/drivers/bq25798/bq25798.h"

#include "core/check.h"
#include "core/log.h"

#define TAG "bq25798"

namespace {

constexpr uint8_t kAddress = 0xD6;
constexpr uint32_t kTimeout = 50;

// Registers.
constexpr uint8_t kRegChargeVoltageLimit = 0x01; // 16 bits, 10 mV
constexpr uint8_t kRegChargeCurrentLimit = 0x03; // 16 bits, 10 mA
constexpr uint8_t kRegInputCurrentLimit = 0x06;  // 16 bits, 10 mA
constexpr uint8_t kRegTerminationControl = 0x09;
constexpr uint8_t kRegChargerControl0 = 0x0F;
constexpr uint8_t kRegChargerControl1 = 0x10;
constexpr uint8_t kRegChargerControl2 = 0x11;
constexpr uint8_t kRegChargerControl3 = 0x12;
constexpr uint8_t kRegChargerControl5 = 0x14;
constexpr uint8_t kRegNtcControl0 = 0x17;
constexpr uint8_t kRegNtcControl1 = 0x18;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegFault0 = 0x20;
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegAdcControl = 0x2E;
constexpr uint8_t kRegIbusAdc = 0x31;
constexpr uint8_t kRegVbatAdc = 0x3B;
constexpr uint8_t kRegPartInformation = 0x48;

// Fields.
constexpr uint8_t kRegRst = 0x40;       // 0x09
constexpr uint8_t kEnChg = 1u << 5;     // 0x0F
constexpr uint8_t kWdRst = 1u << 3;     // 0x10
constexpr uint8_t kWatchdogMask = 0x07; // 0x10
constexpr uint8_t kSdrvDly = 1u << 0;   // 0x11
constexpr uint8_t kSdrvCtrlShift = 1;   // 0x11, two bits
constexpr uint8_t kSdrvCtrlMask = 3u << kSdrvCtrlShift;
constexpr uint8_t kControl3Bit4 = 1u << 4; // 0x12
constexpr uint8_t kEnIbat = 1u << 5;       // 0x14
constexpr uint8_t kSfetPresent = 1u << 7;  // 0x14
constexpr uint8_t kControl5Bit1 = 1u << 1; // 0x14
constexpr uint8_t kAdcEn = 0x80;           // 0x2E
constexpr uint8_t kPartNumberShift = 3;    // 0x48, bits 5-3
constexpr uint8_t kPartNumberMask = 0x07;
constexpr uint8_t kRevisionMask = 0x07;
constexpr uint8_t kPartNumberBq25798 = 3;

constexpr float kTsPercentPerBit = 0.0976563f;
constexpr float kDieDegreesPerBit = 0.5f;

bool read_reg(TarnHalI2cBusHandle* handle, uint8_t reg, uint8_t* value) {
    return tarn_hal_i2c_read_reg_8(handle, kAddress, reg, value, kTimeout);
}

bool write_reg(TarnHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return tarn_hal_i2c_write_reg_8(handle, kAddress, reg, value, kTimeout);
}

void write_reg_16(TarnHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    tarn_hal_i2c_write_reg_16(handle, kAddress, reg, value, kTimeout);
}

// Read-modify-write of one register: the bits of `clear`, then those of `set`.
void update_reg(TarnHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    read_reg(handle, reg, &value);
    value = (uint8_t)((value & ~clear) | set);
    write_reg(handle, reg, value);
}

uint16_t big_endian(const uint8_t* bytes) {
    return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

} // namespace

bool bq25798_init(TarnHalI2cBusHandle* handle) {
    tarn_check(handle);
    uint8_t info = 0;
    const bool ret = read_reg(handle, kRegPartInformation, &info);
    const uint8_t pn = (info >> kPartNumberShift) & kPartNumberMask;
    const uint8_t rev = info & kRevisionMask;
    TARN_LOG_I(TAG, "ret: %u pn: %u rev: %u", (unsigned)ret, (unsigned)pn, (unsigned)rev);
    return ret && pn == kPartNumberBq25798;
}

void bq25798_reset(TarnHalI2cBusHandle* handle) {
    tarn_check(handle);
    write_reg(handle, kRegTerminationControl, kRegRst);
}

void bq25798_adc_enable(TarnHalI2cBusHandle* handle, bool enable) {
    tarn_check(handle);
    write_reg(handle, kRegAdcControl, enable ? kAdcEn : 0);
}

bool bq25798_get_charger_status(TarnHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    tarn_check(handle);
    tarn_check(status);
    return tarn_hal_i2c_read_mem(handle, kAddress, kRegStatus0, status->bytes, sizeof(status->bytes), kTimeout);
}

bool bq25798_get_charger_fault(TarnHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    tarn_check(handle);
    tarn_check(fault);
    return tarn_hal_i2c_read_mem(handle, kAddress, kRegFault0, fault->bytes, sizeof(fault->bytes), kTimeout);
}

bool bq25798_get_charger_irq_flags(TarnHalI2cBusHandle* handle, uint32_t* flags) {
    tarn_check(handle);
    tarn_check(flags);
    uint8_t bytes[4] = {};
    const bool ok = tarn_hal_i2c_read_mem(handle, kAddress, kRegFlag0, bytes, sizeof(bytes), kTimeout);
    *flags = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    return ok;
}

bool bq25798_get_adc_values(TarnHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    tarn_check(handle);
    tarn_check(values);
    uint8_t first[6];
    if(!tarn_hal_i2c_read_mem(handle, kAddress, kRegIbusAdc, first, sizeof(first), kTimeout)) return false;
    values->usb_i = big_endian(&first[0]);
    values->bat_i = (int16_t)big_endian(&first[2]);
    values->usb_v = big_endian(&first[4]);

    uint8_t second[8];
    if(tarn_hal_i2c_read_mem(handle, kAddress, kRegVbatAdc, second, sizeof(second), kTimeout)) {
        values->bat_v = big_endian(&second[0]);
        values->sys_v = big_endian(&second[2]);
        values->temp_bat_pct = (float)big_endian(&second[4]) * kTsPercentPerBit;
        values->temp_charger = (float)big_endian(&second[6]) * kDieDegreesPerBit;
    }
    return true;
}

void bq25798_set_input_current_limit(TarnHalI2cBusHandle* handle, uint32_t ma) {
    tarn_check(handle);
    tarn_check(ma <= 3300);
    write_reg_16(handle, kRegInputCurrentLimit, (uint16_t)(ma / 10));
}

void bq25798_set_charge_current_limit(TarnHalI2cBusHandle* handle, uint32_t ma) {
    tarn_check(handle);
    tarn_check(ma <= 5000);
    write_reg_16(handle, kRegChargeCurrentLimit, (uint16_t)((ma / 10) & 0x1FF));
}

void bq25798_set_charge_voltage_limit(TarnHalI2cBusHandle* handle, uint32_t mv) {
    tarn_check(handle);
    tarn_check(mv <= 4200);
    write_reg_16(handle, kRegChargeVoltageLimit, (uint16_t)((mv / 10) & 0x7FF));
}

void bq25798_charge_enable(TarnHalI2cBusHandle* handle, bool enable) {
    tarn_check(handle);
    update_reg(handle, kRegChargerControl0, kEnChg, enable ? kEnChg : 0);
}

void bq25798_power_switch(TarnHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    tarn_check(handle);
    tarn_check((uint32_t)mode <= 3);
    update_reg(handle, kRegChargerControl2, kSdrvCtrlMask | kSdrvDly,
               (uint8_t)(kSdrvDly | ((uint8_t)mode << kSdrvCtrlShift)));
}

void bq25798_set_cfg(TarnHalI2cBusHandle* handle) {
    tarn_check(handle);
    // Watchdog off (the service does not kick it), with a last kick so that
    // a running one does not expire meanwhile.
    update_reg(handle, kRegChargerControl1, kWatchdogMask, kWdRst);
    // Only VBUS presence interrupts.
    write_reg(handle, kRegMask0, 0xFE);
    write_reg(handle, kRegMask0 + 1, 0xFF);
    write_reg(handle, kRegMask0 + 2, 0xFF);
    write_reg(handle, kRegMask0 + 3, 0xFF);
    write_reg(handle, kRegAdcControl, kAdcEn);
    write_reg(handle, kRegChargerControl2, 0x00);
    update_reg(handle, kRegChargerControl3, 0, kControl3Bit4);
    update_reg(handle, kRegChargerControl5, kControl5Bit1 | kEnIbat, kEnIbat | kSfetPresent);
    write_reg(handle, kRegNtcControl0, 0x72);
    write_reg(handle, kRegNtcControl1, 0x34);
    bq25798_set_input_current_limit(handle, 500);
}
