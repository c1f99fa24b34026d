// The battery's charge estimate and its state (normal, low, critical).

#include "applications/services/power/power_service/power_i.h"

#include "core/log.h"

#include <stdlib.h>

#define TAG "Power"

namespace {

// Battery voltage in mV at 0 %, 5 %, ..., 100 % of the charge, at a low
// (300 mA) and a high (2500 mA) current, under load and while charging.
constexpr uint16_t vbat_load_low[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                        3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr uint16_t vbat_load_high[21] = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                         3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr uint16_t vbat_charge_low[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                          3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
constexpr uint16_t vbat_charge_high[21] = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                           3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};

// Currents of the two curve sets; the estimate interpolates between them by the magnitude of the
// battery current.
constexpr float kLowCurrentMa = 300.0f;
constexpr float kHighCurrentMa = 2500.0f;

// Thresholds with hysteresis: Normal drops to Low below 3300 or to Critical below 3100, but Low
// and Critical return to Normal only above 3500.
constexpr uint32_t kCriticalBelowMv = 3100;
constexpr uint32_t kLowBelowMv = 3300;
constexpr uint32_t kNormalAboveMv = 3500;

// Percent of the charge on one curve.
float curve_percent(const uint16_t* table, uint32_t v) {
    // Linear between 5 % points: for vbat_load_low and 3500 mV, 3462 <= 3500 < 3528 gives 30 + 5 *
    // 38 / 66, about 32.9 %. Values at or beyond the ends give 0 or 100.
    if(v <= table[0]) return 0.0f;
    if(v >= table[20]) return 100.0f;
    for(int i = 0; i < 20; i++) {
        if(table[i + 1] > v) {
            return 5.0f * (float)i + 5.0f * (float)(v - table[i]) / (float)(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

PowerEventType stop_event(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateLow:
        return PowerEventBatteryLowStop;
    case PowerBatteryStateCritical:
        return PowerEventBatteryCriticalStop;
    default:
        return PowerEventBatteryNormalStop;
    }
}

PowerEventType start_event(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateLow:
        return PowerEventBatteryLowStart;
    case PowerBatteryStateCritical:
        return PowerEventBatteryCriticalStart;
    default:
        return PowerEventBatteryNormalStart;
    }
}

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    tarn_pubsub_publish(power->event_pubsub, &event);
}

} // namespace

uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    // Charging curves apply only when the charger reports charging and current flows into the
    // battery; otherwise the load curves are used.
    const bool charging = is_charging && current_ma > 0;
    const uint16_t* low = charging ? vbat_charge_low : vbat_load_low;
    const uint16_t* high = charging ? vbat_charge_high : vbat_load_high;
    const float p_low = curve_percent(low, voltage_mv);
    const float p_high = curve_percent(high, voltage_mv);
    const float current = (float)abs(current_ma);
    // Interpolates between the curves, extrapolating outside 300 to 2500 mA before clamping: at
    // 3500 mV and -1400 mA the load curves give 32.9 % and 43.9 %, weight (1400 - 300) / 2200 =
    // 0.5, so 38.4 %, returned as 38.
    float charge = p_low + (p_high - p_low) * (current - kLowCurrentMa) / (kHighCurrentMa - kLowCurrentMa);
    if(charge > 100.0f) charge = 100.0f;
    if(charge < 0.0f) charge = 0.0f;
    // Truncates toward zero rather than rounding.
    return (uint8_t)(uint32_t)charge;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal:
        return "Normal";
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    default:
        return "Unknown";
    }
}

void power_battery_state_update(Power* power, uint32_t v, bool is_charging) {
    PowerBatteryState next = power->battery_state;
    // Charging forces Normal at once, whatever the voltage.
    if(is_charging) {
        next = PowerBatteryStateNormal;
    } else {
        switch(power->battery_state) {
        case PowerBatteryStateNormal:
            if(v < kCriticalBelowMv) {
                next = PowerBatteryStateCritical;
            } else if(v < kLowBelowMv) {
                next = PowerBatteryStateLow;
            }
            break;
        case PowerBatteryStateLow:
            if(v > kNormalAboveMv) {
                next = PowerBatteryStateNormal;
            } else if(v < kCriticalBelowMv) {
                next = PowerBatteryStateCritical;
            }
            break;
        case PowerBatteryStateCritical:
            if(v > kNormalAboveMv) {
                next = PowerBatteryStateNormal;
            } else if(v > kLowBelowMv) {
                next = PowerBatteryStateLow;
            }
            break;
        }
    }
    if(next == power->battery_state) return;
    TARN_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(power->battery_state),
               power_battery_state_name(next));
    // Subscribers see the old state's stop event before the new state's start event; nothing is
    // published when the state is unchanged.
    publish(power, stop_event(power->battery_state));
    power->battery_state = next;
    publish(power, start_event(next));
}
