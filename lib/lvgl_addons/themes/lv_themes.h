#pragma once

// The two display themes: every widget of the GUI gets its look on the
// front LED matrix and on the back OLED panel from its object class. Each
// theme is allocated once, for its display, and lives for good.

#include "lib/lvgl/lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

lv_theme_t* lv_theme_front_alloc(lv_display_t* disp);
lv_theme_t* lv_theme_back_alloc(lv_display_t* disp);

#ifdef __cplusplus
}
#endif
