// The power service's requests: each posts a message to the service's
// queue; synchronous ones wait on an event flag for the answer.

#include "applications/services/power/power_service/power_i.h"

#include "core/check.h"

namespace {

// Waits without limit for space in the queue and crashes if the put still fails.
void post(Power* power, PowerMessage* msg) {
    tarn_check(tarn_message_queue_put(power->message_queue, msg, TarnWaitForever) == TarnStatusOk);
}

// Posts `msg` with a fresh lock and waits until the service has handled it.
void call(Power* power, PowerMessage* msg) {
    // Each call gets its own flag, freed after the wait, so the handler's reply wakes only this
    // caller.
    msg->lock = tarn_event_flag_alloc();
    post(power, msg);
    // Blocks until power_message_handler sets bit 0x1 after writing the answer, so pointers in msg
    // to the caller's locals stay valid throughout.
    tarn_event_flag_wait(msg->lock, POWER_API_LOCK_FLAG, TarnFlagWaitAny, TarnWaitForever);
    tarn_event_flag_free(msg->lock);
}

} // namespace

bool power_is_battery_ready(Power* power) {
    tarn_check(power);
    bool ready = false;
    PowerMessage msg = {};
    msg.type = PowerMessageTypeIsBatteryReady;
    msg.param_bool = &ready;
    call(power, &msg);
    return ready;
}

// Posted without waiting; the message carries no pointer to the caller's stack.
void power_off(Power* power) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeOff;
    post(power, &msg);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeReboot;
    msg.reboot_mode = mode;
    post(power, &msg);
}

void power_get_info(Power* power, PowerInfo* info) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeGetInfo;
    msg.power_info = info;
    call(power, &msg);
}

bool power_is_usb_connected(Power* power) {
    tarn_check(power);
    bool connected = false;
    PowerMessage msg = {};
    msg.type = PowerMessageTypeIsUsbConnected;
    msg.param_bool = &connected;
    call(power, &msg);
    return connected;
}

void power_charge_enable(Power* power, bool enable) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeChargeEnable;
    // Points at the parameter itself, which lives until call returns.
    msg.param_bool = &enable;
    call(power, &msg);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeSetChargeCurrent;
    msg.param_int = &current_ma;
    call(power, &msg);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypePdGetInfo;
    msg.pd_info = info;
    call(power, &msg);
}

// Returns once handled, even when the request was ignored because no battery is present or PD has
// not started.
void power_set_pd_mode(Power* power, int32_t voltage_mv) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypePdRequest;
    msg.param_int = &voltage_mv;
    call(power, &msg);
}

TarnPubSub* power_get_pubsub(Power* power) {
    tarn_check(power);
    return power->event_pubsub;
}

// Carries the values themselves rather than pointers, so it can return without waiting for the
// service.
void power_on_usb_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    tarn_check(power);
    PowerMessage msg = {};
    msg.type = PowerMessageTypeUsbPdUpdate;
    msg.pd_mode.voltage = voltage;
    msg.pd_mode.current = current;
    post(power, &msg);
}
