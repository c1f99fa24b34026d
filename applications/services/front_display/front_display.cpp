// The front display service.
//
// One transfer in flight and one pending frame: a Draw copies the frame
// into last_frame and sends it when nothing is in flight; otherwise it
// waits there (need_update) and newer frames overwrite it, until the
// driver's transfer-complete callback posts DrawEnd.
//
// The panel is started only once the power service reports a ready
// battery. Until then (and while the panel is off) frames only collect in
// last_frame: `started` says whether the driver has been initialised, and
// nothing reaches the driver before it has. A battery announced later
// starts the panel and the waiting frame goes out.

#include "applications/services/front_display/front_display_i.h"

#include "applications/services/front_display/front_display_scan.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/toolbox/json_helper.h"
#include "targets/include/tarn_hal_gpio.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* TAG = "FrontDisplaySrv";
constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kConfigBrightness = "brightness";
constexpr uint32_t kApiLockDone = 0x1;
constexpr uint32_t kLightLevelMax = 10;
constexpr uint32_t kPowerSettleMs = 50;
constexpr uint32_t kPanelStartMs = 5;

uint8_t current_brightness(const FrontDisplaySrv* instance) {
    return front_display_brightness(instance->brightness_override, instance->sensor_level);
}

void post_from_isr(FrontDisplaySrv* instance, FrontDisplayMessageType type) {
    FrontDisplayMessage msg = {};
    msg.type = type;
    tarn_check(tarn_message_queue_put(instance->message_queue, &msg, 0) == TarnStatusOk);
}

void send_last_frame(FrontDisplaySrv* instance) {
    instance->need_update = false;
    instance->send_in_progress = true;
    front_display_driver_send_frame(instance->last_frame);
}

void panel_start(FrontDisplaySrv* instance) {
    front_display_scan_init();
    front_display_driver_init(current_brightness(instance));
    front_display_driver_set_update_callback(front_display_update_done_callback, instance);
    front_display_scan_start();
    front_display_driver_start();
    tarn_delay_ms(kPanelStartMs);
    instance->started = true;
}

void panel_stop(FrontDisplaySrv* instance) {
    front_display_scan_deinit();
    front_display_driver_deinit();
    instance->started = false;
}

void power_reset() {
    tarn_hal_display_power_pin_interrupt_disable();
    tarn_hal_display_power_disable();
    tarn_delay_ms(kPowerSettleMs);
    tarn_hal_display_power_enable();
    tarn_delay_ms(kPowerSettleMs);
    tarn_hal_display_power_pin_interrupt_enable();
}

// Supply pin edge (interrupt context).
void power_pin_callback(void* context) {
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    post_from_isr(instance, tarn_hal_display_power_pin_read() ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff);
}

// The power service's announcements (its own thread). Only a present
// battery matters, and only while the panel waits for one; the message must
// not wait for room, so a full queue leaves a flag the handler looks at.
void power_event_callback(const void* message, void* context) {
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    const PowerEvent* event = static_cast<const PowerEvent*>(message);
    if(event->type != PowerEventBatteryPresent) return;
    __atomic_store_n(&instance->battery_ready_pending, true, __ATOMIC_RELEASE);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeBatteryReady;
    tarn_message_queue_put(instance->message_queue, &msg, 0);
}

void battery_ready(FrontDisplaySrv* instance) {
    __atomic_store_n(&instance->battery_ready_pending, false, __ATOMIC_RELEASE);
    if(!instance->enabled || instance->started) return;
    TARN_LOG_I(TAG, "Battery ready: starting the panel");
    panel_start(instance);
    instance->need_update = true;
}

