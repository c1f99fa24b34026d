#pragma once

// Submenu: a column of text items with a cursor before the focused one. Up
// and down move the focus (without wrapping), OK calls the focused item's
// callback.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Submenu Submenu;
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context);
uint32_t submenu_get_focused_index(Submenu* submenu);
bool submenu_input(Submenu* submenu, const InputEvent* event);

#ifdef __cplusplus
}
#endif
