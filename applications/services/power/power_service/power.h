#pragma once

// The power service: the battery charger, the battery's charge and state,
// the USB input and its Power Delivery contract. It publishes the record
// "power" and announces changes on its publish-subscribe hub (PowerEvent).

#include <stdbool.h>
#include <stdint.h>

#include "core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge; // percent
    int32_t current_battery; // mA, positive while charging
    uint32_t current_usb;    // mA
    float voltage_battery;   // mV
    float voltage_usb;       // mV
    float temperature_charger; // degrees C
    float temperature_battery; // the charger's TS reading, percent
    uint32_t charge_ilim_usb;     // mA
    uint32_t charge_ilim_battery; // mA
    struct {
        uint8_t charger_status[5];
        uint8_t charger_fault[2];
    } debug;
} PowerInfo;

// One supply object the source offers.
typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id;       // its position in the source's list, from 1
    bool is_fixed;
} PowerUsbPdCap;

#define POWER_USB_PD_CAP_MAX 7

// What the USB PD sink knows of the source.
typedef struct {
    uint32_t passive_mode_current; // mA, from the Type-C advertisement
    uint8_t cap_number;
    uint8_t cc_line;        // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id_current; // position of the active contract's object, 0 none
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id;
    uint32_t voltage_set;          // mV
    uint32_t current_max;          // mA
    uint32_t passive_mode_current; // mA
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerPdInfo;

// The service's thread.
int32_t power_srv_app(void* p);

// Whether the battery is present (waits for the service's answer).
bool power_is_battery_ready(Power* power);
// Requests nothing in this system calls; each posts its message and, where
// it returns something, waits for the answer.
void power_off(Power* power);
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, int32_t current_ma);
void power_get_pd_info(Power* power, PowerPdInfo* info);
void power_set_pd_mode(Power* power, int32_t voltage_mv);

// The hub carrying PowerEvent.
TarnPubSub* power_get_pubsub(Power* power);

// The USB PD sink's report of a new contract or Type-C current.
void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current);

// Charge estimate in percent from the battery voltage, its current and
// whether it charges.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);

#ifdef __cplusplus
}
#endif
