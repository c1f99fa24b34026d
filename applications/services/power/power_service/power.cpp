// The power service: its thread and event loop, the charger at start-up,
// the one-second update, the charger's interrupt and the requests of other
// services.

#include "applications/services/power/power_service/power_i.h"

#include "lib/drivers/bq25798/bq25798.h"
#include "lib/toolbox/dsp.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_i2c.h"
#include "targets/include/tarn_hal_power.h"

#include <stdlib.h>
#include <string.h>

#define TAG "Power"

namespace {

// power_update is installed as the event loop's tick callback with this period, so status,
// measurements and battery state refresh at that rate.
constexpr uint32_t kUpdateIntervalTicks = 1000;
// Input current limit in mA until a USB PD update replaces it in power_usb_pd_update; the
// interrupt handler writes the current value again whenever Vbus appears.
constexpr uint32_t kInputCurrentLimitDefault = 500;
// Charge current limit in mA written in power_run; PowerMessageTypeSetChargeCurrent replaces it.
constexpr uint32_t kChargeCurrentLimitDefault = 1500;
// Charge voltage limit in mV, written once in power_run.
constexpr uint32_t kChargeVoltageLimit = 4200;
// A contract at 5000 mV is followed by a request for kPdVoltageHigh when the source offers more
// than one supply object and PD has been started.
constexpr uint32_t kPdVoltageDefault = 5000;
constexpr uint32_t kPdVoltageHigh = 9000;
// Factor passed to dsp_low_pass when blending each new battery reading with the previous filtered
// value.
constexpr float kVoltageFilterAlpha = 0.9f;
// While the filtered voltage is below 2500 mV, as after power_run sets it to 0, the raw reading is
// taken as is, so the filter does not climb slowly up from zero.
constexpr float kVoltageFilterStartBelow = 2500.0f;
// Time given to the charger's power reset before the hardware reboot path crashes.
constexpr uint32_t kHardwareRebootWaitMs = 100;

// The charger's bus; every access in this file is bracketed by acquire and release of this handle.
TarnHalI2cBusHandle* const i2c = &tarn_hal_i2c_handle_1;

void publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    tarn_pubsub_publish(power->event_pubsub, &event);
}

// The charger's interrupt line, in interrupt context.
void power_gpio_callback(void* context) {
    // Only releases the semaphore; the I2C work is left to power_interrupt_handler, which runs on
    // the event loop thread.
    tarn_check(context);
    tarn_semaphore_release((TarnSemaphore*)context);
}

// Log names for the 32 bits of the charger's interrupt flags, indexed by bit number; bits with a
// null entry are never logged by name.
constexpr const char* kFlagNames[32] = {
    "\tVbus present",
    "\tAC1 present",
    "\tAC2 present",
    "\tPower good",
    "\tPoor source",
    "\tWatchdog",
    "\tVindpm Votg",
    "\tIindpm Iotg",
    "\tBC1.2 done",
    "\tVbat present",
    "\tThermal regulation",
    nullptr,
    "\tVbus status",
    nullptr,
    "\tICO status",
    "\tCharge status",
    "\tTop off timer",
    "\tPre charge timer",
    "\tTrickle charge timer",
    "\tFast charge timer",
    "\tVsys min regulation",
    "\tADC done",
    "\tDP DM done",
    nullptr,
    "\tThermal shutdown",
    "\tThermal warm",
    "\tThermal cool",
    "\tThermal cold",
    "\tVbat OTG low",
    nullptr,
    nullptr,
    nullptr,
};

