#pragma once

// Dialog: a text and two options; left/right or up/down move between the
// options, OK calls the callback with the focused option's index.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dialog Dialog;
typedef void (*DialogCallback)(uint8_t index, void* context);

extern const lv_obj_class_t dialog_lvgl_class;
extern const lv_obj_class_t dialog_text_lvgl_class;
extern const lv_obj_class_t dialog_option_lvgl_class;
extern const lv_obj_class_t dialog_cursor_lvgl_class;

Dialog* dialog_alloc(Widget* parent);
void dialog_free(Dialog* dialog);
Widget* dialog_get_base(Dialog* dialog);
void dialog_set_text(Dialog* dialog, const char* text);
// `index` 0 or 1.
void dialog_set_option_text(Dialog* dialog, uint8_t index, const char* text);
void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context);
uint8_t dialog_get_focused_index(Dialog* dialog);
bool dialog_input(Dialog* dialog, const InputEvent* event);

#ifdef __cplusplus
}
#endif