void handle(FrontDisplaySrv* instance, const FrontDisplayMessage& msg) {
    switch(msg.type) {
    case FrontDisplayMessageTypeDraw:
        tarn_check(msg.frame_buffer);
        memcpy(instance->last_frame, msg.frame_buffer, sizeof(instance->last_frame));
        instance->frames_taken++;
        if(!instance->enabled || !instance->started || instance->send_in_progress) {
            instance->need_update = true;
        } else {
            send_last_frame(instance);
        }
        break;
    case FrontDisplayMessageTypeDrawEnd:
        instance->send_in_progress = false;
        break;
    case FrontDisplayMessageTypeBrightness:
        instance->brightness_override = msg.brightness;
        json_config_write_single_int(kConfigPath, kConfigBrightness, instance->brightness_override);
        if(instance->started) front_display_driver_set_brightness(current_brightness(instance));
        instance->need_update = true;
        break;
    case FrontDisplayMessageTypeLightSensor:
        instance->sensor_level = msg.sensor_level;
        if(instance->started) front_display_driver_set_brightness(current_brightness(instance));
        instance->need_update = true;
        break;
    case FrontDisplayMessageTypeOn:
        if(!instance->enabled) {
            power_reset();
            panel_start(instance);
            instance->enabled = true;
            instance->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeOff:
        // A panel that never started has no driver to stop.
        if(instance->started) panel_stop(instance);
        instance->enabled = false;
        instance->send_in_progress = false;
        break;
    case FrontDisplayMessageTypeBatteryReady:
        battery_ready(instance);
        break;
    default:
        break;
    }
}

void message_callback(TarnEventLoopObject* object, void* context) {
    (void)object;
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage msg;
    if(tarn_message_queue_get(instance->message_queue, &msg, 0) != TarnStatusOk) {
        tarn_crash("FrontDisplaySrv: Failed to get message from queue");
    }
    handle(instance, msg);
    if(msg.api_lock) tarn_event_flag_set(msg.api_lock, kApiLockDone);
    if(__atomic_load_n(&instance->battery_ready_pending, __ATOMIC_ACQUIRE)) battery_ready(instance);
    if(instance->enabled && instance->started && !instance->send_in_progress && instance->need_update) {
        send_last_frame(instance);
    }
}

// Posts `msg` with a fresh reply lock and waits until the service has
// handled it.
void call(FrontDisplaySrv* instance, FrontDisplayMessage* msg) {
    msg->api_lock = tarn_event_flag_alloc();
    tarn_check(tarn_message_queue_put(instance->message_queue, msg, TarnWaitForever) == TarnStatusOk);
    tarn_event_flag_wait(msg->api_lock, kApiLockDone, TarnFlagWaitAny, TarnWaitForever);
    tarn_event_flag_free(msg->api_lock);
}

} // namespace

uint8_t front_display_brightness(int brightness_override, uint32_t sensor_level) {
    if(brightness_override != FRONT_DISPLAY_BRIGHTNESS_AUTO) return (uint8_t)(brightness_override & 0xFF);
    const uint32_t l = sensor_level < kLightLevelMax ? sensor_level : kLightLevelMax;
    uint32_t brightness = 25 + 75 * l * l / 100;
    if(brightness > 100) brightness = 100;
    return (uint8_t)brightness;
}

void front_display_update_done_callback(void* context) {
    post_from_isr(static_cast<FrontDisplaySrv*>(context), FrontDisplayMessageTypeDrawEnd);
}

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    tarn_check(instance);
    tarn_check(frame_buffer);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeDraw;
    msg.frame_buffer = frame_buffer;
    call(instance, &msg);
}

void front_display_set_brightness(FrontDisplaySrv* instance, uint8_t brightness) {
    tarn_check(instance);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeBrightness;
    msg.brightness = brightness;
    call(instance, &msg);
}

uint8_t front_display_get_brightness_setting(FrontDisplaySrv* instance) {
    tarn_check(instance);
    // One int, written only by the service thread.
    return (uint8_t)__atomic_load_n(&instance->brightness_override, __ATOMIC_RELAXED);
}

int32_t front_display_srv(void* p) {
    (void)p;
    FrontDisplaySrv* instance = static_cast<FrontDisplaySrv*>(malloc(sizeof(FrontDisplaySrv)));
    tarn_check(instance);
    int brightness = FRONT_DISPLAY_BRIGHTNESS_AUTO;
    const int automatic = FRONT_DISPLAY_BRIGHTNESS_AUTO;
    json_config_read_single_int(kConfigPath, kConfigBrightness, &brightness, &automatic);
    instance->brightness_override = brightness;
    instance->sensor_level = 0;

    instance->event_loop = tarn_event_loop_alloc();
    instance->message_queue = tarn_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    tarn_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue, TarnEventLoopEventIn,
                                            message_callback, instance);

    instance->power = static_cast<Power*>(tarn_record_open(RECORD_POWER));

    tarn_hal_display_power_pin_init();
    tarn_hal_display_power_enable();
    tarn_hal_display_power_pin_attach_callback(power_pin_callback, instance);
    tarn_delay_ms(kPowerSettleMs);

    // Subscribed before asking, so that a battery arriving in between is
    // not missed.
    instance->power_subscription =
        tarn_pubsub_subscribe(power_get_pubsub(instance->power), power_event_callback, instance);
    if(power_is_battery_ready(instance->power)) {
        panel_start(instance);
    } else {
        TARN_LOG_I(TAG, "Battery not ready: the panel waits for it");
    }
    // The supply is on: On messages mean nothing until an Off has come.
    instance->enabled = true;

    tarn_record_create(RECORD_FRONT_DISPLAY, instance);
    TARN_LOG_I(TAG, "Front Display Service started");
    tarn_event_loop_run(instance->event_loop);
    return 0;
}
