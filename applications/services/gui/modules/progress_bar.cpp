// Progress bar: the widget is the track, one child the fill.

#include "applications/services/gui/modules/progress_bar.h"

#include "core/check.h"

// ProgressBar begins with its Widget so the library object casts to it; bar is the fill child.
struct ProgressBar {
    Widget base;
    lv_obj_t* bar;
};

namespace {

void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The fill is created with its class and then initialised, which gives it its class's default
    // size: no width and full height.
    lv_obj_t* fill = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
    lv_obj_class_init_obj(fill);
    reinterpret_cast<ProgressBar*>(obj)->bar = fill;
}

ProgressBar* checked(ProgressBar* progress_bar) {
    tarn_check(progress_bar);
    return progress_bar;
}

} // namespace

// The track fills its parent unless the caller sizes it otherwise.
extern "C" const lv_obj_class_t progress_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(ProgressBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" const lv_obj_class_t progress_bar_fill_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar-fill",
    .width_def = LV_PCT(0),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    tarn_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ProgressBar*>(obj);
}

void progress_bar_free(ProgressBar* progress_bar) {
    lv_obj_delete(&checked(progress_bar)->base.base);
}

Widget* progress_bar_get_base(ProgressBar* progress_bar) {
    return &checked(progress_bar)->base;
}

void progress_bar_set_value(ProgressBar* progress_bar, int32_t value) {
    checked(progress_bar);
    // The value is a percentage of the track's width: 40 makes the fill 40% wide and still full
    // height.
    lv_obj_set_size(progress_bar->bar, LV_PCT(value), LV_PCT(100));
}
