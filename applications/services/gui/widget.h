#pragma once

// The base of every screen element: an object of the graphics library with
// an optional input handler and a default reaction to the up and down keys
// (scrolling). Every module object begins with a Widget, so any of them may
// be passed where a Widget* is expected. All calls are made with the GUI
// lock held.

#include "applications/services/gui/gui.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base;
    WidgetInputFeedCallback input_feed_callback;
};

// Four bytes in this order; `a` is the opacity (255 opaque).
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModeCount = 5,
} WidgetBlendMode;

extern const lv_obj_class_t widget_lvgl_class;

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* widget);

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);
// Passes an event down the widget tree (see widget.cpp); true when consumed.
bool widget_input(Widget* widget, const InputEvent* event);

void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
void widget_set_ignore_layout(Widget* widget, bool ignore);
bool widget_does_ignore_layout(Widget* widget);

void widget_set_width(Widget* widget, int32_t width);
int32_t widget_get_width(Widget* widget);
void widget_set_height(Widget* widget, int32_t height);
int32_t widget_get_height(Widget* widget);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
void widget_set_max_width(Widget* widget, int32_t width);
void widget_set_max_height(Widget* widget, int32_t height);
void widget_set_max_size(Widget* widget, int32_t width, int32_t height);
// Content sizes: the widget hugs its children.
void widget_set_size_content(Widget* widget);
void widget_set_width_content(Widget* widget);
void widget_set_height_content(Widget* widget);

void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_pos_x(Widget* widget, int32_t x);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_align(Widget* widget, Align align);
// Aligns by a combination of one horizontal and one vertical AlignBitmask.
void widget_align_to_bitmask(Widget* widget, uint32_t bitmask);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);

void widget_move_to_foreground(Widget* widget);
void widget_move_to_background(Widget* widget);
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
void widget_set_background_color(Widget* widget, Color color);
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);
WidgetBlendMode widget_get_blend_mode(Widget* widget);

#ifdef __cplusplus
}
#endif
