// The base widget: its object class and the setters every module shares.

#include "applications/services/gui/widget.h"

#include "core/check.h"

namespace {

// New widgets start with the scrollbar off, and widget_input takes that to mean Up and Down do not
// scroll. Turning on scrolling by key needs widget_set_scrollbar_mode.
void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// Fails a check on null. The lv_obj_t is the first member, so the cast back to Widget* in
// widget_input is valid.
lv_obj_t* obj_of(Widget* widget) {
    tarn_check(widget);
    return &widget->base;
}

} // namespace

// instance_size makes LVGL allocate room for input_feed_callback. group_def is false, so widgets
// are not added to a default input group.
extern "C" const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// LVGL creates the object in two steps: allocate it under the parent, then initialise it. The
// constructor runs during the second step.
Widget* widget_alloc(Widget* parent) {
    tarn_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Widget*>(obj);
}

// LVGL deletes the widget together with all of its children.
void widget_free(Widget* widget) {
    lv_obj_delete(obj_of(widget));
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    // Called only for its null check.
    obj_of(widget);
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = obj_of(widget);
    tarn_check(event);
    // A hidden widget and everything beneath it sees nothing.
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    // A widget's own handler is asked first, and consuming the event stops it there, before any
    // children see it.
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event)) return true;

    // Only plain widgets pass events on: module objects are leaves here.
    bool consumed = false;
    // Every matching child gets the event, even after an earlier child has consumed it, because
    // the loop never stops early.
    const uint32_t count = lv_obj_get_child_count(obj);
    for(uint32_t i = 0; i < count; i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        if(child && lv_obj_check_type(child, &widget_lvgl_class)) {
            consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
        }
    }
    if(consumed) return true;

    // Scrolling is the last resort, and only for widgets whose scrollbar mode is not Off. Only
    // short presses scroll; repeats do not.
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF) return false;
    if(event->type != InputTypeShort) return false;
    // Each press scrolls an eighth of the display height: 8 pixels on a 64-pixel-tall display. It
    // is bounded so it stops at the content's edges.
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    if(event->key == InputKeyUp) {
        lv_obj_scroll_by_bounded(obj, 0, -step, LV_ANIM_OFF);
        return true;
    }
    if(event->key == InputKeyDown) {
        lv_obj_scroll_by_bounded(obj, 0, step, LV_ANIM_OFF);
        return true;
    }
    return false;
}

void widget_set_visible(Widget* widget, bool visible) {
    lv_obj_set_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN, !visible);
}

bool widget_is_visible(Widget* widget) {
    return !lv_obj_has_flag(obj_of(widget), LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    lv_obj_set_flag(obj_of(widget), LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

bool widget_does_ignore_layout(Widget* widget) {
    return lv_obj_has_flag(obj_of(widget), LV_OBJ_FLAG_IGNORE_LAYOUT);
}

void widget_set_width(Widget* widget, int32_t width) {
    lv_obj_set_width(obj_of(widget), width);
}

int32_t widget_get_width(Widget* widget) {
    lv_obj_t* obj = obj_of(widget);
    // Pending layout changes, such as flex or percentage sizes, are worked out first; otherwise
    // the size read could be stale.
    lv_obj_update_layout(obj);
    return lv_obj_get_width(obj);
}

void widget_set_height(Widget* widget, int32_t height) {
    lv_obj_set_height(obj_of(widget), height);
}

int32_t widget_get_height(Widget* widget) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_update_layout(obj);
    return lv_obj_get_height(obj);
}

void widget_set_size(Widget* widget, int32_t width, int32_t height) {
    lv_obj_set_size(obj_of(widget), width, height);
}

void widget_set_max_width(Widget* widget, int32_t width) {
    lv_obj_set_style_max_width(obj_of(widget), width, LV_PART_MAIN);
}

void widget_set_max_height(Widget* widget, int32_t height) {
    lv_obj_set_style_max_height(obj_of(widget), height, LV_PART_MAIN);
}

void widget_set_max_size(Widget* widget, int32_t width, int32_t height) {
    widget_set_max_width(widget, width);
    widget_set_max_height(widget, height);
}

void widget_set_size_content(Widget* widget) {
    lv_obj_set_size(obj_of(widget), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}

void widget_set_width_content(Widget* widget) {
    lv_obj_set_width(obj_of(widget), LV_SIZE_CONTENT);
}

void widget_set_height_content(Widget* widget) {
    lv_obj_set_height(obj_of(widget), LV_SIZE_CONTENT);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    lv_obj_set_pos(obj_of(widget), x, y);
}

void widget_set_pos_x(Widget* widget, int32_t x) {
    lv_obj_set_x(obj_of(widget), x);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    lv_obj_set_y(obj_of(widget), y);
}

void widget_set_align(Widget* widget, Align align) {
    lv_obj_t* obj = obj_of(widget);
    // Align values 0..9 follow the same order as LVGL's align constants, so a plain cast maps
    // them. AlignMax is rejected.
    tarn_check((unsigned)align <= AlignCenter);
    lv_obj_set_align(obj, (lv_align_t)align);
}

void widget_align_to_bitmask(Widget* widget, uint32_t bitmask) {
    // Top takes priority over bottom, and left over right. The centre bits are never read: 0 gives
    // AlignCenter, and Top|Right (12) gives AlignTopRight.
    const bool left = bitmask & AlignBitmaskLeft, right = bitmask & AlignBitmaskRight;
    const bool top = bitmask & AlignBitmaskTop, bottom = bitmask & AlignBitmaskBottom;
    Align align;
    if(top) {
        align = left ? AlignTopLeft : right ? AlignTopRight : AlignTopMid;
    } else if(bottom) {
        align = left ? AlignBottomLeft : right ? AlignBottomRight : AlignBottomMid;
    } else {
        align = left ? AlignLeftMid : right ? AlignRightMid : AlignCenter;
    }
    widget_set_align(widget, align);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_set_style_pad_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, bottom, LV_PART_MAIN);
}

void widget_set_margin(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = obj_of(widget);
    lv_obj_set_style_margin_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_margin_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_margin_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_margin_bottom(obj, bottom, LV_PART_MAIN);
}

void widget_move_to_foreground(Widget* widget) {
    lv_obj_move_foreground(obj_of(widget));
}

void widget_move_to_background(Widget* widget) {
    lv_obj_move_background(obj_of(widget));
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    lv_obj_t* obj = obj_of(widget);
    // The mode is cast straight to LVGL's scrollbar mode, so the two enums' numbering must agree.
    tarn_check((unsigned)mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(obj, (lv_scrollbar_mode_t)mode);
}

void widget_set_background_color(Widget* widget, Color color) {
    lv_obj_t* obj = obj_of(widget);
    // r, g and b make the colour, and a becomes the background opacity: 0 is transparent and 255
    // is opaque.
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, color.a, LV_PART_MAIN);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    lv_obj_t* obj = obj_of(widget);
    tarn_check((unsigned)mode < WidgetBlendModeCount);
    // Passed straight to LVGL by value, so WidgetBlendMode must be numbered like LVGL's blend
    // modes.
    lv_obj_set_style_blend_mode(obj, (lv_blend_mode_t)mode, LV_PART_MAIN);
}

WidgetBlendMode widget_get_blend_mode(Widget* widget) {
    return (WidgetBlendMode)lv_obj_get_style_blend_mode(obj_of(widget), LV_PART_MAIN);
}
