// The GUI service: the graphics library with one display per panel in
// direct mode, layers with one root object per display, and an event loop
// whose tick runs the library's timers (rendering, animations) and whose
// queue brings input events to the layers.

#include "applications/services/gui/gui_i.h"

#include "applications/services/back_display/back_display.h"
#include "applications/services/front_display/front_display.h"
#include "applications/services/gui/widget.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lib/lvgl_addons/fonts/lv_fonts.h"
#include "lib/lvgl_addons/fs/lv_fs.h"
#include "lib/lvgl_addons/osal/lv_tarn.h"
#include "lib/lvgl_addons/themes/lv_themes.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* TAG = "Gui";
constexpr const char* kRecordPower = "power";
constexpr const char* kRecordFrontDisplay = "front_display";

// Called by the library when rendering ends. It finds the GuiDisplay through the user data that
// gui_display_init attached, and sends the frame to the front or back panel service chosen by its
// id. lv_display_flush_ready follows straight after the draw call returns, so the library may
// render into the same buffer again at once.
void gui_flush(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* display = static_cast<GuiDisplay*>(lv_display_get_user_data(disp));
    tarn_check(display);
    // Direct mode always hands over the buffer's start; the whole frame
    // goes to the panel's service, whatever part of it changed.
    tarn_check(px_map == display->draw_buffer);
    if(display->id == GuiDisplayIdFront) {
        front_display_draw(static_cast<FrontDisplaySrv*>(display->driver), display->draw_buffer);
    } else {
        back_display_draw(static_cast<BackDisplaySrv*>(display->driver), display->draw_buffer);
    }
    lv_display_flush_ready(disp);
}

// Runs on the event loop's tick. The library's periodic timers include rendering, which ends in
// gui_flush, so all drawing happens on this thread.
void gui_tick(void* context) {
    (void)context;
    lv_timer_periodic_handler();
}

// Empties the whole queue with a zero timeout, so one wake-up handles every queued event. It holds
// lv_lock throughout so that no other thread changes widgets while handlers run.
void gui_input_callback(TarnEventLoopObject* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    tarn_check(object == (TarnEventLoopObject*)gui->input_queue);
    lv_lock();
    InputEvent event;
    while(tarn_message_queue_get(gui->input_queue, &event, 0) == TarnStatusOk) {
        gui_dispatch_input(gui, &event);
    }
    lv_unlock();
}

// Allocates 3 bytes per pixel for the front panel (RGB888) and 1 for the back (L8). For example, a
// 72 x 16 front panel takes 72 * 16 * 3 = 3456 bytes. The buffer goes to the library in direct
// mode with no second buffer.
void gui_display_init(Gui* gui, GuiDisplayId id, int32_t width, int32_t height) {
    const bool front = id == GuiDisplayIdFront;
    GuiDisplay* display = &gui->displays[id];
    const uint32_t size = (uint32_t)(width * height * (front ? 3 : 1));
    display->id = id;
    display->draw_buffer = static_cast<uint8_t*>(malloc(size));
    display->lv_display = lv_display_create(width, height);
    display->driver = tarn_record_open(front ? kRecordFrontDisplay : RECORD_BACK_DISPLAY);
    // The user data must point back at this record before any flush, because gui_flush relies on
    // it.
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, gui_flush);
    lv_display_set_color_format(display->lv_display, front ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display,
                         front ? lv_theme_front_alloc(display->lv_display) : lv_theme_back_alloc(display->lv_display));
}

// System, Top and Bottom use the library's own per-display layers. Main uses the active screen,
// except on the back panel, where a child object is narrower by GUI_BACK_MAIN_RIGHT_MARGIN. For
// example, a 128-pixel-wide panel with a margin of 8 gives a 120-pixel root.
lv_obj_t* gui_layer_root_create(GuiLayerId layer, lv_display_t* disp, bool back) {
    switch(layer) {
    case GuiLayerIdSystem:
        return lv_display_get_layer_sys(disp);
    case GuiLayerIdTop:
        return lv_display_get_layer_top(disp);
    case GuiLayerIdMain: {
        lv_obj_t* screen = lv_display_get_screen_active(disp);
        if(!back) return screen;
        // The back Main layer leaves the panel's right-most columns free.
        lv_obj_t* root = lv_obj_create(screen);
        lv_obj_set_size(root, lv_display_get_horizontal_resolution(disp) - GUI_BACK_MAIN_RIGHT_MARGIN,
                        lv_display_get_vertical_resolution(disp));
        return root;
    }
    case GuiLayerIdBottom:
        return lv_display_get_layer_bottom(disp);
    case GuiLayerIdMax:
        break;
    }
    // Reached only for GuiLayerIdMax or a value outside the enum.
    tarn_crash("Gui: bad layer");
}

Gui* gui_alloc() {
    Gui* gui = static_cast<Gui*>(malloc(sizeof(Gui)));
    gui->power = tarn_record_open(kRecordPower);

    gui->event_loop = tarn_event_loop_alloc();
    gui->input_queue = tarn_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    tarn_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, TarnEventLoopEventIn,
                                            gui_input_callback, gui);
    tarn_event_loop_tick_set(gui->event_loop, GUI_TICK_INTERVAL, gui_tick, gui);

    // The library is set up, with its tick, delay and log hooks bound to the kernel, before any
    // display is created. The displays must exist before the layer roots below can be taken from
    // them.
    lv_tarn_init();
    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(tarn_get_tick);
    lv_delay_set_cb(tarn_delay_ms);
    lv_log_register_print_cb(gui_log_bridge);

    gui_display_init(gui, GuiDisplayIdFront, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT);
    gui_display_init(gui, GuiDisplayIdBack, (int32_t)back_display_get_width(), (int32_t)back_display_get_height());

    for(int layer = 0; layer < GuiLayerIdMax; layer++) {
        for(int display = 0; display < GuiDisplayIdMax; display++) {
            tarn_check(gui->layers[layer].root_objs[display] == nullptr);
            lv_obj_t* root = gui_layer_root_create((GuiLayerId)layer, gui->displays[display].lv_display,
                                                   display == GuiDisplayIdBack);
            // Layer roots never scroll. Only widgets placed on them move.
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            gui->layers[layer].root_objs[display] = root;
        }
        gui->layers[layer].input_list = nullptr;
    }
    return gui;
}

} // namespace

