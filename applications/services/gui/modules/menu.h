#pragma once

// Menu: a column of items (icon, label, sub-label, arrow) with one focused
// item. Up and down move the focus (without wrapping), OK calls the focused
// item's callback.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef void (*MenuItemCallback)(uint32_t index, void* context);

extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
// `icon_path` and `sub_label` may be null.
void menu_add_item(Menu* menu, const char* icon_path, const char* label, const char* sub_label, uint32_t index,
                   MenuItemCallback callback, void* context);
// The index of the focused item (0 in an empty menu).
uint32_t menu_get_focused_index(Menu* menu);
bool menu_input(Menu* menu, const InputEvent* event);

#ifdef __cplusplus
}
#endif
