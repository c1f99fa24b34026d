#pragma once

// The GUI service: owns the graphics library and both displays. Its thread
// renders; every other thread builds and changes widgets only between
// gui_lock and gui_unlock, on the root objects of the GUI's layers.
// Published as the record "gui".

#include "lib/lvgl/lvgl.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

typedef enum {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyKofa = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKeyValue;
typedef uint8_t InputKey;

typedef enum {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputTypeValue;
typedef uint8_t InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

// True when the handler consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

// The typefaces a label may name; the five of the system's fonts exist.
typedef enum {
    GuiFontTiny6 = 0,
    GuiFontTiny5_8 = 1,
    GuiFontArkRegular10 = 2,
    GuiFontArkRegular20 = 3,
    GuiFontArkNumeralsRegular10 = 4,
    GuiFontArkBold10 = 5,
    GuiFontArkBold20 = 6,
    GuiFontArkNumeralsBold10 = 7,
    GuiFontArkNumeralsRegular20 = 8,
    GuiFontArkNumeralsBold20 = 9,
    GuiFontTiny5_16 = 10,
    GuiFontPixel12 = 11,
    GuiFontPixel16 = 12,
    GuiFontCount = 13,
} GuiFont;

// The service thread: builds the GUI and runs its event loop.
int32_t gui_srv(void* arg);

// The graphics library's global lock (not recursive): taken by every thread
// but the GUI's around any widget or library calls.
void gui_lock(Gui* instance);
void gui_unlock(Gui* instance);

GuiLayer* gui_get_layer(Gui* instance, GuiLayerId layer_id);
// The layer's root object on a display, the parent for widgets.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);

// Input handlers of a layer, called in the order they were added when no
// widget of the layer consumed an event. Adding one twice is fatal.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// Puts an input event on the GUI's queue (false when it is full).
bool gui_send_input(Gui* instance, const InputEvent* event);

// The display's frame buffer, as last rendered.
const uint8_t* gui_display_get_frame_buffer(Gui* instance, GuiDisplayId display_id);

// The font for a typeface; null for typefaces the system has no font for.
const lv_font_t* gui_font_to_lvgl(GuiFont font);

#ifdef __cplusplus
}
#endif