void power_interrupt_handler(TarnEventLoopObject* object, void* context) {
    Power* power = (Power*)context;
    tarn_check(power);
    tarn_check(object == power->gpio_semaphore);
    // The loop calls this handler because the semaphore was released, so a zero-timeout acquire
    // must succeed.
    tarn_check(tarn_semaphore_acquire(power->gpio_semaphore, 0) == TarnStatusOk);

    tarn_hal_i2c_acquire(i2c);
    uint32_t flags = 0;
    bq25798_get_charger_irq_flags(i2c, &flags);
    TARN_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    // Logs the name of each set bit that has one; for example, flags 0x9 log Vbus present and
    // Power good.
    for(uint32_t bit = 0; bit < 32; bit++) {
        if((flags & (1u << bit)) && kFlagNames[bit]) TARN_LOG_D(TAG, "%s", kFlagNames[bit]);
    }
    Bq25798ChargerStatus status = {};
    bq25798_get_charger_status(i2c, &status);
    // Only a Vbus flag updates the USB state: the input limit is written again while Vbus is
    // present, and an event is published only when the connection actually changed.
    if(flags & Bq25798ChargerFlagVbusPresent) {
        const bool vbus = status.vbus_present;
        if(vbus) bq25798_set_input_current_limit(i2c, power->input_current_limit);
        if(vbus != power->state.usb_connected) publish(power, PowerEventUsbConnectionStateUpdate);
        power->state.usb_connected = vbus;
    }
    // The ADC is enabled again after every interrupt, before the bus is released.
    bq25798_adc_enable(i2c, true);
    tarn_hal_i2c_release(i2c);
}

// Runs on the service thread for PowerMessageTypeUsbPdUpdate: logs the contract and the source's
// offers, copies them into pd_info for power_get_pd_info, may ask for a higher voltage, and
// applies `current` as the charger's input limit.
void power_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    TARN_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", (double)voltage / 1000.0, (double)current / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    TARN_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", (unsigned)caps.cap_number,
               (double)caps.passive_mode_current / 1000.0);
    // Bounded by both cap_number and the array size, so a count above 7 never reads past cap.
    for(uint32_t i = 0; i < caps.cap_number && i < POWER_USB_PD_CAP_MAX; i++) {
        const PowerUsbPdCap* cap = &caps.cap[i];
        if(cap->is_fixed) {
            TARN_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", (unsigned)cap->pdo_id, (double)cap->voltage_max / 1000.0,
                       (double)cap->current_max / 1000.0);
        } else {
            TARN_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", (unsigned)cap->pdo_id, (double)cap->voltage_min / 1000.0,
                       (double)cap->voltage_max / 1000.0, (double)cap->current_max / 1000.0);
        }
    }
    power->pd_info.cap_number = caps.cap_number;
    power->pd_info.cc_line = caps.cc_line;
    power->pd_info.cap_id = caps.cap_id_current;
    power->pd_info.passive_mode_current = caps.passive_mode_current;
    memcpy(power->pd_info.cap, caps.cap, sizeof(caps.cap));
    power->pd_info.voltage_set = voltage;
    power->pd_info.current_max = current;

    // Raises the voltage only from the 5000 mV default and only once PD has started; the new
    // contract arrives later as another update, which skips this branch unless it is again 5000
    // mV.
    if(voltage == kPdVoltageDefault && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, kPdVoltageHigh, 0);
    }

    // The contract's current becomes the input limit, also reported in info.charge_ilim_usb and
    // reapplied on Vbus interrupts.
    power->input_current_limit = current;
    tarn_hal_i2c_acquire(i2c);
    bq25798_set_input_current_limit(i2c, power->input_current_limit);
    tarn_hal_i2c_release(i2c);
}

// Hardware reboot asks the charger to reset power and crashes if execution is still here 100 ms
// later; the other modes call the platform's reset and DFU routines, and an unknown mode crashes.
void power_reboot_handle(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware:
        tarn_hal_i2c_acquire(i2c);
        bq25798_power_switch(i2c, Bq25798PowerReset);
        tarn_hal_i2c_release(i2c);
        tarn_delay_ms(kHardwareRebootWaitMs);
        tarn_crash("Should never happen");
    case PowerRebootNormal:
        tarn_hal_power_reset_917(false);
        tarn_hal_power_reset();
    case PowerRebootNormalU5:
        tarn_hal_power_reset();
    case PowerRebootNormal917:
        tarn_hal_power_reset_917(false);
        break;
    case PowerRebootDfuU5:
        tarn_hal_cortex_jump(TarnHalCortexJumpDFU);
    case PowerRebootDfu917:
        tarn_hal_power_reset_917(true);
        break;
    default:
        tarn_crash(nullptr);
    }
}

} // namespace

