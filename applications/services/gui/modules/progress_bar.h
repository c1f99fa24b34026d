#pragma once

// Progress bar: a track (the widget) with a fill that covers a share of it.

#include "applications/services/gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* progress_bar);
Widget* progress_bar_get_base(ProgressBar* progress_bar);
// `value`: the filled share in percent (0 to 100).
void progress_bar_set_value(ProgressBar* progress_bar, int32_t value);

#ifdef __cplusplus
}
#endif
