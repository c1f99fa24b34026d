#pragma once

// Inside the widget modules: object classes and object creation.

#include "applications/services/gui/widget.h"

// An object class that is neither editable nor in a default group.
constexpr lv_obj_class_t widget_class_make(const lv_obj_class_t* base, const char* name, int32_t width,
                                           int32_t height, uint32_t instance_size,
                                           lv_obj_class_cb_t constructor = nullptr,
                                           lv_obj_class_cb_t destructor = nullptr,
                                           lv_obj_class_event_cb_t event = nullptr,
                                           bool theme_inheritable = false) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = constructor,
        .destructor_cb = destructor,
        .event_cb = event,
        .user_data = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = theme_inheritable ? 1u : 0u,
    };
}

// Creates an object of `cls` under `parent`: constructors, theme and the
// parent's notification.
inline lv_obj_t* widget_create_obj(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Focus changes in lists jump instead of scrolling smoothly.
inline void widget_jump_on_scroll(lv_event_t* e) {
    lv_anim_t* anim = lv_event_get_scroll_anim(e);
    if(anim) lv_anim_set_duration(anim, 0);
}