// Runs on the event loop thread, the same thread as power_update and the interrupt handler.
// Requests carrying pointers come from call in power_api.cpp, whose caller stays blocked until the
// flag below is set, so writing through them reaches live variables.
void power_message_handler(TarnEventLoopObject* object, void* context) {
    Power* power = (Power*)context;
    tarn_check(power);
    tarn_check(object == power->message_queue);
    PowerMessage msg;
    // Must succeed because the loop only calls this handler when the queue has data.
    tarn_check(tarn_message_queue_get(power->message_queue, &msg, 0) == TarnStatusOk);

    switch(msg.type) {
    // Power-off and reboot are posted without a lock, so no reply is sent for them.
    case PowerMessageTypeOff:
        tarn_hal_i2c_acquire(i2c);
        bq25798_power_switch(i2c, Bq25798PowerOff);
        tarn_hal_i2c_release(i2c);
        break;
    case PowerMessageTypeReboot:
        power_reboot_handle(msg.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        tarn_assert(msg.power_info);
        *msg.power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *msg.param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *msg.param_bool = power->state.battery_ready;
        break;
    // The flag is kept so power_update can report it in info.charge_enabled.
    case PowerMessageTypeChargeEnable:
        power->charger_enabled = *msg.param_bool;
        tarn_hal_i2c_acquire(i2c);
        bq25798_charge_enable(i2c, power->charger_enabled);
        tarn_hal_i2c_release(i2c);
        break;
    case PowerMessageTypeSetChargeCurrent:
        power->charger_current_limit = (uint32_t)*msg.param_int;
        tarn_hal_i2c_acquire(i2c);
        bq25798_set_charge_current_limit(i2c, power->charger_current_limit);
        tarn_hal_i2c_release(i2c);
        break;
    case PowerMessageTypePdGetInfo:
        tarn_assert(msg.pd_info);
        *msg.pd_info = power->pd_info;
        break;
    // Ignored until a battery is present and power_update has started PD; the waiting caller is
    // still released below.
    case PowerMessageTypePdRequest:
        if(power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, (uint32_t)*msg.param_int, 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_usb_pd_update(power, msg.pd_mode.voltage, msg.pd_mode.current);
        break;
    default:
        tarn_crash(nullptr);
    }
    // Releases a waiting caller only after the answer is written; asynchronous posts leave lock
    // null and skip this.
    if(msg.lock) tarn_event_flag_set(msg.lock, POWER_API_LOCK_FLAG);
}

// Tick callback: reads status, faults and ADC values in one bus session, then updates battery
// presence, the filtered voltage, charging state, charge estimate, PD start-up and the battery
// state machine, publishing an event for each change it detects.
void power_update(void* context) {
    Power* power = (Power*)context;
    tarn_check(power);

    Bq25798ChargerStatus status;
    Bq25798ChargerFault fault;
    Bq25798AdcValues adc = {};
    tarn_hal_i2c_acquire(i2c);
    tarn_check(bq25798_get_charger_status(i2c, &status));
    tarn_check(bq25798_get_charger_fault(i2c, &fault));
    tarn_check(bq25798_get_adc_values(i2c, &adc));
    memcpy(power->info.debug.charger_status, status.bytes, sizeof(status.bytes));
    memcpy(power->info.debug.charger_fault, fault.bytes, sizeof(fault.bytes));
    tarn_hal_i2c_release(i2c);

    // Presence events fire only on a change against battery_ready, which power_run seeded from its
    // first status read.
    if(!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        TARN_LOG_I(TAG, "Battery is ready");
    } else if(power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        TARN_LOG_I(TAG, "Battery is not present");
    }

    // USB state is overwritten without an event here; the connection event is published only by
    // the interrupt handler.
    power->state.usb_connected = status.vbus_present;

    if(power->info.voltage_battery < kVoltageFilterStartBelow) {
        power->info.voltage_battery = (float)adc.bat_v;
    } else {
        power->info.voltage_battery = dsp_low_pass((float)adc.bat_v, power->info.voltage_battery, kVoltageFilterAlpha);
    }

    // Trickle, pre, fast, taper and top-off count as charging; termination sets is_full_charged
    // instead.
    const uint8_t chg = status.chg_stat;
    const bool charging = chg == Bq25798ChargerStatusChargeStatTrickle || chg == Bq25798ChargerStatusChargeStatPre ||
                          chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
                          chg == Bq25798ChargerStatusChargeStatTopOff;
    if(charging != power->info.is_charging) {
        power->info.is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }

    const uint8_t charge = power_get_battery_charge(adc.bat_v, adc.bat_i, charging);
    if(charge != power->info.charge) {
        power->info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }

    // Filtered voltage truncated to whole mV, used for the stored charge estimate and the battery
    // state machine.
    const uint32_t filtered_mv = (uint32_t)power->info.voltage_battery;
    power->info.is_full_charged = chg == Bq25798ChargerStatusChargeStatTermination;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = (float)adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.is_charging = charging;
    power->info.charge = power_get_battery_charge(filtered_mv, adc.bat_i, charging);
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    // PD is started once, the first time the charger reports fast, taper, top-off or termination;
    // pd_initialized also gates PD requests and the 9000 mV step-up.
    const bool pd_ready = chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
                          chg == Bq25798ChargerStatusChargeStatTopOff ||
                          chg == Bq25798ChargerStatusChargeStatTermination;
    if(pd_ready && !power->state.pd_initialized) {
        TARN_LOG_I(TAG, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    // Fed the filtered voltage, so the state machine does not react to single noisy readings.
    power_battery_state_update(power, filtered_mv, charging);
}

// calloc zeroes Power, so fields not set here start false or 0, such as usb_connected and
// pd_initialized. The request queue, the PD sink's queue and the tick are all wired to the one
// event loop.
Power* power_alloc(void) {
    Power* power = (Power*)calloc(1, sizeof(Power));
    power->event_loop = tarn_event_loop_alloc();
    power->gpio_semaphore = tarn_semaphore_alloc(1, 0);
    power->message_queue = tarn_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    power->input_current_limit = kInputCurrentLimitDefault;
    power->charger_current_limit = kChargeCurrentLimitDefault;
    power->charger_enabled = true;
    power->state.battery_ready = false;
    power->info.is_charging = false;
    power->info.charge = 0;
    power->battery_state = PowerBatteryStateNormal;
    tarn_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, TarnEventLoopEventIn,
                                            power_message_handler, power);
    TarnMessageQueue* pd_queue = nullptr;
    // power_usb_pd_alloc hands back its message queue, which is subscribed here so PD messages are
    // handled on this service's loop thread.
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    tarn_event_loop_subscribe_message_queue(power->event_loop, pd_queue, TarnEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    tarn_event_loop_tick_set(power->event_loop, kUpdateIntervalTicks, power_update, power);
    power->event_pubsub = tarn_pubsub_alloc();
    return power;
}

// Subscribes the semaphore before enabling the falling-edge interrupt, sets up the charger, seeds
// USB and battery state, writes the charge limits, creates the record and then blocks in the event
// loop.
void power_run(Power* power) {
    TARN_LOG_I(TAG, "Configuring interrupt source");
    tarn_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, TarnEventLoopEventIn,
                                        power_interrupt_handler, power);
    tarn_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    tarn_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_callback, power->gpio_semaphore);

    TARN_LOG_I(TAG, "Initializing charger");
    tarn_hal_i2c_acquire(i2c);
    // When init fails the rest of the setup still runs, with charger_alive left false.
    power->state.charger_alive = bq25798_init(i2c);
    if(power->state.charger_alive) {
        TARN_LOG_I(TAG, "Charger is ready");
        bq25798_reset(i2c);
        bq25798_set_cfg(i2c);
    } else {
        TARN_LOG_E(TAG, "Charger is absent");
    }

    Bq25798ChargerStatus status = {};
    bq25798_get_charger_status(i2c, &status);
    power->state.usb_connected = status.vbus_present;
    // Presence is announced at start-up either way, so subscribers get a first state.
    if(status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        TARN_LOG_I(TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        TARN_LOG_I(TAG, "Battery is not present");
    }

    power->state.pd_initialized = false;
    // 0 is below the 2500 mV filter threshold, so the first power_update takes the raw reading.
    power->info.voltage_battery = 0;
    bq25798_set_charge_current_limit(i2c, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(i2c, kChargeVoltageLimit);
    tarn_hal_i2c_release(i2c);

    // The record is created only after the charger is configured; the thread then stays in
    // tarn_event_loop_run.
    tarn_record_create(RECORD_POWER, power);
    TARN_LOG_I(TAG, "Running event loop");
    tarn_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* p) {
    (void)p;
    Power* power = power_alloc();
    power_run(power);
    return 0;
}
