#pragma once

// Inside the GUI service (for its tests).

#include "applications/services/gui/gui.h"
#include "core/event_loop.h"
#include "core/message_queue.h"

#define GUI_INPUT_QUEUE_SIZE 16
// Event-loop ticks between runs of the graphics library's timer handler.
#define GUI_TICK_INTERVAL 8
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
// Columns at the back panel's right edge outside the back Main layer.
#define GUI_BACK_MAIN_RIGHT_MARGIN 12

typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    struct GuiInputItem* next;
} GuiInputItem;

struct GuiLayer {
    GuiInputItem* input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver;
    GuiDisplayId id;
} GuiDisplay;

struct Gui {
    void* power;
    TarnEventLoop* event_loop;
    TarnMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

// The graphics library's log lines into the system's log (tag "Gui").
void gui_log_bridge(lv_log_level_t level, const char* text);
// One input event through the layers (the GUI thread, lock held).
bool gui_dispatch_input(Gui* instance, const InputEvent* event);
