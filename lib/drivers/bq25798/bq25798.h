#pragma once

// The BQ25798 buck-boost battery charger on the I2C bus (address 0xD6 in
// 8-bit form). Every function takes the bus handle, which the caller has
// acquired; every transfer has a 50 ms time-out. A null handle or output is
// a check failure.

#include <stdbool.h>
#include <stdint.h>

#include "targets/include/tarn_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

// The five status registers 0x1B to 0x1F.
typedef union {
    uint8_t bytes[5];
    struct {
        // 0x1B
        uint8_t vbus_present : 1;
        uint8_t ac1_present : 1;
        uint8_t ac2_present : 1;
        uint8_t power_good : 1;
        uint8_t poor_source : 1;
        uint8_t wd : 1;
        uint8_t vindpm_votg : 1;
        uint8_t iindpm_iotg : 1;
        // 0x1C
        uint8_t bc1_2_done_stat : 1;
        uint8_t vbus_stat : 4;
        uint8_t chg_stat : 3;
        // 0x1D
        uint8_t vbat_present_stat : 1;
        uint8_t dpdm_stat : 1;
        uint8_t treg_stat : 1;
        uint8_t reserved_1d : 3;
        uint8_t ico_stat : 2;
        // 0x1E
        uint8_t reserved_1e : 1;
        uint8_t prechg_tmr_stat : 1;
        uint8_t trichg_tmr_stat : 1;
        uint8_t chg_tmr_stat : 1;
        uint8_t vsys_stat : 1;
        uint8_t adc_done_stat : 1;
        uint8_t acrb1_stat : 1;
        uint8_t acrb2_stat : 1;
        // 0x1F
        uint8_t ts_hot_stat : 1;
        uint8_t ts_warm_stat : 1;
        uint8_t ts_cool_stat : 1;
        uint8_t ts_cold_stat : 1;
        uint8_t vbatotg_low_stat : 1;
        uint8_t reserved_1f : 3;
    };
} Bq25798ChargerStatus;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

// The fault registers 0x20 and 0x21.
typedef union {
    uint8_t bytes[2];
    struct {
        // 0x20
        uint8_t vac1_ovp : 1;
        uint8_t vac2_ovp : 1;
        uint8_t conv_ocp : 1;
        uint8_t ibat_ocp : 1;
        uint8_t ibus_ocp : 1;
        uint8_t vbat_ovp : 1;
        uint8_t vbus_ovp : 1;
        uint8_t ibat_reg : 1;
        // 0x21
        uint8_t reserved_21 : 2;
        uint8_t tshut : 1;
        uint8_t reserved_21b : 1;
        uint8_t otg_uvp : 1;
        uint8_t otg_ovp : 1;
        uint8_t vsys_ovp : 1;
        uint8_t vsys_short : 1;
    };
} Bq25798ChargerFault;

typedef struct {
    uint16_t bat_v; // mV
    int16_t bat_i;  // mA, positive while charging
    uint16_t usb_v; // mV
    uint16_t usb_i; // mA
    uint16_t sys_v; // mV
    float temp_bat_pct; // the TS pin, percent of the regulation voltage
    float temp_charger; // die temperature, degrees C
} Bq25798AdcValues;

// Interrupt flags, registers 0x22 to 0x25 as one little-endian word.
typedef enum {
    Bq25798ChargerFlagVbusPresent = 0x1,
    Bq25798ChargerFlagAC1Present = 0x2,
    Bq25798ChargerFlagAC2Present = 0x4,
    Bq25798ChargerFlagPowerGood = 0x8,
    Bq25798ChargerFlagPoorSrc = 0x10,
    Bq25798ChargerFlagWd = 0x20,
    Bq25798ChargerFlagVindpmVotg = 0x40,
    Bq25798ChargerFlagIindpmIotg = 0x80,
    Bq25798ChargerFlagBC12Done = 0x100,
    Bq25798ChargerFlagVbatPresent = 0x200,
    Bq25798ChargerFlagThermReg = 0x400,
    Bq25798ChargerFlagVbusStatus = 0x1000,
    Bq25798ChargerFlagICOStatus = 0x4000,
    Bq25798ChargerFlagChargeStatus = 0x8000,
    Bq25798ChargerFlagTopOffTmr = 0x10000,
    Bq25798ChargerFlagPreChgTmr = 0x20000,
    Bq25798ChargerFlagTrickleChgTmr = 0x40000,
    Bq25798ChargerFlagFastChgTmr = 0x80000,
    Bq25798ChargerFlagVsysMinReg = 0x100000,
    Bq25798ChargerFlagAdcDone = 0x200000,
    Bq25798ChargerFlagDpDmDone = 0x400000,
    Bq25798ChargerFlagTsHot = 0x1000000,
    Bq25798ChargerFlagTsWarm = 0x2000000,
    Bq25798ChargerFlagTsCool = 0x4000000,
    Bq25798ChargerFlagTsCold = 0x8000000,
    Bq25798ChargerFlagVbatOtgLow = 0x10000000,
} Bq25798ChargerFlag;

// The ship FET's modes (SDRV_CTRL).
typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,
    Bq25798PowerReset = 3,
} Bq25798PowerSwitch;

// Reads the part information; logs it; true when it answered as a BQ25798.
bool bq25798_init(TarnHalI2cBusHandle* handle);
// Every register back to its default (REG_RST).
void bq25798_reset(TarnHalI2cBusHandle* handle);
// This system's configuration: watchdog off, only the VBUS-presence
// interrupt, ADC on, the ship FET idle, battery current sensing, the
// thermistor settings and a 500 mA input limit.
void bq25798_set_cfg(TarnHalI2cBusHandle* handle);
void bq25798_adc_enable(TarnHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(TarnHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(TarnHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Reading the flags clears them in the chip.
bool bq25798_get_charger_irq_flags(TarnHalI2cBusHandle* handle, uint32_t* flags);
// False when the first block (currents, VBUS) could not be read; a failed
// second block (battery, system, temperatures) leaves those fields as they
// were.
bool bq25798_get_adc_values(TarnHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Limits: input current up to 3300 mA, charge current up to 5000 mA, charge
// voltage up to 4200 mV; larger values are check failures.
void bq25798_set_input_current_limit(TarnHalI2cBusHandle* handle, uint32_t ma);
void bq25798_set_charge_current_limit(TarnHalI2cBusHandle* handle, uint32_t ma);
void bq25798_set_charge_voltage_limit(TarnHalI2cBusHandle* handle, uint32_t mv);
void bq25798_charge_enable(TarnHalI2cBusHandle* handle, bool enable);
void bq25798_power_switch(TarnHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
