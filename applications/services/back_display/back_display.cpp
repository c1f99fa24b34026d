// The back display service. Frames are packed into draw_buffer in the GUI's
// thread; the service thread swaps the two buffers when told of a new frame
// and sends send_buffer on the panel's next frame signal (FR rising), so the
// panel's RAM never changes while it is half shown. Several frames before
// one signal leave only the newest: each draw swaps, and the next
// conversion overwrites the older frame.

#include "applications/services/back_display/back_display_i.h"

#include "core/check.h"
#include "core/record.h"
#include "core/thread.h"
#include "lib/drivers/ssd1320/ssd1320.h"
#include "lib/toolbox/json_helper.h"
#include "targets/include/tarn_hal_gpio.h"

#include <math.h>
#include <stdlib.h>

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kConfigBrightness = "brightness";
constexpr uint8_t kContrastMax = 118;
constexpr uint32_t kLightLevelMax = 10;

static_assert(BACK_DISPLAY_FRAME_L4 == SSD1320_FRAME_SIZE);

// Waits without limit and stops the system through tarn_check if the mutex call does not return
// TarnStatusOk.
void lock(TarnMutex* mutex) {
    tarn_check(tarn_mutex_acquire(mutex, TarnWaitForever) == TarnStatusOk);
}

void unlock(TarnMutex* mutex) {
    tarn_check(tarn_mutex_release(mutex) == TarnStatusOk);
}

// Under property_mutex.
void apply_contrast(BackDisplaySrv* instance) {
    // Automatic uses the stored sensor contrast; otherwise the low byte is taken as a percent,
    // e.g. 50 gives 50 * 117 / 100 + 1 = 59.
    const uint8_t contrast = instance->brightness_override == BACK_DISPLAY_BRIGHTNESS_AUTO
                                 ? instance->sensor_contrast
                                 : back_display_contrast_from_brightness(instance->brightness_override & 0xFF);
    ssd1320_set_contrast(contrast);
}

void back_display_event_callback(uint32_t events, void* context) {
    BackDisplaySrv* instance = static_cast<BackDisplaySrv*>(context);
    // The swap is handled before the Tearing check, so when both bits arrive in one call the frame
    // just swapped in is the one sent.
    if(events & BackDisplayEventDraw) {
        lock(instance->buffers_mutex);
        uint8_t* newest = instance->draw_buffer;
        instance->draw_buffer = instance->send_buffer;
        instance->send_buffer = newest;
        unlock(instance->buffers_mutex);
        // Set only after the swap, so a frame signal with no new frame since the last send leaves
        // the panel untouched.
        instance->dirty = true;
    }
    if((events & BackDisplayEventTearing) && instance->dirty) {
        // Outside the mutex: the GUI only ever writes draw_buffer.
        ssd1320_draw(instance->send_buffer);
        instance->dirty = false;
    }
    // The property events read or persist shared settings, so all three run under property_mutex,
    // which apply_contrast needs its caller to hold.
    lock(instance->property_mutex);
    if(events & BackDisplayEventLightLevelUpdate) apply_contrast(instance);
    // Sleep stays on while at least one request is outstanding; e.g. two requests and one
    // withdrawal leave the count at 1.
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(instance->sleep_holders != 0);
    if(events & BackDisplayEventSaveConfig) {
        json_config_write_single_int(kConfigPath, kConfigBrightness, instance->brightness_override);
    }
    unlock(instance->property_mutex);
}

// The panel's frame signal rose: its RAM may change now.
void back_display_frame_signal_callback(void* context) {
    tarn_check(context);
    tarn_event_loop_set_custom_event(static_cast<BackDisplaySrv*>(context)->event_loop, BackDisplayEventTearing);
}

} // namespace

void buffer_l8_to_l4(const uint8_t* in, uint8_t* out) {
    for(size_t i = 0; i < BACK_DISPLAY_FRAME_L4; i++) {
        // The odd (right) pixel's top nibble goes high and the even (left) one's low; e.g. in
        // 0x3C, 0xA7 gives 0xA3.
        out[i] = (uint8_t)((in[2 * i + 1] & 0xF0) | (in[2 * i] >> 4));
    }
}

uint8_t back_display_contrast_from_brightness(int brightness) {
    // Values above 100 act as 100, so 100 maps to 118 and 0 to 1.
    const int percent = brightness < 100 ? brightness : 100;
    return (uint8_t)(percent * (kContrastMax - 1) / 100 + 1);
}