// The text is const, so the line is copied into a buffer of its own in order to drop one trailing
// newline. For example, "ok\n" (length 3) is logged as "ok". Library levels other than info, warn
// and error are logged as debug.
void gui_log_bridge(lv_log_level_t level, const char* text) {
    tarn_check(text);
    // The library ends its lines with a newline; the system's log adds its own.
    size_t length = strlen(text);
    if(length > 0 && text[length - 1] == '\n') length--;
    char* line = static_cast<char*>(malloc(length + 1));
    memcpy(line, text, length);
    line[length] = '\0';
    TarnLogLevel log_level;
    switch(level) {
    case LV_LOG_LEVEL_INFO:
        log_level = TarnLogLevelInfo;
        break;
    case LV_LOG_LEVEL_WARN:
        log_level = TarnLogLevelWarn;
        break;
    case LV_LOG_LEVEL_ERROR:
        log_level = TarnLogLevelError;
        break;
    default:
        log_level = TarnLogLevelDebug;
        break;
    }
    tarn_log_print_format(log_level, TAG, "%s", line);
    free(line);
}

// Goes through the layers in enum order: System, Top, Main, Bottom. Within a layer, every
// widget-class direct child of the root on both displays gets the event, with no early stop. The
// layer's callbacks run only when no widget consumed it, and then all of them run. The first layer
// that consumes the event ends the walk.
bool gui_dispatch_input(Gui* instance, const InputEvent* event) {
    for(int layer_id = 0; layer_id < GuiLayerIdMax; layer_id++) {
        GuiLayer* layer = &instance->layers[layer_id];
        bool consumed = false;
        for(int display = 0; display < GuiDisplayIdMax; display++) {
            lv_obj_t* root = layer->root_objs[display];
            const uint32_t count = lv_obj_get_child_count(root);
            for(uint32_t i = 0; i < count; i++) {
                lv_obj_t* child = lv_obj_get_child(root, (int32_t)i);
                if(child && lv_obj_has_class(child, &widget_lvgl_class)) {
                    consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
                }
            }
        }
        if(!consumed) {
            for(GuiInputItem* item = layer->input_list; item; item = item->next) {
                consumed |= item->callback(event, item->context);
            }
        }
        if(consumed) return true;
    }
    return false;
}

void gui_lock(Gui* instance) {
    tarn_check(instance);
    lv_lock();
}

void gui_unlock(Gui* instance) {
    tarn_check(instance);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id) {
    tarn_check(instance);
    // Accepts every real layer up to Bottom and rejects GuiLayerIdMax.
    tarn_check((unsigned)layer_id <= GuiLayerIdBottom);
    return &instance->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    tarn_check(layer);
    tarn_check((unsigned)display_id < GuiDisplayIdMax);
    // The root is a plain library object cast to Widget. For the front panel's Main layer it is
    // the active screen itself.
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    tarn_check(layer);
    tarn_check(callback);
    // Appending at the tail keeps calls in the order the callbacks were added. The walk there also
    // checks for duplicates by callback pointer alone, whatever the context.
    GuiInputItem** tail = &layer->input_list;
    for(; *tail; tail = &(*tail)->next) {
        tarn_check((*tail)->callback != callback);
    }
    GuiInputItem* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    item->next = nullptr;
    *tail = item;
}

// Removes the first entry with this callback. A callback that was never added leaves the list
// unchanged.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    tarn_check(layer);
    for(GuiInputItem** at = &layer->input_list; *at; at = &(*at)->next) {
        if((*at)->callback == callback) {
            GuiInputItem* item = *at;
            *at = item->next;
            free(item);
            return;
        }
    }
}

bool gui_send_input(Gui* instance, const InputEvent* event) {
    tarn_check(instance);
    tarn_check(event);
    // Never blocks: with a zero timeout, a full queue makes this return false and the event is
    // dropped.
    return tarn_message_queue_put(instance->input_queue, event, 0) == TarnStatusOk;
}

const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id) {
    tarn_check(instance);
    tarn_check((unsigned)display_id < GuiDisplayIdMax);
    // The buffer that direct mode renders into and that gui_flush hands to the panels.
    return instance->displays[display_id].draw_buffer;
}

// Only five typefaces have a font. Every other value, GuiFontCount included, gives null.
const lv_font_t* gui_font_to_lvgl(GuiFont font) {
    switch(font) {
    case GuiFontTiny6:
        return &lv_font_tiny_6;
    case GuiFontTiny5_8:
        return &lv_font_tiny5_8;
    case GuiFontArkRegular10:
        return &lv_font_ark_regular_10;
    case GuiFontArkRegular20:
        return &lv_font_ark_regular_20;
    case GuiFontArkNumeralsRegular10:
        return &lv_font_ark_numerals_regular_10;
    default:
        return nullptr;
    }
}

int32_t gui_srv(void* arg) {
    (void)arg;
    Gui* gui = gui_alloc();
    // The record is published before the loop runs, so other threads can open it and queue input
    // while the service blocks in the event loop.
    tarn_record_create(RECORD_GUI, gui);
    tarn_event_loop_run(gui->event_loop);
    return 0;
}
