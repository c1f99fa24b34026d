#pragma once

// The graphics library's operating-system layer on the runtime: threads
// (never deleted), the global lock as a non-recursive mutex, and thread
// signals over thread flag 0x1. It implements the lv_thread_*, lv_mutex_*
// and lv_thread_sync_* functions of lvgl.h; a program links it after lvgl in
// place of lvgl_os_none.

#include "lib/lvgl/lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes the library's failed assertions the system's crash ("LVGL Assert").
// Call before lv_init. (Calling it also brings this layer into the program.)
void lv_tarn_init(void);

#ifdef __cplusplus
}
#endif