uint8_t back_display_contrast_from_level(uint32_t level) {
    const uint32_t l = level < kLightLevelMax ? level : kLightLevelMax;
    // Level 0 gives about 7.14, and level 10 about 118.5, which truncates to 118.
    const float x = 7.1433773f * powf(1.3242648f, (float)l);
    // Goes through int32_t so the float truncates toward zero before narrowing.
    uint8_t contrast = (uint8_t)(int32_t)x;
    if(contrast == 0) contrast = 1;
    if(contrast > kContrastMax) contrast = kContrastMax;
    return contrast;
}

size_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

size_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    tarn_check(instance);
    tarn_check(data);
    lock(instance->buffers_mutex);
    // Conversion runs under buffers_mutex so the service thread cannot swap draw_buffer while it
    // is half written.
    buffer_l8_to_l4(data, instance->draw_buffer);
    unlock(instance->buffers_mutex);
    // Posted after unlocking, so the swap it triggers finds a complete frame.
    tarn_event_loop_set_custom_event(instance->event_loop, BackDisplayEventDraw);
}

void back_display_set_brightness(BackDisplaySrv* instance, uint8_t brightness) {
    tarn_check(instance);
    lock(instance->property_mutex);
    // Stored as int; back_display_get_brightness narrows it back to uint8_t.
    instance->brightness_override = brightness;
    unlock(instance->property_mutex);
    // Both bits go together, so the service thread both applies the new contrast and writes the
    // setting to the config file.
    tarn_event_loop_set_custom_event(instance->event_loop,
                                     BackDisplayEventLightLevelUpdate | BackDisplayEventSaveConfig);
}

uint8_t back_display_get_brightness(BackDisplaySrv* instance) {
    tarn_check(instance);
    lock(instance->property_mutex);
    const uint8_t brightness = (uint8_t)instance->brightness_override;
    unlock(instance->property_mutex);
    return brightness;
}

void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep) {
    tarn_check(instance);
    lock(instance->property_mutex);
    if(sleep) {
        instance->sleep_holders++;
    } else if(instance->sleep_holders > 0) {
        // A withdrawal without a request would otherwise wrap the count and
        // keep the panel asleep for good.
        instance->sleep_holders--;
    }
    unlock(instance->property_mutex);
    tarn_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateSleep);
}

int32_t back_display_srv(void* arg) {
    (void)arg;
    BackDisplaySrv* instance = static_cast<BackDisplaySrv*>(malloc(sizeof(BackDisplaySrv)));
    tarn_check(instance);
    instance->event_loop = tarn_event_loop_alloc();
    instance->buffers_mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    // The two halves of data start as send and draw targets; from then on only the swap in the
    // event callback exchanges them.
    instance->send_buffer = instance->data[0];
    instance->draw_buffer = instance->data[1];
    instance->dirty = false;
    instance->light_sensor_events = nullptr;
    instance->property_mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    instance->sleep_holders = 0;

    // Starts at automatic; the config read can replace it with the stored setting.
    int brightness = BACK_DISPLAY_BRIGHTNESS_AUTO;
    const int automatic = BACK_DISPLAY_BRIGHTNESS_AUTO;
    json_config_read_single_int(kConfigPath, kConfigBrightness, &brightness, &automatic);
    instance->brightness_override = brightness;
    // Until a light level is known, automatic mode uses the level 0 contrast, 7.
    instance->sensor_contrast = back_display_contrast_from_level(0);

    // Registered before the GPIO interrupt and the record exist, so no posted event can reach the
    // loop before it has a handler.
    tarn_event_loop_set_custom_event_callback(instance->event_loop, back_display_event_callback, instance);

    ssd1320_init();
    lock(instance->property_mutex);
    // Taken under property_mutex because apply_contrast expects its caller to hold it.
    apply_contrast(instance);
    unlock(instance->property_mutex);

    tarn_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    tarn_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_frame_signal_callback, instance);

    tarn_thread_set_current_priority(TarnThreadPriorityHigh);

    // Published only once the panel and frame interrupt are set up; the event loop then runs
    // without returning.
    tarn_record_create(RECORD_BACK_DISPLAY, instance);
    tarn_event_loop_run(instance->event_loop);
    return 0;
}
